// The GPU-sieve part of the stream set-up and teardown on the real kernel file: init_CLstreams
// makes the sieve's buffers and binds them to the three sieve kernels (with and without the
// stream buffers), and cleanup_CL releases every one of them, so that repeated start-ups leak
// nothing and the kernels of a later start-up get all their arguments again. The launch state
// in mystuff.launch goes with them: a teardown or new sieve tables release its flush event and
// leave no argument believed set, whatever sieve the stage in progress used.
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/stages.h"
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
  // That device with its stream buffers and the GPU sieve set up, as the program starts.
  static bool open_gpu_sieve_run(void)
  {
    if (open_gpu_sieve_device() != 0)
      return false;
    std::string out, err;
    int rc = -1;
    capture_output([&] { rc = init_CLstreams(0); }, &out, &err);
    EXPECT_EQ(rc, 0) << out << err;
    return rc == 0;
  }
  static std::string dir;
};
std::string StreamsGpuSieve::dir;

// PoCL holds a buffer (or event) while a command that uses it is in flight and drops that hold on
// its worker threads a moment after the command ended; a leaked reference never drops, so waiting
// a little separates the two.
template <typename Query> cl_uint settled_reference_count(Query query)
{
  cl_uint n = 0;
  for (int wait = 0; wait < 200; wait++) {
    n = query();
    if (n <= 1u)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return n;
}

cl_uint reference_count(cl_mem m)
{
  return settled_reference_count([m] {
    cl_uint n = 0;
    EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_SUCCESS);
    return n;
  });
}

cl_uint reference_count(cl_event e)
{
  return settled_reference_count([e] {
    cl_uint n = 0;
    EXPECT_EQ(clGetEventInfo(e, CL_EVENT_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_SUCCESS);
    return n;
  });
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

// A known factor: q = 2kp + 1 of M50863909, 2^69 <= q < 2^70, lies at bit 70000 of the class
// block that starts 70000 class steps below k, in the fifth GPUSieveProcessSize block.
constexpr uint32_t KNOWN_P = 50863909;
constexpr int KNOWN_BIT_MIN = 69;
constexpr uint64_t KNOWN_K = 9428548724480ull;
constexpr int KNOWN_KERNEL = 35; // cl_barrett15_69_gs
constexpr unsigned KNOWN_BLOCKS = 5;

// Sieves the factor's block with the launchers and runs `launches` factoring launches over its
// first five blocks, as the assignment and class runs do (new_class: a class starts, so the
// per-class arguments are due). Returns the factor count of the result buffer, one per launch.
unsigned launch_over_known_factor(unsigned launches, bool new_class)
{
  mystuff.exponent = KNOWN_P;
  mystuff.bit_min = KNOWN_BIT_MIN;
  mystuff.bit_max_stage = KNOWN_BIT_MIN + 1;
  std::string out, err;
  int rc = 0;
  capture_output(
      [&] {
        if (mystuff.launch.gpu_sieve_last_exponent != KNOWN_P) {
          mystuff.launch.gpu_sieve_last_exponent = KNOWN_P;
          rc |= gpusieve_init_exponent(&mystuff);
        }
        const uint64_t k_min = KNOWN_K - 4620ull * 70000;
        std::vector<uint32_t> res(RES_WORDS, 0);
        rc |= clEnqueueWriteBuffer(queue, mystuff.d_RES, CL_TRUE, 0, RES_WORDS * 4, res.data(), 0,
                                   NULL, NULL);
        rc |= gpusieve_init_class(&mystuff, k_min);
        rc |= gpusieve(&mystuff, (uint64_t)KNOWN_BLOCKS * mystuff.gpu_sieve_processing_size);
        class_launch_values lv;
        rc |= compute_class_launch_values(&mystuff, &lv);
        if (new_class)
          mystuff.launch.class_args_pending = 1;
        for (unsigned i = 0; i < launches; i++)
          rc |= run_gs_kernel(&mystuff, KNOWN_KERNEL, KNOWN_BLOCKS, k_min, &lv);
        rc |= clFinish(queue);
      },
      &out, &err);
  EXPECT_EQ(rc, 0) << out << err;
  unsigned count = 0;
  EXPECT_EQ(clEnqueueReadBuffer(queue, mystuff.d_RES, CL_TRUE, 0, 4, &count, 0, NULL, NULL),
            CL_SUCCESS);
  return count;
}

void expect_fresh_launch_state(void)
{
  const launch_state_t &s = mystuff.launch;
  const launch_state_t fresh = launch_state_fresh();
  EXPECT_EQ(s.class_args_pending, fresh.class_args_pending);
  EXPECT_EQ(s.flush_counter, fresh.flush_counter);
  EXPECT_EQ(s.flush_mark, fresh.flush_mark) << "FlushInterval may differ in the next set-up";
  EXPECT_EQ(s.flush_event, fresh.flush_event);
  EXPECT_EQ(s.bit_to_clear_exponent, fresh.bit_to_clear_exponent);
  EXPECT_EQ(s.seg_sieve_rows, fresh.seg_sieve_rows);
  EXPECT_EQ(s.seg_sieve_rows_set, fresh.seg_sieve_rows_set);
  EXPECT_EQ(s.seg_sieve_blocks, fresh.seg_sieve_blocks);
  EXPECT_EQ(s.gpu_sieve_last_exponent, fresh.gpu_sieve_last_exponent)
      << "new tables hold no inverses";
}

// FlushInterval 8 marks the fourth launch of each cycle of eight; after four launches its event
// is held. Returns that event with a reference of the caller's own.
cl_event four_launches_holding_a_flush_event(void)
{
  mystuff.flush_interval = 8;
  EXPECT_EQ(launch_over_known_factor(4, true), 4u);
  const launch_state_t &s = mystuff.launch;
  EXPECT_EQ(s.class_args_pending, 0);
  EXPECT_EQ(s.flush_mark, 4u);
  EXPECT_EQ(s.bit_to_clear_exponent, KNOWN_P);
  EXPECT_EQ(s.seg_sieve_blocks, 2u);
  EXPECT_EQ(s.seg_sieve_rows_set, 1);
  cl_event held = s.flush_event;
  if (held != NULL) {
    EXPECT_EQ(clRetainEvent(held), CL_SUCCESS);
  }
  return held;
}

// After a reset by `who`: a fresh launch state, and only the caller's reference to the event
// that was held.
void expect_reset_by(const char *who, cl_event held)
{
  expect_fresh_launch_state();
  EXPECT_EQ(reference_count(held), 1u) << who << " must release the held flush event";
  clReleaseEvent(held);
}

// A stage below the GPU-sieve kernels sieves on the CPU with the GPU sieve set up; a teardown
// then must still release the sieve and its launch state, or the next set-up binds buffers of a
// released context, computes no inverses for its new tables and keeps the old FlushInterval's
// mark.
TEST_F(StreamsGpuSieve, TeardownInACpuSieveStageLeavesNothingForTheNextSetUp)
{
  ASSERT_TRUE(open_gpu_sieve_run());
  cl_event held = four_launches_holding_a_flush_event();
  ASSERT_NE(held, nullptr);

  use_cpu_sieve(&mystuff);
  std::string out, err;
  int rc = -1;
  capture_output([&] { rc = cleanup_CL(); }, &out, &err);
  EXPECT_EQ(rc, 0) << out << err;
  expect_reset_by("the teardown", held);
  EXPECT_EQ(gpu_sieve_initialized, 0);
  EXPECT_EQ(mystuff.d_bitarray, nullptr);
  EXPECT_EQ(mystuff.d_sieve_info, nullptr);
  EXPECT_EQ(mystuff.d_calc_bit_to_clear_info, nullptr);

  // FlushInterval 1: every launch waits for itself, so none leaves an event behind.
  mystuff.sieve_on_gpu = 1;
  mystuff.flush_interval = 1;
  ASSERT_TRUE(open_gpu_sieve_run());
  EXPECT_EQ(launch_over_known_factor(3, true), 3u);
  EXPECT_EQ(mystuff.launch.flush_mark, 1u);
  EXPECT_EQ(mystuff.launch.flush_event, nullptr);
}

// New sieve tables (the performance test rebuilds them between its measurements) free the bit
// array the factoring kernels were given: the next launch must set it again even within a class,
// and the new tables get their inverses.
TEST_F(StreamsGpuSieve, NewSieveTablesReachTheFactoringKernels)
{
  ASSERT_TRUE(open_gpu_sieve_run());
  cl_event held = four_launches_holding_a_flush_event();
  ASSERT_NE(held, nullptr);

  ASSERT_EQ(gpusieve_free(&mystuff), 0);
  expect_reset_by("freeing the sieve tables", held);
  std::string out, err;
  int rc = -1;
  capture_output([&] { rc = init_CLstreams(1); }, &out, &err);
  ASSERT_EQ(rc, 0) << out << err;
  EXPECT_EQ(launch_over_known_factor(1, false), 1u);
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
