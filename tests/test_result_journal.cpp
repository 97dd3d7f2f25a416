// The result journal's protocol, each rule where it can be shown without a
// device: a stage killed before each of its durable file operations and then
// resumed holds every result line exactly once, and its checkpoint goes once
// the work file is settled; a resume appends a recorded group only where it
// does not stand; the start-up sweep removes the checkpoint of a finished
// stage exactly when no line of the work file asks for that stage any more (a
// kill between the work-file update and the deletion left it) or the work
// file changed after the stage ended (its line was queued anew), and leaves
// every other checkpoint, including one it cannot judge, as it is. The kills
// of the real program are in device_kill_points.cpp, a checkpoint that cannot
// be written in device_results_failure.cpp.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "checkpoint/checkpoint.h"
#include "driver/mystuff.h"
#include "engine/candidates.h"
#include "engine/result_journal.h"
#include "output/results.h"
#include "support/crash_points.h"
#include "support/posix_compat.h"
#include "support/run_program.h"
#include "support/text_lines.h"
#include "workfiles/worktodo.h"
#include "support/workfile_helpers.h"

namespace {

// M1327712233 has the factors 510033620087539567 (class 471) and
// 307367814308310857 (class 1436) between 2^58 and 2^59.
const unsigned P = 1327712233;

class ResultJournal : public testing::Test {
protected:
  unsigned saved_classes = 0;
  int saved_more = 0;
  void SetUp() override
  {
    saved_classes = mystuff.num_classes;
    saved_more = mystuff.more_classes;
    mystuff.num_classes = 4620;
    mystuff.more_classes = 1;
  }
  void TearDown() override
  {
    mystuff.num_classes = saved_classes;
    mystuff.more_classes = saved_more;
  }
};

void write_checkpoint(int bit_min, int bit_max, bool complete)
{
  checkpoint_extra extra;
  extra.stage_complete = complete;
  extra.factors = {"510033620087539567"};
  testing::internal::CaptureStdout();
  checkpoint_write_extra(P, bit_min, bit_max, 4619, 1, extra);
  testing::internal::GetCapturedStdout();
}

TEST_F(ResultJournal, FinishedStagesTheWorkFileNoLongerAsksForAreRemoved)
{
  const char *const none = nullptr;
  const struct {
    const char *name;
    const char *work; // nullptr: no work file
    bool complete;
    bool removed;
    bool changed_after = false; // the work file changed after the last checkpoint write
  } cases[] = {
      {"line removed by the update", "Factor=N/A,66362159,70,71\n", true, true},
      {"lower bit level raised by the update", "Factor=N/A,1327712233,59,62\n", true, true},
      {"empty work file", "", true, true},
      {"line still there (killed before the update)", "Factor=N/A,1327712233,58,59\n", true, false},
      {"later stages of the line still there", "Factor=1327712233,58,62\n", true, false},
      {"second of two lines", "Factor=N/A,66362159,70,71\nFactor=N/A,1327712233,58,59\n", true,
       false},
      {"unfinished stage", "Factor=N/A,66362159,70,71\n", false, false},
      {"line queued anew after the update", "Factor=N/A,1327712233,58,59\n", true, true, true},
      {"unfinished stage, work file changed", "Factor=N/A,1327712233,58,59\n", false, false, true},
      {"no work file to judge by", none, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work_dir dir("journal");
    if (c.work != nullptr)
      write_file("worktodo.txt", c.work);
    write_checkpoint(58, 59, c.complete);
    write_checkpoint(58, 59, c.complete); // and its backup
    // File times: the work file either older than the checkpoint (as before
    // a stage's end) or newer (changed after it).
    struct stat ckp;
    ASSERT_EQ(stat("M1327712233.ckp", &ckp), 0);
    const time_t work_time = ckp.st_mtime + (c.changed_after ? 2 : -2);
    const struct timespec times[2] = {{work_time, 0}, {work_time, 0}};
    if (c.work != nullptr) {
      ASSERT_EQ(utimensat(AT_FDCWD, "worktodo.txt", times, 0), 0);
    }
    captured_output out = capture_output([] { journal_forget_finished_stages("worktodo.txt", 1); });
    EXPECT_EQ(dir.exists("M1327712233.ckp"), !c.removed);
    EXPECT_EQ(dir.exists("M1327712233.ckp.bu"), !c.removed);
    const std::string why = c.changed_after ? "changed after the stage ended and asks for it anew"
                                            : "no longer asks for it";
    EXPECT_EQ(out.out, c.removed
                           ? "Removed checkpoint file \"M1327712233.ckp\" of the finished stage "
                             "M1327712233 from 2^58 to 2^59: \"worktodo.txt\" " +
                                 why + ".\n"
                           : "");
  }
}

// A checkpoint the sweep cannot read as one of this run's is not its to
// judge: not removed, not set aside, nothing printed.
TEST_F(ResultJournal, SweepLeavesOtherFilesAlone)
{
  work_dir dir("journal");
  write_file("worktodo.txt", "");
  write_file("M66362159.ckp", "damaged\n");
  mystuff.num_classes = 420;
  write_checkpoint(58, 59, true); // another class count
  mystuff.num_classes = 4620;
  write_file("M1327712233.ckp.bu", "not a checkpoint name\n");
  write_file("notes.ckp", "x\n");
  captured_output out = capture_output([] { journal_forget_finished_stages("worktodo.txt", 3); });
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(dir.exists("M66362159.ckp"));
  EXPECT_TRUE(dir.exists("M1327712233.ckp"));
  EXPECT_TRUE(dir.exists("M1327712233.ckp.bu"));
  EXPECT_TRUE(dir.exists("notes.ckp"));
}

#ifndef _WIN32 // /dev/full, /dev/zero and setrlimit(RLIMIT_FSIZE) in a forked child
// A line of a killed run is appended once its checkpoint is resumed: only
// when it does not stand after the recorded length already.
TEST_F(ResultJournal, ResumeAppendsOnlyWhatIsMissing)
{
  work_dir dir("journal");
  const std::string before = "[Mon Dec 21 03:10:52 2026]\nno factor for M1 from 2^1 to 2^2\n";
  write_file("results.txt", before);
  const std::string group = "[Mon Dec 21 03:10:59 2026]\nM7 has a factor: 3\n";
  EXPECT_EQ(journal_append_missing("results.txt", group, (long long)before.size(), false),
            RESULTS_SAVED);
  EXPECT_EQ(read_file("results.txt"), before + group);
  // Present after the offset: nothing is added, whatever came after it.
  write_file("results.txt", before + group + "another line\n");
  EXPECT_EQ(journal_append_missing("results.txt", group, (long long)before.size(), false),
            RESULTS_SAVED);
  EXPECT_EQ(read_file("results.txt"), before + group + "another line\n");
  // The same line before the offset belongs to an earlier run: appended.
  EXPECT_EQ(journal_append_missing("results.txt", "M7 has a factor: 3\n",
                                   (long long)(before + group).size(), false),
            RESULTS_SAVED);
  EXPECT_EQ(read_file("results.txt"), before + group + "another line\nM7 has a factor: 3\n");
  // A device in the file's place is not read back (it would never end).
  unlink("results.txt");
  ASSERT_EQ(symlink("/dev/zero", "results.txt"), 0);
  EXPECT_EQ(journal_append_missing("results.txt", "M7 has a factor: 3\n", 0, false),
            RESULTS_SAVED);
  unlink("results.txt");
  // A line that merely ends with the text is another line.
  write_file("results.txt", "UID: a/b, M7 has a factor: 3\n");
  EXPECT_EQ(journal_append_missing("results.txt", "M7 has a factor: 3\n", 0, false),
            RESULTS_SAVED);
  EXPECT_EQ(read_file("results.txt"), "UID: a/b, M7 has a factor: 3\nM7 has a factor: 3\n");
}
#endif

// Where a recorded group may stand and still count as written: a JSON line
// (its own time stamp and key) anywhere; other lines after the recorded
// length, or anywhere once the file has become shorter than that length
// (the user removed older lines). Everything else is appended.
TEST_F(ResultJournal, GroupIsRecognisedWhereverItStands)
{
  work_dir dir("journal");
  const std::string older = "[Mon Dec 21 03:10:52 2026]\nno factor for M1 from 2^1 to 2^2\n";
  const std::string group = "[Mon Dec 21 03:10:59 2026]\nM7 has a factor: 3\n";
  const std::string json =
      "{\"status\":\"F\",\"exponent\":7,\"timestamp\":\"2026-12-21 03:10:59\"}\n";
  const long long after_older = (long long)older.size();
  const struct {
    const char *name;
    std::string file;
    std::string text;
    long long offset;
    bool unique;
    bool appended;
  } cases[] = {
      {"at the recorded length", older + group, group, after_older, false, false},
      {"after it, with more lines behind", older + group + "later\n", group, after_older, false,
       false},
      {"after a line end the append added", "torn" + std::string("\n") + group, group, 4, false,
       false},
      {"older lines removed", group + "later\n", group, after_older, false, false},
      {"all lines removed", "", group, after_older, false, true},
      {"older lines removed, group never written", "later\n", group, after_older, false, true},
      {"the same lines of an earlier run", group + older, group, (long long)(group + older).size(),
       false, true},
      {"only its time stamp", older + "[Mon Dec 21 03:10:59 2026]\n", group, after_older, false,
       true},
      {"a JSON line before the recorded length", json + older, json,
       (long long)(json + older).size(), true, false},
      {"a JSON line not there", older, json, after_older, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file("results.txt", c.file);
    EXPECT_EQ(journal_append_missing("results.txt", c.text, c.offset, c.unique), RESULTS_SAVED);
    const std::string expected =
        c.appended ? c.file + (c.file.empty() || c.file.back() == '\n' ? "" : "\n") + c.text
                   : c.file;
    EXPECT_EQ(read_file("results.txt"), expected);
  }
}

#ifndef _WIN32 // fork, and the file operations wrapped by crash_points
const char *const FACTOR_471 = "510033620087539567";
const char *const FACTOR_1436 = "307367814308310857";

// One start of the program as the main loop and the assignment run drive the
// journal: the start-up sweep, then, while the work file asks for the stage
// 2^58 to 2^59 of P, the stage from its checkpoint if there is one (the two
// factors in their classes, a checkpoint due every 150 live classes, the
// summary), the work-file update and the removal of the checkpoint.
void run_journalled_stage(void)
{
  mystuff_set_defaults(&mystuff);
  mystuff.mode = MODE_NORMAL;
  mystuff.num_classes = 4620;
  mystuff.more_classes = 1;
  mystuff.exponent = P;
  mystuff.bit_min = 58;
  mystuff.bit_max_stage = mystuff.bit_max_assignment = 59;
  mystuff.checkpoints = 150;
  mystuff.vector_size = 4;
  mystuff.time_stamp_in_results = 0;
  strcpy(mystuff.kernel_name, "cl_mg62");
  strcpy(mystuff.results_file, "results.txt");
  strcpy(mystuff.json_results_file, "results.json.txt");
  strcpy(mystuff.work_file, "worktodo.txt");
  const uint64_t k_min = k_for_bit_level(58, P) - k_for_bit_level(58, P) % 4620;

  journal_forget_finished_stages(mystuff.work_file, 1);
  unsigned exponent;
  int bit_min, bit_max;
  if (get_next_assignment(mystuff.work_file, &exponent, &bit_min, &bit_max, 0) != 0)
    _exit(0); // the update of the finished stage was made

  int last_class, factors;
  bool complete;
  if (journal_stage_begin(&mystuff, &last_class, &factors, &complete) != RESULTS_SAVED)
    _exit(5);
  if (!complete) {
    int live = 0, last_done = last_class;
    mystuff.class_counter = 0;
    for (int c = 0; c < 4620; c++) {
      if (!class_is_live(c, P, k_min))
        continue;
      mystuff.class_counter++;
      if (c <= last_class)
        continue;
      if (c == 471 || c == 1436) {
        if (journal_factor_line(&mystuff, 0, c == 471 ? FACTOR_471 : FACTOR_1436) !=
            RESULTS_SAVED)
          _exit(5);
        factors++;
      }
      bool checkpointed;
      if (journal_class_end(&mystuff, c, factors, ++live % 150 == 0, &checkpointed) !=
          RESULTS_SAVED)
        _exit(5);
      last_done = c;
    }
    if (journal_stage_end(&mystuff, factors, last_done) != RESULTS_SAVED)
      _exit(5);
  }
  journal_stage_settled(&mystuff, clear_assignment(mystuff.work_file, P, 58, 59, 0) == 0);
  _exit(0);
}

// Runs the program start in a child, killed before durable step `crash_at`
// (-1: not at all): its exit code, -1 when killed. Its standard error goes
// to *err when given.
int stage_child(long crash_at, std::string *err = nullptr)
{
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    const int err_fd = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    crash_before_durable_step(crash_at);
    run_journalled_stage();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (err != nullptr)
    *err = read_file("stderr.txt");
  unlink("stderr.txt");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string RESULT_TAG = " [TF:58:59:" TOLVAN_VERSION " cl_mg62_4]\n";
const std::string STAGE_LINES = std::string("M1327712233 has a factor: ") + FACTOR_471 +
                                RESULT_TAG + "M1327712233 has a factor: " + FACTOR_1436 +
                                RESULT_TAG + "found 2 factors for M1327712233 from 2^58 to 2^59 [" +
                                TOLVAN_VERSION + " cl_mg62_4]\n";

TEST_F(ResultJournal, KilledBeforeEachDurableStepNoLineIsLostOrDoubled)
{
  int kills = 0;
  for (long step = 0;; step++) {
    SCOPED_TRACE(testing::Message() << "killed before durable step " << step);
    ASSERT_LT(step, 400) << "the stage never ran to its end";
    work_dir dir("journal");
    write_file("worktodo.txt", "Factor=N/A,1327712233,58,59\n");
    const int code = stage_child(step);
    const bool finished = code != -1;
    EXPECT_TRUE(code == -1 || code == 0) << code;
    if (!finished) {
      kills++;
      ASSERT_EQ(stage_child(-1), 0) << "the resumed run did not end";
    }
    EXPECT_EQ(read_file("results.txt"), STAGE_LINES);
    const std::string json = read_file("results.json.txt");
    EXPECT_EQ(count_of(json, "\n"), 1u) << json;
    EXPECT_EQ(count_of(json, std::string("\"factors\":[\"") + FACTOR_471 + "\",\"" + FACTOR_1436 +
                                 "\"]"),
              1u)
        << json;
    EXPECT_EQ(read_file("worktodo.txt"), "");
    EXPECT_FALSE(dir.exists("M1327712233.ckp")) << "the settled stage left its checkpoint";
    EXPECT_FALSE(dir.exists("M1327712233.ckp.bu"));
    if (finished)
      break;
  }
  // Each checkpoint write and each append has its durable steps: the stage's
  // writes must all have been reached.
  EXPECT_GT(kills, 40);
}

// A checkpoint that cannot be written (its temporary name taken by a folder)
// keeps back the lines it was to record: nothing reaches the results file,
// standard error quotes them as NOT saved, and the run ends with 5 with the
// work file untouched. Once the checkpoint can be written, the rerun writes
// every line once.
TEST_F(ResultJournal, UnwritableCheckpointAppendsNothing)
{
  work_dir dir("journal");
  const std::string work = "Factor=N/A,1327712233,58,59\n";
  write_file("worktodo.txt", work);
  ASSERT_EQ(mkdir("M1327712233.ckp.write", 0755), 0);
  std::string err;
  EXPECT_EQ(stage_child(-1, &err), 5);
  EXPECT_FALSE(dir.exists("results.txt"));
  EXPECT_FALSE(dir.exists("results.json.txt"));
  EXPECT_EQ(read_file("worktodo.txt"), work);
  EXPECT_NE(err.find("this result was NOT saved to the results file!"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string("M1327712233 has a factor: ") + FACTOR_471), std::string::npos)
      << err;

  ASSERT_EQ(rmdir("M1327712233.ckp.write"), 0);
  EXPECT_EQ(stage_child(-1), 0);
  EXPECT_EQ(read_file("results.txt"), STAGE_LINES);
  EXPECT_EQ(count_of(read_file("results.json.txt"), "\n"), 1u);
  EXPECT_EQ(read_file("worktodo.txt"), "");
}
#endif

} // namespace
