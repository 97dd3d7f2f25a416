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
// tests; it must be neither tested nor reported. At k_max, and in a later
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
      const uint64_t first = f.k - nc * 20000;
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

} // namespace
