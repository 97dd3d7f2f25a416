// Add-file merge: which add-file belongs to a work file, which one wins when
// both exist, that content is appended byte for byte with line feeds only
// where either file lacks its last one, that a merge cut off by a kill is
// finished exactly once, what happens after a failed append (the add-file is
// kept, reported, and no add-file is touched again in this run), and the
// removal of locks left by a dead process at start-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <sys/resource.h>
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

const string A = "Factor=66362159,70,73\n";
const string B = "Factor=N/A,1000003,60,65\n";

class AddFile : public testing::Test {
protected:
  work_dir dir{"addfile"};
};

struct name_case {
  const char *work_file;
  const char *add_file;
  bool belongs; // is it the add-file of this work file?
};

TEST_F(AddFile, NameDerivedFromTheWorkFile)
{
  ASSERT_EQ(mkdir("jobs", 0700), 0);
  const name_case cases[] = {
      {"worktodo.txt", "worktodo.add", true},
      {"worktodo.txt", "worktodo.add.txt", true},
      {"tasks", "tasks.add", true},
      {"tasks", "tasks.add.txt", true},
      {"my.work.txt", "my.work.add", true},
      // The last dot may be in the directory part: here the leading one.
      {"./jobs/tasks", ".add", true},
      {"./jobs/tasks", ".add.txt", true},
      {"./jobs/tasks", "jobs/tasks.add", false},
      {"worktodo.txt", "worktodo.txt.add", false},
      {"worktodo.txt", "worktodo.ADD", false},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(string(c.work_file) + " / " + c.add_file);
    write_file(c.work_file, B);
    write_file(c.add_file, A);
    EXPECT_EQ(add_file_exists(c.work_file), c.belongs ? 1 : 0);
    int r = -1;
    captured_output out = capture_output([&] { r = process_add_file(c.work_file); });
    EXPECT_EQ(r, 0);
    if (c.belongs) {
      EXPECT_EQ(out.out, string("\nAdding \"") + c.add_file + "\" to \"" + c.work_file + "\".\n");
      EXPECT_EQ(read_file(c.work_file), B + A);
      EXPECT_FALSE(dir.exists(c.add_file));
    } else {
      EXPECT_EQ(out.out, "");
      EXPECT_EQ(read_file(c.work_file), B);
      EXPECT_TRUE(dir.exists(c.add_file));
      unlink(c.add_file);
    }
    EXPECT_EQ(out.err, "");
    EXPECT_FALSE(dir.exists(string(c.work_file) + ".lck"));
    EXPECT_FALSE(dir.exists(string(c.add_file) + ".lck"));
  }
}

// "tasks.add" would be its own add-file; merging it into itself would wait
// for ever on its own lock.
TEST_F(AddFile, WorkFileIsNeverItsOwnAddFile)
{
  write_file("tasks.add", B);
  EXPECT_EQ(add_file_exists("tasks.add"), 0);
  EXPECT_EQ(process_add_file("tasks.add"), 0);
  EXPECT_EQ(read_file("tasks.add"), B);
  write_file("tasks.add.txt", A);
  capture_output([&] { EXPECT_EQ(process_add_file("tasks.add"), 0); });
  EXPECT_EQ(read_file("tasks.add"), B + A);
}

TEST_F(AddFile, NothingToDoWithoutAnAddFile)
{
  write_file("worktodo.txt", B);
  int r = -1;
  captured_output out = capture_output([&] { r = process_add_file("worktodo.txt"); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(add_file_exists("worktodo.txt"), 0);
  EXPECT_EQ(read_file("worktodo.txt"), B);
}

TEST_F(AddFile, DotAddIsPreferredAndTheOtherMergedNextTime)
{
  write_file("worktodo.txt", "");
  write_file("worktodo.add", A);
  write_file("worktodo.add.txt", B);
  captured_output out = capture_output([&] { EXPECT_EQ(process_add_file("worktodo.txt"), 0); });
  EXPECT_EQ(out.out, "\nAdding \"worktodo.add\" to \"worktodo.txt\".\n");
  EXPECT_EQ(read_file("worktodo.txt"), A);
  EXPECT_TRUE(dir.exists("worktodo.add.txt"));
  EXPECT_EQ(add_file_exists("worktodo.txt"), 1);
  out = capture_output([&] { EXPECT_EQ(process_add_file("worktodo.txt"), 0); });
  EXPECT_EQ(out.out, "\nAdding \"worktodo.add.txt\" to \"worktodo.txt\".\n");
  EXPECT_EQ(read_file("worktodo.txt"), A + B);
  EXPECT_EQ(add_file_exists("worktodo.txt"), 0);
}

// Content is copied as it stands (a 120-character line whole, CR LF, NUL
// bytes); only a missing line feed at the end of either file is supplied, so
// the last work-file line and the first added line stay two lines.
TEST_F(AddFile, ContentIsAppendedWithLineFeedsWhereMissing)
{
  string long_line = padded_line("Factor=key,66362159,70,73 // ", 120) + "\n";
  string odd = string("x\0y\r\n", 5) + "no final line feed";
  struct merge_case {
    const char *what;
    string work, add, merged;
  };
  const merge_case cases[] = {
      {"both end in a line feed", B, A, B + A},
      {"work file without its last line feed", "Factor=N/A,66362159,69,70",
       "Factor=N/A,66362189,69,70\n", "Factor=N/A,66362159,69,70\nFactor=N/A,66362189,69,70\n"},
      {"add-file without its last line feed", B, "Factor=N/A,66362189,69,70",
       B + "Factor=N/A,66362189,69,70\n"},
      {"neither ends in a line feed", "// last line without line feed", long_line + odd,
       "// last line without line feed\n" + long_line + odd + "\n"},
      {"CR LF counts as a line end", "Factor=66362159,70,73\r\n", A,
       "Factor=66362159,70,73\r\n" + A},
      {"empty work file gets no leading line feed", "", "Factor=N/A,66362189,69,70",
       "Factor=N/A,66362189,69,70\n"},
      {"empty add-file adds nothing", "// no line feed", "", "// no line feed"},
  };
  for (const merge_case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file("worktodo.txt", c.work);
    write_file("worktodo.add", c.add);
    capture_output([&] { EXPECT_EQ(process_add_file("worktodo.txt"), 0); });
    EXPECT_EQ(read_file("worktodo.txt"), c.merged);
    EXPECT_FALSE(dir.exists("worktodo.add"));
  }
}

// The fault this guards against: two assignments joined into one invalid line
// and both lost. After the merge both are found, in order.
TEST_F(AddFile, AssignmentsOnBothSidesOfAMissingLineFeedSurvive)
{
  write_file("worktodo.txt", "Factor=N/A,66362159,69,70");
  write_file("worktodo.add", "Factor=N/A,66362189,69,70");
  unsigned exponent = 0;
  int bit_min = 0, bit_max = 0;
  captured_output out = capture_output(
      [&] { EXPECT_EQ(get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 1), 0); });
  EXPECT_EQ(exponent, 66362159u);
  EXPECT_EQ(out.out.find("WARNING"), string::npos) << out.out;
  capture_output([&] { EXPECT_EQ(clear_assignment("worktodo.txt", 66362159, 69, 70, 0), 0); });
  out = capture_output(
      [&] { EXPECT_EQ(get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 1), 0); });
  EXPECT_EQ(exponent, 66362189u);
  EXPECT_EQ(bit_min, 69);
  EXPECT_EQ(bit_max, 70);
}

TEST_F(AddFile, EmptyAddFileIsRemoved)
{
  write_file("worktodo.txt", B);
  write_file("worktodo.add", "");
  capture_output([&] { EXPECT_EQ(process_add_file("worktodo.txt"), 0); });
  EXPECT_EQ(read_file("worktodo.txt"), B);
  EXPECT_FALSE(dir.exists("worktodo.add"));
}

TEST_F(AddFile, MissingWorkFileIsCreated)
{
  write_file("worktodo.add", A);
  capture_output([&] { EXPECT_EQ(process_add_file("worktodo.txt"), 0); });
  EXPECT_EQ(read_file("worktodo.txt"), A);
}

TEST_F(AddFile, NextAssignmentMergesFirst)
{
  write_file("worktodo.txt", "// nothing yet\n");
  write_file("worktodo.add", B);
  unsigned exponent = 0;
  int bit_min = 0, bit_max = 0;
  int r = -1;
  captured_output out = capture_output(
      [&] { r = get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(exponent, 1000003u);
  EXPECT_EQ(bit_min, 60);
  EXPECT_EQ(bit_max, 65);
  EXPECT_EQ(out.out, "\nAdding \"worktodo.add\" to \"worktodo.txt\".\n");
}

// A work file that cannot be opened leaves the add-file for a later try; it is
// no merge error.
TEST_F(AddFile, UnopenableWorkFileKeepsTheAddFileWithoutAnError)
{
  ASSERT_EQ(mkdir("work", 0700), 0);
  write_file("work.add", A);
  EXPECT_EQ(process_add_file("work"), 1);
  EXPECT_TRUE(dir.exists("work.add"));
  EXPECT_EQ(add_file_exists("work"), 1);
  EXPECT_FALSE(dir.exists("work.lck"));
  EXPECT_FALSE(dir.exists("work.add.lck"));
}

// An append that fails (here the file size limit) is reported, taken back,
// and the add-file kept; from then on no add-file is looked at.
TEST_F(AddFile, FailedAppendKeepsTheAddFileAndStopsMerging)
{
  string big = padded_line("// ", 5000) + "\n" + A;
  write_file("worktodo.txt", B);
  write_file("worktodo.add", big);

  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int r = -1;
  captured_output out = capture_output([&] { r = process_add_file("worktodo.txt"); });
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(r, 1);
  EXPECT_EQ(out.out, "\nAdding \"worktodo.add\" to \"worktodo.txt\".\n");
  EXPECT_EQ(out.err, "Error " + std::to_string(EFBIG) +
                         " appending \"worktodo.add\" to \"worktodo.txt\"\n"
                         "WARNING: \"worktodo.add\" was not (completely) merged into "
                         "\"worktodo.txt\"; it is kept, please merge it by hand.\n");
  EXPECT_EQ(read_file("worktodo.txt"), B);
  EXPECT_EQ(read_file("worktodo.add"), big);
  EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
  EXPECT_FALSE(dir.exists("worktodo.add.lck"));

  // The flag stays set: nothing is merged any more, silently.
  EXPECT_EQ(add_file_exists("worktodo.txt"), 0);
  out = capture_output([&] { r = process_add_file("worktodo.txt"); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
  unsigned exponent = 0;
  int bit_min = 0, bit_max = 0;
  out = capture_output(
      [&] { r = get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(exponent, 1000003u);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(read_file("worktodo.add"), big);
}

// A merge killed after the add-file was renamed aside leaves
// "worktodo.add.merging"; the next merge appends its lines unless the work
// file holds them already (the kill came after the append), then deletes it.
// A new add-file is merged after it, in the order the lines came.
TEST_F(AddFile, InterruptedMergeIsFinishedOnce)
{
  struct interrupted_case {
    const char *what;
    string work, merging, add, merged, message;
  };
  const string again = "\n\"worktodo.add.merging\" was added to \"worktodo.txt\" already; removing "
                       "it.\n";
  const string adding = "\nAdding \"worktodo.add.merging\" to \"worktodo.txt\".\n";
  const interrupted_case cases[] = {
      {"killed before the append", B, A, "", B + A, adding},
      {"killed after the append", B + A, A, "", B + A, again},
      {"killed after the append, lines edited in after", B + A + "// later\n", A, "",
       B + A + "// later\n", again},
      {"killed after an append that supplied the line feed", B + "Factor=N/A,66362189,69,70\n",
       "Factor=N/A,66362189,69,70", "", B + "Factor=N/A,66362189,69,70\n", again},
      // Only whole lines count as merged.
      {"its text inside a longer line", "// x" + A, A, "", "// x" + A + A, adding},
      {"a new add-file came meanwhile", B, A, "Factor=N/A,66362189,69,70\n",
       B + A + "Factor=N/A,66362189,69,70\n",
       adding + "\nAdding \"worktodo.add\" to \"worktodo.txt\".\n"},
  };
  for (const interrupted_case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file("worktodo.txt", c.work);
    write_file("worktodo.add.merging", c.merging);
    if (!c.add.empty())
      write_file("worktodo.add", c.add);
    int r = -1;
    captured_output out = capture_output([&] { r = process_add_file("worktodo.txt"); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out.out, c.message);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(read_file("worktodo.txt"), c.merged);
    EXPECT_FALSE(dir.exists("worktodo.add.merging"));
    EXPECT_FALSE(dir.exists("worktodo.add"));
    capture_output([&] { EXPECT_EQ(process_add_file("worktodo.txt"), 0); });
    EXPECT_EQ(read_file("worktodo.txt"), c.merged) << "merged a second time";
  }
}

// Locks that a process of this host left when it died are removed at
// start-up for the work file, both add-files and the temporary file; the
// locks of live holders and of other programs stay.
TEST_F(AddFile, StartUpRemovesLocksOfDeadProcesses)
{
  pid_t dead = fork();
  if (dead == 0)
    _exit(0);
  waitpid(dead, nullptr, 0);
  char host[256] = "";
  gethostname(host, sizeof(host) - 1);
  const string stale = std::to_string(dead) + " " + host + "\n";
  struct leftover_case {
    const char *lock;
    string content;
    bool removed;
  };
  const leftover_case cases[] = {
      {"worktodo.txt.lck", stale, true},
      {"worktodo.add.lck", stale, true},
      {"worktodo.add.txt.lck", stale, true},
      {"__worktodo__.tmp.lck", stale, true},
      {"worktodo.add.lck", "", false}, // AutoPrimeNet's, empty
      {"worktodo.add.lck", std::to_string(getpid()) + " " + host + "\n", false},
  };
  for (const leftover_case &c : cases) {
    SCOPED_TRACE(string(c.lock) + " holding \"" + c.content + "\"");
    write_file(c.lock, c.content);
    captured_output out = capture_output([] { remove_stale_work_file_locks("worktodo.txt"); });
    EXPECT_EQ(dir.exists(c.lock), !c.removed);
    EXPECT_EQ(out.err, c.removed ? "Removed stale lock file " + string(c.lock) + ": the process " +
                                       std::to_string(dead) + " that made it no longer exists.\n"
                                 : "");
    unlink(c.lock);
  }
}

} // namespace
