// The GPU-sieve part of the stream set-up and teardown on the real kernel file: init_CLstreams
// makes the sieve's buffers and binds them to the three sieve kernels (with and without the
// stream buffers), and cleanup_CL releases every one of them, so that repeated start-ups leak
// nothing and the kernels of a later start-up get all their arguments again.
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include <string>

#include "engine/kernel_table.h"
#include "opencl/device.h"
#include "opencl/kernel_build.h"
#include "opencl/launchers.h"
#include "opencl/streams.h"
#include "sieve/gpu_sieve.h"
#include "support/device_fixture.h"

namespace {

class StreamsGpuSieve : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    dir = enter_kernel_dir("device_streams_gpu_sieve");
  }
  static void TearDownTestSuite()
  {
    leave_kernel_dir(dir);
  }
  void SetUp() override
  {
    device_test_settings(&mystuff);
    mystuff.sieve_on_gpu = 1;
    mystuff.threads_per_grid = 256;
    mystuff.exponent = 66362159;
    mystuff.gpu_sieve_primes = 82486;
    mystuff.gpu_sieve_processing_size = 16384;
    mystuff.gpu_sieve_size = 4 * 1048576;
  }
  void TearDown() override
  {
    cleanup_CL();
    mystuff.sieve_on_gpu = 0;
  }
  // The device built for the GPU sieve: the sieve kernels and every _gs kernel are created.
  static int open_gpu_sieve_device(void)
  {
    std::string out, err;
    int rc = 1;
    capture_output([&] { rc = init_CL(11); }, &out, &err);
    if (rc != 0)
      ADD_FAILURE() << out << err;
    return rc;
  }
  static std::string dir;
};
std::string StreamsGpuSieve::dir;

// PoCL holds a buffer while a command that uses it is in flight and drops that hold on its worker
// threads a moment after the command ended; a leaked reference never drops, so waiting a little
// separates the two.
cl_uint reference_count(cl_mem m)
{
  cl_uint n = 0;
  for (int wait = 0; wait < 200; wait++) {
    EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_SUCCESS);
    if (n <= 1u)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return n;
}

// The three sieve kernels run only when their buffers are bound: an unset argument fails the
// enqueue.
void expect_sieve_kernels_run(void)
{
  std::string out, err;
  int rc = -1;
  capture_output(
      [&] {
        rc = gpusieve_init_exponent(&mystuff) + gpusieve_init_class(&mystuff, 9876543210ULL) +
             gpusieve(&mystuff, mystuff.gpu_sieve_size);
      },
      &out, &err);
  EXPECT_EQ(rc, 0) << out << err;
  EXPECT_EQ(clFinish(queue), CL_SUCCESS);
}

TEST_F(StreamsGpuSieve, RepeatedStartUpsBindAndReleaseEverything)
{
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(open_gpu_sieve_device(), 0);
    std::string out, err;
    int rc = -1;
    capture_output([&] { rc = init_CLstreams(0); }, &out, &err);
    ASSERT_EQ(rc, 0) << out << err;
    EXPECT_EQ(out + err, "");
    EXPECT_EQ(gpu_sieve_initialized, 1);
    ASSERT_NE(mystuff.d_bitarray, nullptr);
    ASSERT_NE(mystuff.d_sieve_info, nullptr);
    ASSERT_NE(mystuff.d_calc_bit_to_clear_info, nullptr);
    EXPECT_NE(mystuff.d_RES, nullptr);
    for (unsigned i = 0; i < mystuff.num_streams; i++)
      EXPECT_NE(mystuff.d_ktab[i], nullptr);
    for (cl_mem m : {mystuff.d_bitarray, mystuff.d_sieve_info, mystuff.d_calc_bit_to_clear_info})
      EXPECT_EQ(reference_count(m), 1u);
    expect_sieve_kernels_run();

    // Everything the device layer made holds the context; after the teardown only our own
    // reference may be left.
    cl_context ctx = context;
    ASSERT_EQ(clRetainContext(ctx), CL_SUCCESS);
    capture_output([&] { rc = cleanup_CL(); }, &out, &err);
    EXPECT_EQ(rc, 0) << out << err;
    // PoCL drops the references of finished commands on its worker threads, a moment after
    // clFinish returned; a leak never drops, so waiting a little separates the two.
    cl_uint context_references = 0;
    for (int wait = 0; wait < 200; wait++) {
      ASSERT_EQ(clGetContextInfo(ctx, CL_CONTEXT_REFERENCE_COUNT, sizeof(context_references),
                                 &context_references, nullptr),
                CL_SUCCESS);
      if (context_references == 1u)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(context_references, 1u);
    clReleaseContext(ctx);

    EXPECT_EQ(gpu_sieve_initialized, 0);
    EXPECT_EQ(mystuff.d_bitarray, nullptr);
    EXPECT_EQ(mystuff.h_bitarray, nullptr);
    EXPECT_EQ(mystuff.d_sieve_info, nullptr);
    EXPECT_EQ(mystuff.h_sieve_info, nullptr);
    EXPECT_EQ(mystuff.d_calc_bit_to_clear_info, nullptr);
    EXPECT_EQ(mystuff.h_calc_bit_to_clear_info, nullptr);
    for (int row = 0; row < KERNEL_TABLE_ROWS; row++)
      EXPECT_EQ(kernel_table[row].kernel, nullptr);
  }
}

TEST_F(StreamsGpuSieve, SieveOnlyMakesNoStreamBuffersButBindsTheSieve)
{
  ASSERT_EQ(open_gpu_sieve_device(), 0);
  std::string out, err;
  int rc = -1;
  capture_output([&] { rc = init_CLstreams(1); }, &out, &err);
  ASSERT_EQ(rc, 0) << out << err;
  EXPECT_EQ(mystuff.d_RES, nullptr);
  EXPECT_EQ(mystuff.h_RES, nullptr);
  for (int i = 0; i < MAX_STREAMS; i++)
    EXPECT_EQ(mystuff.d_ktab[i], nullptr);
  ASSERT_NE(mystuff.d_bitarray, nullptr);
  expect_sieve_kernels_run();

  // The performance test rebuilds the sieve this way with another prime count.
  ASSERT_EQ(gpusieve_free(&mystuff), 0);
  mystuff.gpu_sieve_primes = 52765;
  capture_output([&] { rc = init_CLstreams(1); }, &out, &err);
  ASSERT_EQ(rc, 0) << out << err;
  EXPECT_EQ(mystuff.gpu_sieve_primes, 52534u);
  expect_sieve_kernels_run();
}

TEST_F(StreamsGpuSieve, WithoutSieveKernelsTheBindingFails)
{
  // Built for the CPU sieve: no sieve kernels exist to bind the buffers to.
  mystuff.sieve_on_gpu = 0;
  std::string out, err;
  int rc = -1;
  capture_output([&] { rc = init_CL(11); }, &out, &err);
  ASSERT_EQ(rc, 0) << out << err;
  mystuff.sieve_on_gpu = 1;
  capture_output([&] { rc = init_CLstreams(0); }, &out, &err);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("): Setting kernel argument. (d_calc_bit_to_clear_info)\n"), std::string::npos)
      << out;
}

} // namespace
