// GPU-sieve rate on the OpenCL device: bits per second of CalcBitToClear + SegSieve over whole
// blocks, for the two ways a work-group clears its large primes, measured alternately in one run:
// "serial" (the CPU-device build: one work-item per group, plain stores) and "atomic" (the GPU
// build, TOLVAN_PORTABLE: every work-item one column, local atomics). Prints the median of each,
// the survivors per second (candidates handed to a factoring kernel) and the ratio serial/atomic.
// Run by hand, pinned to the cores it may use; it is never a unit test.
//
//   gpu_sieve_rate [--primes N] [--groups G] [--workgroups W] [--repeats R] [--exponent P]
//                  [--other DIR]
//
// --other DIR adds a third variant, the serial build of DIR/tolvan_Kernels.cl, measured in the
// same alternation, so that a change to the kernels can be compared with the committed file.
// N: GPUSievePrimes (default 82486, adjusted to whole rows); G: blocks of 65536
// bits per launch (default 1024 = 64 Mi bits, the default GPUSieveSize); R: blocks per variant
// (default 9); W: SegSieve work-groups of the serial build (default: what tolvan's launcher picks
// for this device's compute units; the atomic build always gets one per block, as on a GPU, and so
// does an --other file whose SegSieve takes no block count). PoCL's thread count comes from
// POCL_MAX_PTHREAD_COUNT as usual.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "opencl/launchers.h"
#include "sieve/gpu_sieve.h"
#include "support/kernel_harness.h"

namespace {

struct variant {
  std::string name;
  std::string file;
  const char *options;
  cl_program program = nullptr;
  cl_kernel inverses = nullptr, to_clear = nullptr, sieve = nullptr;
  cl_mem rowinfo = nullptr, pinfo = nullptr, bits = nullptr;
  uint64_t workgroups = 0; // SegSieve work-groups
  std::vector<double> seconds;
  double survivors = 0;
};

double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string cpu_name()
{
  FILE *f = fopen("/proc/cpuinfo", "r");
  char line[512];
  std::string name = "unknown CPU";
  while (f && fgets(line, sizeof(line), f))
    if (strncmp(line, "model name", 10) == 0) {
      const char *colon = strchr(line, ':');
      name = colon ? colon + 2 : line;
      name.erase(name.find_last_not_of("\n") + 1);
      break;
    }
  if (f)
    fclose(f);
  return name;
}

bool fail(const std::string &what)
{
  fprintf(stderr, "gpu_sieve_rate: %s\n", what.c_str());
  return false;
}

} // namespace

int main(int argc, char **argv)
{
  unsigned primes_wanted = 82486, groups = 1024, repeats = 9, workgroups_wanted = 0;
  uint32_t exponent = 66362159;
  std::string other;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--primes"))
      primes_wanted = (unsigned)atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--groups"))
      groups = (unsigned)atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--exponent"))
      exponent = (uint32_t)strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--workgroups"))
      workgroups_wanted = (unsigned)atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--repeats"))
      repeats = (unsigned)atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--other"))
      other = argv[i + 1];
  }
  if (primes_wanted < GPU_SIEVE_MIN_PRIMES || primes_wanted > GPU_SIEVE_MAX_PRIMES || groups == 0) {
    fprintf(stderr, "usage: gpu_sieve_rate [--primes 54..1075766] [--groups G] [--repeats R]\n");
    return 1;
  }
  unsigned rows;
  const unsigned count = gpusieve_adjust_primes(primes_wanted, &rows);
  std::vector<unsigned> primes(count);
  tiny_soe(count, primes.data());
  std::vector<uint32_t> pinfo(gpusieve_pinfo_bytes(rows) / 4, 0);
  std::vector<uint32_t> rowinfo(gpusieve_rowinfo_bytes(count) / 4, 0);
  gpusieve_fill_tables(primes.data(), count, rows, 1, pinfo.data(), rowinfo.data());

  cl_session s;
  std::string error;
  if (!harness_open(&s, &error))
    return fail(error), 1;
  const char *threads = getenv("POCL_MAX_PTHREAD_COUNT");
  printf("gpu_sieve_rate: %s, device %s, POCL_MAX_PTHREAD_COUNT=%s\n", cpu_name().c_str(),
         s.device_name.c_str(), threads ? threads : "(all)");
  const uint64_t cpu_groups =
      workgroups_wanted ? workgroups_wanted : seg_sieve_groups(groups, 1, s.compute_units);
  printf("GPUSievePrimes %u (%u rows), block %u x 65536 bits, %u blocks per variant, "
         "exponent %u, 4620 classes, %u compute units, serial build in %llu work-groups\n",
         count, rows, groups, repeats, exponent, s.compute_units, (unsigned long long)cpu_groups);

  const char *serial_options = "-DVECTOR_SIZE=1 -DMORE_CLASSES -DCL_GPU_SIEVE";
  std::vector<variant> variants(other.empty() ? 2 : 3);
  variants[0].name = "serial";
  variants[0].file = harness_kernel_file();
  variants[0].options = serial_options;
  variants[1].name = "atomic";
  variants[1].file = harness_kernel_file();
  variants[1].options = "-DVECTOR_SIZE=1 -DMORE_CLASSES -DCL_GPU_SIEVE -DTOLVAN_PORTABLE";
  if (!other.empty()) {
    variants[2].name = "other";
    variants[2].file = other + "/tolvan_Kernels.cl";
    variants[2].options = serial_options;
  }
  const size_t table_global = (size_t)(rows + 1) * 256;
  const size_t words = (size_t)groups * 2048;
  for (variant &v : variants) {
    std::string log;
    v.program = harness_build(&s, v.file, v.options, &log);
    if (!v.program)
      return fail(log), 1;
    v.inverses = harness_kernel(v.program, "CalcModularInverses", &error);
    v.to_clear = harness_kernel(v.program, "CalcBitToClear", &error);
    v.sieve = harness_kernel(v.program, "SegSieve", &error);
    v.rowinfo = harness_buffer(&s, rowinfo.size() * 4, CL_MEM_READ_WRITE);
    v.pinfo = harness_buffer(&s, pinfo.size() * 4, CL_MEM_READ_WRITE);
    v.bits = harness_buffer(&s, words * 4, CL_MEM_READ_WRITE);
    if (!v.inverses || !v.to_clear || !v.sieve || !v.rowinfo || !v.pinfo || !v.bits)
      return fail("kernel or buffer set-up: " + error), 1;
    bool ok = harness_write(&s, v.rowinfo, rowinfo.data(), rowinfo.size() * 4) &&
              harness_write(&s, v.pinfo, pinfo.data(), pinfo.size() * 4) &&
              harness_arg(v.inverses, 0, 4, &exponent, &error) &&
              harness_arg(v.inverses, 1, sizeof(cl_mem), &v.rowinfo, &error) &&
              harness_run(&s, v.inverses, table_global, 256, &error) &&
              harness_arg(v.to_clear, 0, 4, &exponent, &error) &&
              harness_arg(v.to_clear, 2, sizeof(cl_mem), &v.rowinfo, &error) &&
              harness_arg(v.to_clear, 3, sizeof(cl_mem), &v.pinfo, &error) &&
              harness_arg(v.sieve, 0, sizeof(cl_mem), &v.bits, &error) &&
              harness_arg(v.sieve, 1, sizeof(cl_mem), &v.pinfo, &error) &&
              harness_arg(v.sieve, 2, 4, &rows, &error);
    cl_uint sieve_args = 0;
    clGetKernelInfo(v.sieve, CL_KERNEL_NUM_ARGS, sizeof(sieve_args), &sieve_args, nullptr);
    v.workgroups = groups;
    if (sieve_args > 3) {
      if (v.name != "atomic")
        v.workgroups = cpu_groups;
      ok = ok && harness_arg(v.sieve, 3, 4, &groups, &error);
    }
    if (!ok)
      return fail(error), 1;
  }

  // One warm-up block each, then blocks alternating between the variants; k_min walks on as in a
  // class run so that no block repeats the last one's first bits.
  uint64_t k_min = (1ull << 45) / 4620 * 4620 + 9;
  const uint64_t block_k = 4620ull * groups * 65536;
  std::vector<uint32_t> out(words);
  for (unsigned r = 0; r <= repeats; r++) {
    for (variant &v : variants) {
      const double t0 = now();
      bool ok = harness_arg(v.to_clear, 1, 8, &k_min, &error) &&
                harness_run(&s, v.to_clear, table_global, 256, &error) &&
                harness_run(&s, v.sieve, (size_t)v.workgroups * 256, 256, &error);
      const double t1 = now();
      if (!ok)
        return fail(error), 1;
      if (r > 0)
        v.seconds.push_back(t1 - t0);
      if (r == repeats) {
        harness_read(&s, v.bits, out.data(), words * 4);
        size_t set = 0;
        for (uint32_t w : out)
          set += (size_t)__builtin_popcount(w);
        v.survivors = (double)set / ((double)words * 32);
      }
    }
    k_min += block_k;
  }
  const double bits = (double)groups * 65536;
  printf("%-8s %14s %14s %14s %10s\n", "variant", "median ms", "M bits/s", "M survivors/s",
         "survive");
  for (variant &v : variants) {
    const double m = median(v.seconds);
    printf("%-8s %14.2f %14.1f %14.1f %9.2f%%\n", v.name.c_str(), m * 1e3, bits / m / 1e6,
           bits * v.survivors / m / 1e6, 100 * v.survivors);
  }
  printf("ratio serial/atomic (bits per second, medians): %.2f\n",
         median(variants[1].seconds) / median(variants[0].seconds));
  if (!other.empty())
    printf("ratio other/serial (bits per second, medians): %.2f\n",
           median(variants[0].seconds) / median(variants[2].seconds));
  for (const variant &v : variants)
    if (v.survivors != variants[0].survivors)
      printf("WARNING: %s disagrees with serial on the survivor count\n", v.name.c_str());
  for (variant &v : variants) {
    clReleaseMemObject(v.bits);
    clReleaseMemObject(v.pinfo);
    clReleaseMemObject(v.rowinfo);
    clReleaseKernel(v.sieve);
    clReleaseKernel(v.to_clear);
    clReleaseKernel(v.inverses);
    clReleaseProgram(v.program);
  }
  harness_close(&s);
  return 0;
}
