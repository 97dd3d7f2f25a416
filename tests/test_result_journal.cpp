// The result journal's start-up sweep: the checkpoint of a finished stage is
// removed exactly when no line of the work file asks for that stage any more
// (a kill between the work-file update and the deletion left it) or the work
// file changed after the stage ended (its line was queued anew), and every
// other checkpoint, including one it cannot judge, is left as it is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "checkpoint/checkpoint.h"
#include "driver/mystuff.h"
#include "engine/result_journal.h"
#include "support/run_program.h"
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
    const time_t work_time = ckp.st_mtim.tv_sec + (c.changed_after ? 2 : -2);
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

} // namespace
