// Kernel rate benchmark: candidates per second of the factoring kernels the CPU preference list
// picks, for p = 66362159 (or --exponent P) without a sieve (k_tab = 0, 1, 2, ...), next to a native C++ reference
// of the same modular powering measured in the same run (one host thread, in the widest vector
// registers the host has: AVX-512F or AVX2), and the ratio of the two per core. Also reports clBuildProgram time (cold and warm PoCL cache) and the first-launch
// compile time of each kernel. Run by hand; it is never a unit test.
//
//   kernel_rate [--threads N] [--vs V] [--seconds S] [--repeats R] [--kernel NAME] [--portable]
//               [--no-ifma] [--avx2] [--file PATH] [--keep-cache] [--exponent P]
//
// The kernels are built as tolvan builds them for this CPU: with AVX-512 IFMA where the CPU has it
// (--no-ifma leaves it out), and the first line names the arithmetic that ran. --avx2 builds the
// AVX2 path (-DTOLVAN_AVX2), which a CPU without AVX-512 runs anyway, on any x86-64 CPU; --file
// builds another kernel file (an older version, say) with the same options.
//
// Each run compiles in a fresh temporary PoCL cache (unless --keep-cache), so the build time and
// the "1st launch" column are cold compiles; the build is then repeated warm.
// Each figure is the median of R windows of S seconds (default 5 x 0.5 s), kernel and native
// reference alternating; "best" is the fastest window. Rates are candidates per second, per core
// = divided by the PoCL threads in use; the ratio compares the per-core median with the native
// median (the native reference is one host thread). "GHz" is the host thread's effective clock
// (a chain of dependent adds) measured in each window too, and "cyc/cand" that clock divided by
// the rate per core: the cost of a candidate in cycles of the core that ran it.
// --threads sets POCL_MAX_PTHREAD_COUNT (0 = PoCL's default, all cores); without --threads the
// program runs itself twice, with 1 thread and with all, and prints both tables.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "opencl/cpu_features.h"
#include "support/kernel_harness.h"

namespace {

typedef unsigned __int128 u128;
uint32_t kExponent = 66362159; // --exponent
const unsigned kClasses = 4620;

struct bench_case {
  const char *kernel;
  int family;  // 0: 24-bit limbs, 1: 32-bit, 2: 15-bit
  int bit_min;  // the stage [bit_min, bit_min + 1]
};

// The CPU preference list's choice for each range, one stage each, plus the top of each range.
const bench_case kCases[] = {
    {"cl_mg62", 1, 59},         {"cl_mg62", 1, 61},         {"cl_barrett15_69", 2, 63}, {"cl_barrett32_77", 1, 64},
    {"cl_barrett32_77", 1, 71}, {"cl_barrett32_77", 1, 76}, {"cl_barrett32_88", 1, 77},
    {"cl_barrett32_88", 1, 87},
};

double now_seconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of the whole process (PoCL's worker threads plus the waiting host thread) and of the
// calling thread. On a shared machine these give rates per CPU-second that other load does not
// distort the way wall time does.
double clock_seconds(clockid_t id)
{
  timespec t;
  clock_gettime(id, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// ---- native reference: the same left-to-right powering, Montgomery arithmetic, host thread ----

const int kNativeLanes = 8;

uint64_t neg_inverse64(uint64_t q)
{
  uint64_t x = (3 * q) ^ 2;
  for (int i = 0; i < 4; i++) x *= 2 - q * x;
  return 0 - x;
}

// q < 2^63, R = 2^64; kNativeLanes independent chains side by side.
int native_batch64(uint32_t p, const uint64_t *q, int n)
{
  int found = 0;
  int top_bits = 6;
  int nbits = 32 - __builtin_clz(p);
  int s = nbits - top_bits;
  uint32_t top = p >> s;
  for (int b = 0; b < n; b += kNativeLanes) {
    uint64_t x[kNativeLanes], qi[kNativeLanes], qq[kNativeLanes];
    for (int j = 0; j < kNativeLanes; j++) {
      qq[j] = q[b + j];
      qi[j] = neg_inverse64(qq[j]);
      x[j] = (uint64_t)((((u128)1) << (top + 64)) % qq[j]);  // Montgomery form of 2^top
    }
    for (int i = s - 1; i >= 0; i--) {
      int dbl = (p >> i) & 1;
      for (int j = 0; j < kNativeLanes; j++) {
        u128 t = (u128)x[j] * x[j];
        uint64_t m = (uint64_t)t * qi[j];
        u128 r = (t + (u128)m * qq[j]) >> 64;  // q < 2^63 keeps the sum in 128 bits
        uint64_t y = (uint64_t)r;
        if (y >= qq[j]) y -= qq[j];
        if (dbl) {
          y <<= 1;
          if (y >= qq[j]) y -= qq[j];
        }
        x[j] = y;
      }
    }
    for (int j = 0; j < kNativeLanes; j++) {
      u128 t = x[j];
      uint64_t m = (uint64_t)t * qi[j];
      uint64_t r = (uint64_t)((t + (u128)m * qq[j]) >> 64);
      if (r >= qq[j]) r -= qq[j];
      found += r == 1;
    }
  }
  return found;
}

// q of 64 to 92 bits: the same method in vector registers, once for AVX2 and once for AVX-512F
// (PoCL compiles the kernels for the widest vectors the CPU has, so the reference must too).
#pragma GCC push_options
#pragma GCC target("avx2")
#define NATIVE_LIMBS native_limbs_avx2
#define VT __m256i
#define VG 4
#define V_SET1(x) _mm256_set1_epi64x(x)
#define V_LOAD(p) _mm256_load_si256((const __m256i *)(p))
#define V_STORE(p, v) _mm256_store_si256((__m256i *)(p), v)
#define V_ZERO() _mm256_setzero_si256()
#define V_ADD(a, b) _mm256_add_epi64(a, b)
#define V_AND(a, b) _mm256_and_si256(a, b)
#define V_MUL32(a, b) _mm256_mul_epu32(a, b)
#define V_SLL(a, c) _mm256_sll_epi64(a, c)
#define V_SRL(a, c) _mm256_srl_epi64(a, c)
#include "native_limbs.inc"
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12's AVX-512 shift and multiply intrinsics start from an undefined register on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define NATIVE_LIMBS native_limbs_avx512
#define VT __m512i
#define VG 2
#define V_SET1(x) _mm512_set1_epi64(x)
#define V_LOAD(p) _mm512_load_si512((const void *)(p))
#define V_STORE(p, v) _mm512_store_si512((void *)(p), v)
#define V_ZERO() _mm512_setzero_si512()
#define V_ADD(a, b) _mm512_add_epi64(a, b)
#define V_AND(a, b) _mm512_and_si512(a, b)
#define V_MUL32(a, b) _mm512_mul_epu32(a, b)
#define V_SLL(a, c) _mm512_sll_epi64(a, c)
#define V_SRL(a, c) _mm512_srl_epi64(a, c)
#include "native_limbs.inc"
#pragma GCC diagnostic pop
#pragma GCC pop_options

// The widest vectors the host has: AVX-512F where present (the width PoCL uses there), else AVX2.
bool native_avx512() { return __builtin_cpu_supports("avx512f"); }
const char *native_isa_name() { return native_avx512() ? "AVX-512F" : "AVX2"; }

template <int N>
int native_batch_limbs(uint32_t p, const u128 *q, int count, int bits)
{
  return native_avx512() ? native_limbs_avx512<N>(p, q, count, bits) : native_limbs_avx2<N>(p, q, count, bits);
}

// Native candidates per CPU-second (one thread) for candidates q = 2(k0 + 4620 i)p + 1.
double native_rate(uint64_t k0, int bits, double seconds)
{
  const int n = 4096;
  std::vector<uint64_t> q64(n);
  std::vector<u128> q128(n);
  for (int i = 0; i < n; i++) {
    u128 q = (u128)(k0 + (uint64_t)kClasses * i) * kExponent * 2 + 1;
    q128[i] = q;
    q64[i] = (uint64_t)q;
  }
  long long done = 0;
  volatile int sink = 0;
  double start = clock_seconds(CLOCK_THREAD_CPUTIME_ID), t;
  do {
    if (bits <= 63) sink += native_batch64(kExponent, q64.data(), n);
    else if (bits + 3 <= 90) sink += native_batch_limbs<3>(kExponent, q128.data(), n, bits);
    else sink += native_batch_limbs<4>(kExponent, q128.data(), n, bits);
    done += n;
    t = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  } while (t < seconds);
  (void)sink;
  return done / t;
}

// The native references must find known factors, or their rates mean nothing.
bool native_self_check()
{
  struct known {
    uint32_t p;
    uint64_t k;
  };
  const known small = {60003157, 3404512407ull};     // 58 bits
  const known large = {53123843, 341136139967028ull};  // 74 bits
  std::vector<uint64_t> q64(16);
  std::vector<u128> q128(16);
  for (int j = 0; j < 16; j++) {
    q64[j] = (uint64_t)((u128)(small.k + kClasses * (uint64_t)(j + 1)) * small.p * 2 + 1);
    q128[j] = (u128)(large.k + kClasses * (uint64_t)(j + 1)) * large.p * 2 + 1;
  }
  q64[5] = (uint64_t)((u128)small.k * small.p * 2 + 1);
  q128[9] = (u128)large.k * large.p * 2 + 1;
  int f64 = native_batch64(small.p, q64.data(), 16);
  int f3 = native_limbs_avx2<3>(large.p, q128.data(), 16, 74);
  int f4 = native_limbs_avx2<4>(large.p, q128.data(), 16, 74);
  int g3 = 1, g4 = 1;
  if (native_avx512()) {
    g3 = native_limbs_avx512<3>(large.p, q128.data(), 16, 74);
    g4 = native_limbs_avx512<4>(large.p, q128.data(), 16, 74);
  }
  if (f64 == 1 && f3 == 1 && f4 == 1 && g3 == 1 && g4 == 1) return true;
  fprintf(stderr, "native reference self-check failed: %d %d %d %d %d factors instead of 1 1 1 1 1\n", f64, f3, f4,
          g3, g4);
  return false;
}

// ---- device side ----

// Cycles per second this thread gets from its core: a chain of dependent adds retires one add per
// cycle, so its rate follows the clock and whatever time other guests take from the core alike.
// Dividing it by a rate per core gives cycles per candidate, which a noisy machine moves far less.
double effective_clock_hz(double seconds)
{
  uint64_t x = 0;
  long loops = 0;
  double start = now_seconds(), t;
  do {
    for (int i = 0; i < 100000; i++)
      asm volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
          : "+r"(x));
    loops += 100000;
    t = now_seconds() - start;
  } while (t < seconds);
  return loops * 16.0 / t;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double best(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

struct options {
  int threads = -1;
  int vs = 4;
  int repeats = 5;
  double seconds = 0.5;
  const char *only = nullptr;
  bool portable = false;
  bool no_ifma = false;
  bool avx2 = false;
  const char *file = nullptr;
  bool keep_cache = false;
};

uint64_t k_for_bits(int bit_min)
{
  // Middle of the stage's bit level: q = 2^(bit_min + 0.5).
  long double q = 1.41421356237309504880L;
  for (int i = 0; i < bit_min; i++) q *= 2;
  uint64_t k = (uint64_t)(q / (2.0L * kExponent));
  return k - k % kClasses;
}

int run_device(const options &o)
{
  if (o.threads >= 0) {
    if (o.threads > 0) setenv("POCL_MAX_PTHREAD_COUNT", std::to_string(o.threads).c_str(), 1);
    else unsetenv("POCL_MAX_PTHREAD_COUNT");
  }
  // A fresh compiler cache, so that the first build and each kernel's first launch are cold; the
  // second build of the same source and options is the warm case.
  char cache[] = "/tmp/kernel_rate_cache_XXXXXX";
  bool fresh = !o.keep_cache && mkdtemp(cache);
  if (fresh) setenv("POCL_CACHE_DIR", cache, 1);
  cl_session s;
  std::string error;
  if (!harness_open(&s, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  unsigned cores = o.threads > 0 ? (unsigned)o.threads : s.compute_units;
  std::string opts = "-I. -DVECTOR_SIZE=" + std::to_string(o.vs) + " -DMORE_CLASSES";
  if (o.portable) opts += " -DTOLVAN_PORTABLE";
  bool ifma = !o.portable && !o.no_ifma && !o.avx2 && host_cpu_has_ifma();
  if (ifma) opts += " -DTOLVAN_IFMA";
  if (o.avx2) opts += " -DTOLVAN_AVX2";
  const std::string file = o.file ? o.file : harness_kernel_file();
  std::string log;
  double build_cold = 0, build_warm = 0;
  cl_program prog = harness_build(&s, file, opts, &log, &build_cold);
  if (!prog) {
    fprintf(stderr, "%s\n", log.c_str());
    return 1;
  }
  clReleaseProgram(prog);
  prog = harness_build(&s, file, opts, &log, &build_warm);
  if (!prog) {
    fprintf(stderr, "%s\n", log.c_str());
    return 1;
  }
  printf("native reference: %s vectors above 2^63, 64-bit scalar chains below\n", native_isa_name());
  printf("device %s, %u compute units used, VECTOR_SIZE=%d, exponent %u\n", s.device_name.c_str(), cores, o.vs, kExponent);
  if (o.file) printf("kernel file %s\n", o.file);
  printf("arithmetic: %s\n", o.portable ? "portable (GPU) path"
                              : ifma    ? "CPU path, AVX-512 IFMA, 2 x 52-bit limbs"
                              : o.avx2  ? "AVX2 path (-DTOLVAN_AVX2), 4-lane vectors"
                                        : (host_cpu_has_ifma() ? "CPU path without IFMA (--no-ifma)"
                                                               : "CPU path without IFMA (this CPU has none)"));
  printf("clBuildProgram %.3f s %s, %.3f s again\n", build_cold, fresh ? "with an empty cache" : "",
         build_warm);
  printf("%-18s %5s %10s %10s %10s %10s %10s %8s %10s %8s %9s\n", "kernel", "bits", "M/s", "M/s/core", "best/core",
         "native", "best nat.", "ratio", "1st launch", "GHz", "cyc/cand");

  const size_t n = 1u << 20;  // threads_per_grid of the default GridSize
  std::vector<uint32_t> ktab(n);
  for (size_t i = 0; i < n; i++) ktab[i] = (uint32_t)i;
  cl_mem d_ktab = harness_buffer(&s, n * 4, CL_MEM_READ_ONLY);
  cl_mem d_res = harness_buffer(&s, 128, CL_MEM_READ_WRITE);
  harness_write(&s, d_ktab, ktab.data(), n * 4);
  std::vector<uint32_t> zero(32, 0);

  for (const bench_case &c : kCases) {
    if (o.only && strcmp(o.only, c.kernel) != 0) continue;
    cl_kernel k = harness_kernel(prog, c.kernel, &error);
    if (!k) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    uint64_t k0 = k_for_bits(c.bit_min);
    uint32_t kb[5] = {0, 0, 0, 0, 0};
    size_t kb_size = 12;
    if (c.family == 1) {
      kb[0] = (uint32_t)k0;
      kb[1] = (uint32_t)(k0 >> 32);
    } else {
      for (int i = 0; i < 4; i++) kb[i] = (k0 >> (15 * i)) & 0x7FFF;
      kb[4] = (uint32_t)(k0 >> 60);
      kb_size = 20;
    }
    uint32_t shiftcount = 19, b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int bit_max65 = c.bit_min + 1 - 65;
    harness_arg(k, 0, 4, &kExponent, &error);
    harness_arg(k, 1, kb_size, kb, &error);
    harness_arg(k, 2, sizeof(cl_mem), &d_ktab, &error);
    harness_arg(k, 3, 4, &shiftcount, &error);
    harness_arg(k, 4, 32, b, &error);
    harness_arg(k, 5, sizeof(cl_mem), &d_res, &error);
    harness_arg(k, 6, 4, &bit_max65, &error);
    size_t global = n / o.vs;
    size_t local = std::min<size_t>(std::min(s.max_work_group, harness_kernel_work_group(&s, k)), global);
    while (global % local) local--;
    harness_write(&s, d_res, zero.data(), 128);
    double t0 = now_seconds();
    if (!harness_run(&s, k, global, local, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    double first = now_seconds() - t0;
    // Several short windows, kernel and native reference alternating, so that both see the same
    // background load; the median is quoted, the best shows what an idle machine gives.
    std::vector<double> rates, natives, clocks;
    for (int r = 0; r < o.repeats; r++) {
      long long done = 0;
      double start = now_seconds(), t;
      do {
        harness_run(&s, k, global, local, &error);
        done += n;
        t = now_seconds() - start;
      } while (t < o.seconds);
      rates.push_back(done / t);
      natives.push_back(native_rate(k0, c.bit_min + 1, o.seconds / 2));
      clocks.push_back(effective_clock_hz(o.seconds / 10));
    }
    double rate = median(rates), native = median(natives), clock = median(clocks);
    printf("%-18s %2d-%2d %10.2f %10.2f %10.2f %10.2f %10.2f %8.2f %9.2fs %8.2f %9.1f\n", c.kernel, c.bit_min,
           c.bit_min + 1, rate / 1e6, rate / 1e6 / cores, best(rates) / 1e6 / cores, native / 1e6,
           best(natives) / 1e6, rate / cores / native, first, clock / 1e9, clock / (rate / cores));
    fflush(stdout);
    clReleaseKernel(k);
  }
  clReleaseMemObject(d_ktab);
  clReleaseMemObject(d_res);
  clReleaseProgram(prog);
  harness_close(&s);
  if (fresh) {
    std::string rm = std::string("rm -rf '") + cache + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", cache);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  options o;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--threads") && i + 1 < argc) o.threads = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--vs") && i + 1 < argc) o.vs = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) o.seconds = atof(argv[++i]);
    else if (!strcmp(argv[i], "--repeats") && i + 1 < argc) o.repeats = std::max(1, atoi(argv[++i]));
    else if (!strcmp(argv[i], "--kernel") && i + 1 < argc) o.only = argv[++i];
    else if (!strcmp(argv[i], "--exponent") && i + 1 < argc) kExponent = (uint32_t)strtoul(argv[++i], nullptr, 10);
    else if (!strcmp(argv[i], "--portable")) o.portable = true;
    else if (!strcmp(argv[i], "--no-ifma")) o.no_ifma = true;
    else if (!strcmp(argv[i], "--avx2")) o.avx2 = true;
    else if (!strcmp(argv[i], "--file") && i + 1 < argc) o.file = argv[++i];
    else if (!strcmp(argv[i], "--keep-cache")) o.keep_cache = true;
    else {
      fprintf(stderr, "usage: %s [--threads N] [--vs V] [--seconds S] [--repeats R] [--kernel NAME] [--portable] [--no-ifma] [--avx2] [--file PATH] [--keep-cache] [--exponent P]\n", argv[0]);
      return 1;
    }
  }
  if (!native_self_check()) return 1;
  if (o.threads >= 0) return run_device(o);
  // Both thread settings: PoCL reads POCL_MAX_PTHREAD_COUNT once, so each runs in its own process.
  int rc = 0;
  for (int threads : {1, 0}) {
    printf("== POCL_MAX_PTHREAD_COUNT=%s\n", threads ? "1" : "(all)");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      options c = o;
      c.threads = threads;
      _exit(run_device(c));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}
