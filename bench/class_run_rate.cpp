// Throughput of the class run (sieve, upload, kernel, result read-back) on the
// device, in candidates tested per second, for one stage's first live classes.
// Usage: class_run_rate <kernel-file-dir> [exponent bit_min kernel grid streams classes local]
// grid is threads per launch (0: as the program derives it), local caps the
// work-group size (0: the device limit). One warm-up class, then the timed ones.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "diagnostics/timer.h"
#include "engine/candidates.h"
#include "engine/class_run.h"
#include "engine/kernel_table.h"
#include "opencl/device.h"
#include "opencl/streams.h"
#include "sieve/cpu_sieve.h"

int main(int argc, char **argv)
{
  if (argc < 2 || chdir(argv[1]) != 0) {
    fprintf(stderr,
            "usage: %s <dir with tolvan_Kernels.cl> [exponent bit_min kernel grid streams "
            "classes local]\n",
            argv[0]);
    return 1;
  }
  const unsigned exponent = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 10) : 66362159u;
  const int bit_min = argc > 3 ? atoi(argv[3]) : 70;
  const int kernel = argc > 4 ? atoi(argv[4]) : 6;
  const unsigned grid = argc > 5 ? (unsigned)strtoul(argv[5], NULL, 10) : 0;
  const unsigned streams = argc > 6 ? (unsigned)strtoul(argv[6], NULL, 10) : 3;
  const int classes = argc > 7 ? atoi(argv[7]) : 8;
  const unsigned local_cap = argc > 8 ? (unsigned)strtoul(argv[8], NULL, 10) : 0;

  mystuff_t *ms = &mystuff;
  mystuff_set_defaults(ms);
  ms->verbosity = 0;
  ms->more_classes = 1;
  ms->num_classes = NUM_CLASSES_MORE;
  ms->sieve_primes = 25000;
  ms->sieve_primes_min = 5000;
  ms->sieve_primes_max = 200000;
  ms->sieve_primes_upper_limit = 200000;
  ms->sieve_size = SIEVE_SIZE;
  ms->num_streams = streams;
  ms->threads_per_grid_max = 1u << 20;
  ms->vector_size = 4;
  ms->mode = MODE_SELFTEST_ST; // no results file, no progress arithmetic on credit
  ms->exponent = exponent;
  ms->bit_min = bit_min;
  ms->bit_max_stage = bit_min + 1;
  ms->bit_max_assignment = bit_min + 1;

  if (init_CL(11) != 0)
    return 1;
  detect_gpu_type(ms);
  unsigned t = grid;
  if (t == 0) {
    t = ms->threads_per_grid_max < device_info.max_threads_per_grid
            ? ms->threads_per_grid_max
            : device_info.max_threads_per_grid;
    t -= t % (device_info.max_threads_per_block * ms->vector_size);
  }
  ms->threads_per_grid = t;
  if (local_cap > 0)
    device_info.max_threads_per_block = local_cap; // measurement only: cap the work-group size
  if (init_CLstreams(0) != 0)
    return 1;
  sieve_init();

  const uint64_t k_min = k_for_bit_level(bit_min, exponent) / NUM_CLASSES_MORE * NUM_CLASSES_MORE;
  const uint64_t k_max = k_for_bit_level(bit_min + 1, exponent);
  uint64_t candidates = 0;
  int64_t time_us = 0, wait_us = 0;
  int done = -1; // the first class warms up the kernel compile
  for (int c = 0; c < (int)NUM_CLASSES_MORE && done < classes; c++) {
    if (!class_is_live(c, exponent, k_min))
      continue;
    ms->class_number = (unsigned)c;
    my_timeval start;
    timer_init(&start);
    sieve_init_class(exponent, k_min + c, ms->sieve_primes);
    // Stdout carries progress lines; keep them out of the measurement output.
    fflush(stdout);
    const int saved = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    int r = tf_class(k_min + c, k_max, ms, kernel);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null_fd);
    if (r == RET_ERROR)
      return 1;
    if (done >= 0) {
      time_us += timer_diff(&start);
      candidates += ms->class_candidates;
      wait_us += (int64_t)ms->cpu_wait_time;
    }
    done++;
  }
  printf("M%u bit %d %s grid %u streams %u local<=%u: %d classes, %.1f M candidates/s, "
         "host waited %.1f%%\n",
         exponent, bit_min, kernel_table[kernel].name, ms->threads_per_grid, streams,
         local_cap ? local_cap : device_info.work_item_sizes[0], classes,
         time_us > 0 ? (double)candidates / (double)time_us : 0.0,
         time_us > 0 ? 100.0 * (double)wait_us / (double)time_us : 0.0);
  cleanup_CL();
  sieve_free();
  return 0;
}
