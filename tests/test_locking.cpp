// Lock files: name limits, the five-entry table, waiting for a lock held by
// somebody else (and ending that wait on a stop request), locks that are
// never seen empty, stale locks removed by exactly one of the processes that
// meet them, an unlock that removes only its own lock, cleanup after failed
// opens, foreign streams and foreign lock files, the start directory rule,
// and two real processes appending to one file through the locks without
// losing or mixing a line.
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
#include <sys/file.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#endif
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "driver/mystuff.h"
#include "driver/stop.h"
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

// A live process of this host that did not write the lock: on Windows, where
// the parent is a Linux program under Wine, this one.
DWORD getppid()
{
  return GetCurrentProcessId();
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
#endif

void make_lock(const char *name, const string &content, time_t age_s = 0)
{
  write_file(name, content);
  if (age_s > 0) {
    struct timespec times[2] = {{time(nullptr) - age_s, 0}, {time(nullptr) - age_s, 0}};
    utimensat(AT_FDCWD, name, times, 0);
  }
}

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

#ifndef _WIN32 // competing processes made by fork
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

#ifndef _WIN32 // children made by fork hold the competing locks
// A child that holds an flock on `name` until it is killed, as a live holder
// does that this process cannot see by its PID (another PID namespace).
pid_t hold_flock(const char *name)
{
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(name, O_RDONLY);
    char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1)
      _exit(1);
    pause();
    _exit(0);
  }
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1 || byte != 'y')
    pid = -1;
  close(ready[0]);
  close(ready[1]);
  return pid;
}

void end_child(pid_t pid)
{
  if (pid <= 0)
    return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Locks that cannot be judged stale keep the open waiting, with a message
// that names the blocking file, its likely holder and when to remove it; it
// opens once the lock is gone. A live holder on this host gets only the usual
// waiting line, and so does a brief lock of another program.
TEST_F(Locking, LocksThatCannotBeJudgedStaleKeepWaiting)
{
  struct blocked_case {
    const char *what;
    string content;
    time_t age_s;
    bool flock_held; // by a live process this one cannot see by its PID
    string message;  // after the waiting line
  };
  pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  const string foreign =
      "data.txt.lck was made by another program (AutoPrimeNet, or another tool that works on "
      "data.txt), which may hold it for a while. Waiting for it; delete data.txt.lck only if no "
      "such program is running.\n";
  const blocked_case cases[] = {
      {"live process on this host", std::to_string(sleeper) + " " + host_name() + "\n", 0, false,
       ""},
      // Its PID may well be free here: another host's process cannot be checked.
      {"process on another host", std::to_string(dead_pid()) + " elsewhere.example\n", 0, false,
       "data.txt.lck is held by process " + std::to_string(last_dead_pid) +
           " on host elsewhere.example, which cannot be checked from here. If no program there "
           "uses it any more, delete data.txt.lck.\n"},
      {"dead PID, but its flock is held", std::to_string(dead_pid()) + " " + host_name() + "\n",
       0, true, ""},
      // AutoPrimeNet's locks are empty; this program's never are.
      {"empty, made long ago", "", 3600, false, foreign},
      {"garbage, made long ago", "locked\n", 3600, false, foreign},
      {"empty, just made", "", 0, false, ""},
  };
  write_file("data.txt", "x\n");
  for (const blocked_case &c : cases) {
    SCOPED_TRACE(c.what);
    make_lock("data.txt.lck", c.content, c.age_s);
    const string before = read_file("data.txt.lck");
    pid_t holder = c.flock_held ? hold_flock("data.txt.lck") : 0;
    ASSERT_GE(holder, 0);
    std::thread other([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      unlink("data.txt.lck");
    });
    FILE *f = nullptr;
    captured_output out = capture_output([&] { f = fopen_and_lock("data.txt", "r"); });
    other.join();
    end_child(holder);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(out.err, "data.txt.lck already exists, waiting ...\n" + c.message);
    EXPECT_EQ(out.out, "Locked data.txt\n");
    EXPECT_EQ(unlock_and_fclose(f), 0);
  }
  end_child(sleeper);
}

// A lock of this program is complete from the moment it exists: an observer
// that reads it whenever it is there never finds it empty or half written
// (a kill at any moment could leave only what the observer may see).
#endif

TEST_F(Locking, LockIsNeverSeenWithoutItsHolder)
{
  write_file("data.txt", "x\n");
  const string id = std::to_string(getpid()) + " " + host_name() + "\n";
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, wrong{0};
  string example;
  std::thread observer([&] {
    while (!done) {
      // As a waiter opens it (on Windows with delete sharing, so that the
      // holder can still remove it).
      int fd = os_open_read_nofollow("data.txt.lck");
      if (fd < 0)
        continue;
      char buf[300];
      ssize_t n = read(fd, buf, sizeof(buf));
      close(fd);
      seen++;
      if (n < 0 || string(buf, (size_t)n) != id) {
        if (wrong++ == 0)
          example = n < 0 ? "read error" : string(buf, (size_t)n);
      }
    }
  });
  for (int i = 0; i < 2000; i++) {
    FILE *f = fopen_and_lock("data.txt", "r");
    ASSERT_NE(f, nullptr);
    // On a loaded machine (CI on two cores, sanitizers) the observer may get
    // no time while a lock stands: now and then the lock is held a while,
    // so that it surely looks at some.
    if (i % 16 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(unlock_and_fclose(f), 0);
  }
  done = true;
  observer.join();
  EXPECT_GT(seen, 0);
  EXPECT_EQ(wrong, 0) << "for example \"" << example << "\"";
}

// A stop request (Ctrl-C, SIGTERM) ends a wait for a lock like any other
// wait: no stream, the lock and the file untouched, and the caller can tell
// why. Run in a child with the stop handler installed.
struct stop_case {
  const char *what;
  bool busy;          // a foreign lock is present
  bool stop_at_start; // the stop was requested before the open
  bool opened;
  const char *err;
};

#ifndef _WIN32 // competing processes made by fork
TEST_F(Locking, StopRequestEndsTheWait)
{
  const stop_case cases[] = {
      {"stop while waiting", true, false, false,
       "data.txt.lck already exists, waiting ...\n"
       "Stop requested while waiting for data.txt.lck: data.txt was not opened.\n"},
      {"stopped before, lock held", true, true, false,
       "Stop requested while waiting for data.txt.lck: data.txt was not opened.\n"},
      // A free lock is no wait: the short use of the file goes on.
      {"stopped before, lock free", false, true, true, ""},
  };
  write_file("data.txt", "x\n");
  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink("data.txt.lck");
    if (c.busy)
      make_lock("data.txt.lck", "", 0);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      close(err_pipe[0]);
      dup2(err_pipe[1], 2);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1); // the handler's announcement
      mystuff_set_defaults(&mystuff);
      install_stop_handler(&mystuff);
      if (c.stop_at_start)
        raise(SIGINT);
      FILE *f = fopen_and_lock("data.txt", "r");
      int code = (f != nullptr ? 1 : 0) | (lock_wait_stopped() ? 2 : 0);
      unlock_and_fclose(f);
      _exit(code);
    }
    close(err_pipe[1]);
    string err;
    char buf[512];
    ssize_t n;
    bool signalled = c.stop_at_start;
    while ((n = read(err_pipe[0], buf, sizeof(buf))) > 0) {
      err.append(buf, (size_t)n);
      if (!signalled && err.find("waiting ...\n") != string::npos) {
        kill(pid, SIGTERM);
        signalled = true;
      }
    }
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.opened ? 1 : 2);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(dir.exists("data.txt.lck"), c.busy);
    if (c.busy) {
      EXPECT_EQ(read_file("data.txt.lck"), "");
    }
    EXPECT_EQ(read_file("data.txt"), "x\n");
  }
}
#endif

// Two processes meet one stale lock; the test hook holds the second at the
// dangerous moment while the first removes the stale lock and takes its own.
// The second must then neither remove the first one's lock (in the judged
// case it would find the name on a new file) nor let the first remove one
// it is removing itself: the two hold the file one after the other.
int pause_signal_fd = -1, pause_wait_fd = -1, pause_point = 0;

void pause_here(int point)
{
  if (point != pause_point)
    return;
  char byte = 'p';
  if (write(pause_signal_fd, &byte, 1) != 1 || read(pause_wait_fd, &byte, 1) != 1)
    _exit(4);
}

// Holds data.txt for a while, marking begin and end, and reports how it went
// by its exit code; messages go to `err_fd`.
[[noreturn]] void hold_and_mark(const char *who, int err_fd, int held_fd)
{
  dup2(err_fd, 2);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  FILE *f = fopen_and_lock("data.txt", "a");
  if (f == nullptr)
    _exit(1);
  fprintf(f, "begin %s\n", who);
  fflush(f);
  if (held_fd >= 0 && write(held_fd, "h", 1) != 1)
    _exit(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fprintf(f, "end %s\n", who);
  _exit(unlock_and_fclose(f) == 0 ? 0 : 2);
}

#ifndef _WIN32 // competing processes made by fork
TEST_F(Locking, TwoProcessesRemovingOneStaleLockNeverBothHoldIt)
{
  struct race_case {
    const char *what;
    int point;
    const char *order; // who holds the file first ("" when either may)
  };
  const race_case cases[] = {
      // The second judged the lock stale; the first removes it and takes its
      // own before the second goes on.
      {"paused after the judgement", LOCK_PAUSE_JUDGED_STALE, "AB"},
      // The second is removing it (its flock held); the first must wait, and
      // may take the freed name before the second does.
      {"paused while removing", LOCK_PAUSE_REMOVING, ""},
  };
  for (const race_case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file("data.txt", "");
    make_lock("data.txt.lck", std::to_string(dead_pid()) + " " + host_name() + "\n");
    int paused[2], go[2], held[2], err_pipe[2];
    ASSERT_EQ(pipe(paused), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(err_pipe), 0);
    fflush(stdout);
    pid_t b = fork();
    if (b == 0) {
      pause_signal_fd = paused[1];
      pause_wait_fd = go[0];
      pause_point = c.point;
      lock_test_pause = pause_here;
      hold_and_mark("B", err_pipe[1], -1);
    }
    char byte = 0;
    ASSERT_EQ(read(paused[0], &byte, 1), 1);
    pid_t a = fork();
    if (a == 0)
      hold_and_mark("A", err_pipe[1], held[1]);
    close(err_pipe[1]);
    if (c.point == LOCK_PAUSE_JUDGED_STALE) {
      ASSERT_EQ(read(held[0], &byte, 1), 1); // A holds the file now
    } else {
      // A finds the lock busy and waits; give it time to try.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status_a = 0, status_b = 0;
    waitpid(a, &status_a, 0);
    waitpid(b, &status_b, 0);
    string err;
    char buf[512];
    ssize_t n;
    while ((n = read(err_pipe[0], buf, sizeof(buf))) > 0)
      err.append(buf, (size_t)n);
    for (int p : {paused[0], paused[1], go[0], go[1], held[0], held[1], err_pipe[0]})
      close(p);
    EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0) << status_a;
    EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0) << status_b;
    const string marks = read_file("data.txt");
    const string ab = "begin A\nend A\nbegin B\nend B\n", ba = "begin B\nend B\nbegin A\nend A\n";
    if (c.order[0] != '\0')
      EXPECT_EQ(marks, c.order[0] == 'A' ? ab : ba);
    else
      EXPECT_TRUE(marks == ab || marks == ba) << marks;
    EXPECT_EQ(err.find("Failed to delete lockfile"), string::npos) << err;
    EXPECT_EQ(err.find("no longer the lock"), string::npos) << err;
    EXPECT_FALSE(dir.exists("data.txt.lck"));
  }
}
#endif

#ifndef _WIN32 // Windows keeps an open file's name until it is closed, removed or not
// The unlock removes only the lock this process made: one that somebody
// deleted, or deleted and made anew, is left alone with a warning.
TEST_F(Locking, UnlockRemovesOnlyItsOwnLock)
{
  struct meddling_case {
    const char *what;
    bool replaced; // another lock took the name
  };
  const meddling_case cases[] = {{"deleted by hand", false}, {"deleted and taken anew", true}};
  write_file("data.txt", "x\n");
  for (const meddling_case &c : cases) {
    SCOPED_TRACE(c.what);
    FILE *f = fopen_and_lock("data.txt", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(unlink("data.txt.lck"), 0);
    if (c.replaced)
      make_lock("data.txt.lck", "");
    int r = -1;
    captured_output out = capture_output([&] { r = unlock_and_fclose(f); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out.err, "WARNING: data.txt.lck is no longer the lock this process made (removed or "
                       "replaced by somebody else); it is left as it is.\n");
    EXPECT_EQ(dir.exists("data.txt.lck"), c.replaced);
    unlink("data.txt.lck");
  }
}
#endif

// At start-up a lock is looked at once, without waiting: only one whose
// process died on this host goes.
TEST_F(Locking, LeftoverLockIsRemovedOnlyWhenItsProcessDied)
{
  struct leftover_case {
    const char *what;
    string content;
    bool present, removed;
  };
  const leftover_case cases[] = {
      {"dead process of this host", std::to_string(dead_pid()) + " " + host_name() + "\n", true,
       true},
      {"live process of this host", std::to_string(getppid()) + " " + host_name() + "\n", true,
       false},
      {"process of another host", std::to_string(dead_pid()) + " elsewhere.example\n", true,
       false},
      {"another program's empty lock", "", true, false},
      {"no lock", "", false, false},
  };
  for (const leftover_case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink("data.txt.lck");
    if (c.present)
      make_lock("data.txt.lck", c.content);
    int r = -1;
    captured_output out = capture_output([&] { r = remove_lock_if_stale("data.txt"); });
    EXPECT_EQ(r, c.removed ? 1 : 0);
    EXPECT_EQ(dir.exists("data.txt.lck"), c.present && !c.removed);
    EXPECT_EQ(out.err.find("Removed stale lock file data.txt.lck") != string::npos, c.removed)
        << out.err;
  }
}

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

#ifndef _WIN32 // competing processes made by fork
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

#ifndef _WIN32 // competing processes made by fork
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
