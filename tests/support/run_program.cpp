// Child-process runner and temp-directory helpers for end-to-end tests.
#include "support/run_program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Runs a program in a child process and collects its exit code or signal and its output, and
// provides the temporary directories and files tests work with. run_program sends the child's
// output to files instead of pipes, so the child cannot stall on a full pipe while the parent
// waits for it. make_temp_dir and remove_tree depend on the same path prefix.
static std::string slurp_fd(int fd)
{
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0)
    s.append(buf, (size_t)n);
  return s;
}

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &directory, const std::vector<std::string> &env)
{
  program_result result;
  char out_name[] = "/tmp/tolvan-out-XXXXXX";
  char err_name[] = "/tmp/tolvan-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  pid_t pid = fork();
  if (pid == 0) {
    // Only the child changes directory, so a relative program path is resolved from there.
    if (chdir(directory.c_str()) != 0)
      _exit(127);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // putenv keeps the pointer it is given, hence the copy.
    for (const std::string &e : env)
      putenv(strdup(e.c_str()));
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  // The child's descriptors share their file offset with these, which therefore stand at the end
  // of the output.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  result.out = slurp_fd(out_fd);
  result.err = slurp_fd(err_fd);
  close(out_fd);
  close(err_fd);
  unlink(out_name);
  unlink(err_name);
  return result;
}

std::string make_temp_dir(const char *tag)
{
  std::string pattern = std::string("/tmp/tolvan-") + tag + "-XXXXXX";
  // mkdtemp overwrites the pattern in place, so it needs a writable, terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    return "";
  return std::string(buf.data());
}

// An empty path, make_temp_dir's failure result, does not match the prefix and is ignored.
void remove_tree(const std::string &path)
{
  if (path.rfind("/tmp/tolvan-", 0) != 0)
    return;  // never remove anything outside our own temp directories
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0)
    perror("rm");
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}
