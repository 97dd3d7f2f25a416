// Lock files: name limits, the five-entry table, waiting for a lock held by
// somebody else, cleanup after failed opens, foreign streams and foreign lock
// files, the start directory rule, and two real processes appending to one
// file through the locks without losing or mixing a line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>
#ifdef _WIN32
#include <sys/utime.h>
#include <windows.h>
#endif

#include "platform/platform.h"
#include "support/posix_compat.h"
#include "support/run_program.h"
#include "support/workfile_helpers.h"
#include "workfiles/locking.h"

namespace {

using std::string;

class Locking : public testing::Test {
protected:
  work_dir dir{"locking"};
};

#ifndef _WIN32 // the whole path would pass MAX_PATH (260 characters)
TEST_F(Locking, PathOf250CharactersIsLockedAndUnlocked)
{
  string name = padded_line("f", 250);
  FILE *f = nullptr;
  captured_output c = capture_output([&] { f = fopen_and_lock(name.c_str(), "w"); });
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(c.err, "");
  EXPECT_TRUE(dir.exists(name + ".lck"));
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_FALSE(dir.exists(name + ".lck"));
  EXPECT_TRUE(dir.exists(name));
}
#endif

TEST_F(Locking, PathOf251CharactersIsRefused)
{
  string name = padded_line("f", 251);
  FILE *f = nullptr;
  captured_output c = capture_output([&] { f = fopen_and_lock(name.c_str(), "w"); });
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(c.err, "Cannot open " + name.substr(0, 250) + ": Name too long.\n");
  EXPECT_EQ(c.out, "");
  EXPECT_FALSE(dir.exists(name));
}

TEST_F(Locking, SixthLockIsRefusedUntilOneIsReleased)
{
  std::vector<FILE *> held;
  for (int i = 0; i < 5; i++) {
    held.push_back(fopen_and_lock(("f" + std::to_string(i)).c_str(), "w"));
    ASSERT_NE(held.back(), nullptr);
  }
  FILE *sixth = nullptr;
  captured_output c = capture_output([&] { sixth = fopen_and_lock("f5", "w"); });
  EXPECT_EQ(sixth, nullptr);
  EXPECT_EQ(c.err, "Cannot open f5: Too many locked files.\n");
  EXPECT_FALSE(dir.exists("f5"));
  EXPECT_FALSE(dir.exists("f5.lck"));

  // Release one from the middle: the others keep their own lock files.
  EXPECT_EQ(unlock_and_fclose(held[2]), 0);
  EXPECT_FALSE(dir.exists("f2.lck"));
  sixth = fopen_and_lock("f5", "w");
  ASSERT_NE(sixth, nullptr);
  held[2] = sixth;
  const char *names[] = {"f0", "f1", "f5", "f3", "f4"};
  for (int i : {4, 0, 2, 1, 3}) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(dir.exists(string(names[i]) + ".lck"));
    EXPECT_EQ(unlock_and_fclose(held[i]), 0);
    EXPECT_FALSE(dir.exists(string(names[i]) + ".lck"));
  }
}

TEST_F(Locking, WaitsForAForeignLockThenOpens)
{
  write_file("data.txt", "content\n");
  int fd = open("data.txt.lck", O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  std::thread other([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unlink("data.txt.lck");
  });
  FILE *f = nullptr;
  captured_output c = capture_output([&] { f = fopen_and_lock("data.txt", "r"); });
  other.join();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(c.err, "data.txt.lck already exists, waiting ...\n");
  EXPECT_EQ(c.out, "Locked data.txt\n");
  EXPECT_TRUE(dir.exists("data.txt.lck")); // now ours
  char buf[16] = {0};
  EXPECT_NE(fgets(buf, sizeof(buf), f), nullptr);
  EXPECT_STREQ(buf, "content\n");
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_FALSE(dir.exists("data.txt.lck"));
}

#ifdef _WIN32
string host_name()
{
  return os_host_name();
}

// A PID that certainly names no process: a child that has ended and whose
// handles are closed.
DWORD last_dead_pid = 0;
DWORD dead_pid()
{
  STARTUPINFOA si;
  memset(&si, 0, sizeof(si));
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi;
  char command[] = "cmd.exe /c exit 0";
  if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0;
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  last_dead_pid = pi.dwProcessId;
  return pi.dwProcessId;
}

void make_lock(const char *name, const string &content, time_t age_s = 0)
{
  write_file(name, content);
  if (age_s > 0) {
    struct _utimbuf times = {time(nullptr) - age_s, time(nullptr) - age_s};
    _utime(name, &times);
  }
}
#else
string host_name()
{
  char host[256] = "";
  gethostname(host, sizeof(host) - 1);
  return host;
}

// A PID that certainly names no process: a child that has exited and been reaped.
pid_t last_dead_pid = 0;
pid_t dead_pid()
{
  pid_t pid = fork();
  if (pid == 0)
    _exit(0);
  waitpid(pid, nullptr, 0);
  last_dead_pid = pid;
  return pid;
}

void make_lock(const char *name, const string &content, time_t age_s = 0)
{
  write_file(name, content);
  if (age_s > 0) {
    struct timespec times[2] = {{time(nullptr) - age_s, 0}, {time(nullptr) - age_s, 0}};
    utimensat(AT_FDCWD, name, times, 0);
  }
}
#endif

TEST_F(Locking, LockFileNamesItsHolder)
{
  write_file("data.txt", "x\n");
  FILE *f = fopen_and_lock("data.txt", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_file("data.txt.lck"), std::to_string(getpid()) + " " + host_name() + "\n");
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_FALSE(dir.exists("data.txt.lck"));
}

// A lock left by a process of this host that has died (a crash, a power cut)
// is removed with a message, and the open goes on at once.
TEST_F(Locking, LockOfADeadProcessIsRemoved)
{
  write_file("data.txt", "x\n");
  pid_t pid = dead_pid();
  make_lock("data.txt.lck", std::to_string(pid) + " " + host_name() + "\n");
  FILE *f = nullptr;
  captured_output c = capture_output([&] { f = fopen_and_lock("data.txt", "r"); });
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(c.err, "Removed stale lock file data.txt.lck: the process " + std::to_string(pid) +
                       " that made it no longer exists.\n");
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(read_file("data.txt.lck"), std::to_string(getpid()) + " " + host_name() + "\n");
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_FALSE(dir.exists("data.txt.lck"));
}

// After a reboot the PID in a stale lock may name a new, live process (here
// this test itself): one that started after the lock was written is not its
// writer, and the lock is removed.
TEST_F(Locking, LockOfAReusedPidIsRemoved)
{
  write_file("data.txt", "x\n");
  make_lock("data.txt.lck", std::to_string(getpid()) + " " + host_name() + "\n", 3600);
  FILE *f = nullptr;
  captured_output c = capture_output([&] { f = fopen_and_lock("data.txt", "r"); });
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(c.err, "Removed stale lock file data.txt.lck: the process " + std::to_string(getpid()) +
                       " that made it no longer exists.\n");
  EXPECT_EQ(unlock_and_fclose(f), 0);
}

#ifndef _WIN32 // a competing process made by fork, permission bits
// Several waiters that find the same stale lock: one removes it, and they
// then hold the file one after the other, never two at once (a waiter must
// not remove the fresh lock another one took meanwhile).
TEST_F(Locking, WaitersOnOneStaleLockTakeTurns)
{
  write_file("data.txt", "");
  make_lock("data.txt.lck", std::to_string(dead_pid()) + " " + host_name() + "\n");
  std::vector<pid_t> children;
  for (int i = 0; i < 4; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      // The waiting and removal messages are expected here.
      if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr)
        _exit(3);
      FILE *f = fopen_and_lock("data.txt", "a");
      if (f == nullptr)
        _exit(1);
      fprintf(f, "begin %d\n", i);
      fflush(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      fprintf(f, "end %d\n", i);
      _exit(unlock_and_fclose(f) == 0 ? 0 : 2);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<string> lines;
  std::istringstream in(read_file("data.txt"));
  for (string line; std::getline(in, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u) << read_file("data.txt");
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i].rfind("begin ", 0), 0u) << read_file("data.txt");
    EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6)) << read_file("data.txt");
  }
  EXPECT_FALSE(dir.exists("data.txt.lck"));
}
#endif

#ifndef _WIN32 // a competing process made by fork, permission bits
// Locks that cannot be judged stale keep the open waiting, with a message
// that names the blocking file and how to remove it; it opens once the lock
// is gone. A live holder on this host gets only the usual waiting line.
TEST_F(Locking, LocksThatCannotBeJudgedStaleKeepWaiting)
{
  struct blocked_case {
    const char *what;
    string content;
    time_t age_s;
    string message; // after the waiting line
  };
  pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  const blocked_case cases[] = {
      {"live process on this host", std::to_string(sleeper) + " " + host_name() + "\n", 0, ""},
      // Its PID may well be free here: another host's process cannot be checked.
      {"process on another host", std::to_string(dead_pid()) + " elsewhere.example\n", 0,
       "data.txt.lck is held by process " + std::to_string(last_dead_pid) +
           " on host elsewhere.example, which cannot be checked from here. If no program there "
           "uses it any more, delete data.txt.lck.\n"},
      {"no PID, made long ago", "", 3600,
       "data.txt.lck names no process holding it (made by another program?). If no program uses "
       "data.txt any more, delete data.txt.lck.\n"},
      {"garbage, made long ago", "locked\n", 3600,
       "data.txt.lck names no process holding it (made by another program?). If no program uses "
       "data.txt any more, delete data.txt.lck.\n"},
      // An empty lock may be a holder that has not written its PID yet.
      {"no PID, just made", "", 0, ""},
  };
  write_file("data.txt", "x\n");
  for (const blocked_case &c : cases) {
    SCOPED_TRACE(c.what);
    make_lock("data.txt.lck", c.content, c.age_s);
    std::thread other([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      unlink("data.txt.lck");
    });
    FILE *f = nullptr;
    captured_output out = capture_output([&] { f = fopen_and_lock("data.txt", "r"); });
    other.join();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(out.err, "data.txt.lck already exists, waiting ...\n" + c.message);
    EXPECT_EQ(out.out, "Locked data.txt\n");
    EXPECT_EQ(unlock_and_fclose(f), 0);
  }
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}
#endif

TEST_F(Locking, MissingFileForReadingLeavesNoLockFile)
{
  FILE *f = nullptr;
  captured_output c = capture_output([&] { f = fopen_and_lock("missing.txt", "r"); });
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(dir.exists("missing.txt.lck"));
  EXPECT_FALSE(dir.exists("missing.txt"));
}

TEST_F(Locking, StreamNotOpenedHereIsClosedWithAMessage)
{
  FILE *plain = fopen("plain.txt", "w");
  ASSERT_NE(plain, nullptr);
  int r = -2;
  captured_output c = capture_output([&] { r = unlock_and_fclose(plain); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c.err, "File was not locked!\n");
  c = capture_output([&] { r = unlock_and_fclose(nullptr); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(c.err, "");
}

TEST_F(Locking, FileExistsNeedsNoLock)
{
  write_file("here.txt", "x");
  EXPECT_EQ(file_exists("here.txt"), 1);
  EXPECT_EQ(file_exists("absent.txt"), 0);
  EXPECT_FALSE(dir.exists("here.txt.lck"));
}

#ifndef _WIN32 // a competing process made by fork, permission bits
// When the lock could not be created (here: no write permission in the
// directory), the file is used unlocked; a lock file that somebody else makes
// meanwhile belongs to them and must survive our unlock.
TEST_F(Locking, ForeignLockFileSurvivesAnUnlockedUse)
{
  write_file("data.txt", "x\n");
  ASSERT_EQ(chmod("data.txt", 0644), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  int to_parent[2], to_child[2], err_pipe[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    if (geteuid() == 0 && setuid(65534) != 0) // root may create files anywhere
      _exit(2);
    FILE *f = fopen_and_lock("data.txt", "r");
    char byte = f ? 'o' : 'x';
    if (write(to_parent[1], &byte, 1) != 1 || read(to_child[0], &byte, 1) != 1)
      _exit(3);
    int r = unlock_and_fclose(f);
    _exit(f != nullptr && r == 0 ? 0 : 1);
  }
  close(err_pipe[1]);
  char byte = 0;
  ASSERT_EQ(read(to_parent[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'o');
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  int fd = open("data.txt.lck", O_CREAT | O_EXCL | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(write(to_child[1], &byte, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  string err;
  char buf[256];
  ssize_t n;
  while ((n = read(err_pipe[0], buf, sizeof(buf))) > 0)
    err.append(buf, (size_t)n);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(err, "Cannot open lockfile: Permission denied\n");
  EXPECT_TRUE(dir.exists("data.txt.lck"));
  for (int p : {to_parent[0], to_parent[1], to_child[0], to_child[1], err_pipe[0]})
    close(p);
}
#endif

TEST_F(Locking, OperationsReturnToTheStartDirectory)
{
  EXPECT_EQ(file_exists("x"), 0); // remembers the start directory
  ASSERT_EQ(mkdir("sub", 0700), 0);
  ASSERT_EQ(chdir("sub"), 0);
  FILE *f = fopen_and_lock("made.txt", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_TRUE(dir.exists("made.txt"));
  EXPECT_FALSE(dir.exists("sub/made.txt"));
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(string(cwd), os_resolve_path(dir.path().c_str())); // with its drive on Windows
}

TEST_F(Locking, LostStartDirectoryWarnsAndWorksInTheCurrentOne)
{
  ASSERT_EQ(mkdir("gone", 0700), 0);
  ASSERT_EQ(chdir("gone"), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  string gone = cwd;
  forget_start_directory();
  EXPECT_EQ(file_exists("x"), 0); // remembers "gone"
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_EQ(rmdir("gone"), 0);

  string warning = "\nWarning: Current Directory \"" + gone + "\" is not available.\n";
  FILE *f = nullptr;
  captured_output c = capture_output([&] { f = fopen_and_lock("here.txt", "w"); });
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(c.err, warning);
  c = capture_output([&] { EXPECT_EQ(unlock_and_fclose(f), 0); });
  EXPECT_EQ(c.err, warning);
  EXPECT_TRUE(dir.exists("here.txt"));
  EXPECT_FALSE(dir.exists("here.txt.lck"));
  c = capture_output([&] { EXPECT_EQ(file_exists("here.txt"), 1); });
  EXPECT_EQ(c.err, warning);
}

// Each line is written in three pieces with a flush between, so that without
// a working lock the pieces of two writers would interleave.
void append_lines(char who, int count)
{
  for (int i = 0; i < count; i++) {
    FILE *f = fopen_and_lock("results.txt", "a");
    if (f == nullptr)
      _exit(1);
    fprintf(f, "writer %c ", who);
    fflush(f);
    fprintf(f, "line %05d ", i);
    fflush(f);
    fprintf(f, "%s\n", padded_line("end", 40).c_str());
    if (unlock_and_fclose(f) != 0)
      _exit(1);
  }
}

#ifndef _WIN32 // a competing process made by fork, permission bits
TEST_F(Locking, TwoProcessesAppendingNeverMixOrLoseLines)
{
  const int lines_each = 2000;
  std::vector<pid_t> children;
  for (char who : {'A', 'B'}) {
    pid_t pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1); // the waiting messages are expected here
      dup2(null_fd, 2);
      append_lines(who, lines_each);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  string content = read_file("results.txt");
  string tail = padded_line("end", 40);
  int next[2] = {0, 0};
  int total = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    ASSERT_NE(lf, string::npos) << "unterminated last line";
    string line = content.substr(pos, lf - pos);
    pos = lf + 1;
    char who = 0;
    int number = -1;
    char rest[64] = {0};
    ASSERT_EQ(sscanf(line.c_str(), "writer %c line %d %63s", &who, &number, rest), 3) << line;
    ASSERT_TRUE(who == 'A' || who == 'B') << line;
    EXPECT_EQ(line, string("writer ") + who + " line " +
                        string(5 - std::to_string(number).size(), '0') + std::to_string(number) +
                        " " + tail);
    EXPECT_EQ(number, next[who - 'A']++) << "each writer's lines arrive in order, none lost";
    total++;
  }
  EXPECT_EQ(total, 2 * lines_each);
  EXPECT_EQ(next[0], lines_each);
  EXPECT_EQ(next[1], lines_each);
  EXPECT_FALSE(dir.exists("results.txt.lck"));
}
#endif

} // namespace
