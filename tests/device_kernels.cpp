// The kernels' safety net. Residue tests build the kernel file with TOLVAN_RECORD_RESIDUES, under
// which every factoring kernel also writes each candidate's 2^p mod q, and compare every residue
// with the host reference, over each kernel's whole bit range, for both arithmetic paths (the
// CPU path, the CPU path with AVX-512 IFMA where this CPU has it, the AVX2 path forced with
// TOLVAN_AVX2, and TOLVAN_PORTABLE) and every VECTOR_SIZE. Factor tests run the production build
// (with IFMA where the host would choose it) on known factors and on non-factors, and the known
// factors also through the AVX2 path, which a CPU without AVX-512 runs. TOLVAN_LONG_KERNEL_TEST=1
// runs everything at full size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cstring>

#include "engine/kernel_table.h"
#include "opencl/cpu_features.h"
#include "support/host_reference.h"
#include "support/kernel_harness.h"

namespace {

enum family_t { F24, F32, F15 };

struct kernel_row {
  int id;
  const char *name;
  family_t family;
  int bit_min;  // the kernel must be exact for 2^bit_min <= q < 2^bit_max
  int bit_max;
  int stages;   // 1: the host may give it a stage of several bit levels
};

// ids and ranges as in tolvan's kernel table; cl_mg88 must be right over 58..88 although no
// stage is given to it.
const kernel_row kKernels[] = {
    {2, "tolvan_cl_71", F24, 61, 71, 1},     {3, "tolvan_cl_63", F24, 58, 64, 1},
    {4, "cl_barrett24_70", F24, 64, 70, 0},  {5, "cl_barrett32_79", F32, 64, 79, 1},
    {6, "cl_barrett32_77", F32, 64, 77, 1},  {7, "cl_barrett32_76", F32, 64, 76, 1},
    {8, "cl_barrett32_92", F32, 65, 92, 0},  {9, "cl_barrett32_88", F32, 65, 88, 0},
    {10, "cl_barrett32_87", F32, 65, 87, 0}, {11, "cl_barrett15_73", F15, 60, 73, 0},
    {12, "cl_barrett15_69", F15, 60, 69, 0}, {13, "cl_barrett15_70", F15, 60, 69, 0},
    {14, "cl_barrett15_71", F15, 60, 70, 0}, {15, "cl_barrett15_88", F15, 60, 88, 0},
    {16, "cl_barrett15_83", F15, 60, 83, 0}, {17, "cl_barrett15_82", F15, 60, 82, 0},
    {18, "cl_mg62", F32, 58, 62, 1},         {19, "cl_mg88", F15, 58, 88, 1},
};

// The row of the kernel called `name`, or null.
const kernel_row *kernel_row_named(const char *name)
{
  for (const kernel_row &row : kKernels)
    if (std::string(row.name) == name) return &row;
  return nullptr;
}

const int kVectorSizes[] = {1, 2, 3, 4, 8, 16};
const unsigned kClasses = 4620;

bool long_run()
{
  const char *v = getenv("TOLVAN_LONG_KERNEL_TEST");
  return v && *v && *v != '0';
}

// The arithmetic a build runs: the CPU path, the CPU path with IFMA, or the GPU arithmetic.
enum path_t { CPU, IFMA, PORTABLE, AVX2 };

const char *path_name(path_t path)
{
  return path == CPU ? "cpu" : path == IFMA ? "ifma" : path == AVX2 ? "avx2" : "portable";
}

// The IFMA build runs only where the host CPU executes IFMA: elsewhere its tests skip, and say so.
#define SKIP_WITHOUT_IFMA(path)                                                                    \
  if ((path) == IFMA && !host_cpu_has_ifma())                                                      \
  GTEST_SKIP() << "this CPU has no AVX-512 IFMA: the IFMA kernels were not tested"

// What the production build runs on this machine's CPU device.
path_t production_path() { return host_cpu_has_ifma() ? IFMA : CPU; }

std::string build_options(int vector_size, bool record, path_t path)
{
  std::string o = "-DVECTOR_SIZE=" + std::to_string(vector_size) + " -DMORE_CLASSES";
  if (record) o += " -DTOLVAN_RECORD_RESIDUES";
  if (path == PORTABLE) o += " -DTOLVAN_PORTABLE";
  if (path == IFMA) o += " -DTOLVAN_IFMA";
  if (path == AVX2) o += " -DTOLVAN_AVX2";
  return o;
}

// The host's per-class launch values: shift count and 2^preinit in the family's limbs.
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
  if (family == F24 && preinit / 24 < 6) b[preinit / 24] = 1u << (preinit % 24);
  if (family == F32 && preinit / 32 < 6) b[preinit / 32] = 1u << (preinit % 32);
  if (family == F15 && preinit >= 60 && (preinit - 60) / 15 < 8) b[(preinit - 60) / 15] = 1u << ((preinit - 60) % 15);
  *shiftcount = sc;
}

// q in the family's three result words, most significant first.
void result_words(family_t family, u128 q, uint32_t w[3])
{
  int bits = family == F24 ? 24 : (family == F15 ? 30 : 32);
  u128 mask = ((u128)1 << bits) - 1;
  w[0] = (uint32_t)((q >> (2 * bits)) & mask);
  w[1] = (uint32_t)((q >> bits) & mask);
  w[2] = (uint32_t)(q & mask);
}

std::string hex128(u128 v)
{
  char t[64];
  snprintf(t, sizeof t, "%08X %08X %08X", (unsigned)(v >> 64), (unsigned)(v >> 32), (unsigned)v);
  return t;
}

struct launch_out {
  std::vector<uint32_t> res;
  std::vector<uint32_t> residues;
};

class KernelDevice : public ::testing::Test {
 protected:
  static cl_session session;
  static bool ready;
  static std::string open_error;
  static std::map<std::string, cl_program> programs;
  static std::map<std::string, cl_kernel> kernels;

  static void SetUpTestSuite()
  {
    ready = harness_open(&session, &open_error);
  }

  static void TearDownTestSuite()
  {
    for (auto &k : kernels) clReleaseKernel(k.second);
    for (auto &p : programs) clReleaseProgram(p.second);
    kernels.clear();
    programs.clear();
    harness_close(&session);
  }

  void SetUp() override { ASSERT_TRUE(ready) << open_error; }

  static cl_program program(const std::string &options)
  {
    auto it = programs.find(options);
    if (it != programs.end()) return it->second;
    std::string log;
    cl_program prog = harness_build(&session, harness_kernel_file(), options, &log);
    EXPECT_NE(prog, nullptr) << "build with " << options << " failed:\n" << log;
    programs[options] = prog;
    return prog;
  }

  static cl_kernel kernel(const std::string &options, const char *name)
  {
    std::string key = options + "|" + name;
    auto it = kernels.find(key);
    if (it != kernels.end()) return it->second;
    cl_program prog = program(options);
    if (!prog) return nullptr;
    std::string error;
    cl_kernel k = harness_kernel(prog, name, &error);
    EXPECT_NE(k, nullptr) << error;
    kernels[key] = k;
    return k;
  }

  // Runs one factoring kernel on k_base + 4620 * ktab[i] with the arguments the host would give
  // for a stage [bit_min, bit_max_stage]. local 0 picks the host's choice.
  static bool launch(cl_kernel k, const kernel_row &row, int vector_size, bool record, uint32_t p,
                     uint64_t k_base, const std::vector<uint32_t> &ktab, int bit_min, int bit_max_stage,
                     size_t local, launch_out *out, std::string *error)
  {
    size_t n = ktab.size();
    size_t global = n / vector_size;
    if (local == 0) {
      size_t limit = std::min(session.max_work_group, harness_kernel_work_group(&session, k));
      local = 1;
      for (size_t d = 1; d <= std::min(limit, global); d++)
        if (global % d == 0) local = d;
    }
    cl_mem d_ktab = harness_buffer(&session, n * 4, CL_MEM_READ_ONLY);
    cl_mem d_res = harness_buffer(&session, 32 * 4, CL_MEM_READ_WRITE);
    cl_mem d_residues = record ? harness_buffer(&session, n * 12, CL_MEM_READ_WRITE) : nullptr;
    bool ok = d_ktab && d_res && (!record || d_residues);
    out->res.assign(32, 0);
    out->residues.assign(record ? n * 3 : 0, 0xA5A5A5A5u);
    ok = ok && harness_write(&session, d_ktab, ktab.data(), n * 4) &&
         harness_write(&session, d_res, out->res.data(), 32 * 4);
    if (record) ok = ok && harness_write(&session, d_residues, out->residues.data(), n * 12);
    if (!ok) *error = "buffer set-up failed";

    uint32_t shiftcount, b[8];
    launch_values(p, bit_max_stage, row.family, &shiftcount, b);
    uint32_t kb[5] = {0, 0, 0, 0, 0};
    size_t kb_size = 12;
    if (row.family == F24) {
      kb[0] = k_base & 0xFFFFFF;
      kb[1] = (k_base >> 24) & 0xFFFFFF;
      kb[2] = (uint32_t)(k_base >> 48);
    } else if (row.family == F32) {
      kb[0] = (uint32_t)k_base;
      kb[1] = (uint32_t)(k_base >> 32);
    } else {
      for (int i = 0; i < 4; i++) kb[i] = (k_base >> (15 * i)) & 0x7FFF;
      kb[4] = (uint32_t)(k_base >> 60);
      kb_size = 20;
    }
    unsigned index = 0;
    ok = ok && harness_arg(k, index++, 4, &p, error) && harness_arg(k, index++, kb_size, kb, error) &&
         harness_arg(k, index++, sizeof(cl_mem), &d_ktab, error) &&
         harness_arg(k, index++, 4, &shiftcount, error) && harness_arg(k, index++, 32, b, error) &&
         harness_arg(k, index++, sizeof(cl_mem), &d_res, error);
    if (row.family != F24 || row.id == 4) {
      int extra = row.id == 4 ? bit_min - 63 : bit_max_stage - 65;
      ok = ok && harness_arg(k, index++, 4, &extra, error);
    }
    if (record) ok = ok && harness_arg(k, index++, sizeof(cl_mem), &d_residues, error);
    ok = ok && harness_run(&session, k, global, local, error);
    ok = ok && harness_read(&session, d_res, out->res.data(), 32 * 4);
    if (record) ok = ok && harness_read(&session, d_residues, out->residues.data(), n * 12);
    if (d_ktab) clReleaseMemObject(d_ktab);
    if (d_res) clReleaseMemObject(d_res);
    if (d_residues) clReleaseMemObject(d_residues);
    return ok;
  }
};

cl_session KernelDevice::session;
bool KernelDevice::ready = false;
std::string KernelDevice::open_error;
std::map<std::string, cl_program> KernelDevice::programs;
std::map<std::string, cl_kernel> KernelDevice::kernels;

uint32_t random_prime(std::mt19937_64 &rng, uint32_t lo, uint32_t hi)
{
  std::uniform_int_distribution<uint32_t> d(lo, hi);
  for (;;) {
    uint32_t p = d(rng) | 1u;
    if (is_prime_u32(p)) return p;
  }
}

// A launch's worth of candidates around a random q of bit length `bits`: a prime exponent large
// enough that k fits 64 bits, k_base near q / 2p, offsets spread over a quarter of k_base.
struct batch {
  uint32_t p;
  uint64_t k_base;
  std::vector<uint32_t> ktab;
};

batch random_batch(std::mt19937_64 &rng, int bits, size_t n)
{
  batch b;
  uint32_t p_min = 1000000;
  if (bits > 84) p_min = std::max<uint64_t>(p_min, 1ull << std::min(31, bits - 62));
  b.p = random_prime(rng, p_min, 0xFFFFFFFBu);
  // q in [2^(bits-1), 2^bits): k = q / 2p.
  u128 q = ((u128)1 << (bits - 1)) + ((((u128)rng() << 64) | rng()) % ((u128)1 << (bits - 1)));
  u128 k = q / (2 * (u128)b.p);
  if (k >> 64) k = ~(uint64_t)0 >> 1;
  if (k == 0) k = 1;
  b.k_base = (uint64_t)k;
  uint64_t spread = std::max<uint64_t>(1, std::min<uint64_t>(0x7FFFFFFF, b.k_base / (4 * kClasses)));
  if (b.k_base > spread * kClasses * 2) b.k_base -= spread * kClasses;
  std::uniform_int_distribution<uint32_t> off(0, (uint32_t)(spread - 1));
  b.ktab.resize(n);
  for (auto &t : b.ktab) t = off(rng);
  std::sort(b.ktab.begin(), b.ktab.end());
  return b;
}

// Compares every recorded residue with GMP. Skipped candidates (all ones) are allowed only
// outside [2^bit_min, 2^bit_max). Returns the number of mismatches and describes the first few.
int check_residues(const kernel_row &row, const batch &b, const launch_out &out, std::string *report,
                   int *checked)
{
  int bad = 0;
  for (size_t i = 0; i < b.ktab.size(); i++) {
    uint64_t k = b.k_base + (uint64_t)kClasses * b.ktab[i];
    u128 q = candidate_q(k, b.p);
    const uint32_t *w = &out.residues[3 * i];
    // A k that wraps past 2^64 never comes from the host; the kernel may skip it.
    bool inside = bit_length(q) > row.bit_min && bit_length(q) <= row.bit_max && k >= b.k_base;
    if (w[0] == 0xFFFFFFFFu && w[1] == 0xFFFFFFFFu && w[2] == 0xFFFFFFFFu) {
      if (!inside) continue;
    } else {
      u128 got = ((u128)w[0] << 64) | ((u128)w[1] << 32) | w[2];
      if (got == pow2_mod_gmp(b.p, q)) {
        ++*checked;
        continue;
      }
    }
    if (++bad <= 5) {
      char t[256];
      snprintf(t, sizeof t, "  p=%u k=%llu q=%s (%d bits): got %08X %08X %08X, want %s\n", b.p,
               (unsigned long long)k, hex128(q).c_str(), bit_length(q), w[0], w[1], w[2],
               inside || w[0] != 0xFFFFFFFFu ? hex128(pow2_mod_gmp(b.p, q)).c_str() : "skip");
      *report += t;
    }
  }
  return bad;
}

// Bit lengths of q where the arithmetic changes (signed / unsigned 64-bit chains, 64-bit chains /
// 3 limbs, folded / outside doubling / 4 limbs, result-format limits) and the kernel's own edges: every residue run tests
// batches at these, inside and just outside the range, besides random levels.
std::vector<int> edge_levels(const kernel_row &row)
{
  std::vector<int> v;
  for (int b : {row.bit_min, row.bit_min + 1, row.bit_max, row.bit_max + 1, 61, 62, 63, 64, 65, 87, 88, 89, 72, 73, 90, 91})
    if (b >= row.bit_min && b <= row.bit_max + 1 && std::find(v.begin(), v.end(), b) == v.end()) v.push_back(b);
  return v;
}

// A batch whose q run from just below 2^bits to just above it, so that chunks straddle the level.
batch straddling_batch(std::mt19937_64 &rng, int bits, size_t n)
{
  batch b = random_batch(rng, bits, n);
  u128 edge = (u128)1 << bits;
  uint64_t k_edge = (uint64_t)(edge / (2 * (u128)b.p));
  uint64_t spread = std::max<uint64_t>(n, std::min<uint64_t>(1u << 20, k_edge / (64 * kClasses)));
  b.k_base = k_edge - std::min<uint64_t>(spread / 2, k_edge / kClasses / 2) * kClasses;
  std::uniform_int_distribution<uint32_t> off(0, (uint32_t)spread - 1);
  for (auto &t : b.ktab) t = off(rng);
  std::sort(b.ktab.begin(), b.ktab.end());
  return b;
}

struct residue_case {
  path_t path;
  int vector_size;
};

class KernelResidues : public KernelDevice, public ::testing::WithParamInterface<residue_case> {
 protected:
  // One residue run: batches at every edge level (one random, one straddling), then `launches`
  // batches at random levels from bit_min to bit_max + 1 (one level outside on each side), each
  // of n candidates, launched with the arguments of a one-level stage at the batch's size.
  void residue_run(cl_kernel k, const kernel_row &row, int vs, int launches, size_t n, uint64_t seed)
  {
    std::mt19937_64 rng(seed);
    int checked = 0;
    std::vector<std::pair<int, bool>> plan;
    for (int b : edge_levels(row)) {
      plan.push_back({b, false});
      plan.push_back({b, true});
    }
    for (int l = 0; l < launches; l++)
      plan.push_back({row.bit_min + (int)(rng() % (unsigned)(row.bit_max - row.bit_min + 2)), false});
    for (auto [bits, straddle] : plan) {
      batch b = straddle ? straddling_batch(rng, bits, n) : random_batch(rng, bits, n);
      int bit_max_stage =
          std::min(row.bit_max, std::max(row.bit_min + 1, bit_length(candidate_q(b.k_base, b.p))));
      launch_out out;
      std::string error;
      ASSERT_TRUE(launch(k, row, vs, true, b.p, b.k_base, b.ktab, bit_max_stage - 1, bit_max_stage, 0, &out, &error))
          << error;
      std::string report;
      int bad = check_residues(row, b, out, &report, &checked);
      ASSERT_EQ(bad, 0) << row.name << " VECTOR_SIZE=" << vs << " bits=" << bits << (straddle ? " straddling" : "")
                        << ":\n" << report;
    }
    EXPECT_GT(checked, 0);
  }
};

// Every kernel, every residue, against GMP. The short run covers every kernel with VECTOR_SIZE 4
// on both paths and rotates the other sizes over the kernels; the long run does all of them.
TEST_P(KernelResidues, MatchHostReference)
{
  residue_case c = GetParam();
  SKIP_WITHOUT_IFMA(c.path);
  std::string options = build_options(c.vector_size, true, c.path);
  bool full = long_run() || c.vector_size == 4;
  int launches = long_run() ? 40 : 3;
  size_t n = (size_t)c.vector_size * 256 * (long_run() ? 8 : 2);
  int index = 0;
  for (const kernel_row &row : kKernels) {
    index++;
    if (!full && (index % 6) != (c.vector_size % 6)) continue;
    SCOPED_TRACE(std::string(row.name) + " " + path_name(c.path) + " VECTOR_SIZE=" +
                 std::to_string(c.vector_size));
    cl_kernel k = kernel(options, row.name);
    ASSERT_NE(k, nullptr);
    residue_run(k, row, c.vector_size, launches, n, 1000u * row.id + c.vector_size + 7 * c.path);
  }
}

std::vector<residue_case> residue_cases()
{
  std::vector<residue_case> v;
  for (path_t path : {CPU, IFMA, PORTABLE})
    for (int vs : kVectorSizes) v.push_back({path, vs});
  // The AVX2 path's chunks are cut from the work-group's candidates like the CPU path's, which
  // every size above checks; the short run tests it at 4 (every kernel) and 16, the long run at
  // every size.
  for (int vs : kVectorSizes)
    if (long_run() || vs == 4 || vs == 16) v.push_back({AVX2, vs});
  return v;
}

INSTANTIATE_TEST_SUITE_P(AllPaths, KernelResidues, ::testing::ValuesIn(residue_cases()),
                         [](const ::testing::TestParamInfo<residue_case> &info) {
                           return std::string(path_name(info.param.path)) + "_vs" +
                                  std::to_string(info.param.vector_size);
                         });


// ---------------------------------------------------------------------------------------------
// Known factors through the production build.

struct factor_row {
  uint32_t p;
  int bit_min;
  uint64_t k;
};

// The selftest's start-up rows and its telling rows 0, 355, 1547, 1558 and 32926.
const factor_row kSelftestRows[] = {
    {60003157, 58, 3404512407ull},        {60008017, 58, 3676868648ull},
    {60009827, 58, 4080970285ull},        {50863909, 69, 9428548724480ull},
    {51375383, 69, 6940180143997ull},     {51406301, 70, 13876172279503ull},
    {47644171, 70, 24735972078953ull},    {51038681, 71, 40470748619263ull},
    {49717271, 71, 44611668558205ull},    {50752613, 72, 48930580734708ull},
    {50908933, 72, 65755731907307ull},    {53076719, 73, 120985819416700ull},
    {53123843, 74, 341136139967028ull},   {60009109, 34, 171ull},
    {60002273, 34, 211ull},               {60004333, 63, 136606426127ull},
    {3321928703u, 90, 216815004777177520ull}, {50804297, 67, 1777608657747ull},
    {53054873, 63, 94448564136ull},       {9116773, 71, 257907334530612ull},
};

std::vector<factor_row> csv_rows()
{
  std::vector<factor_row> rows;
  std::ifstream in(std::string(TOLVAN_SOURCE_DIR) + "/tests/data/mersenne-factors.csv");
  std::string line;
  while (std::getline(in, line)) {
    factor_row r;
    unsigned long long k;
    if (sscanf(line.c_str(), "%u,%d,%llu", &r.p, &r.bit_min, &k) == 3) {
      r.k = k;
      rows.push_back(r);
    }
  }
  return rows;
}

class KernelFactors : public KernelDevice {
 protected:
  // Puts the factor among n - 1 random candidates of its class and checks that the kernel
  // reports it exactly once, in the family's result words.
  void expect_found(const kernel_row &row, int vs, const factor_row &f, std::mt19937_64 &rng,
                    path_t path = production_path())
  {
    SCOPED_TRACE(std::string(row.name) + " " + path_name(path) + " VECTOR_SIZE=" + std::to_string(vs) + " M" +
                 std::to_string(f.p) + " k=" + std::to_string(f.k));
    cl_kernel k = kernel(build_options(vs, false, path), row.name);
    ASSERT_NE(k, nullptr);
    size_t n = (size_t)vs * 64;
    uint32_t t_factor = (uint32_t)std::min<uint64_t>(f.k / kClasses, 1000 + rng() % 1000);
    uint64_t k_base = f.k - (uint64_t)kClasses * t_factor;
    std::vector<uint32_t> ktab(n);
    size_t where = rng() % n;
    for (size_t i = 0; i < n; i++) ktab[i] = (uint32_t)(rng() % (2 * (uint64_t)t_factor + 1));
    for (size_t i = 0; i < n; i++)
      if (ktab[i] == t_factor) ktab[i] = t_factor + 1;
    ktab[where] = t_factor;
    std::sort(ktab.begin(), ktab.end());
    launch_out out;
    std::string error;
    ASSERT_TRUE(launch(k, row, vs, false, f.p, k_base, ktab, f.bit_min, f.bit_min + 1, 0, &out, &error)) << error;
    uint32_t want[3];
    result_words(row.family, candidate_q(f.k, f.p), want);
    ASSERT_EQ(out.res[0], 1u);
    EXPECT_EQ(out.res[1], want[0]);
    EXPECT_EQ(out.res[2], want[1]);
    EXPECT_EQ(out.res[3], want[2]);
  }
};

bool covers(const kernel_row &row, int bit_min) { return row.bit_min <= bit_min && bit_min + 1 <= row.bit_max; }

TEST_F(KernelFactors, SelftestRowsAreReportedOnce)
{
  std::mt19937_64 rng(42);
  int tests = 0;
  for (const factor_row &f : kSelftestRows)
    for (const kernel_row &row : kKernels)
      if (covers(row, f.bit_min)) {
        expect_found(row, 4, f, rng);
        tests++;
      }
  EXPECT_GT(tests, 100);
}

// The same rows through the AVX2 path (a non-recording build, as a CPU without AVX-512 runs it).
TEST_F(KernelFactors, SelftestRowsAreReportedOnceOnTheAvx2Path)
{
  std::mt19937_64 rng(43);
  int tests = 0;
  for (const factor_row &f : kSelftestRows)
    for (const kernel_row &row : kKernels)
      if (covers(row, f.bit_min)) {
        expect_found(row, 4, f, rng, AVX2);
        tests++;
      }
  EXPECT_GT(tests, 100);
}

// A factor in each lane of an AVX2 chunk of 24 and of a partial last chunk: lanes run as scalar
// chains (64-bit below 2^64, two-word at 88 bits) or vector lanes, and each kind finds its hits
// its own way. No 88-bit factor is at hand, so a build that runs the two-word chains from 65 bits
// on tests theirs with the 67- and 74-bit factors. Consecutive offsets keep every chunk regular.
TEST_F(KernelFactors, FactorInEveryLaneOfAnAvx2Chunk)
{
  struct lane_row {
    const char *kernel;
    factor_row f;
  } rows[] = {{"cl_barrett15_69", {60004333, 63, 136606426127ull}},
              {"cl_barrett32_77", {50804297, 67, 1777608657747ull}},
              {"cl_barrett32_77", {53123843, 74, 341136139967028ull}}};
  const size_t n = 4 * 64, local = 64;  // one work-group: ten chunks of 24 and one of 16
  std::vector<size_t> positions;
  for (size_t i = 0; i < 24; i++) positions.push_back(i);
  for (size_t i : {240, 243, 244, 255}) positions.push_back(i);
  for (const lane_row &r : rows) {
    const kernel_row *row = kernel_row_named(r.kernel);
    ASSERT_NE(row, nullptr);
    const uint32_t t_factor = 1000;
    uint64_t k_base = r.f.k - (uint64_t)kClasses * t_factor;
    uint32_t want[3];
    result_words(row->family, candidate_q(r.f.k, r.f.p), want);
    for (const char *lever : {"", " -DAVX2_WIDE_FROM_BITS=65u"}) {
      if (*lever && r.f.bit_min < 64) continue;
      cl_kernel k = kernel(build_options(4, false, AVX2) + lever, row->name);
      ASSERT_NE(k, nullptr);
      for (size_t where : positions) {
        SCOPED_TRACE(std::string(row->name) + lever + " M" + std::to_string(r.f.p) + " position " +
                     std::to_string(where));
        std::vector<uint32_t> ktab(n);
        for (size_t i = 0; i < n; i++) ktab[i] = (uint32_t)(t_factor + i - where);
        launch_out out;
        std::string error;
        ASSERT_TRUE(launch(k, *row, 4, false, r.f.p, k_base, ktab, r.f.bit_min, r.f.bit_min + 1, local, &out,
                           &error))
            << error;
        ASSERT_EQ(out.res[0], 1u);
        EXPECT_EQ(out.res[1], want[0]);
        EXPECT_EQ(out.res[2], want[1]);
        EXPECT_EQ(out.res[3], want[2]);
      }
    }
  }
}

// The collection of verified factors, each bit level of each kernel, with a VECTOR_SIZE that
// rotates over the kernels (each kernel and size is compiled once); the short run takes three
// rows per kernel and bit level.
TEST_F(KernelFactors, CsvRowsAreReportedOnce)
{
  std::vector<factor_row> rows = csv_rows();
  ASSERT_GT(rows.size(), 1000u);
  std::mt19937_64 rng(7);
  int tests = 0, index = 0;
  for (const kernel_row &row : kKernels) {
    int vs = kVectorSizes[index++ % 6];
    std::map<int, int> per_level;
    for (const factor_row &f : rows) {
      if (!covers(row, f.bit_min)) continue;
      if (!long_run() && per_level[f.bit_min]++ >= 3) continue;
      expect_found(row, vs, f, rng);
      tests++;
    }
  }
  EXPECT_GT(tests, 50);
}

// Random candidates that are no factors report nothing, and the result buffer stays zero.
TEST_F(KernelFactors, NonFactorsReportNothing)
{
  std::mt19937_64 rng(99);
  for (const kernel_row &row : kKernels) {
    SCOPED_TRACE(row.name);
    cl_kernel k = kernel(build_options(4, false, production_path()), row.name);
    ASSERT_NE(k, nullptr);
    for (int level = row.bit_min; level < row.bit_max; level += 7) {
      batch b = random_batch(rng, level + 1, 4 * 256);
      std::vector<u128> q;
      bool has_factor = false;
      for (uint32_t t : b.ktab) has_factor |= pow2_mod_gmp(b.p, candidate_q(b.k_base + (uint64_t)kClasses * t, b.p)) == 1;
      if (has_factor) continue;
      launch_out out;
      std::string error;
      ASSERT_TRUE(launch(k, row, 4, false, b.p, b.k_base, b.ktab, level, level + 1, 0, &out, &error)) << error;
      for (int i = 0; i < 32; i++) ASSERT_EQ(out.res[i], 0u) << "word " << i << " at " << level << " bits";
    }
  }
}


// ---------------------------------------------------------------------------------------------
// Work splitting: any work-group size times VECTOR_SIZE must be covered exactly, including
// counts that leave a partial chunk inside a work-group. Each candidate's residue must land in
// its own slot.

struct split_case {
  path_t path;
  int vector_size;
  size_t local;
};

class KernelSplits : public KernelDevice, public ::testing::WithParamInterface<split_case> {};

TEST_P(KernelSplits, EveryCandidateIsTestedOnce)
{
  split_case c = GetParam();
  SKIP_WITHOUT_IFMA(c.path);
  std::string options = build_options(c.vector_size, true, c.path);
  std::mt19937_64 rng(c.local * 31 + c.vector_size);
  for (const char *name : {"cl_mg62", "cl_barrett32_77", "cl_barrett15_88"}) {
    const kernel_row *row = kernel_row_named(name);
    ASSERT_NE(row, nullptr);
    SCOPED_TRACE(std::string(name) + " local=" + std::to_string(c.local));
    cl_kernel k = kernel(options, name);
    ASSERT_NE(k, nullptr);
    size_t n = c.vector_size * c.local * 3;  // three work-groups
    batch b = random_batch(rng, row->bit_max, n);
    launch_out out;
    std::string error;
    ASSERT_TRUE(launch(k, *row, c.vector_size, true, b.p, b.k_base, b.ktab, row->bit_max - 1, row->bit_max, c.local,
                       &out, &error))
        << error;
    std::string report;
    int checked = 0;
    EXPECT_EQ(check_residues(*row, b, out, &report, &checked), 0) << report;
    EXPECT_EQ(checked, (int)n);
  }
}

std::vector<split_case> split_cases()
{
  std::vector<split_case> v;
  // Candidates per work-group: 20, 15 and 16 (partial chunks of 24 or 48), 60 (one full chunk of
  // 48 and a partial one, or two of 24 and a partial one), 48 (one full chunk of 48, or two of 24),
  // 96 (two or four full chunks; with 16 per work-item, two work-items have one each).
  for (path_t path : {CPU, IFMA, PORTABLE, AVX2})
    for (auto [vs, local] : {std::pair<int, size_t>{1, 20}, {3, 5}, {16, 1}, {3, 20}, {16, 3}, {16, 6}})
      v.push_back({path, vs, local});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Sizes, KernelSplits, ::testing::ValuesIn(split_cases()),
                         [](const ::testing::TestParamInfo<split_case> &info) {
                           return std::string(path_name(info.param.path)) + "_vs" +
                                  std::to_string(info.param.vector_size) + "_local" + std::to_string(info.param.local);
                         });

// ---------------------------------------------------------------------------------------------
// test_k, as --CLtest runs it: global sizes (i, 1), arguments hi = 10, lo = 25, q = 25165824,
// qr = 0.9998 / q. Work-item g writes g and (hi 2^64 + lo + g) mod q into a slot of its own.

TEST_F(KernelDevice, TestKernelReducesWithTheReciprocal)
{
  std::string error;
  cl_kernel k = kernel(build_options(4, false, production_path()), "test_k");
  ASSERT_NE(k, nullptr);
  uint64_t hi = 10, lo = 25, q = 25165824;
  float qr = 0.9998f / (float)q;
  int zero = 0;
  cl_mem d_res = harness_buffer(&session, 128, CL_MEM_READ_WRITE);
  ASSERT_TRUE(harness_arg(k, 0, 8, &hi, &error) && harness_arg(k, 1, 8, &lo, &error) &&
              harness_arg(k, 2, 8, &q, &error) && harness_arg(k, 3, 4, &qr, &error) &&
              harness_arg(k, 4, sizeof(cl_mem), &d_res, &error) && harness_arg(k, 5, 4, &zero, &error))
      << error;
  for (unsigned i = 1; i <= 10; i++) {
    std::vector<uint32_t> res(32, 0);
    ASSERT_TRUE(harness_write(&session, d_res, res.data(), 128));
    size_t global[2] = {i, 1};
    ASSERT_EQ(clEnqueueNDRangeKernel(session.queue, k, 2, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_TRUE(harness_read(&session, d_res, res.data(), 128));
    ASSERT_EQ(res[0], i);
    std::vector<bool> seen(i, false);
    for (unsigned slot = 0; slot < i; slot++) {
      uint32_t g = res[1 + 3 * slot];
      ASSERT_LT(g, i);
      EXPECT_FALSE(seen[g]);
      seen[g] = true;
      u128 n = ((u128)hi << 64) + lo + g;
      uint64_t want = (uint64_t)(n % q);
      EXPECT_EQ(((uint64_t)res[2 + 3 * slot] << 32) | res[3 + 3 * slot], want) << "g=" << g;
    }
  }
  clReleaseMemObject(d_res);
}


// ---------------------------------------------------------------------------------------------
// The ranges these tests cover are the ranges the program gives each kernel: every stage the
// kernel table lets a kernel run lies inside its row above (cl_mg88 runs no stage at all).

TEST(KernelRanges, TestedRangesCoverEveryStageTheProgramRuns)
{
  mystuff_t ms;
  for (const kernel_row &row : kKernels) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(kernel_table[row.id].name, row.name);
    for (int lo = 1; lo <= 96; lo++)
      for (int hi = lo + 1; hi <= 97; hi++) {
        memset(&ms, 0, sizeof(ms));
        ms.bit_min = lo;
        ms.bit_max_stage = ms.bit_max_assignment = hi;
        if (kernel_can_run(row.id, &ms)) {
          ASSERT_GE(lo, row.bit_min) << "stage " << lo << "-" << hi;
          ASSERT_LE(hi, row.bit_max) << "stage " << lo << "-" << hi;
          ASSERT_TRUE(row.stages || hi - lo == 1) << "stage " << lo << "-" << hi;
        }
      }
  }
}

// ---------------------------------------------------------------------------------------------
// The oracle itself: both host references agree, and known factors give residue 1.

TEST(HostReference, AgreesWithItselfAndWithKnownFactors)
{
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; i++) {
    uint32_t p = (uint32_t)rng() | 1u;
    uint64_t q = (rng() >> (rng() % 40)) | 3u;
    ASSERT_EQ((u128)pow2_mod_u64(p, q), pow2_mod_gmp(p, q)) << "p=" << p << " q=" << q;
  }
  for (const factor_row &f : kSelftestRows) EXPECT_EQ(pow2_mod_gmp(f.p, candidate_q(f.k, f.p)), (u128)1) << f.p;
  std::vector<factor_row> rows = csv_rows();
  for (size_t i = 0; i < rows.size(); i += 7) {
    u128 q = candidate_q(rows[i].k, rows[i].p);
    EXPECT_EQ(pow2_mod_gmp(rows[i].p, q), (u128)1) << rows[i].p;
    EXPECT_EQ(bit_length(q), rows[i].bit_min + 1) << rows[i].p;
  }
  EXPECT_TRUE(is_prime_u32(4294967291u));
  EXPECT_FALSE(is_prime_u32(4294967295u));
  EXPECT_FALSE(is_prime_u32(3215031751u));  // strong pseudoprime to bases 2, 3, 5, 7
}

}  // namespace
