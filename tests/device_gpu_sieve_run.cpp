// The runs with the sieve on the device. A class run tests nothing past k_max
// (the last block of the bit array is cut at the class's last k) and finds a
// factor in any segment; a whole stage reports the same two factors the CPU
// sieve finds, also when stopped and resumed from its checkpoint; and the
// selftest path passes with every _gs kernel on a few rows of the table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "driver/selftest.h"
#include "engine/assignment_run.h"
#include "engine/candidates.h"
#include "engine/class_run.h"
#include "engine/kernel_table.h"
#include "opencl/launchers.h"
#include "support/device_fixture.h"
#include "support/run_program.h"
#include "support/text_lines.h"

namespace {

class GpuSieveRun : public DeviceSuite {
protected:
  static void SetUpTestSuite()
  {
    device_test_settings(&mystuff);
    dir = enter_kernel_dir("device_gpu_sieve_run");
    mystuff.sieve_on_gpu = 1;
    mystuff.num_streams = MAX_STREAMS;
    gpu_settings();
    testing::internal::CaptureStdout();
    opened = open_device(&mystuff, 256) == 0;
    std::string out = testing::internal::GetCapturedStdout();
    if (!opened)
      fprintf(stderr, "device start-up failed:\n%s", out.c_str());
    mystuff.launch.gpu_sieve_last_exponent = 0;
  }
  static void TearDownTestSuite()
  {
    close_suite();
    mystuff.sieve_on_gpu = 0;
  }
  static void gpu_settings()
  {
    mystuff.gpu_sieve_primes = 82486;
    mystuff.gpu_sieve_processing_size = 16384;
    mystuff.gpu_sieve_size = 1048576; // several segments in the longer classes below
    mystuff.flush_interval = 8;
  }
  void SetUp() override
  {
    ASSERT_TRUE(opened);
    mystuff.mode = MODE_NORMAL;
    mystuff.verbosity = 0;
    mystuff.checkpoints = 0;
    mystuff.checkpoint_delay = 0;
    mystuff.stop_after_factor = 0;
    mystuff.quit = 0;
    mystuff.print_mode = 0;
    mystuff.sieve_on_gpu = 1;
    mystuff.threads_per_grid = 256;
  }
  void TearDown() override
  {
    mystuff.quit = 0;
  }
};

struct known_factor {
  unsigned exponent;
  int bit_min;
  uint64_t k;
};
// Known factors across the bit ranges of the three _gs families.
const known_factor known_factors[] = {
    {1327712233u, 58, 115750916ULL},       {3055985539u, 64, 4815205605ULL},
    {50804297u, 67, 1777608657747ULL},     {47644171u, 70, 24735972078953ULL},
    {50752613u, 72, 48930580734708ULL},    {53123843u, 74, 341136139967028ULL},
    {3321928703u, 90, 216815004777177520ULL},
};

int run_gpu_class(const known_factor &f, uint64_t first, uint64_t last, int kernel,
                  std::string *err)
{
  mystuff.exponent = f.exponent;
  mystuff.bit_min = f.bit_min;
  mystuff.bit_max_stage = f.bit_min + 1;
  mystuff.bit_max_assignment = f.bit_min + 1;
  int r = -1;
  std::string out;
  capture_output(
      [&] {
        if (mystuff.launch.gpu_sieve_last_exponent != f.exponent) {
          mystuff.launch.gpu_sieve_last_exponent = f.exponent;
          gpusieve_init_exponent(&mystuff);
        }
        gpusieve_init_class(&mystuff, first);
        r = tf_class(first, last, &mystuff, kernel);
      },
      &out, err);
  return r;
}

// A factor one class step past k_max lies inside the last block the kernel
// tests, and in the same word of the bit array (bit 5 of a word, k_max at
// bit 4); it must be neither tested nor reported. At k_max, and in a later
// segment of a long class, it is found once.
TEST_F(GpuSieveRun, NothingPastKmaxIsTestedOrReported)
{
  const uint64_t nc = mystuff.num_classes;
  int runs = 0;
  for (const known_factor &f : known_factors) {
    mystuff.bit_min = f.bit_min;
    mystuff.bit_max_stage = f.bit_min + 1;
    for (int kernel = KERNEL_GS_FIRST; kernel <= KERNEL_GS_LAST; kernel++) {
      if (!kernel_can_run(kernel, &mystuff))
        continue;
      SCOPED_TRACE(testing::Message()
                   << kernel_table[kernel].name << " M" << f.exponent << " bit " << f.bit_min);
      const uint64_t first = f.k - nc * 20005;
      for (uint64_t last : {f.k - nc, f.k, f.k + nc * 30000}) {
        std::string err;
        EXPECT_EQ(run_gpu_class(f, first, last, kernel, &err), last >= f.k ? 1 : 0)
            << "k_max " << last;
        EXPECT_EQ(err, "");
      }
      runs++;
    }
  }
  EXPECT_GE(runs, KERNEL_GS_LAST - KERNEL_GS_FIRST + 1);
  // The factor in the second segment of a class, with the class ending
  // inside that segment's last block.
  const known_factor &f = known_factors[2];
  mystuff.bit_min = f.bit_min;
  mystuff.bit_max_stage = f.bit_min + 1;
  const int kernel = KERNEL_GS_LAST;
  ASSERT_TRUE(kernel_can_run(kernel, &mystuff));
  std::string err;
  const uint64_t first = f.k - nc * (mystuff.gpu_sieve_size + 5000);
  EXPECT_EQ(run_gpu_class(f, first, f.k + nc * 777, kernel, &err), 1);
  EXPECT_EQ(run_gpu_class(f, first, f.k - nc, kernel, &err), 0);
  EXPECT_EQ(err, "");
}

// The same cut at k_max when the class was queued behind the class before it
// (its sieve and the read of the word at k_max ahead of its run). The factor
// is bit 20005 of the class, bit 5 of its word: k_max leaves 1 or 5 bits of
// that word (the factor the first bit past k_max), 6, all 32 of it, or more.
TEST_F(GpuSieveRun, ClassQueuedAheadTestsNothingPastKmax)
{
  const uint64_t nc = mystuff.num_classes;
  int runs = 0;
  for (const known_factor &f : known_factors) {
    mystuff.exponent = f.exponent;
    mystuff.bit_min = f.bit_min;
    mystuff.bit_max_stage = mystuff.bit_max_assignment = f.bit_min + 1;
    const int kernel = choose_kernel(&mystuff);
    if (kernel == 0)
      continue; // below the GPU sieve's kernels
    runs++;
    const uint64_t first = f.k - nc * 20005;
    // A live class just after the factor's runs first and queues it.
    uint64_t before = first + 1;
    while (!class_is_live((int)(before % nc), f.exponent, 0))
      before++;
    for (uint64_t last : {f.k - nc * 5, f.k - nc, f.k, f.k + nc * 26, f.k + nc * 30000}) {
      SCOPED_TRACE(testing::Message() << kernel_table[kernel].name << " M" << f.exponent
                                      << " k_max " << last);
      int r_before = -1, r = -1;
      std::string out, err;
      capture_output(
          [&] {
            if (mystuff.launch.gpu_sieve_last_exponent != f.exponent) {
              mystuff.launch.gpu_sieve_last_exponent = f.exponent;
              gpusieve_init_exponent(&mystuff);
            }
            gpu_sieve_class_begin(&mystuff, before, last);
            gpu_sieve_next_class(&mystuff, first);
            r_before = tf_class(before, last, &mystuff, kernel);
            EXPECT_EQ(mystuff.launch.gs_ahead_k, first);
            gpu_sieve_class_begin(&mystuff, first, last);
            r = tf_class(first, last, &mystuff, kernel);
            EXPECT_EQ(mystuff.launch.gs_ahead_k, 0u);
          },
          &out, &err);
      EXPECT_EQ(r_before, 0);
      EXPECT_EQ(r, last >= f.k ? 1 : 0);
      EXPECT_EQ(err, "");
    }
  }
  EXPECT_GE(runs, 5);
  EXPECT_EQ(gpu_sieve_drop_ahead(&mystuff), 0);
}

// M3158566819 has two factors between 2^62 and 2^63, in classes 1241 and
// 2996 (k = 1222684241 and 1342616576); the CPU sieve finds the same two.
constexpr unsigned TWO_FACTOR_EXPONENT = 3158566819u;
const std::vector<std::string> both_factors = {"M3158566819 has a factor: 7723859747473598759",
                                               "M3158566819 has a factor: 8481488335185983489"};

int stop_after_classes = -1;
int classes_run = 0;
int stopping_class_run(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel)
{
  const int r = tf_class(k_min, k_max, ms, kernel);
  if (++classes_run == stop_after_classes)
    ms->quit = 1;
  return r;
}

void set_two_factor_stage(void)
{
  mystuff.exponent = TWO_FACTOR_EXPONENT;
  mystuff.bit_min = 62;
  mystuff.bit_max_stage = 63;
  mystuff.bit_max_assignment = 63;
  checkpoint_delete(TWO_FACTOR_EXPONENT);
  remove("results.txt");
}

int run_stage(std::string *out)
{
  classes_run = 0;
  int r = 0;
  capture_output([&] { r = tf_with_class_runner(&mystuff, 0, 0, 0, stopping_class_run); }, out);
  return r;
}

TEST_F(GpuSieveRun, WholeStageFindsTheFactorsOfTheCpuSieve)
{
  set_two_factor_stage();
  stop_after_classes = -1;
  std::string out;
  EXPECT_EQ(run_stage(&out), 2);
  EXPECT_EQ(lines_with(out, "has a factor"), both_factors);
  EXPECT_EQ(lines_with(read_file("results.txt"), "has a factor").size(), 2u);
  EXPECT_NE(out.find("_gs"), std::string::npos) << out;
}

TEST_F(GpuSieveRun, StoppedAndResumedStageFindsTheSameFactors)
{
  set_two_factor_stage();
  mystuff.checkpoints = 1;
  mystuff.checkpoint_delay = 100000; // the stop request alone writes the checkpoint
  stop_after_classes = 500;          // between the two factors' classes
  std::string out;
  ASSERT_EQ(run_stage(&out), RET_QUIT);
  EXPECT_EQ(lines_with(out, "has a factor"), std::vector<std::string>{both_factors[0]});
  mystuff.quit = 0;
  stop_after_classes = -1;
  std::string resumed;
  EXPECT_EQ(run_stage(&resumed), 2);
  EXPECT_NE(resumed.find("Found a valid checkpoint file."), std::string::npos);
  EXPECT_EQ(lines_with(resumed, "has a factor"), std::vector<std::string>{both_factors[1]});
  const std::string results = read_file("results.txt");
  EXPECT_EQ(lines_with(results, "has a factor").size(), 2u) << results;
  EXPECT_EQ(lines_with(results, "found 2 factors").size(), 1u) << results;
  checkpoint_delete(TWO_FACTOR_EXPONENT);
}

// What a stage's class runs returned, class by class in the order run; with
// `overlap_every` n, only every n-th class may queue the class after it.
struct stage_log {
  std::vector<int> order;
  std::vector<int> with_factor;
  int overlap_every = 1;
  int queued_ahead = 0; // class runs that left the next class queued
  int stop_after = -1;
} stage_seen;

int recording_class_run(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel)
{
  const int i = (int)stage_seen.order.size();
  if (i % stage_seen.overlap_every != 0)
    gpu_sieve_next_class(ms, 0);
  const uint64_t next = ms->launch.gs_next_k;
  const int r = tf_class(k_min, k_max, ms, kernel);
  stage_seen.order.push_back((int)ms->class_number);
  if (r > 0)
    stage_seen.with_factor.insert(stage_seen.with_factor.end(), (size_t)r, (int)ms->class_number);
  if (next != 0 && ms->launch.gs_ahead_k == next)
    stage_seen.queued_ahead++;
  if (stage_seen.stop_after > 0 && (int)stage_seen.order.size() == stage_seen.stop_after)
    ms->quit = 1;
  return r;
}

int run_recorded_stage(std::string *out)
{
  int r = 0;
  capture_output([&] { r = tf_with_class_runner(&mystuff, 0, 0, 0, recording_class_run); }, out);
  return r;
}

std::vector<int> live_classes(unsigned exponent)
{
  std::vector<int> live;
  for (int c = 0; c < (int)mystuff.num_classes; c++)
    if (class_is_live(c, exponent, 0))
      live.push_back(c);
  return live;
}

// Every class queues the next, or every second one does (so each factor's
// class is once queued and once not, and once queues its successor and once
// not): each class runs once, in order, and each factor comes with its own
// class (a result left in the buffer by a factor's class would follow it
// into the next).
TEST_F(GpuSieveRun, FactorsComeWithTheirClassWhateverTheOverlap)
{
  const std::vector<int> live = live_classes(TWO_FACTOR_EXPONENT);
  for (int every : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "every " << every << " class queues the next");
    set_two_factor_stage();
    stage_seen = stage_log();
    stage_seen.overlap_every = every;
    std::string out;
    EXPECT_EQ(run_recorded_stage(&out), 2);
    EXPECT_EQ(stage_seen.order, live);
    EXPECT_EQ(stage_seen.with_factor, (std::vector<int>{1241, 2996}));
    EXPECT_EQ(lines_with(out, "has a factor"), both_factors);
    const int runs = (int)live.size();
    EXPECT_EQ(stage_seen.queued_ahead, every == 1 ? runs - 1 : runs / 2);
    EXPECT_EQ(mystuff.launch.gs_ahead_k, 0u) << "nothing stays queued after the stage";
  }
}

// Stops after a varying number of classes, each while the next class is
// queued; the resumed runs continue after the checkpoint. Over all runs
// every live class runs exactly once and both factors are reported once.
TEST_F(GpuSieveRun, StopsAndResumesNeitherSkipNorRepeatAClass)
{
  set_two_factor_stage();
  mystuff.checkpoints = 1;
  mystuff.checkpoint_delay = 100000; // the stop request alone writes the checkpoint
  std::vector<int> all, with_factor;
  for (int stop : {1, 300, 2, 400}) {
    SCOPED_TRACE(testing::Message() << "stop after " << stop);
    stage_seen = stage_log();
    stage_seen.stop_after = stop;
    std::string out;
    EXPECT_EQ(run_recorded_stage(&out), RET_QUIT);
    ASSERT_EQ(stage_seen.order.size(), (size_t)stop);
    int c = -1, found = 0;
    ASSERT_EQ(checkpoint_read(TWO_FACTOR_EXPONENT, 62, 63, &c, &found, 0), 1);
    EXPECT_EQ(c, stage_seen.order.back());
    all.insert(all.end(), stage_seen.order.begin(), stage_seen.order.end());
    with_factor.insert(with_factor.end(), stage_seen.with_factor.begin(),
                       stage_seen.with_factor.end());
    mystuff.quit = 0;
  }
  stage_seen = stage_log();
  std::string out;
  EXPECT_EQ(run_recorded_stage(&out), 2);
  all.insert(all.end(), stage_seen.order.begin(), stage_seen.order.end());
  with_factor.insert(with_factor.end(), stage_seen.with_factor.begin(),
                     stage_seen.with_factor.end());
  EXPECT_EQ(all, live_classes(TWO_FACTOR_EXPONENT));
  EXPECT_EQ(with_factor, (std::vector<int>{1241, 2996}));
  const std::string results = read_file("results.txt");
  EXPECT_EQ(lines_with(results, "has a factor").size(), 2u) << results;
  EXPECT_EQ(lines_with(results, "found 2 factors").size(), 1u) << results;
  checkpoint_delete(TWO_FACTOR_EXPONENT);
}

// The selftest path (window, kernel, verdict) with each _gs kernel on the
// first rows of the table it can run.
TEST_F(GpuSieveRun, SelftestRowsPassWithEveryGsKernel)
{
  mystuff.mode = MODE_SELFTEST_ST;
  for (int kernel = KERNEL_GS_FIRST; kernel <= KERNEL_GS_LAST; kernel++) {
    int rows = 0;
    for (int i = 0; i < selftest_case_count && rows < 3; i++) {
      const selftest_case &row = selftest_cases[i];
      mystuff.exponent = row.exponent;
      mystuff.bit_min = row.bit_min;
      mystuff.bit_max_stage = row.bit_min + 1;
      mystuff.bit_max_assignment = row.bit_min + 1;
      if (!kernel_can_run(kernel, &mystuff))
        continue;
      SCOPED_TRACE(testing::Message() << kernel_table[kernel].name << " row " << i);
      std::string out;
      int r = -1;
      capture_output(
          [&] {
            if (mystuff.launch.gpu_sieve_last_exponent != row.exponent) {
              mystuff.launch.gpu_sieve_last_exponent = 0; // tf renews the inverses itself
            }
            r = tf(&mystuff, (unsigned)(row.k % mystuff.num_classes), row.k, kernel);
          },
          &out);
      EXPECT_EQ(r, 0) << out;
      EXPECT_NE(out.find("passed (" + std::string(kernel_table[kernel].name) + ")"),
                std::string::npos)
          << out;
      rows++;
    }
    EXPECT_EQ(rows, 3) << kernel_table[kernel].name;
  }
}

// The program itself, once with each sieve, on the two-factor stage: with
// the GPU sieve it launches 256 threads per grid, passes its start-up
// selftest and writes the factor lines the CPU sieve writes.
std::vector<std::string> factor_numbers(const std::string &results)
{
  std::vector<std::string> numbers;
  for (const std::string &line : lines_with(results, "has a factor: ")) {
    const size_t at = line.find("has a factor: ") + 14;
    numbers.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return numbers;
}

TEST(GpuSieveProgram, StageReportsTheFactorsOfTheCpuSieve)
{
  std::vector<std::string> found[2];
  for (int gpu = 0; gpu <= 1; gpu++) {
    SCOPED_TRACE(testing::Message() << "SieveOnGPU=" << gpu);
    const std::string dir = make_temp_dir("gpu_sieve_program");
    copy_kernel_files(kernel_source_path(), dir);
    write_file(dir + "/tolvan.ini", "Verbosity=1\nSieveOnGPU=" + std::to_string(gpu) +
                                        "\nGPUSieveSize=4\nCheckpoints=1\n");
    write_file(dir + "/worktodo.txt", "Factor=N/A,3158566819,62,63\n");
    program_result run = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    if (gpu == 1) {
      EXPECT_NE(run.out.find("  threads per grid          256\n"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("_gs\""), std::string::npos) << run.out;
    }
    EXPECT_EQ(run.out.find("WARNING: SieveOnGPU=1"), std::string::npos) << run.out;
    found[gpu] = factor_numbers(read_file(dir + "/results.txt"));
    remove_tree(dir);
  }
  EXPECT_EQ(found[0], (std::vector<std::string>{"7723859747473598759", "8481488335185983489"}));
  EXPECT_EQ(found[1], found[0]);
}

// With MoreClasses=0 (420 classes) M874424963 has a factor between 2^60 and
// 2^61 in class 412, the stage's last live class, and M2744205223 one in
// class 0, its first: each is reported once, in a stage that ends with it or
// starts with it.
TEST(GpuSieveProgram, FactorInTheFirstOrLastClassOfAStage)
{
  struct edge_case {
    const char *exponent;
    const char *factor_line;
  };
  const edge_case cases[] = {
      {"874424963", "M874424963 has a factor: 1527954671545056233"},
      {"2744205223", "M2744205223 has a factor: 1194563400624583081"},
  };
  for (const edge_case &e : cases) {
    SCOPED_TRACE(e.exponent);
    const std::string dir = make_temp_dir("gpu_sieve_edge_class");
    copy_kernel_files(kernel_source_path(), dir);
    write_file(dir + "/tolvan.ini", "Verbosity=1\nSieveOnGPU=1\nMoreClasses=0\nGPUSieveSize=4\n"
                                    "Checkpoints=1\nStopAfterFactor=0\n");
    program_result run = run_program(TOLVAN_EXE, {"-d", "11", "-tf", e.exponent, "60", "61"}, dir);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("_gs"), std::string::npos) << run.out;
    const std::string results = read_file(dir + "/results.txt");
    const std::vector<std::string> factors = lines_with(results, "has a factor");
    ASSERT_EQ(factors.size(), 1u) << results;
    EXPECT_EQ(factors[0].rfind(std::string(e.factor_line) + " [TF:60:61:", 0), 0u) << results;
    EXPECT_EQ(lines_with(results, "found 1 factor for").size(), 1u) << results;
    remove_tree(dir);
  }
}

} // namespace
