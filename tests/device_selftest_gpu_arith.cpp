// Known factors through the selftest path with the GPU arithmetic: the program
// built with OCLCompileOptions=-DTOLVAN_PORTABLE, as a user can, so that a CPU
// device runs the code every GPU runs. One row per GPU arithmetic: two 32-bit
// words (q < 2^62 and q < 2^64), 30- and 25-bit limbs with 32-bit multipliers,
// 24- and 23-bit limbs with 24-bit multipliers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/assignment_run.h"
#include "engine/kernel_table.h"
#include "support/device_fixture.h"

namespace {

constexpr unsigned THREADS_PER_GRID = 8192;

class GpuArithSelftest : public DeviceSuite {
protected:
  static void SetUpTestSuite()
  {
    device_test_settings(&mystuff);
    dir = enter_kernel_dir("device_selftest_gpu_arith");
    snprintf(mystuff.ocl_compile_options, sizeof(mystuff.ocl_compile_options), "-DTOLVAN_PORTABLE");
    mystuff.num_streams = MAX_STREAMS;
    testing::internal::CaptureStdout();
    opened = open_device(&mystuff, THREADS_PER_GRID) == 0;
    mystuff.num_streams = 3;
    std::string out = testing::internal::GetCapturedStdout();
    if (!opened)
      fprintf(stderr, "device start-up failed:\n%s", out.c_str());
  }
  static void TearDownTestSuite() { close_suite(); }
  void SetUp() override { ASSERT_TRUE(opened); }
};

TEST_F(GpuArithSelftest, KnownFactorsPassWithEveryFamily)
{
  struct row {
    unsigned exponent;
    int bit_min;
    uint64_t k;
    std::vector<int> kernels;
  } const rows[] = {
      {60003157u, 58, 3404512407ULL, {KERNEL_TOLVAN_CL_63, KERNEL_MG62}},
      {3055985539u, 64, 4815205605ULL, {KERNEL_TOLVAN_CL_71, KERNEL_BARRETT24_70, 5, 12}},
      {50752613u, 72, 48930580734708ULL, {11, 6, 9, 15}},
      {3321928703u, 90, 216815004777177520ULL, {8}},
  };
  mystuff.mode = MODE_SELFTEST_ST;
  mystuff.verbosity = 0;
  for (const row &r : rows) {
    mystuff.exponent = r.exponent;
    mystuff.bit_min = r.bit_min;
    mystuff.bit_max_stage = mystuff.bit_max_assignment = r.bit_min + 1;
    for (int kernel : r.kernels) {
      SCOPED_TRACE(testing::Message() << "M" << r.exponent << " " << kernel_table[kernel].name);
      ASSERT_TRUE(kernel_can_run(kernel, &mystuff));
      std::string out;
      int result = -1;
      capture_output([&] { result = tf(&mystuff, (unsigned)(r.k % 4620), r.k, kernel); }, &out);
      EXPECT_EQ(result, 0) << out;
      EXPECT_NE(out.find(std::string("passed (") + kernel_table[kernel].name + ")!"),
                std::string::npos)
          << out;
    }
  }
  mystuff.mode = MODE_NORMAL;
}

} // namespace
