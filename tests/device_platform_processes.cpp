// The lock paths that involve a second process, run against the real program
// on whichever system the tests are built for (on Windows started with
// CreateProcess): the folder's instance lock held by another live process,
// and a lock file left by a process that no longer exists.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/run_program.h"

namespace {

// No process has this ID: above Linux's largest PID and not a multiple of 4,
// which every Windows process ID is.
constexpr long DEAD_PID = 2147483633L;

bool file_present(const std::string &path)
{
  FILE *f = fopen(path.c_str(), "r");
  if (f != nullptr)
    fclose(f);
  return f != nullptr;
}

TEST(ProcessLocks, InstanceLockOfALiveProcessKeepsASecondRunOut)
{
  const std::string dir = make_temp_dir("instance");
  const std::string lock = dir + "/tolvan.lock";
  int fd = os_open_rw_create(lock.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(os_try_lock(fd), 0);
  const std::string id = std::to_string(os_process_id()) + " " + os_host_name() + "\n";
  ASSERT_EQ(os_pwrite(fd, id.data(), id.size(), 0), (long long)id.size());

  program_result r = run_program(TOLVAN_EXE, {"-d", "11", "-tf", "4294967291", "58", "59"}, dir);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("ERROR: another tolvan (process " + std::to_string(os_process_id()) +
                       " on host " + os_host_name() + ") is already working in this folder"),
            std::string::npos)
      << r.err;
  close(fd);
  remove_tree(dir);
}

// The work file holds no assignment, so the run ends right after it has read
// the file, which it can only do once the stale lock is gone.
TEST(ProcessLocks, LockFileOfAProcessThatIsGoneIsRemoved)
{
  const std::string dir = make_temp_dir("stale");
  copy_kernel_files(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl", dir);
  write_file(dir + "/tolvan.ini", "Verbosity=0\n");
  write_file(dir + "/worktodo.txt", "# nothing to do\n");
  write_file(dir + "/worktodo.txt.lck", std::to_string(DEAD_PID) + " " + os_host_name() + "\n");

  program_result r = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Removed stale lock file worktodo.txt.lck: the process " +
                       std::to_string(DEAD_PID) + " that made it no longer exists.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("no valid assignment found in \"worktodo.txt\""), std::string::npos)
      << r.out;
  EXPECT_FALSE(file_present(dir + "/worktodo.txt.lck"));
  EXPECT_EQ(read_file(dir + "/worktodo.txt"), "# nothing to do\n");
  remove_tree(dir);
}

} // namespace
