// GPU-sieve factoring kernel rate: candidates per second of a _gs kernel over a bit array next
// to its CPU-sieve twin over the same candidates in a k_tab, measured in one run, windows
// alternating, medians quoted. Two bit arrays: every bit set (the twin's k_tab is 0, 1, 2, ...:
// the same candidates, so the ratio is the cost of gathering survivors from bits) and a random
// 22 % of the bits (the share of survivors of the default sieve; the twin then gets the same
// offsets in its k_tab). Run by hand, pinned with taskset; it is never a unit test.
//
//   gs_rate [--kernel NAME] [--bit-min B] [--windows R] [--seconds S] [--portable | --ifma]
//
// POCL_MAX_PTHREAD_COUNT sets the device threads (set it to 1 for one core).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/kernel_harness.h"

namespace {

const uint32_t kExponent = 66362159;
const unsigned kClasses = 4620;
const unsigned kBlockBits = 16384;  // GPUSieveProcessSize 16
const unsigned kBlocks = 64;        // 1 Mi bits a launch

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void die(const std::string &what)
{
  fprintf(stderr, "gs_rate: %s\n", what.c_str());
  exit(1);
}

void launch_values(uint32_t p, int bit_max_stage, bool b15, uint32_t *shiftcount, uint32_t b[8])
{
  unsigned L = 11;
  while ((1ull << L) < p) L++;
  unsigned sc = L - 6;
  while ((p >> sc) < (unsigned)bit_max_stage) sc--;
  unsigned preinit = p >> sc;
  for (int i = 0; i < 8; i++) b[i] = 0;
  if (!b15 && preinit / 32 < 6) b[preinit / 32] = 1u << (preinit % 32);
  if (b15 && (preinit - 60) / 15 < 8) b[(preinit - 60) / 15] = 1u << ((preinit - 60) % 15);
  *shiftcount = sc;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
  std::string twin = "cl_barrett15_69";
  int bit_min = 66, windows = 7;
  double seconds = 0.5;
  bool portable = false, ifma = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--kernel" && i + 1 < argc) twin = argv[++i];
    else if (a == "--bit-min" && i + 1 < argc) bit_min = atoi(argv[++i]);
    else if (a == "--windows" && i + 1 < argc) windows = atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = atof(argv[++i]);
    else if (a == "--portable") portable = true;
    else if (a == "--ifma") ifma = true;
    else die("unknown argument " + a);
  }
  if (twin.size() > 3 && twin.substr(twin.size() - 3) == "_gs") twin.resize(twin.size() - 3);
  const bool b15 = twin.find("barrett15") != std::string::npos;
  cl_session s;
  std::string error, log;
  if (!harness_open(&s, &error)) die(error);
  std::string options = "-DVECTOR_SIZE=1 -DMORE_CLASSES";
  if (portable) options += " -DTOLVAN_PORTABLE";
  if (ifma) options += " -DTOLVAN_IFMA";
  cl_program prog = harness_build(&s, harness_kernel_file(), options, &log);
  if (!prog) die("build failed:\n" + log);
  cl_kernel k_twin = harness_kernel(prog, twin.c_str(), &error);
  cl_kernel k_gs = harness_kernel(prog, (twin + "_gs").c_str(), &error);
  if (!k_twin || !k_gs) die(error);

  const size_t nbits = (size_t)kBlocks * kBlockBits, words = nbits / 32;
  const uint64_t k_base = (((unsigned __int128)1 << bit_min) / (2ull * kExponent)) / kClasses * kClasses + 1;
  uint32_t shiftcount, b[8];
  launch_values(kExponent, bit_min + 1, b15, &shiftcount, b);
  uint32_t kb[5] = {0, 0, 0, 0, 0};
  size_t kb_size = 12;
  if (b15) {
    for (int i = 0; i < 4; i++) kb[i] = (k_base >> (15 * i)) & 0x7FFF;
    kb[4] = (uint32_t)(k_base >> 60);
    kb_size = 20;
  } else {
    kb[0] = (uint32_t)k_base;
    kb[1] = (uint32_t)(k_base >> 32);
  }
  const int bit_max65 = bit_min + 1 - 65;
  const uint32_t smem = kBlockBits * 22 * 2 / 100, block_bits = kBlockBits;

  cl_mem d_res = harness_buffer(&s, 32 * 4, CL_MEM_READ_WRITE);
  cl_mem d_bits = harness_buffer(&s, words * 4, CL_MEM_READ_ONLY);
  cl_mem d_ktab = harness_buffer(&s, nbits * 4, CL_MEM_READ_ONLY);
  if (!d_res || !d_bits || !d_ktab) die("buffers");
  bool ok = harness_arg(k_gs, 0, 4, &kExponent, &error) && harness_arg(k_gs, 1, kb_size, kb, &error) &&
            harness_arg(k_gs, 2, sizeof(cl_mem), &d_bits, &error) && harness_arg(k_gs, 3, 4, &block_bits, &error) &&
            harness_arg(k_gs, 4, smem, nullptr, &error) && harness_arg(k_gs, 5, 4, &shiftcount, &error) &&
            harness_arg(k_gs, 6, 32, b, &error) && harness_arg(k_gs, 7, sizeof(cl_mem), &d_res, &error) &&
            harness_arg(k_gs, 8, 4, &bit_max65, &error) && harness_arg(k_gs, 9, 4, &smem, &error) &&
            harness_arg(k_twin, 0, 4, &kExponent, &error) && harness_arg(k_twin, 1, kb_size, kb, &error) &&
            harness_arg(k_twin, 2, sizeof(cl_mem), &d_ktab, &error) &&
            harness_arg(k_twin, 3, 4, &shiftcount, &error) && harness_arg(k_twin, 4, 32, b, &error) &&
            harness_arg(k_twin, 5, sizeof(cl_mem), &d_res, &error) && harness_arg(k_twin, 6, 4, &bit_max65, &error);
  if (!ok) die(error);

  printf("gs_rate: %s_gs vs %s, M%u at 2^%d, %s path, device %s, POCL_MAX_PTHREAD_COUNT=%s\n", twin.c_str(),
         twin.c_str(), kExponent, bit_min, portable ? "portable" : (ifma ? "CPU (IFMA)" : "CPU"), s.device_name.c_str(),
         getenv("POCL_MAX_PTHREAD_COUNT") ? getenv("POCL_MAX_PTHREAD_COUNT") : "(default)");
  printf("%-12s %12s %12s %8s   (M candidates/s, medians of %d windows of %.2f s)\n", "bits set", "twin", "_gs",
         "ratio", windows, seconds);
  std::mt19937_64 rng(1);
  for (unsigned density : {100u, 22u}) {
    std::vector<uint32_t> bits(words, 0), ktab;
    for (size_t i = 0; i < nbits; i++)
      if (density == 100 || rng() % 100 < density) {
        bits[i >> 5] |= 1u << (i & 31);
        ktab.push_back((uint32_t)i);
      }
    // The twin runs as the host launches it, in work-groups of 4096 (the CPU device's limit):
    // pad its grid to a multiple with the last offset.
    while (ktab.size() % 4096) ktab.push_back(ktab.back());
    std::vector<uint32_t> ktab_full(std::max(nbits, ktab.size()), ktab.back());
    std::copy(ktab.begin(), ktab.end(), ktab_full.begin());
    if (!harness_write(&s, d_bits, bits.data(), words * 4) || !harness_write(&s, d_ktab, ktab_full.data(), nbits * 4))
      die("upload");
    const double candidates = (double)ktab.size();
    std::vector<double> rt, rg;
    for (int w = -1; w < windows; w++) {  // window -1 warms both up
      for (int which = 0; which < 2; which++) {
        int n = 0;
        double start = now(), t;
        do {
          ok = which == 0 ? harness_run(&s, k_twin, ktab.size(), 4096, &error)
                          : harness_run(&s, k_gs, (size_t)kBlocks * 256, 256, &error);
          if (!ok) die(error);
          n++;
          t = now() - start;
        } while (t < seconds);
        if (w >= 0) (which == 0 ? rt : rg).push_back(candidates * n / t / 1e6);
      }
    }
    printf("%-12s %12.2f %12.2f %8.3f\n", density == 100 ? "all" : "22 %", median(rt), median(rg),
           median(rg) / median(rt));
  }
  clReleaseKernel(k_gs);
  clReleaseKernel(k_twin);
  clReleaseProgram(prog);
  clReleaseMemObject(d_res);
  clReleaseMemObject(d_bits);
  clReleaseMemObject(d_ktab);
  harness_close(&s);
  return 0;
}
