// Instance lock: a second process in a folder finds it held and learns by
// whom; the kernel releases it when its holder dies, so it never goes stale;
// and the real program refuses a factoring run in a busy folder with exit code
// 1 while help and selftests still run there.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "support/run_program.h"
#include "workfiles/instance_lock.h"

namespace {

using std::string;

string host_name()
{
  char host[256] = "";
  gethostname(host, sizeof(host) - 1);
  return host;
}

// A child process that takes the lock in `dir` and keeps it until killed.
struct holder_process {
  pid_t pid = -1;
  explicit holder_process(const string &dir)
  {
    int ready[2];
    if (pipe(ready) != 0)
      return;
    pid = fork();
    if (pid == 0) {
      std::string why;
      char r = (chdir(dir.c_str()) == 0 && take_instance_lock(INSTANCE_LOCK_FILE, &why) == 0) ? 'y'
                                                                                              : 'n';
      if (write(ready[1], &r, 1) != 1)
        _exit(1);
      for (;;)
        pause();
    }
    char r = 'n';
    if (read(ready[0], &r, 1) != 1 || r != 'y')
      end();
    close(ready[0]);
    close(ready[1]);
  }
  void end()
  {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~holder_process()
  {
    end();
  }
};

class InstanceLock : public testing::Test {
protected:
  void SetUp() override
  {
    dir = make_temp_dir("instance");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override
  {
    remove_tree(dir);
  }
  string dir;
};

// Checked in a child, since this test process could not give the lock back.
TEST_F(InstanceLock, HeldLockNamesItsHolderAndDiesWithIt)
{
  holder_process first(dir);
  ASSERT_GT(first.pid, 0);
  pid_t second = fork();
  if (second == 0) {
    string holder;
    if (chdir(dir.c_str()) != 0)
      _exit(10);
    if (take_instance_lock(INSTANCE_LOCK_FILE, &holder) != INSTANCE_LOCK_HELD)
      _exit(11);
    if (holder != std::to_string(first.pid) + " on host " + host_name())
      _exit(12);
    _exit(0);
  }
  int status = 0;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: chdir, 11: not held, 12: wrong holder";

  // Killed without any chance to clean up: the lock is free at once.
  first.end();
  second = fork();
  if (second == 0) {
    string holder;
    if (chdir(dir.c_str()) != 0 || take_instance_lock(INSTANCE_LOCK_FILE, &holder) != 0)
      _exit(11);
    _exit(read_file(INSTANCE_LOCK_FILE) == std::to_string(getpid()) + " " + host_name() + "\n"
              ? 0
              : 12);
  }
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: not taken, 12: holder not recorded";
}

TEST_F(InstanceLock, FolderThatCannotHoldTheLockIsReported)
{
  string holder;
  string path = dir + "/missing/" INSTANCE_LOCK_FILE;
  EXPECT_EQ(take_instance_lock(path.c_str(), &holder), INSTANCE_LOCK_UNAVAILABLE);
  EXPECT_EQ(holder, "No such file or directory");
}

// Two processes in one folder: the second factoring run stops before it
// touches anything; runs that write no results are not kept out.
TEST_F(InstanceLock, SecondProgramInTheFolderEndsWithOne)
{
  write_file(dir + "/worktodo.txt", "Factor=66362159,64,65\n");
  holder_process first(dir);
  ASSERT_GT(first.pid, 0);
  const string message = "ERROR: another tolvan (process " + std::to_string(first.pid) +
                         " on host " + host_name() +
                         ") is already working in this folder: it holds \"tolvan.lock\". Two in "
                         "one folder would do the same work twice; start this one in another "
                         "folder.\n";
  for (const std::vector<string> &args :
       {std::vector<string>{}, std::vector<string>{"-tf", "66362159", "64", "65"}}) {
    program_result r = run_program(TOLVAN_EXE, args, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out.find("Runtime options"), string::npos) << r.out;
  }
  EXPECT_EQ(read_file(dir + "/worktodo.txt"), "Factor=66362159,64,65\n");

  program_result help = run_program(TOLVAN_EXE, {"-h"}, dir);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  // A selftest is not kept out: it gets as far as the device (none usable as
  // device 0 here), not stopped by the lock.
  program_result selftest = run_program(TOLVAN_EXE, {"-st"}, dir);
  EXPECT_EQ(selftest.err.find("already working in this folder"), string::npos) << selftest.err;
  EXPECT_NE(selftest.exit_code, 1);

  first.end();
  program_result after = run_program(TOLVAN_EXE, {"-tf", "66362159", "64", "65"}, dir);
  EXPECT_EQ(after.err.find("already working in this folder"), string::npos) << after.err;
}

} // namespace
