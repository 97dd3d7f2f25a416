// Child-process runner and temp-directory helpers for end-to-end tests.
#include "support/run_program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <direct.h>
#include <filesystem>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32

std::string read_file(const std::string &path);

// Windows: CreateProcess with the child's standard output and error in
// temporary files, the environment extended by `env`, and the directory given.
namespace {

// One argument as the C runtime's command-line parser reads it back.
std::string quote_argument(const std::string &a)
{
  // An empty argument needs the quotes too, or the parser would see no argument at all.
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos)
    return a;
  std::string q = "\"";
  size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes are held back until the next character shows their meaning: they are literal
    // unless a double quote follows. Two before a quote become five, two before a letter stay two.
    q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    q += c;
  }
  q.append(2 * backslashes, '\\');
  return q + "\"";
}

std::string full_path(const std::string &path)
{
  char full[4096];
  return _fullpath(full, path.c_str(), sizeof(full)) != nullptr ? std::string(full) : path;
}

HANDLE inheritable_temp_file(const std::string &name)
{
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

// The parent's environment with the entries of `env` added or replaced.
std::string environment_block(const std::vector<std::string> &env)
{
  std::vector<std::string> entries;
  char *all = GetEnvironmentStringsA();
  for (const char *p = all; p != nullptr && *p != '\0'; p += strlen(p) + 1)
    entries.push_back(p);
  if (all != nullptr)
    FreeEnvironmentStringsA(all);
  for (const std::string &e : env) {
    // The key keeps its '=' so that PATH= does not match PATHEXT=. Entries must have the form
    // NAME=value: without '=' the key would be empty and match everything.
    const std::string key = e.substr(0, e.find('=') + 1);
    // Names compare without regard to case, as Windows treats them. After an erase i steps back to
    // look at the entry that moved up; at 0 it wraps, and the increment brings it back to 0.
    for (size_t i = 0; i < entries.size(); i++)
      if (_strnicmp(entries[i].c_str(), key.c_str(), key.size()) == 0)
        entries.erase(entries.begin() + (long)i--);
    entries.push_back(e);
  }
  std::string block;
  for (const std::string &e : entries)
    block += e + '\0';
  // Each entry ends in a NUL; this extra one marks the end of the block for CreateProcess.
  return block + '\0';
}

// Shared by run_program and make_temp_dir; together with the process id it keeps their names from
// repeating within a process.
int temp_counter = 0;

} // namespace

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &directory, const std::vector<std::string> &env)
{
  program_result result;
  const std::string stem = full_path("/tmp") + "\\tolvan-run-" +
                           std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(++temp_counter);
  _mkdir(full_path("/tmp").c_str());
  const std::string out_name = stem + ".out", err_name = stem + ".err";
  HANDLE out = inheritable_temp_file(out_name);
  HANDLE err = inheritable_temp_file(err_name);
  // argv[0] as given, as execv passes it; the file itself by its full name.
  const std::string application = full_path(program);
  std::string command = quote_argument(program);
  for (const std::string &a : args)
    command += " " + quote_argument(a);
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  std::string block = environment_block(env);
  STARTUPINFOA si;
  memset(&si, 0, sizeof(si));
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi;
  const std::string dir = full_path(directory);
  // The child gets out and err only because the inherit flag is TRUE here and in their security
  // attributes. A relative program was resolved against the parent's current directory, not
  // against dir.
  if (CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, &block[0],
                     dir.c_str(), &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    // For example, 0xC0000005 gives signal 5 and leaves exit_code at -1.
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // An exception that ended the child (0xC0000005 and the like) stands
    // where POSIX would report a signal.
    if (code >= 0xC0000000u)
      result.signal = (int)(code & 0xFF);
    else
      result.exit_code = (int)code;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    result.exit_code = 127;
  }
  // The handles were opened without delete sharing, so the files can be deleted only after these
  // are closed.
  CloseHandle(out);
  CloseHandle(err);
  result.out = read_file(out_name);
  result.err = read_file(err_name);
  DeleteFileA(out_name.c_str());
  DeleteFileA(err_name.c_str());
  return result;
}

std::string make_temp_dir(const char *tag)
{
  for (int attempt = 0; attempt < 100; attempt++) {
    const std::string path = std::string("/tmp/tolvan-") + tag + "-" +
                             std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++temp_counter);
    _mkdir("/tmp");
    // _mkdir fails for a name that exists, so success means a fresh directory; a clash moves on to
    // the next counter value.
    if (_mkdir(path.c_str()) == 0)
      return path;
  }
  return "";
}

void remove_tree(const std::string &path)
{
  // rfind at position 0 tests the prefix only; it also turns away the empty string of a failed
  // make_temp_dir.
  if (path.rfind("/tmp/tolvan-", 0) != 0)
    return; // never remove anything outside our own temp directories
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

#else

static std::string slurp_fd(int fd)
{
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0)
    s.append(buf, (size_t)n);
  return s;
}

// Output goes to files rather than pipes, so a child that writes a lot cannot block on a full pipe
// while the parent sits in waitpid.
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
    // The directory changes before execv, so a relative program path is looked up from there.
    if (chdir(directory.c_str()) != 0)
      _exit(127);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // putenv keeps the pointer it gets, so each entry has its own copy, which lasts until execv
    // replaces the process.
    for (const std::string &e : env)
      putenv(strdup(e.c_str()));
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv failed. _exit leaves stdio buffers inherited from the parent
    // unflushed, which exit would write a second time.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  // The child shares these file offsets, so its writes moved them to the end; without the rewind
  // slurp_fd would miss the output.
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
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    return "";
  return std::string(buf.data());
}

void remove_tree(const std::string &path)
{
  if (path.rfind("/tmp/tolvan-", 0) != 0)
    return;  // never remove anything outside our own temp directories
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0)
    perror("rm");
}

#endif

// Binary mode keeps CR LF and NUL bytes as they are. A file that cannot be opened reads as an
// empty string.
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

// The names of the files a source includes with quotes, in their order.
static std::vector<std::string> quoted_includes(const std::string &text)
{
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#')
      continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0)
      continue;
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"')
      continue;
    // For #include "a.cl" the quotes stand at 9 and 14, which gives the four characters from 10;
    // an empty name is dropped.
    size_t end = line.find('"', i + 1);
    if (end != std::string::npos && end > i + 1)
      names.push_back(line.substr(i + 1, end - i - 1));
  }
  return names;
}

// Names are looked up beside the top kernel file at each level, not beside the file that includes
// them, so from_dir stays the same through the recursion.
static void copy_included_files(const std::string &from_dir, const std::string &text,
                                const std::string &dir, int depth)
{
  for (const std::string &name : quoted_includes(text)) {
    const std::string source = from_dir + "/" + name;
    std::ifstream probe(source, std::ios::binary);
    if (!probe || depth > 8)
      continue; // a header of the runtime, or a cycle
    const std::string part = read_file(source);
    write_file(dir + "/" + name, part);
    copy_included_files(from_dir, part, dir, depth + 1);
  }
}

void copy_kernel_files(const std::string &kernel_file, const std::string &dir)
{
  const std::string text = read_file(kernel_file);
  write_file(dir + "/tolvan_Kernels.cl", text);
  // For example, src/a.cl gives src; a name without a slash means the current directory.
  size_t slash = kernel_file.find_last_of('/');
  copy_included_files(slash == std::string::npos ? "." : kernel_file.substr(0, slash), text, dir,
                      0);
}
