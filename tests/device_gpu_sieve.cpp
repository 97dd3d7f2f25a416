// The three GPU-sieve kernels on the device against a host reference sieve: the bit array after
// CalcModularInverses, CalcBitToClear and SegSieve must equal, bit for bit, the survivors of the
// same primes computed on the host with 128-bit arithmetic and Fermat inverses (no code shared
// with the kernels), itself spot-checked by trial division. The tables come from the program's
// own set-up code; the kernels run both ways a work-group can clear its large primes (one
// work-item without atomics on CPU devices, every work-item with local atomics on GPUs).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sieve/gpu_sieve.h"
#include "support/gpu_sieve_reference.h"
#include "support/kernel_harness.h"

namespace {

constexpr unsigned BLOCK_BITS = 65536; // one SegSieve block
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;

struct host_tables {
  unsigned count = 0, rows = 0;
  int more_classes = 1;
  std::vector<unsigned> primes;
  std::vector<uint32_t> pinfo, rowinfo;
};

const host_tables &tables_for(unsigned count, int more_classes)
{
  static std::map<std::pair<unsigned, int>, host_tables> made;
  auto key = std::make_pair(count, more_classes);
  auto it = made.find(key);
  if (it != made.end())
    return it->second;
  host_tables &t = made[key];
  t.more_classes = more_classes;
  t.count = gpusieve_adjust_primes(count, &t.rows);
  t.primes.resize(t.count);
  tiny_soe(t.count, t.primes.data());
  t.pinfo.assign(gpusieve_pinfo_bytes(t.rows) / 4, 0);
  t.rowinfo.assign(gpusieve_rowinfo_bytes(t.count) / 4, 0);
  gpusieve_fill_tables(t.primes.data(), t.count, t.rows, more_classes, t.pinfo.data(),
                       t.rowinfo.data());
  return t;
}

class GpuSieveDevice : public ::testing::Test {
protected:
  static cl_session session;
  static bool ready;
  static std::string open_error;
  static std::map<std::string, cl_program> programs;

  static void SetUpTestSuite()
  {
    ready = harness_open(&session, &open_error);
  }
  static void TearDownTestSuite()
  {
    for (auto &p : programs)
      if (p.second)
        clReleaseProgram(p.second);
    programs.clear();
    harness_close(&session);
  }
  void SetUp() override
  {
    ASSERT_TRUE(ready) << open_error;
  }

  static cl_program program(int more_classes, bool portable)
  {
    std::string options = std::string("-DVECTOR_SIZE=1 -DCL_GPU_SIEVE") +
                          (more_classes ? " -DMORE_CLASSES" : "") +
                          (portable ? " -DTOLVAN_PORTABLE" : "");
    auto it = programs.find(options);
    if (it != programs.end())
      return it->second;
    std::string log;
    cl_program p = harness_build(&session, harness_kernel_file(), options, &log);
    EXPECT_NE(p, nullptr) << "build with " << options << " failed:\n" << log;
    programs[options] = p;
    return p;
  }
};

cl_session GpuSieveDevice::session;
bool GpuSieveDevice::ready = false;
std::string GpuSieveDevice::open_error;
std::map<std::string, cl_program> GpuSieveDevice::programs;

struct sieve_case {
  const char *what;
  uint32_t exponent;
  unsigned primes;
  int more_classes;
  std::vector<uint64_t> k_mins; // block starts, sieved in turn on the same tables
  unsigned blocks;              // blocks SegSieve fills
  unsigned array_blocks;        // size of the bit array in blocks of 65536 bits
  unsigned groups = 0;          // work-groups that share them (0: one per block)
};

// The same sequence the host runs: inverses once per exponent, then per block
// start CalcBitToClear and SegSieve over `blocks` of the array.
void run_case(cl_session *s, cl_program prog, const sieve_case &c)
{
  SCOPED_TRACE(c.what);
  const host_tables &t = tables_for(c.primes, c.more_classes);
  ASSERT_EQ(t.count, c.primes) << "test rows must use adjusted counts";
  std::string error;
  cl_kernel inverses = harness_kernel(prog, "CalcModularInverses", &error);
  cl_kernel to_clear = harness_kernel(prog, "CalcBitToClear", &error);
  cl_kernel sieve = harness_kernel(prog, "SegSieve", &error);
  ASSERT_TRUE(inverses && to_clear && sieve) << error;
  const size_t words = (size_t)c.array_blocks * BLOCK_BITS / 32;
  cl_mem d_rowinfo = harness_buffer(s, t.rowinfo.size() * 4, CL_MEM_READ_WRITE);
  cl_mem d_pinfo = harness_buffer(s, t.pinfo.size() * 4, CL_MEM_READ_WRITE);
  cl_mem d_bits = harness_buffer(s, words * 4, CL_MEM_READ_WRITE);
  ASSERT_TRUE(d_rowinfo && d_pinfo && d_bits);
  ASSERT_TRUE(harness_write(s, d_rowinfo, t.rowinfo.data(), t.rowinfo.size() * 4));
  ASSERT_TRUE(harness_write(s, d_pinfo, t.pinfo.data(), t.pinfo.size() * 4));
  const size_t table_global = (size_t)(t.rows + 1) * 256;
  const uint32_t exponent = c.exponent, rows = t.rows;
  bool ok = harness_arg(inverses, 0, 4, &exponent, &error) &&
            harness_arg(inverses, 1, sizeof(cl_mem), &d_rowinfo, &error) &&
            harness_run(s, inverses, table_global, 256, &error);
  ok = ok && harness_arg(to_clear, 0, 4, &exponent, &error) &&
       harness_arg(to_clear, 2, sizeof(cl_mem), &d_rowinfo, &error) &&
       harness_arg(to_clear, 3, sizeof(cl_mem), &d_pinfo, &error) &&
       harness_arg(sieve, 0, sizeof(cl_mem), &d_bits, &error) &&
       harness_arg(sieve, 1, sizeof(cl_mem), &d_pinfo, &error) &&
       harness_arg(sieve, 2, 4, &rows, &error) && harness_arg(sieve, 3, 4, &c.blocks, &error);
  ASSERT_TRUE(ok) << error;
  for (uint64_t k_min : c.k_mins) {
    SCOPED_TRACE(testing::Message() << "k_min " << k_min);
    std::vector<uint32_t> bits(words, UNTOUCHED);
    ASSERT_TRUE(harness_write(s, d_bits, bits.data(), words * 4));
    ASSERT_TRUE(harness_arg(to_clear, 1, 8, &k_min, &error) &&
                harness_run(s, to_clear, table_global, 256, &error) &&
                harness_run(s, sieve, (size_t)(c.groups ? c.groups : c.blocks) * 256, 256, &error))
        << error;
    ASSERT_TRUE(harness_read(s, d_bits, bits.data(), words * 4));
    const size_t sieved = (size_t)c.blocks * BLOCK_BITS;
    const uint64_t classes = t.more_classes ? 4620 : 420;
    const unsigned first_sieved = gpusieve_class_prime_count(t.more_classes);
    const std::vector<char> alive =
        gpu_sieve_reference(t.primes, first_sieved, c.exponent, k_min, classes, sieved);
    EXPECT_EQ(gpu_sieve_reference_spot_check(t.primes, first_sieved, std::min(t.count, 20000u),
                                             c.exponent, k_min, classes, alive),
              0);
    size_t wrong = 0, first_wrong = 0, survivors = 0;
    for (size_t i = 0; i < sieved; i++) {
      const bool set = (bits[i >> 5] >> (i & 31)) & 1;
      survivors += set;
      if (set != (bool)alive[i] && wrong++ == 0)
        first_wrong = i;
    }
    EXPECT_EQ(wrong, 0u) << "first wrong bit " << first_wrong << " (reference "
                         << (int)alive[first_wrong] << ", divided by prime index "
                         << gpu_sieve_smallest_divisor(t.primes, first_sieved, c.exponent,
                                                       k_min + classes * first_wrong)
                         << ")";
    EXPECT_GT(survivors, 0u);
    for (size_t w = sieved / 32; w < words; w++)
      ASSERT_EQ(bits[w], UNTOUCHED) << "SegSieve wrote word " << w << " past its work-groups";
  }
  clReleaseMemObject(d_bits);
  clReleaseMemObject(d_pinfo);
  clReleaseMemObject(d_rowinfo);
  clReleaseKernel(sieve);
  clReleaseKernel(to_clear);
  clReleaseKernel(inverses);
}

const uint64_t C = 4620;
// The sieve does not care whether a block start lies in a live class.
const uint64_t M_EXP = 66362159, BIG_EXP = 4294967291u;

std::vector<sieve_case> cases_4620()
{
  const uint64_t block = C * 4 * BLOCK_BITS; // k distance of a 4-group array
  return {
      {"54 primes (none in rows)", M_EXP, 54, 1, {C * 1000 + 1}, 2, 4},
      {"1078 primes, 16-bit rows only", M_EXP, 1078, 1, {1, C * 1000003 + 1, 5 * block + 1}, 4, 4},
      {"13622 primes, every section up to 2", M_EXP, 13622, 1, {C * 123456789 + 1}, 3, 4},
      {"82486 primes, the default",
       M_EXP,
       82486,
       1,
       {9, 9 + block, 9 + 37 * block, (1ull << 62) / C * C + 9},
       4,
       4},
      {"largest prime list", M_EXP, GPU_SIEVE_MAX_PRIMES, 1, {1, (1ull << 50) / C * C + 1}, 3, 4},
      {"exponent near 2^32",
       (uint32_t)BIG_EXP,
       82486,
       1,
       {(1ull << 36) / C * C + 4, 0xFFFFFFFF00000000ull / C * C + 4},
       4,
       4},
      {"exponent near 2^32, largest list",
       (uint32_t)BIG_EXP,
       GPU_SIEVE_MAX_PRIMES,
       1,
       {(1ull << 63) / C * C + 4},
       2,
       4},
      {"small exponent 61, a sieve prime itself", 61, 82486, 1, {3, 3 + block}, 4, 4},
      {"exponent 65537, a prime of row 25", 65537, 13622, 1, {C * 77 + 3}, 2, 2},
      {"exponent 257, the first prime of the rows", 257, 82486, 1, {C * 5 + 3}, 3, 4},
      {"exponent 1000003, a prime of section 2", 1000003, 82486, 1, {C * 5 + 3}, 3, 4},
      {"exponent 1037059, the first prime of section 3", 1037059, 82486, 1, {C * 5 + 3}, 3, 4},
      {"block ends inside the array", M_EXP, 82486, 1, {9 + 2 * block}, 3, 8},
      {"a single work-group", M_EXP, 1078, 1, {C * 99 + 1}, 1, 8},
      // Work-groups of several blocks, as the launcher gives a CPU device: a span is sieved in
      // pieces of four blocks (the patterns carry over the piece edges, the small rows restart at
      // each), the larger primes once per span; spans need not be whole pieces.
      {"spans of 16 blocks: several pieces, primes across piece edges",
       M_EXP,
       82486,
       1,
       {9 + 5 * block, (1ull << 62) / C * C + 9},
       32,
       32,
       2},
      {"one span of 32 blocks, the longest the launcher gives",
       (uint32_t)BIG_EXP,
       82486,
       1,
       {(1ull << 36) / C * C + 4},
       32,
       32,
       1},
      {"spans of 4, 4 and 5 blocks ending inside the array, largest list",
       (uint32_t)BIG_EXP,
       GPU_SIEVE_MAX_PRIMES,
       1,
       {(1ull << 50) / C * C + 4},
       13,
       16,
       3},
      {"spans of 2 blocks, shorter than a piece", M_EXP, 13622, 1, {C * 123456789 + 1}, 6, 8, 3},
      {"spans of 7 blocks, exponent 61: a pattern prime that never divides",
       61,
       1078,
       1,
       {3, 3 + block},
       14,
       16,
       2},
      {"more work-groups than blocks", M_EXP, 82486, 1, {C * 5 + 3}, 3, 4, 5},
  };
}

TEST_F(GpuSieveDevice, MatchesReferenceCpuDevicePath)
{
  cl_program prog = program(1, false);
  ASSERT_NE(prog, nullptr);
  for (const sieve_case &c : cases_4620())
    run_case(&session, prog, c);
}

TEST_F(GpuSieveDevice, MatchesReferenceAtomicPath)
{
  cl_program prog = program(1, true);
  ASSERT_NE(prog, nullptr);
  for (const sieve_case &c : cases_4620())
    run_case(&session, prog, c);
}

// 420 classes: 11 is sieved, and the inverses use the other class count.
TEST_F(GpuSieveDevice, MatchesReferenceWith420Classes)
{
  const uint64_t block = 420ull * 4 * BLOCK_BITS;
  const std::vector<sieve_case> cases = {
      {"420 classes, 19766 primes", M_EXP, 19766, 0, {1, 1 + 3 * block}, 4, 4},
      {"420 classes, 82486 primes",
       (uint32_t)BIG_EXP,
       82486,
       0,
       {(1ull << 40) / 420 * 420 + 4},
       4,
       4},
      {"420 classes, spans of 4 blocks: 11 is a pattern", M_EXP, 82486, 0, {7 + block}, 8, 8, 2},
  };
  for (bool portable : {false, true}) {
    cl_program prog = program(0, portable);
    ASSERT_NE(prog, nullptr);
    for (const sieve_case &c : cases)
      run_case(&session, prog, c);
  }
}

} // namespace
