// The table of kernel families against what it must guarantee: every family's
// encodings give back the value they were made of at the family's bit limits
// (k_base limbs, the start power, the result words and their decimal text),
// every kernel row lies within its family's limits and within the limit of
// the GPU arithmetic the kernel file gives it, and a GPU-sieve twin takes k
// and reports factors as its CPU-sieve kernel does.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "engine/assignment_run.h"
#include "engine/class_run.h"
#include "engine/kernel_families.h"
#include "engine/kernel_table.h"
#include "support/host_reference.h"
#include "support/run_program.h"

namespace {

// The first kernel id of each family, to reach the family through the
// functions that take a kernel.
int first_kernel_of(int family)
{
  for (int id = 0; id < KERNEL_TABLE_ROWS; id++)
    if (kernel_family(id) == family)
      return id;
  return -1;
}

TEST(KernelFamilies, EveryFactoringKernelIsInOneFamily)
{
  for (int id = 0; id < KERNEL_TABLE_ROWS; id++) {
    SCOPED_TRACE(kernel_table[id].name);
    const bool factoring = (id >= KERNEL_TOLVAN_CL_71 && id <= KERNEL_CPU_LAST) ||
                           (id >= KERNEL_GS_FIRST && id <= KERNEL_GS_LAST);
    EXPECT_EQ(kernel_family(id) != FAMILY_NONE, factoring);
    int rows = 0;
    for (const kernel_family_info &f : kernel_families)
      if (f.family != FAMILY_NONE &&
          ((id >= f.first_id && id <= f.last_id) || (f.other_id != 0 && id == f.other_id)))
        rows++;
    EXPECT_EQ(rows, factoring ? 1 : 0);
  }
  for (int family = 0; family < FAMILY_COUNT; family++)
    EXPECT_EQ(kernel_families[family].family, family) << "rows in the order of their ids";
}

TEST(KernelFamilies, ResultWordsGiveBackTheFactorAtTheLimits)
{
  for (const kernel_family_info &f : kernel_families) {
    if (f.family == FAMILY_NONE)
      continue;
    SCOPED_TRACE(f.name);
    const int kernel = first_kernel_of(f.family);
    const u128 one = 1;
    // Odd q just above the family's lowest and just below its highest bit
    // level, q with every word boundary crossed, and real factors of 59 and
    // 91 bits (k = 3404512407 of M60003157, k = 216815004777177520 of
    // M3321928703).
    const u128 qs[] = {(one << f.q_min_bits) + 1,
                       (one << f.q_max_bits) - 1,
                       ((one << f.q_max_bits) - 1) & ~((one << (2 * f.result_word_bits)) - 2),
                       (one << (2 * f.result_word_bits)) + (one << f.result_word_bits) - 1,
                       (u128)216815004777177520ULL * 2 * 3321928703u + 1,
                       (u128)3404512407ULL * 2 * 60003157u + 1};
    for (const u128 q : qs) {
      if (q >> f.q_max_bits != 0)
        continue; // the 91-bit factor is beyond the 24- and 15-bit families
      SCOPED_TRACE(u128_decimal(q));
      unsigned w[3];
      result_words(f.family, q, w);
      for (int i = 0; i < 3; i++)
        EXPECT_EQ((u128)w[i] >> f.result_word_bits, 0u) << "word " << i << " within its bits";
      EXPECT_TRUE(result_words_value(f.family, w[0], w[1], w[2]) == q);
      char text[64];
      factor_to_decimal(kernel, w[0], w[1], w[2], text);
      EXPECT_EQ(text, u128_decimal(q));
    }
  }
}

TEST(KernelFamilies, SelftestWordsAreTheFactorsWords)
{
  // The selftest expects q = 2kp + 1 in the family's words; decoded, they are q.
  const struct {
    unsigned exponent;
    uint64_t k;
  } factors[] = {{60003157u, 3404512407ULL}, {3321928703u, 216815004777177520ULL}};
  for (int id = 0; id < KERNEL_TABLE_ROWS; id++) {
    const int family = kernel_family(id);
    if (family == FAMILY_NONE)
      continue;
    SCOPED_TRACE(kernel_table[id].name);
    for (const auto &f : factors) {
      const u128 q = (u128)f.k * 2 * f.exponent + 1;
      if (q >> family_info(family).q_max_bits != 0)
        continue;
      unsigned w[3];
      expected_result_words(id, f.exponent, f.k, w);
      EXPECT_TRUE(result_words_value(family, w[0], w[1], w[2]) == q) << f.exponent;
    }
  }
}

TEST(KernelFamilies, KBaseLimbsRebuildK)
{
  const uint64_t ks[] = {0, 1, (1ULL << 60) + 5, 0xFEDCBA9876543210ULL, ~0ULL};
  for (const kernel_family_info &f : kernel_families) {
    if (f.family == FAMILY_NONE)
      continue;
    SCOPED_TRACE(f.name);
    for (const uint64_t k : ks) {
      unsigned limbs[K_BASE_LIMBS_MAX];
      ASSERT_EQ(k_base_limbs(f.family, k, limbs), f.k_limbs);
      u128 value = 0;
      for (int i = 0; i < K_BASE_LIMBS_MAX; i++) {
        if (i < f.k_limbs - 1) {
          EXPECT_EQ((uint64_t)limbs[i] >> f.k_limb_bits, 0u) << "limb " << i << " of " << k;
        }
        if (i >= f.k_limbs) {
          EXPECT_EQ(limbs[i], 0u) << "unused limb " << i;
        } else {
          value += (u128)limbs[i] << (f.k_limb_bits * i);
        }
      }
      EXPECT_TRUE(value == k) << k;
    }
  }
}

TEST(KernelFamilies, StartPowerIsTwoToThePreinit)
{
  for (const kernel_family_info &f : kernel_families) {
    if (f.family == FAMILY_NONE)
      continue;
    SCOPED_TRACE(f.name);
    // The launch values keep preinit from 60 up to twice the stage's level.
    for (unsigned preinit = 60; preinit < 2u * (unsigned)f.q_max_bits; preinit++) {
      unsigned w[START_POWER_WORDS];
      start_power_words(f.family, preinit, w);
      const unsigned bit = preinit - (unsigned)f.power_from_bit;
      const unsigned word = bit / (unsigned)f.power_limb_bits;
      for (unsigned i = 0; i < START_POWER_WORDS; i++) {
        const unsigned want =
            i == word && word < (unsigned)f.power_words ? 1u << (bit % f.power_limb_bits) : 0u;
        EXPECT_EQ(w[i], want) << "word " << i << " of 2^" << preinit;
      }
    }
  }
}

TEST(KernelFamilies, EveryKernelRowLiesWithinItsFamilysLimits)
{
  for (int id = 0; id < KERNEL_TABLE_ROWS; id++) {
    const int family = kernel_family(id);
    if (family == FAMILY_NONE)
      continue;
    const kernel_family_info &f = family_info(family);
    const kernel_info &row = kernel_table[id];
    SCOPED_TRACE(row.name);
    EXPECT_GT(row.bit_min, f.q_min_bits);
    EXPECT_LE(row.bit_max, f.q_max_bits);
    EXPECT_LE(row.bit_max, 3 * f.result_word_bits) << "q must fit the result words";
  }
}

// On a GPU a kernel tests only q below its arithmetic's limit: a kernel row
// reaching beyond it would pass stages whose larger factors go untested.
TEST(KernelFamilies, EveryKernelRowLiesWithinItsGpuArithmetic)
{
  const std::map<std::string, int> limits = {
      {"GPU_ARITH_64L", GPU_ARITH_64L_MAX_BITS},   {"GPU_ARITH_64", GPU_ARITH_64_MAX_BITS},
      {"GPU_ARITH_3x30", GPU_ARITH_3x30_MAX_BITS}, {"GPU_ARITH_4x25", GPU_ARITH_4x25_MAX_BITS},
      {"GPU_ARITH_4x23M", GPU_ARITH_4x23M_MAX_BITS}, {"GPU_ARITH_3x24M", GPU_ARITH_3x24M_MAX_BITS},
      {"GPU_ARITH_3x24R", GPU_ARITH_3x24R_MAX_BITS}};
  const std::string source = read_file(TOLVAN_SOURCE_DIR "/kernels/tolvan_Kernels.cl");
  std::map<std::string, std::string> arith;
  const std::regex line("#define ARITH_(\\w+) (GPU_ARITH_\\w+)");
  for (std::sregex_iterator m(source.begin(), source.end(), line), end; m != end; ++m)
    arith[(*m)[1]] = (*m)[2];
  ASSERT_FALSE(arith.empty()) << "no ARITH_ lines in the kernel file";
  for (int id = 0; id < KERNEL_TABLE_ROWS; id++) {
    if (kernel_family(id) == FAMILY_NONE)
      continue;
    std::string name = kernel_table[id].name;
    if (family_info(kernel_family(id)).gpu_sieve)
      name = name.substr(0, name.size() - 3); // a twin uses its kernel's arithmetic
    SCOPED_TRACE(kernel_table[id].name);
    ASSERT_EQ(arith.count(name), 1u) << "no ARITH_" << name;
    ASSERT_EQ(limits.count(arith[name]), 1u) << arith[name];
    EXPECT_LE(kernel_table[id].bit_max, limits.at(arith[name])) << arith[name];
  }
}

TEST(KernelFamilies, TwinsTakeKAndReportAsTheirCpuSieveKernels)
{
  int twins = 0;
  for (int id = 0; id < KERNEL_TABLE_ROWS; id++) {
    const int twin = gpu_sieve_twin(id);
    if (twin == 0)
      continue;
    twins++;
    SCOPED_TRACE(kernel_table[id].name);
    EXPECT_EQ(std::string(kernel_table[twin].name), std::string(kernel_table[id].name) + "_gs");
    const kernel_family_info &cpu = family_info(kernel_family(id));
    const kernel_family_info &gpu = family_info(kernel_family(twin));
    EXPECT_EQ(gpu.family, cpu.gpu_sieve_twins);
    EXPECT_EQ(cpu.gpu_sieve, 0);
    EXPECT_EQ(gpu.gpu_sieve, 1);
    EXPECT_EQ(gpu.k_limb_bits, cpu.k_limb_bits);
    EXPECT_EQ(gpu.k_limbs, cpu.k_limbs);
    EXPECT_EQ(gpu.power_limb_bits, cpu.power_limb_bits);
    EXPECT_EQ(gpu.power_from_bit, cpu.power_from_bit);
    EXPECT_EQ(gpu.result_format, cpu.result_format);
    EXPECT_EQ(gpu.result_word_bits, cpu.result_word_bits);
  }
  EXPECT_EQ(twins, KERNEL_GS_LAST - KERNEL_GS_FIRST + 1) << "every _gs kernel is a twin";
}

} // namespace
