// The selftest driver against a stand-in for the stage run: which rows and
// kernels it tests and in which order, the hints it passes, how verdicts are
// counted into the statistics, the exact screen text, stop requests, the end
// on an error, and the SievePrimes lowering with its restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/selftest.h"
#include "engine/candidates.h"
#include "engine/kernel_table.h"
#include "sieve/cpu_sieve.h"

namespace {

struct test_call {
  unsigned exponent;
  int bit_min;
  int bit_max_assignment;
  int bit_max_stage;
  unsigned class_hint;
  uint64_t k_hint;
  int kernel;
  int mode;
  unsigned sieve_primes;
  unsigned sieve_primes_upper_limit;
};

std::vector<test_call> calls;
std::vector<int> verdicts; // what the stand-in returns, call by call (0 after the list)
size_t quit_after = 0;     // the stand-in requests a stop during this call (1-based); 0 never

int stand_in(mystuff_t *ms, unsigned class_hint, uint64_t k_hint, int kernel)
{
  calls.push_back({ms->exponent, ms->bit_min, ms->bit_max_assignment, ms->bit_max_stage,
                   class_hint, k_hint, kernel, ms->mode, ms->sieve_primes,
                   ms->sieve_primes_upper_limit});
  if (calls.size() == quit_after)
    ms->quit = 1;
  return calls.size() <= verdicts.size() ? verdicts[calls.size() - 1] : 0;
}

std::string testcase_line(int i, int rows, const selftest_case &row, const char *end)
{
  char line[128];
  snprintf(line, sizeof(line), "######### testcase %d/%d (M%u[%d-%d]) #########%s", i, rows,
           row.exponent, row.bit_min, row.bit_min + 1, end);
  return line;
}

std::string statistics(int tests, int passed, int no_factor, int wrong, int unknown)
{
  char text[512];
  int n = snprintf(text, sizeof(text),
                   "Selftest statistics                                    \n"
                   "  number of tests           %d\n"
                   "  successful tests          %d\n",
                   tests, passed);
  if (no_factor > 0)
    n += snprintf(text + n, sizeof(text) - n, "  no factor found           %d\n", no_factor);
  if (wrong > 0)
    n += snprintf(text + n, sizeof(text) - n, "  wrong factor reported     %d\n", wrong);
  if (unknown > 0)
    n += snprintf(text + n, sizeof(text) - n, "  unknown return value      %d\n", unknown);
  snprintf(text + n, sizeof(text) - n, "\n");
  return text;
}

// The kernels a row is tested with, in the order the selftest must use them.
std::vector<int> kernels_for(const selftest_case &row, bool gpu_sieve)
{
  mystuff_t ms = mystuff;
  ms.sieve_on_gpu = gpu_sieve;
  ms.exponent = row.exponent;
  ms.bit_min = row.bit_min;
  ms.bit_max_assignment = ms.bit_max_stage = row.bit_min + 1;
  std::vector<int> ids;
  for (int id = gpu_sieve ? 38 : 19; id >= (gpu_sieve ? 26 : 3); id--)
    if (kernel_can_run(id, &ms))
      ids.push_back(id);
  return ids;
}

class Selftest : public testing::Test {
protected:
  void SetUp() override
  {
    mystuff_set_defaults(&mystuff);
    mystuff.verbosity = 1;
    mystuff.more_classes = 1;
    mystuff.num_classes = 4620;
    mystuff.sieve_primes = 25000;
    mystuff.sieve_primes_max = 25000;
    calls.clear();
    verdicts.clear();
    quit_after = 0;
  }
  void TearDown() override { mystuff.quit = 0; }
  int run(int mode)
  {
    mystuff.mode = mode;
    testing::internal::CaptureStdout();
    int r = run_selftest_with(&mystuff, mode, stand_in);
    out = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string out;
};

TEST_F(Selftest, StartUpTestRunsItsRowsWithEveryPossibleKernelFromTheLast)
{
  EXPECT_EQ(run(MODE_SELFTEST_SIMPLE), 0);

  std::string expected_out;
  std::vector<test_call> expected;
  for (int i = 0; i < SELFTEST_SIMPLE_ROWS; i++) {
    const selftest_case &row = selftest_cases[selftest_simple_rows[i]];
    expected_out += testcase_line(i + 1, 17, row, "\r");
    for (int kernel : kernels_for(row, false))
      expected.push_back({row.exponent, row.bit_min, row.bit_min + 1, row.bit_min + 1,
                          (unsigned)(row.k % 4620), row.k, kernel, MODE_SELFTEST_SIMPLE, 0, 0});
  }
  const int tests = (int)expected.size();
  expected_out += statistics(tests, tests, 0, 0, 0) + "selftest PASSED!\n\n";
  EXPECT_EQ(out, expected_out);

  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_EQ(calls[i].exponent, expected[i].exponent);
    EXPECT_EQ(calls[i].bit_min, expected[i].bit_min);
    EXPECT_EQ(calls[i].bit_max_assignment, expected[i].bit_max_assignment);
    EXPECT_EQ(calls[i].bit_max_stage, expected[i].bit_max_stage);
    EXPECT_EQ(calls[i].class_hint, expected[i].class_hint);
    EXPECT_EQ(calls[i].k_hint, expected[i].k_hint);
    EXPECT_EQ(calls[i].kernel, expected[i].kernel);
    EXPECT_EQ(calls[i].mode, MODE_SELFTEST_SIMPLE);
  }
  // Row 1 (M60003157, bit level 58) fits tolvan_cl_63 and cl_mg62, the last
  // first; row 14 (bit level 34) fits no CPU kernel and adds no test.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].kernel, KERNEL_MG62);
  EXPECT_EQ(calls[1].kernel, KERNEL_TOLVAN_CL_63);
  for (const test_call &c : calls)
    EXPECT_NE(c.exponent, 60009109u);
}

TEST_F(Selftest, GpuSieveTestsOnlyTheGpuSieveKernels)
{
  mystuff.sieve_on_gpu = 1;
  EXPECT_EQ(run(MODE_SELFTEST_SIMPLE), 0);
  size_t expected_calls = 0;
  for (int i = 0; i < SELFTEST_SIMPLE_ROWS; i++)
    expected_calls += kernels_for(selftest_cases[selftest_simple_rows[i]], true).size();
  ASSERT_EQ(calls.size(), expected_calls);
  ASSERT_GT(calls.size(), 0u);
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_GE(calls[i].kernel, 26);
    EXPECT_LE(calls[i].kernel, 38);
    EXPECT_GE(calls[i].bit_min, 60); // no GPU-sieve kernel starts below 60
    if (i > 0 && calls[i].exponent == calls[i - 1].exponent) {
      EXPECT_LT(calls[i].kernel, calls[i - 1].kernel);
    }
  }
}

// The list the start-up compiles ahead is exactly the kernels the selftest
// then launches, in the order of their first test, for every size and sieve.
TEST_F(Selftest, KernelListIsWhatTheSelftestLaunchesInTheOrderOfFirstUse)
{
  const int modes[] = {MODE_SELFTEST_SIMPLE, MODE_SELFTEST_ST, MODE_SELFTEST_ST2};
  for (int gpu_sieve = 0; gpu_sieve <= 1; gpu_sieve++)
    for (int mode : modes) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", GPU sieve " + std::to_string(gpu_sieve));
      mystuff.sieve_on_gpu = gpu_sieve;
      int listed[KERNEL_TABLE_ROWS];
      const int count = selftest_kernels(&mystuff, mode, listed);
      calls.clear();
      ASSERT_EQ(run(mode), 0);
      std::vector<int> launched;
      for (const test_call &c : calls)
        if (std::find(launched.begin(), launched.end(), c.kernel) == launched.end())
          launched.push_back(c.kernel);
      EXPECT_EQ(std::vector<int>(listed, listed + count), launched);
    }
  // The start-up test with the CPU sieve uses every CPU-sieve kernel but
  // tolvan_cl_71 (never selftested) and cl_mg88 (never runs).
  mystuff.sieve_on_gpu = 0;
  int listed[KERNEL_TABLE_ROWS];
  EXPECT_EQ(selftest_kernels(&mystuff, MODE_SELFTEST_SIMPLE, listed),
            KERNEL_MG62 - KERNEL_TOLVAN_CL_63 + 1);
}

TEST_F(Selftest, KernelListLeavesTheRunStateAsItWas)
{
  mystuff.exponent = 66362159;
  mystuff.bit_min = 64;
  mystuff.bit_max_assignment = 66;
  mystuff.bit_max_stage = 65;
  int listed[KERNEL_TABLE_ROWS];
  selftest_kernels(&mystuff, MODE_SELFTEST_ST, listed);
  EXPECT_EQ(mystuff.exponent, 66362159u);
  EXPECT_EQ(mystuff.bit_min, 64);
  EXPECT_EQ(mystuff.bit_max_assignment, 66);
  EXPECT_EQ(mystuff.bit_max_stage, 65);
}

TEST_F(Selftest, VerdictsAreCountedAndOnlyTheStatisticsFollow)
{
  // no factor, wrong factor, the stop code (an unknown value here), then passes.
  verdicts = {1, 2, RET_QUIT};
  EXPECT_EQ(run(MODE_SELFTEST_SIMPLE), 1);
  const int tests = (int)calls.size();
  ASSERT_GT(tests, 3);
  // Nothing but the testcase lines and the statistics: the stage run has
  // printed the details of each failure itself.
  std::string expected_out;
  for (int i = 0; i < SELFTEST_SIMPLE_ROWS; i++)
    expected_out += testcase_line(i + 1, 17, selftest_cases[selftest_simple_rows[i]], "\r");
  expected_out += statistics(tests, tests - 3, 1, 1, 1) + "selftest FAILED!\n\n";
  EXPECT_EQ(out, expected_out);
}

TEST_F(Selftest, StageErrorEndsAtOnceWithoutStatistics)
{
  verdicts = {0, RET_ERROR};
  EXPECT_EQ(run(MODE_SELFTEST_ST), RET_ERROR);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(out.find("Selftest statistics"), std::string::npos);
  EXPECT_EQ(out.find("selftest"), std::string::npos);
}

TEST_F(Selftest, StopRequestEndsAfterTheRunningTest)
{
  // Row 0 of -st has several kernels: the stop comes in the middle of it.
  const size_t row0_kernels = kernels_for(selftest_cases[0], false).size();
  ASSERT_GE(row0_kernels, 2u);
  quit_after = 1;
  EXPECT_EQ(run(MODE_SELFTEST_ST), 0);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(out, testcase_line(1, 1559, selftest_cases[0], "\n") + statistics(1, 1, 0, 0, 0) +
                     "selftest PASSED!\n\n");
}

TEST_F(Selftest, StopRequestAtTheEndOfARowSkipsTheLaterRows)
{
  quit_after = kernels_for(selftest_cases[0], false).size();
  verdicts = {2};
  EXPECT_EQ(run(MODE_SELFTEST_ST), 1);
  EXPECT_EQ(calls.size(), quit_after);
  EXPECT_EQ(out.find("testcase 2/"), std::string::npos);
  EXPECT_NE(out.find(statistics((int)quit_after, (int)quit_after - 1, 0, 1, 0) +
                     "selftest FAILED!\n\n"),
            std::string::npos);
}

TEST_F(Selftest, OptionRowsCountAndLines)
{
  EXPECT_EQ(run(MODE_SELFTEST_ST), 0);
  EXPECT_EQ(out.rfind(testcase_line(1, 1559, selftest_cases[0], "\n"), 0), 0u);
  EXPECT_NE(out.find(testcase_line(1559, 1559, selftest_cases[1558], "\n")), std::string::npos);
  EXPECT_EQ(out.find("testcase 1560/"), std::string::npos);
  EXPECT_EQ(calls.back().exponent, selftest_cases[1558].exponent);

  // -st2 goes on past the -st rows.
  calls.clear();
  EXPECT_EQ(run(MODE_SELFTEST_ST2), 0);
  bool beyond_st = false;
  for (const test_call &c : calls)
    beyond_st = beyond_st || (c.exponent == selftest_cases[1559].exponent &&
                              c.k_hint == selftest_cases[1559].k);
  EXPECT_TRUE(beyond_st);
}

TEST_F(Selftest, SievePrimesIsLoweredForSmallExponentsAndRestoredAfterwards)
{
  // The limit counts the primes of the CPU sieve's table below the exponent;
  // with all of them allowed, the -st2 rows with exponents below the largest
  // (about 15.5 million) lower the count.
  sieve_init();
  mystuff.sieve_primes = 1000000;
  mystuff.sieve_primes_max = 1000000;
  EXPECT_EQ(run(MODE_SELFTEST_ST2), 0);
  ASSERT_FALSE(calls.empty());
  unsigned lowest = 1000000;
  for (size_t i = 0; i < calls.size(); i++) {
    const unsigned limit = sieve_primes_limit(1000000, calls[i].exponent);
    EXPECT_EQ(calls[i].sieve_primes_upper_limit, limit);
    EXPECT_LE(calls[i].sieve_primes, limit);
    // Never raised again for a later row with a larger exponent.
    EXPECT_LE(calls[i].sieve_primes, lowest);
    lowest = calls[i].sieve_primes;
  }
  EXPECT_LT(lowest, 1000000u) << "no row has an exponent small enough to lower SievePrimes";
  EXPECT_EQ(mystuff.sieve_primes, 1000000u);
  sieve_free();
}

} // namespace
