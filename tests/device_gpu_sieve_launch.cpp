// The sieve launchers on the program's own context and queue: gpusieve_init, the buffer
// bindings, gpusieve_init_exponent, gpusieve_init_class and gpusieve in the order the assignment
// and class runs use them, checked against the host reference sieve over the work-groups each
// range asks for; also the argument caches across exponents and an argument failure's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/kernel_table.h"
#include "opencl/device.h"
#include "opencl/launchers.h"
#include "sieve/gpu_sieve.h"
#include "support/device_fixture.h"
#include "support/gpu_sieve_reference.h"

namespace {

constexpr unsigned GROUP_BITS = 65536;
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;
const int sieve_rows[] = {KERNEL_CALC_BIT_TO_CLEAR, KERNEL_CALC_MODULAR_INVERSES, KERNEL_SEG_SIEVE,
                          26, 35};

class GpuSieveLaunch : public DeviceSuite {
protected:
  static bool kernels_ready;
  static std::string build_log;

  // The suite's device runs the CPU-sieve kernels; the sieve kernels come from the same kernel
  // file built for the GPU sieve and take their rows of the kernel table, which the device
  // teardown releases.
  static void SetUpTestSuite()
  {
    open_suite("device_gpu_sieve_launch", 256);
    if (!opened)
      return;
    mystuff.more_classes = 1;
    mystuff.num_classes = 4620;
    mystuff.gpu_sieve_primes = 82486;
    mystuff.gpu_sieve_size = 4 * 1048576;
    std::string source = read_file("tolvan_Kernels.cl");
    const char *text = source.c_str();
    cl_int status;
    cl_program gs = clCreateProgramWithSource(context, 1, &text, NULL, &status);
    cl_device_id device = devices[selected_device];
    const char *options = "-I. -DVECTOR_SIZE=1 -DMORE_CLASSES -DCL_GPU_SIEVE";
    if (status == CL_SUCCESS && clBuildProgram(gs, 1, &device, options, NULL, NULL) == CL_SUCCESS) {
      kernels_ready = true;
      for (int row : sieve_rows) {
        kernel_table[row].kernel = clCreateKernel(gs, kernel_table[row].name, &status);
        kernels_ready = kernels_ready && status == CL_SUCCESS;
      }
    } else {
      build_log = "GPU-sieve build failed";
    }
    if (gs)
      clReleaseProgram(gs);
    // Kernels of another build in the table: nothing the launchers knew of the old ones holds.
    launch_state_reset(&mystuff);
    testing::internal::CaptureStdout();
    kernels_ready =
        kernels_ready && gpusieve_init(&mystuff) == 0 && gpusieve_set_buffer_args(&mystuff) == 0;
    build_log += testing::internal::GetCapturedStdout();
  }
  static void TearDownTestSuite()
  {
    gpusieve_free(&mystuff);
    close_suite();
  }
  void SetUp() override
  {
    ASSERT_TRUE(opened);
    ASSERT_TRUE(kernels_ready) << build_log;
  }

  static std::string read_file(const char *name)
  {
    FILE *f = fopen(name, "rb");
    std::string s;
    if (!f)
      return s;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
      s.append(buffer, n);
    fclose(f);
    return s;
  }

  // Sieves one block with the launchers and compares the work-groups the range covers.
  static void sieve_and_compare(uint64_t k_min, uint64_t range, unsigned expected_groups)
  {
    SCOPED_TRACE(testing::Message()
                 << "exponent " << mystuff.exponent << " k_min " << k_min << " range " << range);
    const size_t words = mystuff.gpu_sieve_size / 32;
    std::vector<uint32_t> bits(words, UNTOUCHED);
    ASSERT_EQ(clEnqueueWriteBuffer(queue, mystuff.d_bitarray, CL_TRUE, 0, words * 4, bits.data(), 0,
                                   NULL, NULL),
              CL_SUCCESS);
    // The suite's queue may run out of order (it was made for the CPU sieve); the GPU sieve's
    // own queue is in order, which these waits stand in for.
    ASSERT_EQ(gpusieve_init_class(&mystuff, k_min), 0);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    ASSERT_EQ(gpusieve(&mystuff, range), 0);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    ASSERT_EQ(clEnqueueReadBuffer(queue, mystuff.d_bitarray, CL_TRUE, 0, words * 4, bits.data(), 0,
                                  NULL, NULL),
              CL_SUCCESS);
    std::vector<unsigned> primes(mystuff.gpu_sieve_primes);
    tiny_soe(mystuff.gpu_sieve_primes, primes.data());
    const size_t sieved = (size_t)expected_groups * GROUP_BITS;
    const std::vector<char> alive =
        gpu_sieve_reference(primes, 5, mystuff.exponent, k_min, 4620, sieved);
    size_t wrong = 0;
    for (size_t i = 0; i < sieved; i++)
      wrong += ((bits[i >> 5] >> (i & 31)) & 1) != (uint32_t)alive[i];
    EXPECT_EQ(wrong, 0u);
    for (size_t w = sieved / 32; w < words; w++)
      ASSERT_EQ(bits[w], UNTOUCHED)
          << "word " << w << " beyond " << expected_groups << " work-groups was written";
  }
};

bool GpuSieveLaunch::kernels_ready = false;
std::string GpuSieveLaunch::build_log;

TEST_F(GpuSieveLaunch, BlocksOfOneAssignmentMatchReference)
{
  mystuff.exponent = 66362159;
  ASSERT_EQ(gpusieve_init_exponent(&mystuff), 0);
  ASSERT_EQ(clFinish(queue), CL_SUCCESS);
  const uint64_t block = 4620ull * mystuff.gpu_sieve_size;
  // A whole block; the next block of the same class; ranges that end inside the array.
  sieve_and_compare(4620ull * 1000000 + 9, 10 * block, 64);
  sieve_and_compare(4620ull * 1000000 + 9 + block, block, 64);
  sieve_and_compare(4620 * 7 + 9, 3 * GROUP_BITS - 5, 3);
  sieve_and_compare(4620 * 7 + 9, 1, 1);
  sieve_and_compare(4620 * 7 + 9, 0, 1);
}

TEST_F(GpuSieveLaunch, NewExponentRenewsInversesAndExponentArgument)
{
  for (uint32_t exponent : {66362159u, 4294967291u, 1000003u}) {
    mystuff.exponent = exponent;
    ASSERT_EQ(gpusieve_init_exponent(&mystuff), 0);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    sieve_and_compare((1ull << 40) / 4620 * 4620 + 4, 5 * GROUP_BITS, 5);
  }
}

TEST_F(GpuSieveLaunch, ArgumentFailureNamesTheArgument)
{
  cl_kernel saved = kernel_table[KERNEL_CALC_BIT_TO_CLEAR].kernel;
  kernel_table[KERNEL_CALC_BIT_TO_CLEAR].kernel = NULL;
  std::string out;
  int rc = 0;
  capture_output([&] { rc = gpusieve_init_class(&mystuff, 4620); }, &out);
  kernel_table[KERNEL_CALC_BIT_TO_CLEAR].kernel = saved;
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("Error -48 (Invalid kernel): Setting kernel argument. (k_min)"),
            std::string::npos)
      << out;
}

// The factoring launch over the sieved array: a known factor's block is sieved and tested by a
// barrett32 and a barrett15 _gs kernel, each launch of the class over part of the array, with the
// per-class arguments set at the first launch only (the second class changes the exponent, so
// stale arguments would lose its factor). FlushInterval 2 makes every other launch wait.
TEST_F(GpuSieveLaunch, GsKernelReportsTheFactorOfItsBlock)
{
  struct known {
    uint32_t p;
    int bit_min;
    uint64_t k;
    int kernel;
  };
  const known rows[] = {{50863909, 69, 9428548724480ull, 35},
                        {51038681, 71, 40470748619263ull, 26},
                        {9116773, 71, 257907334530612ull, 26}};
  mystuff.flush_interval = 2;
  mystuff.gpu_sieve_processing_size = 16384;
  for (const known &f : rows) {
    SCOPED_TRACE(testing::Message() << "M" << f.p << " kernel " << kernel_table[f.kernel].name);
    mystuff.exponent = f.p;
    mystuff.bit_min = f.bit_min;
    mystuff.bit_max_stage = f.bit_min + 1;
    ASSERT_EQ(gpusieve_init_exponent(&mystuff), 0);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    const uint64_t k_min = f.k - 4620ull * 70000;
    ASSERT_EQ(gpusieve_init_class(&mystuff, k_min), 0);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    ASSERT_EQ(gpusieve(&mystuff, mystuff.gpu_sieve_size), 0);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    std::vector<uint32_t> zero(32, 0);
    ASSERT_EQ(clEnqueueWriteBuffer(queue, mystuff.d_RES, CL_TRUE, 0, 32 * 4, zero.data(), 0, NULL,
                                   NULL),
              CL_SUCCESS);
    class_launch_values lv;
    ASSERT_EQ(compute_class_launch_values(&mystuff, &lv), 0);
    mystuff.launch.class_args_pending = 1;
    // The factor's bit 70000 lies in block 4 (16384 bits a block): launches over blocks 0..2 or
    // block 0 find nothing, one over blocks 0..4 finds it once.
    for (unsigned b = 0; b < 6; b++)
      ASSERT_EQ(run_gs_kernel(&mystuff, f.kernel, b == 4 ? 1 : 3, k_min, &lv), 0);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    std::vector<uint32_t> res(32, 0);
    ASSERT_EQ(clEnqueueReadBuffer(queue, mystuff.d_RES, CL_TRUE, 0, 32 * 4, res.data(), 0, NULL,
                                  NULL),
              CL_SUCCESS);
    EXPECT_EQ(res[0], 0u) << "a factor outside the launched blocks";
    ASSERT_EQ(run_gs_kernel(&mystuff, f.kernel, 5, k_min, &lv), 0);
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
    ASSERT_EQ(clEnqueueReadBuffer(queue, mystuff.d_RES, CL_TRUE, 0, 32 * 4, res.data(), 0, NULL,
                                  NULL),
              CL_SUCCESS);
    ASSERT_EQ(res[0], 1u);
    // The kernel's words are the ones the host's family table decodes.
    const unsigned __int128 q = (unsigned __int128)f.k * 2 * f.p + 1;
    unsigned want[3];
    result_words(kernel_family(f.kernel), q, want);
    EXPECT_EQ(res[1], want[0]);
    EXPECT_EQ(res[2], want[1]);
    EXPECT_EQ(res[3], want[2]);
    EXPECT_TRUE(result_words_value(kernel_family(f.kernel), res[1], res[2], res[3]) == q);
  }
  mystuff.flush_interval = 0;
}

TEST_F(GpuSieveLaunch, GsArgumentFailureNamesTheArgument)
{
  cl_kernel saved = kernel_table[35].kernel;
  kernel_table[35].kernel = NULL;
  class_launch_values lv;
  mystuff.exponent = 66362159;
  mystuff.bit_max_stage = 69;
  ASSERT_EQ(compute_class_launch_values(&mystuff, &lv), 0);
  mystuff.launch.class_args_pending = 1;
  std::string out, err;
  int rc = 0;
  capture_output([&] { rc = run_gs_kernel(&mystuff, 35, 1, 4620, &lv); }, &out, &err);
  kernel_table[35].kernel = saved;
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("Error -48 (Invalid kernel): Setting kernel argument. (b_in)"),
            std::string::npos)
      << err;
  mystuff.launch.class_args_pending = 1;
}

} // namespace
