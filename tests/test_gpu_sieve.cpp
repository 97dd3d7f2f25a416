// The GPU sieve's host tables: the prime list against a plain sieve, the row
// counts and table sizes of the adjusted prime counts, and a full decode of
// every row entry (prime and inverse, through rowinfo) against the prime list,
// so that a wrong stride, anchor, shift or section bound shows up as the first
// entry that decodes to the wrong prime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "opencl/launchers.h"
#include "sieve/gpu_sieve.h"

namespace {

// The first n primes by a plain sieve of Eratosthenes.
std::vector<unsigned> reference_primes(unsigned n)
{
  const unsigned limit = 17000000; // above the 1075766th prime
  std::vector<char> composite(limit, 0);
  std::vector<unsigned> out;
  for (unsigned i = 2; i < limit && out.size() < n; i++) {
    if (composite[i])
      continue;
    out.push_back(i);
    for (uint64_t j = (uint64_t)i * i; j < limit; j += i)
      composite[j] = 1;
  }
  return out;
}

struct tables {
  unsigned count = 0, rows = 0;
  std::vector<unsigned> primes;
  std::vector<uint32_t> pinfo, rowinfo;
  size_t pinfo_used = 0;
  std::string printed;
};

tables make_tables(unsigned requested, int more_classes,
                   const std::vector<unsigned> *fake = nullptr)
{
  tables t;
  t.count = gpusieve_adjust_primes(requested, &t.rows);
  if (fake) {
    t.primes = *fake;
  } else {
    t.primes.resize(t.count);
    tiny_soe(t.count, t.primes.data());
  }
  t.pinfo.assign(gpusieve_pinfo_bytes(t.rows) / 4, 0);
  t.rowinfo.assign(gpusieve_rowinfo_bytes(t.count) / 4, 0);
  testing::internal::CaptureStdout();
  t.pinfo_used = gpusieve_fill_tables(t.primes.data(), t.count, t.rows, more_classes,
                                      t.pinfo.data(), t.rowinfo.data());
  t.printed = testing::internal::GetCapturedStdout();
  return t;
}

uint32_t inverse_for_row(unsigned row, uint32_t p)
{
  if (row < GPU_SIEVE_SECTION2_ROW)
    return 0xFFFFFFFFu / p + 1u;
  return (uint32_t)std::floor(4294967296.0 / p - 0.5);
}

// Decodes entry j of row r the way a kernel must: 16-bit rows and full rows
// directly, delta rows along the chain of anchors from the section's full row.
void decode(const tables &t, unsigned r, unsigned j, uint32_t *p, uint32_t *inv)
{
  const uint32_t *w = t.pinfo.data() + t.rowinfo[ROWINFO_OFFSET + r] / 4;
  const uint32_t mask = t.rowinfo[ROWINFO_MASK + r];
  if (mask == GS_ROW16_HOST_MASK) {
    *p = GS_ROW16_PRIME(w[j]);
    *inv = w[GS_RECIP_WORD + j];
    return;
  }
  if (mask == 0) {
    *p = w[GS_PRIME_WORD + j];
    *inv = w[GS_RECIP_WORD + j];
    return;
  }
  // The host's bits of a delta row begin at its delta fields.
  const unsigned shift = (unsigned)__builtin_ctz(mask);
  ASSERT_EQ(mask, GS_DELTA_HOST_MASK(shift)) << "row " << r;
  const unsigned group = shift == GS_SECTION1_SHIFT   ? GS_SECTION1_GROUP
                         : shift == GS_SECTION2_SHIFT ? GS_SECTION2_GROUP
                                                      : GS_SECTION3_GROUP;
  // The section's full row is the nearest row above with mask 0; position pos
  // is relative to position A = group * floor((pos - 1) / group), and every
  // anchor a > 0 to the one a group before it.
  unsigned full = r;
  while (t.rowinfo[ROWINFO_MASK + full] != 0)
    full--;
  const unsigned pos = r - full;
  const unsigned anchor = group * ((pos - 1) / group);
  const uint32_t *fw = t.pinfo.data() + t.rowinfo[ROWINFO_OFFSET + full] / 4;
  uint32_t ap = fw[GS_PRIME_WORD + j], ai = fw[GS_RECIP_WORD + j];
  for (unsigned a = group; a <= anchor; a += group) {
    const uint32_t dw = t.pinfo[t.rowinfo[ROWINFO_OFFSET + full + a] / 4 + j];
    ap += GS_DELTA_P(dw, shift);
    ai -= GS_DELTA_INV(dw, shift);
  }
  const uint32_t dw = w[j];
  *p = ap + GS_DELTA_P(dw, shift);
  *inv = ai - GS_DELTA_INV(dw, shift);
}

TEST(GpuSievePrimes, TinySoeMatchesPlainSieve)
{
  const std::vector<unsigned> ref = reference_primes(GPU_SIEVE_MAX_PRIMES);
  ASSERT_EQ(ref.size(), GPU_SIEVE_MAX_PRIMES);
  for (unsigned n : {54u, 55u, 1078u, 82486u, GPU_SIEVE_MAX_PRIMES}) {
    SCOPED_TRACE(n);
    std::vector<unsigned> out(n + 1, 0xDEADBEEFu);
    tiny_soe(n, out.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, ref.begin()));
    EXPECT_EQ(out[n], 0xDEADBEEFu) << "wrote past n primes";
  }
  EXPECT_LT(ref.back(), 1u << 24) << "the largest section keeps offsets below 2^24";
}

struct row_case {
  unsigned requested;
  unsigned adjusted;
  unsigned rows;
  size_t pinfo_bytes; // 0: not checked
};

class GpuSieveRows : public testing::TestWithParam<row_case> {};

TEST_P(GpuSieveRows, AdjustedCountAndSizes)
{
  const row_case c = GetParam();
  unsigned rows = 12345;
  EXPECT_EQ(gpusieve_adjust_primes(c.requested, &rows), c.adjusted);
  EXPECT_EQ(rows, c.rows);
  if (c.pinfo_bytes) {
    EXPECT_EQ(gpusieve_pinfo_bytes(rows), c.pinfo_bytes);
  }
  EXPECT_EQ(gpusieve_rowinfo_bytes(c.adjusted), (size_t)c.adjusted * 8 + 67584);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, GpuSieveRows,
    testing::Values(row_case{82486, 82486, 322, 364544}, row_case{52765, 52534, 205, 0},
                    row_case{1000, 1078, 4, 9216}, row_case{1075766, 1075766, 4202, 4337664},
                    row_case{1075765, 1075766, 4202, 4337664}, row_case{54, 54, 0, 1024},
                    row_case{309, 54, 0, 1024}, row_case{310, 310, 1, 3072},
                    row_case{13000, 13622, 53, 87040}, row_case{20000, 19766, 77, 0}));

// Every adjusted count lets each section end on a whole delta group.
TEST(GpuSieveRowsAll, EverySectionHoldsWholeGroups)
{
  for (unsigned n = 54; n <= GPU_SIEVE_MAX_PRIMES; n += 256) {
    unsigned r;
    const unsigned a = gpusieve_adjust_primes(n, &r);
    ASSERT_GE(a + 255, n);
    ASSERT_LE(a, GPU_SIEVE_MAX_PRIMES);
    ASSERT_NE(r, 26u);
    if (r > 1) {
      ASSERT_EQ((std::min(r, 25u) - 1) % 3, 0u) << n;
    }
    if (r > 26) {
      ASSERT_EQ((std::min(r, 48u) - 26 - 1) % 3, 0u) << n;
    }
    if (r > 48) {
      ASSERT_EQ((std::min(r, 317u) - 48 - 1) % 4, 0u) << n;
    }
    if (r > 317) {
      ASSERT_EQ((r - 317 - 1) % 4, 0u) << n;
    }
  }
}

// Each row entry decodes to the prime rowinfo names for it, with the inverse
// of its section; the host leaves the kernels' bits zero.
void check_round_trip(const tables &t)
{
  EXPECT_EQ(t.pinfo_used, gpusieve_pinfo_bytes(t.rows));
  for (unsigned w = 0; w < 256; w++)
    ASSERT_EQ(t.pinfo[w], 0u) << "header word " << w;
  uint32_t expected_offset = 1024;
  for (unsigned r = 0; r < t.rows; r++) {
    SCOPED_TRACE(r);
    const uint32_t first = t.rowinfo[ROWINFO_FIRST_PRIME + r];
    const uint32_t stride = t.rowinfo[ROWINFO_STRIDE + r];
    const uint32_t mask = t.rowinfo[ROWINFO_MASK + r];
    ASSERT_EQ(t.rowinfo[ROWINFO_OFFSET + r], expected_offset);
    const uint32_t *w = t.pinfo.data() + expected_offset / 4;
    for (unsigned j = 0; j < 256; j++) {
      uint32_t p, inv;
      decode(t, r, j, &p, &inv);
      const unsigned index = first + j * stride;
      ASSERT_LT(index, t.count);
      ASSERT_EQ(p, t.primes[index]) << "entry " << j;
      ASSERT_EQ(inv, inverse_for_row(r, p)) << "entry " << j;
      if (mask == 0) {
        ASSERT_EQ(w[j], 0u);
      } else {
        ASSERT_EQ(w[j] & ~mask, 0u);
      }
    }
    expected_offset += mask == 0 ? 3072 : mask == 0xFFFF0000u ? 2048 : 1024;
  }
  EXPECT_EQ(expected_offset, t.pinfo_used);
  for (unsigned r = t.rows; r < GPU_SIEVE_ROWINFO_ROWS; r++) {
    ASSERT_EQ(t.rowinfo[ROWINFO_OFFSET + r], 0u);
    ASSERT_EQ(t.rowinfo[ROWINFO_STRIDE + r], 0u);
  }
  // Every prime from the row base on sits in exactly one entry.
  std::vector<int> seen(t.count, 0);
  for (unsigned r = 0; r < t.rows; r++)
    for (unsigned j = 0; j < 256; j++)
      seen[t.rowinfo[ROWINFO_FIRST_PRIME + r] + j * t.rowinfo[ROWINFO_STRIDE + r]]++;
  for (unsigned d = GPU_SIEVE_ROW_BASE; d < t.count; d++)
    ASSERT_EQ(seen[d], 1) << "prime index " << d;
}

TEST(GpuSieveTables, RoundTripAtEachShape)
{
  // 16-bit rows only; row 25 and a one-row section 1; sections 2 and 3 of one
  // row; the default; the largest.
  for (unsigned n :
       {310u, 1078u, 6454u, 6966u, 12598u, 13622u, 19766u, 81462u, 82486u, GPU_SIEVE_MAX_PRIMES}) {
    SCOPED_TRACE(n);
    tables t = make_tables(n, 1);
    ASSERT_EQ(t.count, n);
    EXPECT_EQ(t.printed, "") << "no real prime list needs a bad delta";
    check_round_trip(t);
  }
}

TEST(GpuSieveTables, DefaultListKnownEntries)
{
  tables t = make_tables(82486, 1);
  const unsigned r = GPU_SIEVE_SECTION1_ROW;
  const uint32_t *full = t.pinfo.data() + t.rowinfo[ROWINFO_OFFSET + r] / 4;
  EXPECT_EQ(full[512], 67391u);
  EXPECT_EQ(full[256], 63733u);
  EXPECT_EQ(full[513], 67577u);
  EXPECT_EQ(t.rowinfo[ROWINFO_STRIDE + r], 22u);
  EXPECT_EQ(t.pinfo[t.rowinfo[ROWINFO_OFFSET + r + 1] / 4], 0x10100000u);
  EXPECT_EQ(t.rowinfo[ROWINFO_MASK + r + 1], 0xFFFC0000u);
  EXPECT_EQ(t.rowinfo[ROWINFO_FIRST_PRIME + r + 1], t.rowinfo[ROWINFO_FIRST_PRIME + r] + 1);
  EXPECT_EQ(t.rowinfo[ROWINFO_MASK + 0], 0xFFFF0000u);
  EXPECT_EQ(t.rowinfo[ROWINFO_MASK + 25], 0u);
  EXPECT_EQ(t.rowinfo[ROWINFO_STRIDE + 25], 1u);
  EXPECT_EQ(t.rowinfo[ROWINFO_STRIDE + 317], 5u); // section 3 with 5 rows
  EXPECT_EQ(t.rowinfo[ROWINFO_MASK + 321], 0xFF000000u);
}

TEST(GpuSieveTables, PerPrimeRecordsSkipClassPrimes)
{
  struct {
    unsigned n;
    int more_classes;
    unsigned first_sieved; // index of the first prime with a record
    unsigned first_value;
  } cases[] = {{54, 1, 5, 13}, {19766, 0, 4, 11}, {82486, 1, 5, 13}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    tables t = make_tables(c.n, c.more_classes);
    ASSERT_EQ(t.rowinfo.size() * 4, (size_t)t.count * 8 + 67584);
    for (unsigned d = 0; d < t.count; d++) {
      ASSERT_EQ(t.rowinfo[ROWINFO_RECORDS + 2 * d], d < c.first_sieved ? 0u : t.primes[d]) << d;
      ASSERT_EQ(t.rowinfo[ROWINFO_RECORDS + 2 * d + 1], 0u);
    }
    EXPECT_EQ(t.rowinfo[ROWINFO_RECORDS + 2 * c.first_sieved], c.first_value);
    EXPECT_EQ(t.rowinfo[ROWINFO_RECORDS + 2 * 53], 251u);
    EXPECT_EQ(gpusieve_class_prime_count(c.more_classes) +
                  gpusieve_small_prime_count(c.more_classes),
              GPU_SIEVE_ROW_BASE);
  }
  tables empty = make_tables(54, 1);
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.pinfo_used, 1024u);
}

// A gap no real list has: the guard prints the prime and both deltas and still
// stores the (truncated) word.
TEST(GpuSieveTables, BadCompressIsReportedAndStored)
{
  std::vector<unsigned> fake(13622);
  tiny_soe(13622, fake.data());
  // Section 1 column 0, position 1: lift it far above its anchor.
  const unsigned index = 54 + 256 * 26 + 1;
  const unsigned anchor = fake[index - 1];
  fake[index] = anchor + 2 * 200;
  tables t = make_tables(13622, 1, &fake);
  const int dinv = (int)((0xFFFFFFFFu / anchor + 1) - (0xFFFFFFFFu / fake[index] + 1));
  char line[80];
  snprintf(line, sizeof(line), "Bad compress: %d, %d, %d\n", (int)fake[index], 200, dinv);
  EXPECT_NE(t.printed.find(line), std::string::npos) << t.printed;
  const uint32_t word = t.pinfo[t.rowinfo[ROWINFO_OFFSET + 27] / 4];
  EXPECT_EQ(word, (uint32_t)(((uint64_t)dinv * 128 + 200) << 18));
}

} // namespace

// The local memory of the GPU-sieve kernels against a device's: a GPU with
// 32 KiB refuses GPUSieveProcessSize=32 with a few hundred primes (32 KiB of
// survivor offsets plus the kernel's own counters) at start-up, naming the
// settings to change, and accepts it with 64 KiB or with a smaller block.
TEST(GpuSieveLocalMemory, RefusedWhenTheDeviceHasLessThanTheKernelsAskFor)
{
  mystuff_t ms;
  mystuff_set_defaults(&ms);
  struct row {
    unsigned process_kib, primes;
    uint64_t device_bytes;
    int expected;
  };
  const row rows[] = {
      {32, 300, 32768, 1},   {32, 300, 65536, 0}, {8, 300, 32768, 0},
      {16, 82486, 32768, 0}, {32, 300, 33791, 1}, {32, 300, 33792, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.process_kib << " Ki bits, " << r.primes << " primes, "
                                    << r.device_bytes << " bytes");
    ms.gpu_sieve_processing_size = r.process_kib * 1024;
    ms.gpu_sieve_primes = r.primes;
    const uint64_t survivors = gpu_sieve_smem(r.primes, ms.gpu_sieve_processing_size);
    const gs_local_need needs[] = {{"SegSieve", 16384, 0},
                                   {"cl_barrett32_76_gs", 1024, survivors},
                                   {"cl_barrett15_69_gs", 1024, survivors}};
    testing::internal::CaptureStdout();
    const int rc = gpusieve_local_memory_check(&ms, r.device_bytes, needs, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, r.expected) << out;
    if (r.expected) {
      EXPECT_NE(out.find("ERROR: the GPU sieve needs "), std::string::npos) << out;
      EXPECT_NE(out.find("cl_barrett32_76_gs"), std::string::npos) << out;
      EXPECT_NE(out.find("Lower GPUSieveProcessSize"), std::string::npos) << out;
      EXPECT_NE(out.find("but the device has " + std::to_string(r.device_bytes)), std::string::npos)
          << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}
