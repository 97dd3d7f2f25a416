// The GPU-sieve factoring kernels (NAME_gs) against GMP, like their CPU-sieve twins: each is
// handed a bit array and must test exactly the candidates of its set bits, in bit order, with
// residues recorded under TOLVAN_RECORD_RESIDUES, on every arithmetic path (the CPU path, the CPU
// path with AVX-512 IFMA where this CPU has it, the AVX2 path forced with TOLVAN_AVX2, and
// TOLVAN_PORTABLE), over the twin's whole bit range. Bit arrays are built on the host with chosen
// bits (sparse, dense, full, empty blocks, more survivors than the local buffer holds) and by the
// real sieve kernels; known factors must be reported once and non-factors not at all.
// TOLVAN_LONG_KERNEL_TEST=1 runs every bit level of each range and larger launches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "opencl/cpu_features.h"
#include "sieve/gpu_sieve.h"
#include "support/host_reference.h"
#include "support/kernel_harness.h"

namespace {

enum family_t { F32, F15 };

struct gs_row {
  int id;
  const char *name;
  family_t family;
  int bit_min, bit_max;  // the twin's range
};

const gs_row kGs[] = {
    {26, "cl_barrett32_79_gs", F32, 64, 79}, {27, "cl_barrett32_77_gs", F32, 64, 77},
    {28, "cl_barrett32_76_gs", F32, 64, 76}, {29, "cl_barrett32_92_gs", F32, 65, 92},
    {30, "cl_barrett32_88_gs", F32, 65, 88}, {31, "cl_barrett32_87_gs", F32, 65, 87},
    {32, "cl_barrett15_73_gs", F15, 60, 73}, {33, "cl_barrett15_69_gs", F15, 60, 69},
    {34, "cl_barrett15_70_gs", F15, 60, 69}, {35, "cl_barrett15_71_gs", F15, 60, 70},
    {36, "cl_barrett15_88_gs", F15, 60, 88}, {37, "cl_barrett15_83_gs", F15, 60, 83},
    {38, "cl_barrett15_82_gs", F15, 60, 82},
};

const uint64_t kClasses = 4620;
const uint32_t UNTOUCHED = 0xA5A5A5A5u;

bool long_run()
{
  const char *v = getenv("TOLVAN_LONG_KERNEL_TEST");
  return v && *v && *v != '0';
}

// The arithmetic a build runs: the CPU path, the CPU path with IFMA, or the GPU arithmetic.
enum path_t { CPU, IFMA, PORTABLE, AVX2 };
const path_t kPaths[] = {CPU, IFMA, PORTABLE, AVX2};

std::string path_name(path_t path)
{
  return path == CPU ? "cpu" : path == IFMA ? "ifma" : path == AVX2 ? "avx2" : "portable";
}

std::string options(bool record, path_t path, bool gpu_sieve = false)
{
  std::string o = "-DVECTOR_SIZE=1 -DMORE_CLASSES";
  if (gpu_sieve) o += " -DCL_GPU_SIEVE";
  if (record) o += " -DTOLVAN_RECORD_RESIDUES";
  if (path == PORTABLE) o += " -DTOLVAN_PORTABLE";
  if (path == IFMA) o += " -DTOLVAN_IFMA";
  if (path == AVX2) o += " -DTOLVAN_AVX2";
  return o;
}

// The IFMA build runs only where the host CPU executes IFMA: elsewhere its tests skip, and say so.
#define SKIP_WITHOUT_IFMA(path)                                                                    \
  if ((path) == IFMA && !host_cpu_has_ifma())                                                      \
  GTEST_SKIP() << "this CPU has no AVX-512 IFMA: the IFMA _gs kernels were not tested"

void launch_values(uint32_t p, int bit_max_stage, family_t family, uint32_t *shiftcount, uint32_t b[8])
{
  unsigned L = 10;
  if (p > 1024) {
    L = 11;
    while ((1ull << L) < p) L++;
  }
  unsigned sc = L - 6;
  while ((p >> sc) < (unsigned)bit_max_stage) sc--;
  unsigned preinit = p >> sc;
  for (int i = 0; i < 8; i++) b[i] = 0;
  if (family == F32 && preinit / 32 < 6) b[preinit / 32] = 1u << (preinit % 32);
  if (family == F15 && preinit >= 60 && (preinit - 60) / 15 < 8) b[(preinit - 60) / 15] = 1u << ((preinit - 60) % 15);
  *shiftcount = sc;
}

struct gs_launch {
  uint32_t p = 0;
  uint64_t k_base = 0;
  unsigned block_bits = 8192;  // gpu_sieve_processing_size
  unsigned smem = 0;           // local bytes; 0: the host's formula for the default primes
  int bit_max_stage = 70;
  std::vector<uint32_t> bits;  // the bit array, a whole number of blocks
};

struct gs_out {
  std::vector<uint32_t> res, residues;
};

class GsKernels : public ::testing::Test {
 protected:
  static cl_session session;
  static bool ready;
  static std::string open_error;
  static std::map<std::string, cl_program> programs;
  static std::map<std::string, cl_kernel> kernels;

  static void SetUpTestSuite() { ready = harness_open(&session, &open_error); }
  static void TearDownTestSuite()
  {
    for (auto &k : kernels) clReleaseKernel(k.second);
    for (auto &p : programs) clReleaseProgram(p.second);
    kernels.clear();
    programs.clear();
    harness_close(&session);
  }
  void SetUp() override { ASSERT_TRUE(ready) << open_error; }

  static cl_program program(const std::string &o)
  {
    auto it = programs.find(o);
    if (it != programs.end()) return it->second;
    std::string log;
    cl_program prog = harness_build(&session, harness_kernel_file(), o, &log);
    EXPECT_NE(prog, nullptr) << "build with " << o << " failed:\n" << log;
    programs[o] = prog;
    return prog;
  }
  static cl_kernel kernel(const std::string &o, const char *name)
  {
    std::string key = o + "|" + name;
    auto it = kernels.find(key);
    if (it != kernels.end()) return it->second;
    cl_program prog = program(o);
    if (!prog) return nullptr;
    std::string error;
    cl_kernel k = harness_kernel(prog, name, &error);
    EXPECT_NE(k, nullptr) << error;
    kernels[key] = k;
    return k;
  }

  // Runs the kernel over the bit array (host copy in l.bits, or d_bits when given) with the
  // arguments the host sets for a GPU-sieve class.
  static bool launch(cl_kernel k, const gs_row &row, bool record, const gs_launch &l, gs_out *out,
                     std::string *error, cl_mem d_bits_given = nullptr)
  {
    const size_t words = l.bits.size(), nbits = words * 32;
    const size_t blocks = nbits / l.block_bits;
    cl_mem d_bits = d_bits_given ? d_bits_given : harness_buffer(&session, words * 4, CL_MEM_READ_WRITE);
    cl_mem d_res = harness_buffer(&session, 32 * 4, CL_MEM_READ_WRITE);
    cl_mem d_residues = record ? harness_buffer(&session, nbits * 12, CL_MEM_READ_WRITE) : nullptr;
    bool ok = d_bits && d_res && (!record || d_residues);
    out->res.assign(32, 0);
    out->residues.assign(record ? nbits * 3 : 0, UNTOUCHED);
    ok = ok && (d_bits_given || harness_write(&session, d_bits, l.bits.data(), words * 4)) &&
         harness_write(&session, d_res, out->res.data(), 32 * 4);
    if (record) ok = ok && harness_write(&session, d_residues, out->residues.data(), nbits * 12);
    if (!ok) *error = "buffer set-up failed";
    uint32_t shiftcount, b[8];
    launch_values(l.p, l.bit_max_stage, row.family, &shiftcount, b);
    uint32_t kb[5] = {0, 0, 0, 0, 0};
    size_t kb_size = 12;
    if (row.family == F32) {
      kb[0] = (uint32_t)l.k_base;
      kb[1] = (uint32_t)(l.k_base >> 32);
    } else {
      for (int i = 0; i < 4; i++) kb[i] = (l.k_base >> (15 * i)) & 0x7FFF;
      kb[4] = (uint32_t)(l.k_base >> 60);
      kb_size = 20;
    }
    const uint32_t smem = l.smem ? l.smem : l.block_bits * 22 * 2 / 100;
    const uint32_t size = l.block_bits;
    const int bit_max65 = l.bit_max_stage - 65;
    ok = ok && harness_arg(k, 0, 4, &l.p, error) && harness_arg(k, 1, kb_size, kb, error) &&
         harness_arg(k, 2, sizeof(cl_mem), &d_bits, error) && harness_arg(k, 3, 4, &size, error) &&
         harness_arg(k, 4, smem, nullptr, error) && harness_arg(k, 5, 4, &shiftcount, error) &&
         harness_arg(k, 6, 32, b, error) && harness_arg(k, 7, sizeof(cl_mem), &d_res, error) &&
         harness_arg(k, 8, 4, &bit_max65, error) && harness_arg(k, 9, 4, &smem, error);
    if (record) ok = ok && harness_arg(k, 10, sizeof(cl_mem), &d_residues, error);
    ok = ok && harness_run(&session, k, blocks * 256, 256, error);
    ok = ok && harness_read(&session, d_res, out->res.data(), 32 * 4);
    if (record) ok = ok && harness_read(&session, d_residues, out->residues.data(), nbits * 12);
    if (d_bits && !d_bits_given) clReleaseMemObject(d_bits);
    if (d_res) clReleaseMemObject(d_res);
    if (d_residues) clReleaseMemObject(d_residues);
    return ok;
  }
};

cl_session GsKernels::session;
bool GsKernels::ready = false;
std::string GsKernels::open_error;
std::map<std::string, cl_program> GsKernels::programs;
std::map<std::string, cl_kernel> GsKernels::kernels;

bool bit_set(const std::vector<uint32_t> &bits, size_t i) { return (bits[i >> 5] >> (i & 31)) & 1u; }

// Slot j of block g holds the residue of the block's j-th set bit; the slots after the last
// survivor stay untouched. A skipped candidate (all ones) is allowed only outside the range.
// Returns the number of faults; describes the first few.
int check_residues(const gs_row &row, const gs_launch &l, const gs_out &out, int *checked, std::string *report)
{
  int bad = 0;
  auto fault = [&](const std::string &what) {
    if (++bad <= 5) *report += "  " + what + "\n";
  };
  const size_t nbits = l.bits.size() * 32;
  for (size_t g = 0; g * l.block_bits < nbits; g++) {
    size_t slot = g * l.block_bits;
    for (size_t i = g * l.block_bits; i < (g + 1) * l.block_bits; i++) {
      if (!bit_set(l.bits, i)) continue;
      const uint64_t k = l.k_base + kClasses * i;
      const u128 q = candidate_q(k, l.p);
      const uint32_t *w = &out.residues[3 * slot++];
      const bool inside = bit_length(q) > row.bit_min && bit_length(q) <= row.bit_max && k >= l.k_base;
      if (w[0] == 0xFFFFFFFFu && w[1] == 0xFFFFFFFFu && w[2] == 0xFFFFFFFFu) {
        if (!inside) continue;
        fault("bit " + std::to_string(i) + " skipped inside the range");
        continue;
      }
      const u128 got = ((u128)w[0] << 64) | ((u128)w[1] << 32) | w[2];
      if (got == pow2_mod_gmp(l.p, q)) {
        ++*checked;
      } else {
        fault("bit " + std::to_string(i) + " (q of " + std::to_string(bit_length(q)) + " bits, p=" +
              std::to_string(l.p) + "): wrong residue");
      }
    }
    for (; slot < (g + 1) * l.block_bits; slot++)
      if (out.residues[3 * slot] != UNTOUCHED || out.residues[3 * slot + 2] != UNTOUCHED) {
        fault("block " + std::to_string(g) + " wrote slot " + std::to_string(slot - g * l.block_bits) +
              " past its survivors");
        break;
      }
  }
  return bad;
}

uint32_t random_prime(std::mt19937_64 &rng, uint32_t lo, uint32_t hi)
{
  std::uniform_int_distribution<uint32_t> d(lo, hi);
  for (;;) {
    uint32_t p = d(rng) | 1u;
    if (is_prime_u32(p)) return p;
  }
}

// Bits set with the given density (percent), with some blocks' first word full and one block
// (if there are several) empty.
std::vector<uint32_t> random_bits(std::mt19937_64 &rng, size_t words, unsigned density, unsigned block_bits)
{
  std::vector<uint32_t> bits(words, 0);
  for (size_t i = 0; i < words * 32; i++)
    if (rng() % 100 < density) bits[i >> 5] |= 1u << (i & 31);
  const size_t block_words = block_bits / 32;
  if (words / block_words > 1)
    std::fill(bits.begin() + block_words, bits.begin() + 2 * block_words, 0u);
  bits[0] = 0xFFFFFFFFu;
  bits[words - 1] |= 0x80000000u;
  return bits;
}

// A launch whose candidates lie around 2^bits (straddle: from just below to just above it).
gs_launch level_launch(std::mt19937_64 &rng, int bits, bool straddle, unsigned block_bits, size_t blocks,
                       unsigned density)
{
  gs_launch l;
  l.block_bits = block_bits;
  uint32_t p_min = 1000000;
  if (bits > 84) p_min = (uint32_t)std::max<uint64_t>(p_min, 1ull << std::min(31, bits - 62));
  l.p = random_prime(rng, p_min, 0xFFFFFFFBu);
  const size_t words = blocks * block_bits / 32;
  const uint64_t span = kClasses * words * 32;
  u128 q = ((u128)1 << (bits - 1)) + ((((u128)rng() << 64) | rng()) % ((u128)1 << (bits - 1)));
  if (straddle) q = (u128)1 << bits;
  u128 k = q / (2 * (u128)l.p);
  if (k >> 64) k = ~(uint64_t)0 >> 2;
  l.k_base = (uint64_t)k > span ? (uint64_t)k - (straddle ? span / 2 : 0) : 1;
  l.k_base -= l.k_base % kClasses;
  l.k_base += 1;
  l.bits = random_bits(rng, words, density, block_bits);
  l.bit_max_stage =
      std::min(78, std::max(66, bit_length(candidate_q(l.k_base + span / 2, l.p))));
  return l;
}

std::vector<int> levels(const gs_row &row, std::mt19937_64 &rng)
{
  std::vector<int> v = {row.bit_min, row.bit_min + 1, row.bit_max, row.bit_max + 1};
  for (int b : {64, 65, 69, 70, 71, 73, 88})
    if (b > row.bit_min && b < row.bit_max) v.push_back(b);
  if (long_run()) {
    for (int b = row.bit_min + 2; b < row.bit_max; b++) v.push_back(b);  // every level
  } else {
    for (int i = 0; i < 2; i++) v.push_back(row.bit_min + (int)(rng() % (unsigned)(row.bit_max - row.bit_min + 1)));
  }
  return v;
}

class GsResidues : public GsKernels, public ::testing::WithParamInterface<path_t> {};

// Every kernel over its range: plain levels and levels straddled by the launch, block sizes of
// 8 to 32 Ki bits, survivor densities from sparse to full, local buffers from the host's size
// down to a few slots (several rounds per block).
TEST_P(GsResidues, MatchHostReference)
{
  const path_t path = GetParam();
  SKIP_WITHOUT_IFMA(path);
  const unsigned sizes[] = {8192, 16384, 24576, 32768};
  const unsigned densities[] = {22, 3, 60, 100};
  int variant = 0;
  for (const gs_row &row : kGs) {
    SCOPED_TRACE(std::string(row.name) + " " + path_name(path));
    cl_kernel k = kernel(options(true, path), row.name);
    ASSERT_NE(k, nullptr);
    std::mt19937_64 rng(100u * row.id + path);
    int checked = 0;
    for (int bits : levels(row, rng)) {
      for (bool straddle : {false, true}) {
        variant++;
        const unsigned size = sizes[variant % 4];
        gs_launch l = level_launch(rng, bits, straddle, size, long_run() ? 4 : 2, densities[variant % 4]);
        if (variant % 5 == 0) l.smem = 2 * 300;  // more survivors than slots
        gs_out out;
        std::string error, report;
        ASSERT_TRUE(launch(k, row, true, l, &out, &error)) << error;
        ASSERT_EQ(check_residues(row, l, out, &checked, &report), 0)
            << "bits " << bits << (straddle ? " straddling" : "") << " block " << size << " smem " << l.smem
            << ":\n" << report;
      }
    }
    EXPECT_GT(checked, 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, GsResidues, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<path_t> &info) { return path_name(info.param); });

struct factor_row {
  uint32_t p;
  int bit_min;
  uint64_t k;
};

// Known factors (2kp + 1 divides 2^p - 1) between 2^60 and 2^91.
const factor_row kFactors[] = {
    {60004333, 63, 136606426127ull},          {53054873, 63, 94448564136ull},
    {50804297, 67, 1777608657747ull},         {50863909, 69, 9428548724480ull},
    {51406301, 70, 13876172279503ull},        {51038681, 71, 40470748619263ull},
    {50752613, 72, 48930580734708ull},        {53076719, 73, 120985819416700ull},
    {53123843, 74, 341136139967028ull},       {9116773, 71, 257907334530612ull},
    {3321928703u, 90, 216815004777177520ull},
};

class GsFactors : public GsKernels, public ::testing::WithParamInterface<path_t> {};

// The factor's bit among random survivors: reported once, in the family's result words; with the
// factor's bit cleared nothing is reported.
TEST_P(GsFactors, SetBitsAreReportedOnceClearedBitsNever)
{
  const path_t path = GetParam();
  SKIP_WITHOUT_IFMA(path);
  std::mt19937_64 rng(5);
  int tests = 0;
  for (const gs_row &row : kGs)
    for (const factor_row &f : kFactors) {
      if (f.bit_min < row.bit_min || f.bit_min + 1 > row.bit_max) continue;
      SCOPED_TRACE(std::string(row.name) + " M" + std::to_string(f.p));
      cl_kernel k = kernel(options(false, path), row.name);
      ASSERT_NE(k, nullptr);
      gs_launch l;
      l.p = f.p;
      l.block_bits = 16384;
      l.bit_max_stage = f.bit_min + 1;
      const unsigned t = (unsigned)std::min<uint64_t>(f.k / kClasses, 16384 + rng() % 16384);
      l.k_base = f.k - kClasses * t;
      l.bits = random_bits(rng, 2 * 16384 / 32, 20, l.block_bits);
      l.bits[t >> 5] |= 1u << (t & 31);
      gs_out out;
      std::string error;
      ASSERT_TRUE(launch(k, row, false, l, &out, &error)) << error;
      const u128 q = candidate_q(f.k, f.p);
      const int w = row.family == F15 ? 30 : 32;
      const u128 mask = ((u128)1 << w) - 1;
      ASSERT_EQ(out.res[0], 1u);
      EXPECT_EQ(out.res[1], (uint32_t)((q >> (2 * w)) & mask));
      EXPECT_EQ(out.res[2], (uint32_t)((q >> w) & mask));
      EXPECT_EQ(out.res[3], (uint32_t)(q & mask));
      l.bits[t >> 5] &= ~(1u << (t & 31));
      ASSERT_TRUE(launch(k, row, false, l, &out, &error)) << error;
      for (int i = 0; i < 32; i++) ASSERT_EQ(out.res[i], 0u) << "word " << i << " with the factor's bit clear";
      tests++;
    }
  EXPECT_GT(tests, 40);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, GsFactors, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<path_t> &info) { return path_name(info.param); });

// The bit array the sieve kernels leave: a block that holds a known factor is sieved on the
// device, then a _gs kernel runs on that same buffer. Every survivor's residue must match GMP and
// the factor be reported once.
TEST_P(GsFactors, SievedBitArrayIsTestedAsItStands)
{
  const path_t path = GetParam();
  SKIP_WITHOUT_IFMA(path);
  const std::string o = options(true, path, true);
  cl_program prog = program(o);
  ASSERT_NE(prog, nullptr);
  unsigned rows = 0;
  const unsigned count = gpusieve_adjust_primes(82486, &rows);
  std::vector<unsigned> primes(count);
  tiny_soe(count, primes.data());
  std::vector<uint32_t> pinfo(gpusieve_pinfo_bytes(rows) / 4, 0), rowinfo(gpusieve_rowinfo_bytes(count) / 4, 0);
  gpusieve_fill_tables(primes.data(), count, rows, 1, pinfo.data(), rowinfo.data());
  std::string error;
  cl_kernel inverses = harness_kernel(prog, "CalcModularInverses", &error);
  cl_kernel to_clear = harness_kernel(prog, "CalcBitToClear", &error);
  cl_kernel sieve = harness_kernel(prog, "SegSieve", &error);
  ASSERT_TRUE(inverses && to_clear && sieve) << error;
  const size_t words = 65536 / 32;
  cl_mem d_rowinfo = harness_buffer(&session, rowinfo.size() * 4, CL_MEM_READ_WRITE);
  cl_mem d_pinfo = harness_buffer(&session, pinfo.size() * 4, CL_MEM_READ_WRITE);
  cl_mem d_bits = harness_buffer(&session, words * 4, CL_MEM_READ_WRITE);
  ASSERT_TRUE(d_rowinfo && d_pinfo && d_bits);
  for (const factor_row &f : {kFactors[3], kFactors[5], kFactors[9]}) {
    const gs_row &row = f.bit_min < 69 ? kGs[7] : (f.bit_min < 70 ? kGs[9] : kGs[0]);
    SCOPED_TRACE(std::string(row.name) + " M" + std::to_string(f.p));
    const unsigned t = 12345;
    const uint64_t k_min = f.k - kClasses * t;
    const uint32_t exponent = f.p, prime_rows = rows, one_block = 1;
    ASSERT_TRUE(harness_write(&session, d_rowinfo, rowinfo.data(), rowinfo.size() * 4) &&
                harness_write(&session, d_pinfo, pinfo.data(), pinfo.size() * 4));
    ASSERT_TRUE(harness_arg(inverses, 0, 4, &exponent, &error) &&
                harness_arg(inverses, 1, sizeof(cl_mem), &d_rowinfo, &error) &&
                harness_run(&session, inverses, (size_t)(rows + 1) * 256, 256, &error) &&
                harness_arg(to_clear, 0, 4, &exponent, &error) && harness_arg(to_clear, 1, 8, &k_min, &error) &&
                harness_arg(to_clear, 2, sizeof(cl_mem), &d_rowinfo, &error) &&
                harness_arg(to_clear, 3, sizeof(cl_mem), &d_pinfo, &error) &&
                harness_run(&session, to_clear, (size_t)(rows + 1) * 256, 256, &error) &&
                harness_arg(sieve, 0, sizeof(cl_mem), &d_bits, &error) &&
                harness_arg(sieve, 1, sizeof(cl_mem), &d_pinfo, &error) && harness_arg(sieve, 2, 4, &prime_rows, &error) &&
                harness_arg(sieve, 3, 4, &one_block, &error) &&
                harness_run(&session, sieve, 256, 256, &error))
        << error;
    gs_launch l;
    l.p = f.p;
    l.k_base = k_min;
    l.block_bits = 16384;
    l.bit_max_stage = f.bit_min + 1;
    l.bits.assign(words, 0);
    ASSERT_TRUE(harness_read(&session, d_bits, l.bits.data(), words * 4));
    ASSERT_TRUE(bit_set(l.bits, t)) << "the sieve removed the factor";
    size_t survivors = 0;
    for (uint32_t w : l.bits) survivors += (size_t)__builtin_popcount(w);
    EXPECT_GT(survivors, 65536u / 10);
    EXPECT_LT(survivors, 65536u / 3);
    cl_kernel k = harness_kernel(prog, row.name, &error);
    ASSERT_NE(k, nullptr) << error;
    gs_out out;
    ASSERT_TRUE(launch(k, row, true, l, &out, &error, d_bits)) << error;
    clReleaseKernel(k);
    int checked = 0;
    std::string report;
    EXPECT_EQ(check_residues(row, l, out, &checked, &report), 0) << report;
    EXPECT_EQ(checked, (int)survivors);
    EXPECT_EQ(out.res[0], 1u);
  }
  clReleaseMemObject(d_bits);
  clReleaseMemObject(d_pinfo);
  clReleaseMemObject(d_rowinfo);
  clReleaseKernel(sieve);
  clReleaseKernel(to_clear);
  clReleaseKernel(inverses);
}

}  // namespace
