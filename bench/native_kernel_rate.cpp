// Cycles per candidate of the factoring kernels of a kernel file compiled as native code for a CPU
// model of one's choice (bench/native_kernels builds it and links this driver to it): the CPU path
// as PoCL would build it on that CPU, run here one work-item after the other as PoCL runs a CPU
// work-group, so that code generated for a CPU without AVX-512 can be timed on a machine with it.
// The rows are kernel_rate's (p = 66362159, k_tab = 0, 1, 2, ..., the middle of each stage).
//
//   native_kernel_rate [REPEATS]
//
// Each figure is the median of REPEATS windows of 0.4 s; "GHz" is this thread's effective clock (a
// chain of dependent adds, in wall time like the rate, so that time other guests take from the
// core counts in both) measured after each window, and "cyc/cand" that clock divided by the rate.
// A known factor must be found first.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The work-item state the kernel library reads (PoCL's names), and the kernels. Their by-value
// struct arguments are passed in memory at the start of the stack arguments: a 24-byte struct
// does that for the 12- and 20-byte k_base; the b_preinit struct after it is never read.
extern "C" {
size_t _local_id_x, _local_id_y, _local_id_z, _group_id_x, _group_id_y, _group_id_z;
size_t _local_size_x = 1, _local_size_y = 1, _local_size_z = 1;
size_t _num_groups_x = 1, _num_groups_y = 1, _num_groups_z = 1;
size_t _global_offset_x, _global_offset_y, _global_offset_z;
struct k_arg {
  uint32_t d[6];
};
struct b8_arg {
  uint32_t d[8];
};
typedef void kernel_fn(uint32_t, k_arg, const uint32_t *, uint32_t, b8_arg, uint32_t *, int);
kernel_fn cl_mg62, cl_barrett15_69, cl_barrett32_77, cl_barrett32_88;
}

namespace {

typedef unsigned __int128 u128;
const uint32_t kExponent = 66362159;
const uint32_t kClasses = 4620;
const uint32_t kVectorSize = 4;  // the build's VECTOR_SIZE
const uint32_t kLocal = 96;      // work-items per group: 384 candidates, whole chunks of 24, 32 and 48

double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double effective_clock_hz(double seconds)
{
  uint64_t x = 0;
  long loops = 0;
  double start = now(), t;
  do {
    for (int i = 0; i < 100000; i++)
      asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                   "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                   : "+r"(x));
    loops += 100000;
    t = now() - start;
  } while (t < seconds);
  return loops * 8.0 / t;
}

k_arg k_base_arg(int family, uint64_t k)
{
  k_arg a = {};
  if (family == 32) {
    a.d[0] = (uint32_t)k;
    a.d[1] = (uint32_t)(k >> 32);
  } else {
    for (int i = 0; i < 4; i++) a.d[i] = (k >> (15 * i)) & 0x7FFF;
    a.d[4] = (uint32_t)(k >> 60);
  }
  return a;
}

// One launch of k_tab.size() candidates in work-groups of kLocal work-items.
void launch(kernel_fn *kernel, uint32_t p, k_arg k_base, const std::vector<uint32_t> &k_tab, uint32_t *res,
            int bit_max65)
{
  b8_arg b = {};
  _local_size_x = kLocal;
  _num_groups_x = k_tab.size() / (kLocal * kVectorSize);
  for (size_t g = 0; g < _num_groups_x; g++) {
    _group_id_x = g;
    for (size_t l = 0; l < kLocal; l++) {
      _local_id_x = l;
      kernel(p, k_base, k_tab.data(), 19, b, res, bit_max65);
    }
  }
}

uint64_t k_for_bits(int bit_min)
{
  long double q = 1.41421356237309504880L;
  for (int i = 0; i < bit_min; i++) q *= 2;
  uint64_t k = (uint64_t)(q / (2.0L * kExponent));
  return k - k % kClasses;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
  int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  // M53123843 has the 74-bit factor 2k p + 1, k = 341136139967028: one launch holding it must
  // report it, in 32-bit result words.
  {
    const uint32_t p = 53123843;
    const uint64_t k = 341136139967028ull;
    std::vector<uint32_t> t(kLocal * kVectorSize);
    for (size_t i = 0; i < t.size(); i++) t[i] = (uint32_t)(2 * i);
    t[200] = 1001;
    std::sort(t.begin(), t.end());
    uint32_t res[32] = {};
    launch(cl_barrett32_77, p, k_base_arg(32, k - (uint64_t)kClasses * 1001), t, res, 75 - 65);
    u128 q = (u128)k * p * 2 + 1;
    if (res[0] != 1 || res[1] != (uint32_t)(q >> 64) || res[2] != (uint32_t)(q >> 32) || res[3] != (uint32_t)q) {
      fprintf(stderr, "self-check failed: %u factors reported, the known one %s\n", res[0],
              res[0] ? "not among them" : "missing");
      return 1;
    }
  }
  struct bench_case {
    const char *name;
    kernel_fn *kernel;
    int family, bit_min;
  } cases[] = {{"cl_mg62", cl_mg62, 32, 59},         {"cl_mg62", cl_mg62, 32, 61},
               {"cl_barrett15_69", cl_barrett15_69, 15, 63}, {"cl_barrett32_77", cl_barrett32_77, 32, 64},
               {"cl_barrett32_77", cl_barrett32_77, 32, 71}, {"cl_barrett32_77", cl_barrett32_77, 32, 76},
               {"cl_barrett32_88", cl_barrett32_88, 32, 77}, {"cl_barrett32_88", cl_barrett32_88, 32, 87}};
  std::vector<uint32_t> k_tab(1u << 16);
  k_tab.resize(k_tab.size() / (kLocal * kVectorSize) * (kLocal * kVectorSize));
  for (size_t i = 0; i < k_tab.size(); i++) k_tab[i] = (uint32_t)i;
  printf("%-16s %5s %9s %7s %9s\n", "kernel", "bits", "M/s", "GHz", "cyc/cand");
  for (const bench_case &c : cases) {
    k_arg k_base = k_base_arg(c.family, k_for_bits(c.bit_min));
    uint32_t res[32] = {};
    int bit_max65 = c.bit_min + 1 - 65;
    launch(c.kernel, kExponent, k_base, k_tab, res, bit_max65);
    std::vector<double> rates, clocks;
    for (int r = 0; r < repeats; r++) {
      double start = now(), t;
      long done = 0;
      do {
        launch(c.kernel, kExponent, k_base, k_tab, res, bit_max65);
        done += (long)k_tab.size();
        t = now() - start;
      } while (t < 0.4);
      rates.push_back(done / t);
      clocks.push_back(effective_clock_hz(0.05));
    }
    double rate = median(rates), hz = median(clocks);
    printf("%-16s %2d-%2d %9.2f %7.2f %9.1f\n", c.name, c.bit_min, c.bit_min + 1, rate / 1e6, hz / 1e9, hz / rate);
    fflush(stdout);
  }
  return 0;
}
