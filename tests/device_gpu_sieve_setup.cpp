// gpusieve_init and gpusieve_free on the program's own context and queue: the adjusted prime
// count, the device buffers and their sizes, the host tables equal to those the table builder
// makes, the bit array zeroed, a second set-up doing nothing, and the teardown clearing every
// handle and the exponent of the inverses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "opencl/launchers.h"
#include "sieve/gpu_sieve.h"
#include "support/device_fixture.h"

namespace {

// Runs gpusieve_init and gpusieve_free on the context shared by the suite and checks the state
// they leave in mystuff and in the globals gpu_sieve_initialized and gpu_sieve_prime_groups. One
// test sets up and tears down once per table row, rebuilding the expected tables on the host for
// comparison. The other repeats each call to show that a set-up in place is kept until it is
// freed. Settings must be written to mystuff before gpusieve_init, which reads them and replaces
// the prime count with the adjusted one.
class GpuSieveSetup : public DeviceSuite {
protected:
  static void SetUpTestSuite()
  {
    open_suite("device_gpu_sieve_setup", 256);
  }
  static void TearDownTestSuite()
  {
    close_suite();
  }
  void SetUp() override
  {
    ASSERT_TRUE(opened);
  }
  void TearDown() override
  {
    // Also runs after a failed ASSERT, so a half-finished test does not leave its set-up for the
    // next; a second free returns 0.
    EXPECT_EQ(gpusieve_free(&mystuff), 0);
  }
};

size_t buffer_size(cl_mem m)
{
  // Stays 0 if the query fails, so the caller's size comparison fails too.
  size_t size = 0;
  EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof(size), &size, nullptr), CL_SUCCESS);
  return size;
}

struct setup_case {
  unsigned requested;
  int more_classes;
  unsigned adjusted;
  unsigned rows;
  // 0 means no fixed size is expected; the buffer is then compared with gpusieve_pinfo_bytes
  // alone.
  size_t pinfo_bytes;
};

TEST_F(GpuSieveSetup, BuildsTablesAndBuffers)
{
  // Each adjusted count is 256 * rows + 54: 4 rows give 1078, 322 give 82486, and 0 rows leave
  // just the 54.
  const setup_case cases[] = {
      {82486, 1, 82486, 322, 364544},
      {1000, 1, 1078, 4, 9216},
      {54, 1, 54, 0, 1024},
      {20000, 0, 19766, 77, 0},
  };
  for (const setup_case &c : cases) {
    SCOPED_TRACE(c.requested);
    mystuff.gpu_sieve_primes = c.requested;
    mystuff.more_classes = c.more_classes;
    mystuff.gpu_sieve_size = 4 * 1048576;
    std::string out;
    int rc = -1;
    capture_output([&] { rc = gpusieve_init(&mystuff); }, &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(gpu_sieve_initialized, 1);
    EXPECT_EQ(mystuff.gpu_sieve_primes, c.adjusted);
    EXPECT_EQ(gpu_sieve_prime_groups, c.rows);
    ASSERT_NE(mystuff.d_bitarray, nullptr);
    ASSERT_NE(mystuff.d_sieve_info, nullptr);
    ASSERT_NE(mystuff.d_calc_bit_to_clear_info, nullptr);
    EXPECT_EQ(buffer_size(mystuff.d_bitarray), 4u * 1048576 / 8);
    const size_t pinfo_bytes = gpusieve_pinfo_bytes(c.rows);
    if (c.pinfo_bytes) {
      EXPECT_EQ(pinfo_bytes, c.pinfo_bytes);
    }
    EXPECT_EQ(buffer_size(mystuff.d_sieve_info), pinfo_bytes);
    EXPECT_EQ(buffer_size(mystuff.d_calc_bit_to_clear_info), (size_t)c.adjusted * 8 + 67584);

    std::vector<unsigned> primes(c.adjusted);
    tiny_soe(c.adjusted, primes.data());
    // Zero-filled because the comparisons below span the whole tables, including any word the
    // builder leaves unwritten.
    std::vector<uint32_t> pinfo(pinfo_bytes / 4, 0),
        rowinfo(gpusieve_rowinfo_bytes(c.adjusted) / 4, 0);
    gpusieve_fill_tables(primes.data(), c.adjusted, c.rows, c.more_classes, pinfo.data(),
                         rowinfo.data());
    EXPECT_EQ(memcmp(mystuff.h_sieve_info, pinfo.data(), pinfo_bytes), 0);
    EXPECT_EQ(memcmp(mystuff.h_calc_bit_to_clear_info, rowinfo.data(), rowinfo.size() * 4), 0);
    std::vector<char> zero(4u * 1048576 / 8, 0);
    EXPECT_EQ(memcmp(mystuff.h_bitarray, zero.data(), zero.size()), 0);

    // A non-zero value is planted so that the reset by gpusieve_free can be seen.
    mystuff.launch.gpu_sieve_last_exponent = 66362159;
    EXPECT_EQ(gpusieve_free(&mystuff), 0);
    EXPECT_EQ(gpu_sieve_initialized, 0);
    EXPECT_EQ(mystuff.launch.gpu_sieve_last_exponent, 0u)
        << "the inverses must be made again after a rebuild";
    EXPECT_EQ(mystuff.d_bitarray, nullptr);
    EXPECT_EQ(mystuff.h_bitarray, nullptr);
    EXPECT_EQ(mystuff.d_sieve_info, nullptr);
    EXPECT_EQ(mystuff.h_sieve_info, nullptr);
    EXPECT_EQ(mystuff.d_calc_bit_to_clear_info, nullptr);
    EXPECT_EQ(mystuff.h_calc_bit_to_clear_info, nullptr);
  }
}

TEST_F(GpuSieveSetup, SecondInitKeepsTablesAndFreeIsIdempotent)
{
  EXPECT_EQ(gpusieve_free(&mystuff), 0) << "free without init";
  mystuff.more_classes = 1;
  mystuff.gpu_sieve_size = 4 * 1048576;
  mystuff.gpu_sieve_primes = 1000;
  ASSERT_EQ(gpusieve_init(&mystuff), 0);
  void *pinfo = mystuff.h_sieve_info;
  cl_mem d_pinfo = mystuff.d_sieve_info;
  // Would give 322 rows if the second call rebuilt anything; the count stays at 4.
  mystuff.gpu_sieve_primes = 82486;
  EXPECT_EQ(gpusieve_init(&mystuff), 0);
  EXPECT_EQ(mystuff.h_sieve_info, pinfo);
  EXPECT_EQ(mystuff.d_sieve_info, d_pinfo);
  EXPECT_EQ(gpu_sieve_prime_groups, 4u) << "a new count takes effect only after gpusieve_free";
  EXPECT_EQ(gpusieve_free(&mystuff), 0);
  EXPECT_EQ(gpusieve_free(&mystuff), 0);
  mystuff.gpu_sieve_primes = 82486;
  ASSERT_EQ(gpusieve_init(&mystuff), 0);
  EXPECT_EQ(gpu_sieve_prime_groups, 322u);
}

} // namespace
