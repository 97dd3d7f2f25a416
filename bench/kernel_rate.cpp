// Kernel rate benchmark: candidates per second of the factoring kernels the CPU preference list
// picks, for p = 66362159 without a sieve (k_tab = 0, 1, 2, ...), next to a native C++ reference
// of the same modular powering measured in the same run (one host thread), and the ratio of the
// two per core. Also reports clBuildProgram time (cold and warm PoCL cache) and the first-launch
// compile time of each kernel. Run by hand; it is never a unit test.
//
//   kernel_rate [--threads N] [--vs V] [--seconds S] [--repeats R] [--kernel NAME] [--portable]
//
// Each figure is the median of R windows of S seconds (default 5 x 0.5 s), kernel and native
// reference alternating; "best" is the fastest window. Rates are candidates per second, per core
// = divided by the PoCL threads in use; the ratio compares the per-core median with the native
// median (the native reference is one host thread).
// --threads sets POCL_MAX_PTHREAD_COUNT (0 = PoCL's default, all cores); without --threads the
// program runs itself twice, with 1 thread and with all, and prints both tables.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/kernel_harness.h"

namespace {

typedef unsigned __int128 u128;
const uint32_t kExponent = 66362159;
const unsigned kClasses = 4620;

struct bench_case {
  const char *kernel;
  int family;  // 0: 24-bit limbs, 1: 32-bit, 2: 15-bit
  int bit_min;  // the stage [bit_min, bit_min + 1]
};

// The CPU preference list's choice for each range, one stage each, plus the top of each range.
const bench_case kCases[] = {
    {"cl_mg62", 1, 61},         {"cl_barrett15_69", 2, 63}, {"cl_barrett32_77", 1, 64},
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

// y - q when y >= q, without a branch (the outcome is random, a branch would mispredict half the time).
inline u128 sub_if_ge(u128 y, u128 q) { return y - (q & -(u128)(y >= q)); }

// q < 2^126 in two 64-bit limbs, R = 2^128, kNativeLanes chains side by side; x < q throughout.
int native_batch128(uint32_t p, const u128 *q, int n)
{
  int found = 0;
  int nbits = 32 - __builtin_clz(p);
  int s = nbits - 6;
  uint32_t top = p >> s;
  for (int b = 0; b < n; b += kNativeLanes) {
    u128 qq[kNativeLanes], x[kNativeLanes];
    uint64_t qi[kNativeLanes];
    for (int j = 0; j < kNativeLanes; j++) {
      qq[j] = q[b + j];
      qi[j] = neg_inverse64((uint64_t)qq[j]);
      // Montgomery form of 2^top, 2^(top + 128) mod q: 2^127 mod q, then shifts by as many
      // bits as keep y below 2^128, each followed by a remainder.
      u128 y = ((u128)1 << 127) % qq[j];
      int room = 128 - (int)(64 + 64 - __builtin_clzll((uint64_t)(qq[j] >> 64)));
      for (int left = (int)top + 1; left > 0; left -= room) y = (y << std::min(left, room)) % qq[j];
      x[j] = y;
    }
    for (int i = s - 1; i >= 0; i--) {
      int dbl = (p >> i) & 1;
      for (int j = 0; j < kNativeLanes; j++) {
        uint64_t q0 = (uint64_t)qq[j], q1 = (uint64_t)(qq[j] >> 64);
        uint64_t a0 = (uint64_t)x[j], a1 = (uint64_t)(x[j] >> 64);
        // t = x^2 in four limbs
        u128 p00 = (u128)a0 * a0, p01 = (u128)a0 * a1, p11 = (u128)a1 * a1;
        uint64_t t0 = (uint64_t)p00;
        u128 acc = (p00 >> 64) + (uint64_t)p01 * (u128)2;
        uint64_t t1 = (uint64_t)acc;
        acc = (acc >> 64) + (p01 >> 64) * (u128)2 + (uint64_t)p11;
        uint64_t t2 = (uint64_t)acc;
        uint64_t t3 = (uint64_t)((acc >> 64) + (p11 >> 64));
        // two reduction rounds
        uint64_t m = t0 * qi[j];
        u128 u = (u128)m * q0 + t0;
        u = (u >> 64) + (u128)m * q1 + t1;
        t1 = (uint64_t)u;
        u = (u >> 64) + t2;
        t2 = (uint64_t)u;
        t3 += (uint64_t)(u >> 64);
        m = t1 * qi[j];
        u = (u128)m * q0 + t1;
        u = (u >> 64) + (u128)m * q1 + t2;
        t2 = (uint64_t)u;
        t3 += (uint64_t)(u >> 64);
        u128 y = sub_if_ge(((u128)t3 << 64) | t2, qq[j]);
        if (dbl) y = sub_if_ge(y << 1, qq[j]);
        x[j] = y;
      }
    }
    for (int j = 0; j < kNativeLanes; j++) {
      // leave Montgomery form
      uint64_t q0 = (uint64_t)qq[j], q1 = (uint64_t)(qq[j] >> 64);
      uint64_t t0 = (uint64_t)x[j], t1 = (uint64_t)(x[j] >> 64), t2 = 0;
      uint64_t m = t0 * qi[j];
      u128 u = (u128)m * q0 + t0;
      u = (u >> 64) + (u128)m * q1 + t1;
      t1 = (uint64_t)u;
      t2 = (uint64_t)(u >> 64);
      m = t1 * qi[j];
      u = (u128)m * q0 + t1;
      u = (u >> 64) + (u128)m * q1 + t2;
      found += u == 1;
    }
  }
  return found;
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
    sink += bits <= 63 ? native_batch64(kExponent, q64.data(), n) : native_batch128(kExponent, q128.data(), n);
    done += n;
    t = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  } while (t < seconds);
  (void)sink;
  return done / t;
}

// ---- device side ----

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
  cl_session s;
  std::string error;
  if (!harness_open(&s, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  unsigned cores = o.threads > 0 ? (unsigned)o.threads : s.compute_units;
  std::string opts = "-I. -DVECTOR_SIZE=" + std::to_string(o.vs) + " -DMORE_CLASSES";
  if (o.portable) opts += " -DTOLVAN_PORTABLE";
  std::string log;
  double build_s = 0;
  cl_program prog = harness_build(&s, harness_kernel_file(), opts, &log, &build_s);
  if (!prog) {
    fprintf(stderr, "%s\n", log.c_str());
    return 1;
  }
  printf("device %s, %u compute units used, VECTOR_SIZE=%d%s, clBuildProgram %.3f s\n", s.device_name.c_str(),
         cores, o.vs, o.portable ? ", portable path" : "", build_s);
  printf("%-18s %5s %10s %10s %10s %10s %10s %8s %10s\n", "kernel", "bits", "M/s", "M/s/core", "best/core",
         "native", "best nat.", "ratio", "1st launch");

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
    std::vector<double> rates, natives;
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
    }
    double rate = median(rates), native = median(natives);
    printf("%-18s %2d-%2d %10.2f %10.2f %10.2f %10.2f %10.2f %8.2f %9.2fs\n", c.kernel, c.bit_min, c.bit_min + 1,
           rate / 1e6, rate / 1e6 / cores, best(rates) / 1e6 / cores, native / 1e6, best(natives) / 1e6,
           rate / cores / native, first);
    fflush(stdout);
    clReleaseKernel(k);
  }
  clReleaseMemObject(d_ktab);
  clReleaseMemObject(d_res);
  clReleaseProgram(prog);
  harness_close(&s);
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
    else if (!strcmp(argv[i], "--portable")) o.portable = true;
    else {
      fprintf(stderr, "usage: %s [--threads N] [--vs V] [--seconds S] [--repeats R] [--kernel NAME] [--portable]\n", argv[0]);
      return 1;
    }
  }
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
