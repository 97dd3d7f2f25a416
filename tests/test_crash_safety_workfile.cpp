// Crash safety of the work file: a child process modifies, clears and re-adds
// (through the add-file) an assignment in a loop and is killed with SIGKILL at
// random moments. After every kill the work file must exist and be one of the
// complete states the loop passes through; no truncated, empty, half-merged or
// twice-merged file may ever be seen, and the locks the killed child held
// never stop the next one.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_program.h"
#include "support/workfile_helpers.h"
#include "workfiles/addfile.h"
#include "workfiles/locking.h"
#include "workfiles/worktodo.h"

namespace {

using std::string;

const char *const WORK = "worktodo.txt";
const char *const ADD = "worktodo.add";

string moving_line(int bit_min)
{
  return "Factor=key," + std::to_string(66362159) + "," + std::to_string(bit_min) +
         ",73 // moving\n";
}

// The fixed lines: a header, a long comment, a long line that parses, and an
// assignment that stays. The moving assignment is always last.
string fixed_part()
{
  return "// crash test\n" + padded_line("// long, comment", 150) + "\n" +
         padded_line("Factor=1,2,3 ", 160) + "\r\n" + "Factor=N/A,1000003,60,65\n";
}

std::vector<string> valid_states()
{
  string p = fixed_part();
  return {p + moving_line(70), p + moving_line(71), p + moving_line(72), p};
}

int state_of(const string &content, const std::vector<string> &states)
{
  for (size_t i = 0; i < states.size(); i++)
    if (content == states[i])
      return (int)i;
  return -1;
}

// Puts the add-file in place in one rename, as a well-behaved writer would.
bool drop_add_file(const string &content)
{
  write_file("worktodo.add.part", content);
  return rename("worktodo.add.part", ADD) == 0;
}

// The child: one step of the cycle 70 -> 71 -> 72 -> cleared -> re-added,
// chosen from what the file holds, reporting each finished step by one byte;
// ends after `max_steps` steps. Like a start of the program it first merges,
// which finishes a merge its killed predecessor left unfinished.
[[noreturn]] void cycle(int report_fd, int max_steps)
{
  std::vector<string> states = valid_states();
  if (process_add_file(WORK) != 0)
    _exit(7);
  for (int step = 0; step < max_steps; step++) {
    int state = state_of(read_file(WORK), states);
    int r;
    switch (state) {
    case 0:
      r = clear_assignment(WORK, 66362159, 70, 73, 71);
      break;
    case 1:
      r = clear_assignment(WORK, 66362159, 71, 73, 72);
      break;
    case 2:
      r = clear_assignment(WORK, 66362159, 72, 73, 0);
      break;
    case 3:
      if (!file_exists(ADD) && !drop_add_file(moving_line(70)))
        _exit(5);
      r = process_add_file(WORK);
      break;
    default:
      _exit(3);
    }
    if (r != 0)
      _exit(4);
    if (write(report_fd, "s", 1) != 1)
      _exit(6);
  }
  _exit(0);
}

// The killed child's lock files stay: the next child removes them as stale.
void remove_leftovers()
{
  for (const char *name : {"__worktodo__.tmp", "worktodo.add.part"})
    unlink(name);
}

TEST(CrashSafety, KilledRewritesNeverDamageTheWorkFile)
{
  work_dir dir("crash");
  std::vector<string> states = valid_states();
  write_file(WORK, states[0]);

  std::random_device seed_source;
  unsigned seed = seed_source();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);

  const int rounds = 40;
  int steps = 0;
  int seen[4] = {0, 0, 0, 0};
  int interrupted_merges = 0, stale_locks = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      cycle(report[1], INT_MAX);
    }
    close(report[1]);
    // Wait for one finished step, so that every round makes progress, then
    // kill at a random moment of the steps that follow.
    char byte;
    bool progressed = read(report[0], &byte, 1) == 1;
    usleep((useconds_t)delay_us(random));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    char buf[4096];
    ssize_t n;
    steps += progressed ? 1 : 0;
    while ((n = read(report[0], buf, sizeof(buf))) > 0)
      steps += (int)n;
    close(report[0]);
    ASSERT_TRUE(progressed) << "the child ended before its first step, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child stopped by itself, status " << status;

    struct stat st;
    ASSERT_EQ(stat(WORK, &st), 0) << "the work file is missing";
    int state = state_of(read_file(WORK), states);
    ASSERT_GE(state, 0) << "damaged work file:\n" << read_file(WORK);
    seen[state]++;

    // A kill inside a merge leaves the renamed add-file; the next child
    // finishes that merge, and the state check of the next round shows that
    // it added the line once.
    interrupted_merges += dir.exists("worktodo.add.merging") ? 1 : 0;
    for (const char *lock : {"worktodo.txt.lck", "worktodo.add.lck", "__worktodo__.tmp.lck"})
      stale_locks += dir.exists(lock) ? 1 : 0;
    remove_leftovers();
  }
  printf("%d rounds, %d steps; kills in states 70/71/72/cleared: %d/%d/%d/%d; "
         "inside a merge: %d; lock files left: %d\n",
         rounds, steps, seen[0], seen[1], seen[2], seen[3], interrupted_merges, stale_locks);
  EXPECT_GE(steps, rounds);
}

// Without the lock, a reader must still find a whole work file at every
// moment of a rewrite: it is replaced, never deleted first or rewritten in place.
TEST(CrashSafety, ReaderNeverSeesAMissingOrPartialWorkFile)
{
  work_dir dir("observe");
  std::vector<string> states = valid_states();
  write_file(WORK, states[0]);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    cycle(report[1], 200);
  }
  close(report[1]);
  fcntl(report[0], F_SETFL, O_NONBLOCK);
  int observed = 0, missing = 0, damaged = 0;
  string example;
  for (;;) {
    char buf[4096];
    ssize_t n = read(report[0], buf, sizeof(buf));
    if (n == 0)
      break; // the child is done
    int fd = open(WORK, O_RDONLY);
    if (fd < 0) {
      missing++;
      continue;
    }
    string content;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
      content.append(buf, (size_t)n);
    close(fd);
    observed++;
    if (state_of(content, states) < 0) {
      damaged++;
      example = content;
    }
  }
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  printf("%d reads during 200 steps\n", observed);
  EXPECT_GT(observed, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(damaged, 0) << example;
}

} // namespace
