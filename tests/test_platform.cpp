// The platform unit, on whichever system the tests are built for (Linux here,
// Windows under Wine in CI): the guarantees the work files, lock files and
// checkpoints build on, tested through the unit's own calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/run_program.h"

namespace {

class Platform : public ::testing::Test {
protected:
  void SetUp() override
  {
    dir = make_temp_dir("platform");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override
  {
    remove_tree(dir);
  }
  std::string at(const char *name) const
  {
    return dir + "/" + name;
  }
  std::string dir;
};

std::string read_fd_all(int fd)
{
  std::string s;
  char buf[256];
  long long n;
  long long offset = 0;
  while ((n = os_pread(fd, buf, sizeof(buf), offset)) > 0) {
    s.append(buf, (size_t)n);
    offset += n;
  }
  return s;
}

} // namespace

// Files written through stdio hold "\n" as written (no CR LF on Windows), so
// byte offsets read back agree with what the program wrote.
TEST_F(Platform, StreamsAndDescriptorsAreBinary)
{
  const std::string path = at("lines.txt");
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("one\ntwo\n", f);
  ASSERT_EQ(os_sync_stream(f), 0);
  fclose(f);
  int fd = os_open_read_nofollow(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_fd_all(fd), "one\ntwo\n");
  long long size = -1;
  bool regular = false;
  EXPECT_EQ(os_file_size(fd, &size, &regular), 0);
  EXPECT_EQ(size, 8);
  EXPECT_TRUE(regular);
  close(fd);
  EXPECT_EQ(read_file(path), "one\ntwo\n");
}

TEST_F(Platform, PositionedWriteReadAndTruncate)
{
  const std::string path = at("data.bin");
  int fd = os_open_rw_create(path.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(os_write_all(fd, "abcdef", 6), 0);
  EXPECT_EQ(os_pwrite(fd, "XY", 2, 2), 2);
  char c = 0;
  EXPECT_EQ(os_pread(fd, &c, 1, 5), 1);
  EXPECT_EQ(c, 'f');
  EXPECT_EQ(os_pread(fd, &c, 1, 6), 0) << "end of file";
  EXPECT_EQ(os_truncate(fd, 4), 0);
  EXPECT_EQ(os_sync(fd), 0);
  EXPECT_EQ(read_fd_all(fd), "abXY");
  close(fd);
}

TEST_F(Platform, CreateExclusiveFailsWithEexistWhenPresent)
{
  const std::string path = at("x.lck");
  int fd = os_create_exclusive(path.c_str());
  ASSERT_GE(fd, 0);
  close(fd);
  errno = 0;
  EXPECT_LT(os_create_exclusive(path.c_str()), 0);
  EXPECT_EQ(errno, EEXIST);
}

// The checkpoint and the work file are replaced by renaming over them: the
// target must hold the new content afterwards, with no second file left.
TEST_F(Platform, ReplaceOverAnExistingFile)
{
  write_file(at("target"), "old\n");
  write_file(at("new.tmp"), "new\n");
  ASSERT_EQ(os_replace_file(at("new.tmp").c_str(), at("target").c_str()), 0);
  EXPECT_EQ(read_file(at("target")), "new\n");
  FILE *gone = fopen(at("new.tmp").c_str(), "r");
  EXPECT_EQ(gone, nullptr);
  if (gone != nullptr)
    fclose(gone);
  EXPECT_EQ(os_sync_directory(dir.c_str()), 0);
}

TEST_F(Platform, HardLinkKeepsTheOldContentAfterAReplace)
{
  write_file(at("M1.ckp"), "first\n");
  ASSERT_EQ(os_hard_link(at("M1.ckp").c_str(), at("M1.ckp.bu").c_str()), 0);
  write_file(at("M1.ckp.write"), "second\n");
  ASSERT_EQ(os_replace_file(at("M1.ckp.write").c_str(), at("M1.ckp").c_str()), 0);
  EXPECT_EQ(read_file(at("M1.ckp")), "second\n");
  EXPECT_EQ(read_file(at("M1.ckp.bu")), "first\n");
  errno = 0;
  EXPECT_NE(os_hard_link(at("missing").c_str(), at("missing.bu").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
}

// A waiter compares the lock it judged through its descriptor with what the
// name holds now: the two calls must agree on an unchanged file and differ
// once the name holds another file.
TEST_F(Platform, FileIdentityOfNameAndDescriptorAgree)
{
  const std::string path = at("id.lck");
  write_file(path, "123 host\n");
  int fd = os_open_read_nofollow(path.c_str());
  ASSERT_GE(fd, 0);
  os_file_id by_fd = {}, by_name = {};
  ASSERT_EQ(os_file_id_of_fd(fd, &by_fd), 0);
  close(fd);
  ASSERT_EQ(os_file_id_of_path(path.c_str(), &by_name), 0);
  EXPECT_TRUE(os_same_file_state(by_fd, by_name));
  EXPECT_LE(std::llabs(by_name.modified_s - (long long)time(nullptr)), 120);

  write_file(at("other"), "456 host\n");
  ASSERT_EQ(os_replace_file(at("other").c_str(), path.c_str()), 0);
  os_file_id replaced = {};
  ASSERT_EQ(os_file_id_of_path(path.c_str(), &replaced), 0);
  EXPECT_FALSE(os_same_file_state(by_fd, replaced));
  errno = 0;
  EXPECT_NE(os_file_id_of_path(at("none").c_str(), &replaced), 0);
  EXPECT_EQ(errno, ENOENT);
}

// A lock's content is written to a file of its own and then linked to the
// lock name: the link count tells that the link took, and the two names are
// one file.
TEST_F(Platform, PrivateFileLinkedUnderASecondName)
{
  const std::string draft = at(".draft"), lock = at("data.lck");
  int fd = os_create_private(draft.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(os_write_all(fd, "1 host\n", 7), 0);
  ASSERT_EQ(os_hard_link(draft.c_str(), lock.c_str()), 0);
  errno = 0;
  EXPECT_NE(os_hard_link(draft.c_str(), lock.c_str()), 0);
  EXPECT_EQ(errno, EEXIST);
  os_file_id by_fd = {}, by_name = {};
  ASSERT_EQ(os_file_id_of_fd(fd, &by_fd), 0);
  ASSERT_EQ(os_file_id_of_path(lock.c_str(), &by_name), 0);
  EXPECT_EQ(by_fd.links, 2u);
  EXPECT_TRUE(os_same_file(by_fd, by_name));
  // The draft's name goes while it is still open, as a lock's holder keeps
  // it open: the descriptor must still be known as the lock's file.
  EXPECT_EQ(unlink(draft.c_str()), 0);
  ASSERT_EQ(os_file_id_of_fd(fd, &by_fd), 0);
  ASSERT_EQ(os_file_id_of_path(lock.c_str(), &by_name), 0);
  EXPECT_TRUE(os_same_file(by_fd, by_name));
  close(fd);
  ASSERT_EQ(os_file_id_of_path(lock.c_str(), &by_name), 0);
  EXPECT_EQ(by_name.links, 1u);
  EXPECT_EQ(read_file(lock), "1 host\n");
}

// Where the system offers files without a name, one gets its name complete.
TEST_F(Platform, UnnamedFileGetsItsNameWhole)
{
  int fd = os_open_unnamed_in_dir(dir.c_str());
  if (fd < 0)
    GTEST_SKIP() << "no unnamed files here (Windows, or this file system): " << strerror(errno);
  ASSERT_EQ(os_write_all(fd, "2 host\n", 7), 0);
  write_file(at("taken.lck"), "");
  errno = 0;
  EXPECT_NE(os_link_unnamed(fd, at("taken.lck").c_str()), 0);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(os_link_unnamed(fd, at("free.lck").c_str()), 0);
  close(fd);
  EXPECT_EQ(read_file(at("free.lck")), "2 host\n");
}

// Two opens of one file: the second cannot take the lock while the first
// holds it, can after it is closed, and the holder's PID stays readable.
TEST_F(Platform, LockExcludesASecondOpenAndLeavesTheTextReadable)
{
  const std::string path = at("tolvan.lock");
  int holder = os_open_rw_create(path.c_str());
  ASSERT_GE(holder, 0);
  ASSERT_EQ(os_try_lock(holder), 0);
  const std::string id = std::to_string(os_process_id()) + " " + os_host_name() + "\n";
  ASSERT_EQ(os_pwrite(holder, id.data(), id.size(), 0), (long long)id.size());

  int waiter = os_open_rw_create(path.c_str());
  ASSERT_GE(waiter, 0);
  EXPECT_EQ(os_try_lock(waiter), 1);
  EXPECT_EQ(read_fd_all(waiter), id);
  close(holder);
  EXPECT_EQ(os_try_lock(waiter), 0);
  close(waiter);
}

TEST(PlatformProcess, ThisProcessIsAliveAndStartedRecently)
{
  const long pid = os_process_id();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(os_process_exists(pid), 1);
  const time_t started = os_process_start_time(pid);
  const time_t now = time(nullptr);
  EXPECT_GT(started, 0);
  EXPECT_LE(started, now + 2);
  EXPECT_GT(started, now - 3600) << "the test process started within the hour";
}

TEST(PlatformProcess, AProcessIdNoProcessHasIsGone)
{
  // Above Linux's largest PID (2^22) and not a multiple of 4, which every
  // Windows process ID is.
  EXPECT_EQ(os_process_exists(0x7FFFFFF1L), 0);
  EXPECT_EQ(os_process_start_time(0x7FFFFFF1L), 0);
}

// The sieve threads are sized from this; restricting the thread to one CPU
// must show, and the old set must come back.
TEST(PlatformProcess, CpusOfThisThreadFollowTheAffinity)
{
  const unsigned all = os_cpus_of_this_thread();
  EXPECT_GE(all, 1u);
  std::thread([all] {
    if (os_set_cpu_affinity(1) != 0)
      return; // CPU 0 is not among this process's (taskset)
    EXPECT_EQ(os_cpus_of_this_thread(), 1u);
    EXPECT_EQ(os_cpus_of_this_thread(), 1u) << "reading it changes nothing";
  }).join();
  EXPECT_EQ(os_cpus_of_this_thread(), all) << "another thread's restriction is its own";
}

TEST(PlatformHost, NameHasNoBlanks)
{
  const std::string host = os_host_name();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of(" \n/"), std::string::npos);
}

TEST(PlatformTime, SleepsAtLeastWhatWasAsked)
{
  for (int interruptible = 0; interruptible < 2; interruptible++) {
    const uint64_t start = os_monotonic_ns();
    if (interruptible)
      os_sleep_ms_or_until_stop(20);
    else
      os_sleep_ms(20);
    EXPECT_GE(os_monotonic_ns() - start, 10000000u) << interruptible; // timer ticks may round down
  }
}

TEST(PlatformTime, CLocaleFormattingAndUtc)
{
  struct tm tm = {};
  ASSERT_EQ(os_utc_time((time_t)1700000000, &tm), 0); // 2023-11-14 22:13:20 UTC, a Tuesday
  EXPECT_EQ(tm.tm_year, 123);
  EXPECT_EQ(tm.tm_mon, 10);
  EXPECT_EQ(tm.tm_mday, 14);
  EXPECT_EQ(tm.tm_hour, 22);
  char text[64];
  ASSERT_GT(os_strftime_c(text, sizeof(text), "%a %b %d %H:%M:%S %Y %m %%", &tm), 0u);
  EXPECT_STREQ(text, "Tue Nov 14 22:13:20 2023 11 %");
  EXPECT_EQ(os_strftime_c(text, 6, "%b %d", &tm), 0u) << "does not fit";
  EXPECT_EQ(os_strftime_c(text, 7, "%b %d", &tm), 6u);
  struct tm local = {};
  EXPECT_EQ(os_local_time((time_t)1700000000, &local), 0);
  EXPECT_EQ(local.tm_min % 15, tm.tm_min % 15) << "time zones differ by quarter hours";
}

// A helper copy of a program starts, ends by itself and is seen to end; one
// that would run on is ended at once.
TEST(PlatformProcess, HelperChildEndsAndIsSeenToEnd)
{
  char name[] = "tolvan";
  char help[] = "-h";
  char *help_argv[] = {name, help, nullptr};
  os_child child;
  ASSERT_EQ(os_spawn_quiet(TOLVAN_EXE, help_argv, "TOLVAN_PLATFORM_TEST", "1", &child), 0);
  int ended = 0;
  for (int i = 0; i < 3000 && ended == 0; i++) {
    ended = os_child_ended(child);
    if (ended == 0)
      os_sleep_ms(10);
  }
  EXPECT_EQ(ended, 1);

  char sleep_test[] = "--sleeptest";
  char *sleep_argv[] = {name, sleep_test, nullptr};
  ASSERT_EQ(os_spawn_quiet(TOLVAN_EXE, sleep_argv, "TOLVAN_PLATFORM_TEST", "1", &child), 0);
  EXPECT_EQ(os_child_ended(child), 0);
  os_child_kill(child);

  EXPECT_NE(os_spawn_quiet("no-such-program-here", help_argv, "TOLVAN_PLATFORM_TEST", "1", &child),
            0);
}
