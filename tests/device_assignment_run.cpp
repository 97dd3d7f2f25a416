// The assignment run. With a stand-in class run (no device work): which
// classes run, the checkpoint countdown, a stop request, the resume with its
// class count and timing lines, StopAfterFactor and the error paths. With the
// stand-in kernels: the selftest verdicts "no factor" and "wrong factor". With
// the real kernels: a whole stage finds its two known factors, a stopped and
// resumed stage finds the same, and selftests of known factors pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/assignment_run.h"
#include "engine/candidates.h"
#include "engine/class_run.h"
#include "engine/kernel_table.h"
#include "engine/result_journal.h"
#include "output/results.h"
#include "support/device_fixture.h"
#include "support/run_program.h"
#include "support/text_lines.h"

namespace {

constexpr unsigned TEST_THREADS_PER_GRID = 16384;
// A class of the two-factor stage has about 5000 candidates left after
// sieving: one launch of this size holds them.
constexpr unsigned STAGE_THREADS_PER_GRID = 8192;

// M1327712233 has two factors between 2^58 and 2^59, in classes 471 and 1436.
constexpr unsigned TWO_FACTOR_EXPONENT = 1327712233u;
const char *const factor_471 = "510033620087539567";  // k = 192072351
const char *const factor_1436 = "307367814308310857"; // k = 115750916

// Last finished class recorded in M<p>.ckp, -1 when there is none.
int checkpoint_class(unsigned exponent)
{
  std::string name = "M" + std::to_string(exponent) + ".ckp";
  FILE *f = fopen(name.c_str(), "r");
  if (f == nullptr)
    return -1;
  char line[128] = "";
  if (fgets(line, sizeof(line), f) == nullptr)
    line[0] = '\0';
  fclose(f);
  const char *colon = strstr(line, ": ");
  int c = -1, n = 0;
  if (colon == nullptr || sscanf(colon + 2, "%d %d", &c, &n) != 2)
    return -1;
  return c;
}

void set_stage(unsigned exponent, int bit_min, int bit_max)
{
  mystuff.exponent = exponent;
  mystuff.bit_min = bit_min;
  mystuff.bit_max_stage = bit_max;
  mystuff.bit_max_assignment = bit_max;
}

// What the stand-in class runs saw, and when they act.
struct class_log {
  std::vector<int> classes;     // class numbers in the order run
  std::vector<int> checkpoints; // checkpoint class at the start of each run
  int stop_after = -1;          // request a stop after this many classes
  int factor_at = -1;           // report one factor in this class (471 or 1436)
  bool fail = false;            // report a class-run error
  bool real = false;            // run the real class run as well
};
class_log log_;

int logging_class_run(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel)
{
  log_.classes.push_back((int)ms->class_number);
  log_.checkpoints.push_back(checkpoint_class(ms->exponent));
  int r = 0;
  if (log_.real)
    r = tf_class(k_min, k_max, ms, kernel);
  else if (log_.fail)
    r = RET_ERROR;
  else if ((int)ms->class_number == log_.factor_at) {
    // Like the real class run, name the factor it counts (one of the
    // stage's two, so that a checkpoint naming it checks out).
    journal_factor_line(ms, 0, log_.factor_at == 471 ? factor_471 : factor_1436);
    r = 1;
  }
  if (log_.stop_after > 0 && (int)log_.classes.size() == log_.stop_after)
    ms->quit = 1;
  return r;
}

int run_tf(unsigned class_hint, uint64_t k_hint, int kernel, std::string *out,
           std::string *err = nullptr)
{
  int r = 0;
  capture_output(
      [&] { r = tf_with_class_runner(&mystuff, class_hint, k_hint, kernel, logging_class_run); },
      out, err);
  return r;
}

// The suites below run in their own directories; every test starts without
// checkpoint and results files.
class StageSuite : public DeviceSuite {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(opened);
    mystuff.num_streams = 3;
    mystuff.mode = MODE_NORMAL;
    mystuff.verbosity = 0;
    mystuff.checkpoints = 0;
    mystuff.checkpoint_delay = 0;
    mystuff.stop_after_factor = 0;
    mystuff.quit = 0;
    mystuff.print_mode = 0;
    log_ = class_log();
    checkpoint_delete(TWO_FACTOR_EXPONENT);
    remove("results.txt");
  }
  void TearDown() override
  {
    mystuff.quit = 0;
  }
};

class StandInStage : public StageSuite {
protected:
  static void SetUpTestSuite()
  {
    open_suite("device_assignment_run_fake", TEST_THREADS_PER_GRID, fake_kernel_path());
  }
  static void TearDownTestSuite()
  {
    close_suite();
  }
};

int live_classes_below(int c, unsigned exponent)
{
  int n = 0;
  for (int i = 0; i < c; i++)
    n += class_is_live(i, exponent, 0);
  return n;
}

TEST_F(StandInStage, LiveClassesInOrder)
{
  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  std::string out;
  EXPECT_EQ(run_tf(0, 0, 0, &out), 0);
  ASSERT_EQ(log_.classes.size(), 960u);
  for (size_t i = 1; i < log_.classes.size(); i++)
    EXPECT_LT(log_.classes[i - 1], log_.classes[i]);
  for (int c : log_.classes)
    EXPECT_TRUE(class_is_live(c, TWO_FACTOR_EXPONENT, 0)) << c;
  EXPECT_EQ(mystuff.class_counter, 960u);
  EXPECT_STREQ(mystuff.kernel_name, "cl_mg62"); // first fit of the CPU preference list
  EXPECT_EQ(lines_with(out, "Starting"),
            std::vector<std::string>{"Starting trial factoring M1327712233 from 2^58 to 2^59 "
                                     "(0.00GHz-days)"});
  EXPECT_EQ(lines_with(read_file("results.txt"), "M1327712233"),
            std::vector<std::string>{"no factor for M1327712233 from 2^58 to 2^59 [tolvan "
                                     "0.14zuz4-Win cl_mg62_4]"});
  EXPECT_EQ(lines_with(out, "tf(): total time spent: ").size(), 1u) << out;
}

TEST_F(StandInStage, CheckpointEveryThirdClassAndOnStop)
{
  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  mystuff.checkpoints = 3;
  log_.stop_after = 10;
  std::string out;
  EXPECT_EQ(run_tf(0, 0, 0, &out), RET_QUIT);
  // The stop is seen before the 11th class, after the 10th was checkpointed.
  ASSERT_EQ(log_.classes.size(), 10u);
  for (size_t i = 0; i < 10; i++) {
    const int expected = i < 3 ? -1 : log_.classes[i / 3 * 3 - 1];
    EXPECT_EQ(log_.checkpoints[i], expected) << "class run " << i + 1;
  }
  EXPECT_EQ(checkpoint_class(TWO_FACTOR_EXPONENT), log_.classes[9]);
  EXPECT_EQ(read_file("results.txt"), ""); // no summary for an unfinished stage
}

TEST_F(StandInStage, ResumeContinuesAfterTheCheckpoint)
{
  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  mystuff.checkpoints = 1;
  mystuff.checkpoint_delay = 100000; // only the stop request writes one
  log_.stop_after = 200;
  log_.factor_at = 471;
  std::string out;
  ASSERT_EQ(run_tf(0, 0, 0, &out), RET_QUIT);
  const int stopped_after = log_.classes.back();
  EXPECT_EQ(checkpoint_class(TWO_FACTOR_EXPONENT), stopped_after);

  mystuff.quit = 0;
  mystuff.verbosity = 2;
  log_ = class_log();
  const int found = run_tf(0, 0, 0, &out);
  EXPECT_EQ(found, 1); // the factor recorded in the checkpoint
  ASSERT_EQ(log_.classes.size(), 760u);
  EXPECT_GT(log_.classes.front(), stopped_after);
  EXPECT_EQ(live_classes_below(log_.classes.front(), TWO_FACTOR_EXPONENT), 200);
  EXPECT_EQ(mystuff.class_counter, 960u);
  EXPECT_NE(out.find("\nFound a valid checkpoint file.\n  last finished class was: " +
                     std::to_string(stopped_after) + "\n  found 1 factor already\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tf(): time spent since restart:   "), std::string::npos) << out;
  EXPECT_NE(out.find("\n      estimated total time spent: "), std::string::npos) << out;
  EXPECT_EQ(lines_with(read_file("results.txt"), "M1327712233"),
            (std::vector<std::string>{"M1327712233 has a factor: 510033620087539567 [TF:58:59:"
                                      "tolvan 0.14zuz4-Win cl_mg62_4]",
                                      "found 1 factor for M1327712233 from 2^58 to 2^59 [tolvan "
                                      "0.14zuz4-Win cl_mg62_4]"}));
  // The finished stage stays checkpointed as complete until the main loop has
  // updated the work file: run again, it only reports the count.
  const std::string results = read_file("results.txt");
  EXPECT_EQ(checkpoint_class(TWO_FACTOR_EXPONENT), log_.classes.back());
  log_ = class_log();
  EXPECT_EQ(run_tf(0, 0, 0, &out), 1);
  EXPECT_TRUE(log_.classes.empty());
  EXPECT_NE(out.find("This stage was complete already, only the work file is left to update.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(read_file("results.txt"), results);
}

// A checkpoint of an older version counts its factors without naming them.
// The factors then come from the stage's lines in the results file, each
// checked; when they are not all there, the stage runs again from its first
// class, without appending a second time the factor lines that stand.
TEST_F(StandInStage, OlderCheckpointThatOnlyCountsItsFactors)
{
  const std::string f471_line = "M1327712233 has a factor: " + std::string(factor_471) +
                                " [TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]\n";
  const std::string f1436_line = "M1327712233 has a factor: " + std::string(factor_1436) +
                                 " [TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]\n";
  const std::string forged_line =
      "M1327712233 has a factor: 510045888148572487 [TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]\n";
  const struct {
    const char *name;
    int counted;
    std::string results; // before the run
    size_t classes_run;
    std::string summary;
  } cases[] = {
      {"both factor lines stand", 2, f471_line + f1436_line, 960 - 400,
       "found 2 factors for M1327712233 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]\n"},
      {"one of two was removed", 2, f471_line, 960,
       "found 1 factor for M1327712233 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]\n"},
      {"a line that checks out as no factor", 1, forged_line, 960,
       "found 1 factor for M1327712233 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_stage(TWO_FACTOR_EXPONENT, 58, 59);
    mystuff.checkpoints = 1;
    mystuff.checkpoint_delay = 100000;
    snprintf(mystuff.json_results_file, sizeof(mystuff.json_results_file), "%s",
             "results.json.txt");
    remove("results.json.txt");
    checkpoint_delete(TWO_FACTOR_EXPONENT);
    // The 400th live class is past both factors' classes (471 and 1436).
    int last = -1;
    for (int live = 0; live < 400;)
      live += class_is_live(++last, TWO_FACTOR_EXPONENT, 0);
    ASSERT_GT(last, 1436);
    checkpoint_write(TWO_FACTOR_EXPONENT, 58, 59, last, c.counted);
    write_file("results.txt", c.results);
    log_ = class_log();
    log_.factor_at = 471; // a rerun finds this one again

    std::string out;
    const int found = run_tf(0, 0, 0, &out);
    EXPECT_EQ(log_.classes.size(), c.classes_run);
    const bool again = c.classes_run == 960;
    EXPECT_EQ(out.find("WARNING: checkpoint file \"M1327712233.ckp\" counts ") != std::string::npos,
              again)
        << out;
    std::string expected = c.results;
    if (c.results == forged_line)
      expected += f471_line; // a line that divides nothing is no record of the factor
    EXPECT_EQ(read_file("results.txt"), expected + c.summary);
    const std::string json = read_file("results.json.txt");
    EXPECT_NE(json.find(again ? "\"factors\":[\"510033620087539567\"]"
                              : "\"factors\":[\"510033620087539567\",\"307367814308310857\"]"),
              std::string::npos)
        << json;
    EXPECT_EQ(found, again ? 1 : 2);
  }
  mystuff.json_results_file[0] = '\0';
}

// A finished stage whose summary was appended but still stands in its
// checkpoint (the kill came before the record was dropped), and the user
// removed older lines from both files before the next start: the lines are
// found where they now stand and are not appended again.
TEST_F(StandInStage, FinishedStageAfterOlderLinesWereRemoved)
{
  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  mystuff.checkpoints = 1;
  snprintf(mystuff.json_results_file, sizeof(mystuff.json_results_file), "%s", "results.json.txt");
  const std::string older = "no factor for M66362159 from 2^70 to 2^71 [tolvan 0.14zuz4-Win x_4]\n";
  const std::string summary =
      "found 1 factor for M1327712233 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]\n";
  const std::string json_older = "{\"status\":\"NF\",\"exponent\":66362159}\n";
  const std::string json = "{\"status\":\"F\",\"exponent\":1327712233,\"factors\":[\"" +
                           std::string(factor_471) + "\"],\"timestamp\":\"2026-12-21 03:10:59\"}\n";
  checkpoint_extra extra;
  extra.stage_complete = true;
  extra.factors = {factor_471};
  extra.text = summary;
  extra.text_offset = (long long)(older + older + older).size();
  extra.json = json;
  extra.json_offset = (long long)(json_older + json_older).size();
  checkpoint_write_extra(TWO_FACTOR_EXPONENT, 58, 59, 4619, 1, extra);
  // Two of three older lines removed from the results file, all from the
  // JSON file.
  write_file("results.txt", older + summary);
  write_file("results.json.txt", json);

  std::string out;
  EXPECT_EQ(run_tf(0, 0, 0, &out), 1);
  EXPECT_TRUE(log_.classes.empty());
  EXPECT_EQ(read_file("results.txt"), older + summary);
  EXPECT_EQ(read_file("results.json.txt"), json);
  // The lines stand: the checkpoint no longer carries them.
  checkpoint_extra back;
  int cur_class, factors;
  ASSERT_EQ(checkpoint_read_extra(TWO_FACTOR_EXPONENT, 58, 59, &cur_class, &factors, 0, &back), 1);
  EXPECT_TRUE(back.stage_complete);
  EXPECT_EQ(back.factors, extra.factors);
  EXPECT_TRUE(back.text.empty() && back.json.empty());
  mystuff.json_results_file[0] = '\0';
  remove("results.json.txt");
}

TEST_F(StandInStage, ResumeAfterTheLastClassHasNoEstimate)
{
  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  mystuff.checkpoints = 1;
  int last_live = 4619;
  while (!class_is_live(last_live, TWO_FACTOR_EXPONENT, 0))
    last_live--;
  checkpoint_write(TWO_FACTOR_EXPONENT, 58, 59, last_live, 0);
  std::string out;
  EXPECT_EQ(run_tf(0, 0, 0, &out), 0);
  EXPECT_TRUE(log_.classes.empty());
  EXPECT_NE(out.find("tf(): time spent since restart:   "), std::string::npos) << out;
  EXPECT_EQ(out.find("estimated"), std::string::npos) << out;
}

TEST_F(StandInStage, StopAfterFactorEndsAfterTheClass)
{
  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  mystuff.stop_after_factor = 2;
  log_.factor_at = 471;
  std::string out;
  EXPECT_EQ(run_tf(0, 0, 0, &out), 1);
  EXPECT_EQ(log_.classes.back(), 471);
  EXPECT_EQ(lines_with(read_file("results.txt"), "M1327712233"),
            (std::vector<std::string>{"M1327712233 has a factor: 510033620087539567 [TF:58:59*:"
                                      "tolvan 0.14zuz4-Win cl_mg62_4]",
                                      "found 1 factor for M1327712233 from 2^58 to 2^59 (partially "
                                      "tested) [tolvan 0.14zuz4-Win cl_mg62_4]"}));
}

TEST_F(StandInStage, ErrorsEndTheRun)
{
  std::string out;
  set_stage(TWO_FACTOR_EXPONENT, 93, 94);
  EXPECT_EQ(run_tf(0, 0, 0, &out), RET_ERROR);
  EXPECT_EQ(lines_with(out, "ERROR"), std::vector<std::string>{"ERROR: No suitable kernel found "
                                                               "for bit_min=93, bit_max=94."});

  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  EXPECT_EQ(run_tf(0, 0, KERNEL_TEST_K, &out), RET_ERROR);
  EXPECT_EQ(lines_with(out, "ERROR"),
            std::vector<std::string>{"ERROR: Unknown kernel selected (1)!"});

  log_.fail = true;
  EXPECT_EQ(run_tf(0, 0, 0, &out), RET_ERROR);
  EXPECT_EQ(lines_with(out, "ERROR"), std::vector<std::string>{"ERROR from tf_class."});
  EXPECT_EQ(log_.classes.size(), 1u);
}

// The stand-in kernels through the real class run: exponent % 4 == 0 reports
// nothing, == 2 reports a wrong factor. The start-up test prints only these.
TEST_F(StandInStage, SelftestVerdicts)
{
  log_.real = true;
  mystuff.mode = MODE_SELFTEST_SIMPLE;
  for (unsigned exponent : {66362156u, 66362158u}) {
    SCOPED_TRACE(exponent);
    set_stage(exponent, 68, 69);
    unsigned c = 1;
    while (!class_is_live((int)c, exponent, 0))
      c++;
    const uint64_t k = k_for_bit_level(68, exponent) / 4620 * 4620 + 4620 * 1000 + c;
    unsigned words[3];
    expected_result_words(6, exponent, k, words);
    char expected[256];
    if (exponent % 4 == 0)
      snprintf(expected, sizeof(expected),
               "ERROR: selftest failed for M%u (cl_barrett32_77)\n  no factor found\n", exponent);
    else
      snprintf(expected, sizeof(expected),
               "ERROR: selftest failed for M%u (cl_barrett32_77)\n"
               "  expected result: %08X %08X %08X\n"
               "  reported result: 00000000 00000000 00003039\n",
               exponent, words[0], words[1], words[2]);
    std::string out;
    EXPECT_EQ(run_tf(c, k, 6, &out), exponent % 4 == 0 ? 1 : 2);
    EXPECT_EQ(log_.classes, std::vector<int>{(int)c});
    EXPECT_EQ(out, expected);
    log_.classes.clear();
  }
  EXPECT_EQ(read_file("results.txt"), "");
}

class RealStage : public StageSuite {
protected:
  static void SetUpTestSuite()
  {
    open_suite("device_assignment_run", STAGE_THREADS_PER_GRID);
  }
  static void TearDownTestSuite()
  {
    close_suite();
  }
};

const std::vector<std::string> both_factor_lines = {
    std::string("M1327712233 has a factor: ") + factor_471 +
        " [TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]",
    std::string("M1327712233 has a factor: ") + factor_1436 +
        " [TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]",
};
const char *const both_found_line =
    "found 2 factors for M1327712233 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]";

TEST_F(RealStage, WholeStageFindsBothFactors)
{
  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  log_.real = true;
  std::string out;
  EXPECT_EQ(run_tf(0, 0, 0, &out), 2);
  EXPECT_EQ(lines_with(out, "has a factor"),
            (std::vector<std::string>{std::string("M1327712233 has a factor: ") + factor_471,
                                      std::string("M1327712233 has a factor: ") + factor_1436}));
  const std::string results = read_file("results.txt");
  EXPECT_EQ(lines_with(results, "has a factor"), both_factor_lines);
  EXPECT_EQ(lines_with(results, "found"), std::vector<std::string>{both_found_line});
}

TEST_F(RealStage, StoppedAndResumedFindsTheSameFactors)
{
  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  log_.real = true;
  mystuff.checkpoints = 1;
  mystuff.checkpoint_delay = 100000; // the stop request alone writes the checkpoint
  log_.stop_after = 150;             // between the two factors' classes
  std::string out;
  ASSERT_EQ(run_tf(0, 0, 0, &out), RET_QUIT);
  EXPECT_GT(log_.classes.back(), 471);
  EXPECT_LT(log_.classes.back(), 1436);

  mystuff.quit = 0;
  log_.stop_after = -1;
  EXPECT_EQ(run_tf(0, 0, 0, &out), 2);
  const std::string results = read_file("results.txt");
  EXPECT_EQ(lines_with(results, "has a factor"), both_factor_lines);
  EXPECT_EQ(lines_with(results, "found"), std::vector<std::string>{both_found_line});
}

TEST_F(RealStage, StopAfterFactorMarksThePartialStage)
{
  set_stage(TWO_FACTOR_EXPONENT, 58, 59);
  log_.real = true;
  mystuff.stop_after_factor = 2;
  std::string out;
  EXPECT_EQ(run_tf(0, 0, 0, &out), 1);
  const std::string results = read_file("results.txt");
  EXPECT_EQ(lines_with(results, "has a factor"),
            std::vector<std::string>{std::string("M1327712233 has a factor: ") + factor_471 +
                                     " [TF:58:59*:tolvan 0.14zuz4-Win cl_mg62_4]"});
  EXPECT_EQ(lines_with(results, "found"),
            std::vector<std::string>{"found 1 factor for M1327712233 from 2^58 to 2^59 (partially "
                                     "tested) [tolvan 0.14zuz4-Win cl_mg62_4]"});
}

// Known factors through the selftest path with kernels of all three result
// families: silent in the start-up mode, one line with -st.
TEST_F(RealStage, SelftestsOfKnownFactorsPass)
{
  struct row {
    unsigned exponent;
    int bit_min;
    uint64_t k;
    std::vector<int> kernels;
  } const rows[] = {
      {60003157u, 58, 3404512407ULL, {KERNEL_TOLVAN_CL_63, KERNEL_MG62}},
      {3055985539u, 64, 4815205605ULL, {KERNEL_TOLVAN_CL_71, KERNEL_BARRETT24_70, 5, 12}},
      {3321928703u, 90, 216815004777177520ULL, {8}},
  };
  log_.real = true;
  mystuff.mode = MODE_SELFTEST_SIMPLE;
  for (const row &r : rows) {
    set_stage(r.exponent, r.bit_min, r.bit_min + 1);
    for (int kernel : r.kernels) {
      SCOPED_TRACE(testing::Message() << "M" << r.exponent << " " << kernel_table[kernel].name);
      ASSERT_TRUE(kernel_can_run(kernel, &mystuff));
      std::string out;
      EXPECT_EQ(run_tf((unsigned)(r.k % 4620), r.k, kernel, &out), 0);
      EXPECT_EQ(out, "");
    }
  }
  mystuff.mode = MODE_SELFTEST_ST;
  set_stage(60003157u, 58, 59);
  std::string out;
  EXPECT_EQ(run_tf((unsigned)(3404512407ULL % 4620), 3404512407ULL, KERNEL_MG62, &out), 0);
  EXPECT_EQ(lines_with(out, "selftest"),
            std::vector<std::string>{"selftest for M60003157 passed (cl_mg62)!"});
  EXPECT_EQ(read_file("results.txt"), "");
}

} // namespace
