// --perftest: a fixed series of timings on the program's own code paths, so
// that a user can see which part limits the factoring rate on their machine
// and which SievePrimes, GPUSievePrimes and GPUSieveSize suit it. The device
// is set up twice: first for the CPU sieve (phases 1-3), then rebuilt with the
// GPU sieve (phase 4). Every loop that enqueues work waits for the queue
// before its second clock reading, so a figure never counts unfinished work.
#include "diagnostics/perftest.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/ini.h"
#include "diagnostics/timer.h"
#include "driver/stop.h"
#include "engine/kernel_table.h"
#include "opencl/cl_errors.h"
#include "opencl/device.h"
#include "opencl/kernel_build.h"
#include "opencl/launchers.h"
#include "opencl/streams.h"
#include "sieve/cpu_sieve.h"
#include "sieve/gpu_sieve.h"

namespace {

// Stands in for a requested count of 0, see perftest_repetitions.
constexpr int DEFAULT_REPETITIONS = 10;
// The exponent of every measurement; the second one only makes the inverses
// of the GPU sieve differ, so that CalcModularInverses really runs each time.
constexpr unsigned TEST_EXPONENT = 66362159;
constexpr unsigned OTHER_EXPONENT = 9116773;
// One row of phase 1 for each count, showing how the cost of a class start grows with the number
// of sieve primes.
constexpr unsigned CLASS_INIT_PRIMES[] = {5000, 20000, 80000, 200000, 500000, 1000000};
// The CPU sieve's segment is fixed when the program is built; this is the
// size it reports for every pass.
constexpr int CPU_SEGMENT_KIB = 24;
// Upper limit on the passes of phase 2, however many entries TestSieveSizes has.
constexpr int CPU_SIEVE_MAX_PASSES = 3;
constexpr unsigned CPU_PRIMES_MIN = 254;
constexpr unsigned CPU_PRIMES_MAX = 1000000;
// Also the number of streams that perftest sets up, so that h_ktab and d_ktab have an entry for
// each buffer phase 3 writes.
constexpr unsigned COPY_BUFFERS = 10;
constexpr unsigned COPY_SIEVE_PRIMES = 5000;
// The k at which phase 4 starts; its class set-ups, raw-rate launches and tables all move on from
// here through one shared counter.
constexpr uint64_t GPU_FIRST_K = 9876543210ULL;
constexpr int RAW_RATE_BIT_LEVEL = 69;
constexpr const char *RAW_RATE_KERNEL = "cl_barrett15_69_gs";
// The GPU-sieve set-up phase 4 measures: 126 Mi bits, the default primes.
constexpr unsigned GPU_TEST_PRIMES = 52765;
// Divides GPU_TEST_SIZE exactly: 132120576 / 24576 = 5376 blocks, the count gpu_raw_rate launches.
constexpr unsigned GPU_TEST_PROCESSING_SIZE = 24576;
constexpr unsigned GPU_TEST_SIZE = 132120576;
// A power of two, so it divides every size the tables can ask for: 1 Mi bits is 128 blocks of
// 8192. The 24576 used before is 3 * 8192 and fits only sizes that are a multiple of 3 Mi bits.
constexpr unsigned GPU_TABLE_PROCESSING_SIZE = 8192;
static_assert(COPY_BUFFERS <= (unsigned)MAX_STREAMS, "phase 3 copies one buffer per stream");

double ms_of(int64_t microseconds)
{
  return (double)microseconds * 0.001;
}

// Items per microsecond. A request that the sieve serves from bits it already
// holds can finish within one tick of the clock; count it as one microsecond
// so the tables show a large rate, not "inf".
static double per_us(double items, int64_t elapsed)
{
  // Items per microsecond is the same number as millions per second, which is why the callers
  // print it as M/s: 2000000 items in 4000 microseconds give 500.
  return items / (double)(elapsed > 0 ? elapsed : 1);
}

// A stop request ends the test only between phases, where no measurement is
// half done.
bool stop_requested(const mystuff_t *ms)
{
  // The table loops of phases 2 and 4 also ask this after each finished row, so the summary below
  // a table is still printed from complete rows.
  return ms->quit != 0;
}

// The result is a row index into kernel_table, found by exact name, or -1 when no row has that
// name.
int find_kernel(const char *name)
{
  for (int row = 0; row < KERNEL_TABLE_ROWS; row++)
    if (strcmp(kernel_table[row].name, name) == 0)
      return row;
  return -1;
}

// More than a timing: the sieve state built here stays in place, and phase 1 starts its classes on
// it. Phase 2 later frees it and builds it anew.
void preamble_cpu_primes(void)
{
  printf("Generate list of the first 1000000 primes: ");
  // The label has no newline yet, so it is flushed to be visible during the work, and before the
  // clock starts so that the output is not timed.
  fflush(stdout);
  my_timeval start;
  timer_init(&start);
  sieve_init();
  printf("%.2f ms\n\n", ms_of(timer_diff(&start)));
}

void preamble_gpu_primes(void)
{
  printf("Generate list of the first %u primes for GPU sieving: ", GPU_SIEVE_MAX_PRIMES);
  fflush(stdout);
  // Allocated and zeroed before the clock starts, so only tiny_soe is timed. The list itself is
  // dropped when the function returns.
  std::vector<unsigned> primes(GPU_SIEVE_MAX_PRIMES);
  my_timeval start;
  timer_init(&start);
  tiny_soe(GPU_SIEVE_MAX_PRIMES, primes.data());
  printf("%.2f ms\n\n", ms_of(timer_diff(&start)));
}

void phase_class_init(int repetitions)
{
  printf("1. CPU-Sieve-Init (once per class, 960 times per test, avg. for %d iterations)\n",
         repetitions);
  // Runs on across the rows, so no two calls start from the same k: with 10 repetitions the first
  // row uses 0 to 9 and the second 10 to 19.
  uint64_t k_start = 0;
  for (unsigned primes : CLASS_INIT_PRIMES) {
    my_timeval start;
    timer_init(&start);
    for (int i = 0; i < repetitions; i++)
      sieve_init_class(TEST_EXPONENT, k_start++, primes);
    printf("\tInit_class(sieveprimes=%7d):    %6.2f ms\n", (int)primes,
           ms_of(timer_diff(&start)) / repetitions);
    fflush(stdout);
  }
}

// Returns RET_ERROR itself, so that a caller can report and leave in one statement.
int report_write_failure(cl_int status)
{
  report_cl_error(stdout, status, "Copying h_ktab(clEnqueueWriteBuffer)\n");
  return RET_ERROR;
}

// Writes buffer k of the ten on queue_of(k); events[k] receives its event
// when events is given.
template <typename Q>
int write_buffers(const mystuff_t *ms, size_t block, Q queue_of, cl_event *events)
{
  // The writes are non-blocking: the call returns while copies may still be running, so the caller
  // must finish every queue that queue_of can name before it reads the clock or changes h_ktab.
  // The first failure ends the loop, with the earlier writes already queued.
  for (unsigned k = 0; k < COPY_BUFFERS; k++) {
    cl_int status = clEnqueueWriteBuffer(queue_of(k), ms->d_ktab[k], CL_FALSE, 0, block,
                                         ms->h_ktab[k], 0, NULL, events ? &events[k] : NULL);
    if (status != CL_SUCCESS) {
      // A failed enqueue delivers no event; NULL keeps an old handle from being taken for a new
      // one.
      if (events)
        events[k] = NULL;
      return report_write_failure(status);
    }
  }
  return 0;
}

void print_real_rate(const char *title, uint64_t bytes, int64_t microseconds)
{
  printf("\n  Standard copy, %s:\n%8d MB in %6.1f ms (%6.1f MB/s) (real)\n", title,
         (int)(bytes >> 20), ms_of(microseconds), (double)bytes / (double)microseconds);
}

// Fills the host buffers, warms up, then times the same writes three ways: on the standard queue,
// on the profiling queue and alternating between both. The first failed write or profiling query
// ends the phase with RET_ERROR.
int phase_copy(mystuff_t *ms, int repetitions)
{
  const size_t block = (size_t)ms->threads_per_grid * sizeof(unsigned);
  // The sieve must already have a class set; phases 1 and 2 leave one behind. The fill happens
  // once, outside the timing, and the same contents are then sent in every round.
  for (unsigned k = 0; k < COPY_BUFFERS; k++)
    if (ms->h_ktab[k] != NULL)
      sieve_next_candidates(ms->h_ktab[k], ms->threads_per_grid, COPY_SIEVE_PRIMES);
  printf("\n3. Memory copy to GPU (blocks of %d bytes)\n", (int)block);
  fflush(stdout);

  auto on_profiling = [](unsigned) { return profiling_queue; };
  auto on_standard = [](unsigned) { return queue; };
  // Even buffers go to the standard queue and odd ones to the profiling queue, five each per
  // round.
  auto on_both = [](unsigned k) { return (k % 2 == 0) ? queue : profiling_queue; };
  // Two untimed rounds, so that costs of the first use of the buffers are not charged to the
  // standard-queue figure.
  for (int warm = 0; warm < 2; warm++) {
    if (write_buffers(ms, block, on_profiling, NULL) != 0)
      return RET_ERROR;
    clFinish(profiling_queue);
  }

  // Computed in 64 bits: with blocks of 4 MiB a round is 40 MiB, and 103 repetitions already pass
  // the 32-bit range.
  const uint64_t bytes = (uint64_t)COPY_BUFFERS * block * (uint64_t)repetitions;
  int64_t total = 0;
  for (int r = 0; r < repetitions; r++) {
    my_timeval start;
    timer_init(&start);
    if (write_buffers(ms, block, on_standard, NULL) != 0)
      return RET_ERROR;
    clFinish(queue);
    total += timer_diff(&start);
  }
  print_real_rate("standard queue", bytes, total);

  total = 0;
  uint64_t profiled = 0;
  // Starts at the largest value so that the first measured copy always replaces it.
  uint64_t fastest = UINT64_MAX;
  for (int r = 0; r < repetitions; r++) {
    my_timeval start;
    timer_init(&start);
    if (write_buffers(ms, block, on_profiling, ms->copy_event) != 0)
      return RET_ERROR;
    // Needed for more than the clock: the start and end times of an event can be queried only once
    // its command has completed.
    clFinish(profiling_queue);
    // Read before the event queries below, so that their cost stays out of the wall-clock figure.
    total += timer_diff(&start);
    for (unsigned k = 0; k < COPY_BUFFERS; k++) {
      cl_ulong begin = 0, end = 0;
      cl_int status = clGetEventProfilingInfo(ms->copy_event[k], CL_PROFILING_COMMAND_START,
                                              sizeof(begin), &begin, NULL);
      if (status != CL_SUCCESS) {
        report_cl_error(stderr, status, "in clGetEventProfilingInfo.(startTime)\n");
        return RET_ERROR;
      }
      status = clGetEventProfilingInfo(ms->copy_event[k], CL_PROFILING_COMMAND_END, sizeof(end),
                                       &end, NULL);
      if (status != CL_SUCCESS) {
        report_cl_error(stderr, status, "in clGetEventProfilingInfo.(endTime)\n");
        return RET_ERROR;
      }
      // Released in each round because the next one stores new events in the same slots. A failed
      // release is reported but does not end the phase.
      status = clReleaseEvent(ms->copy_event[k]);
      if (status != CL_SUCCESS)
        report_cl_error(stderr, status, "Release in event object. (clReleaseEvent)\n");
      ms->copy_event[k] = NULL;
      const uint64_t took = end - begin;
      profiled += took;
      if (took < fastest)
        fastest = took;
    }
  }
  print_real_rate("profiled queue", bytes, total);
  // Event times are in nanoseconds, hence 1e-6 to get milliseconds and the factor 1000 to get 10^6
  // bytes per second: 4194304 bytes in 1000000 ns are 4194.3 MB/s. The sum covers the copies
  // alone, without the gaps between them.
  printf("%8d MB in %6.1f ms (%6.1f MB/s) (profiled data)\n", (int)(bytes >> 20),
         (double)profiled * 1e-6, (double)bytes * 1000.0 / (double)profiled);
  // The peak is the fastest single buffer, so it is set against block and not against bytes.
  printf("%8d MB in %6.1f ms (%6.1f MB/s) (profiled data, peak)\n", (int)(block >> 20),
         (double)fastest * 1e-6, (double)block * 1000.0 / (double)fastest);

  total = 0;
  for (int r = 0; r < repetitions; r++) {
    my_timeval start;
    timer_init(&start);
    if (write_buffers(ms, block, on_both, NULL) != 0)
      return RET_ERROR;
    // Both queues hold half of the round, so both must drain before the clock is read.
    clFinish(queue);
    clFinish(profiling_queue);
    total += timer_diff(&start);
  }
  print_real_rate("two queues", bytes, total);
  fflush(stdout);
  return 0;
}

// The device rebuilt for the GPU sieve, with the set-up phase 4 measures.
void reinit_for_gpu_sieve(mystuff_t *ms, int device)
{
  // The old set-up is released before the fields change, and init_CL comes last so that it runs
  // with the new values. The streams are not created here: phase 4 does that itself in order to
  // time it.
  cleanup_CL();
  ms->exponent = TEST_EXPONENT;
  ms->gpu_sieve_primes = GPU_TEST_PRIMES;
  ms->gpu_sieve_processing_size = GPU_TEST_PROCESSING_SIZE;
  ms->gpu_sieve_size = GPU_TEST_SIZE;
  ms->bit_min = 71;
  ms->bit_max_assignment = 72;
  ms->bit_max_stage = 72;
  ms->sieve_on_gpu = 1;
  printf("\nReinitializing with gpu_sieving enabled.\n");
  fflush(stdout);
  init_CL(device);
}

// Does nothing when the sieve was last set up for this exponent, so a caller that wants the work
// done each time has to alternate between two exponents.
void init_exponent_if_new(mystuff_t *ms, unsigned exponent)
{
  ms->exponent = exponent;
  if (ms->exponent != ms->launch.gpu_sieve_last_exponent) {
    gpusieve_init_exponent(ms);
    ms->launch.gpu_sieve_last_exponent = ms->exponent;
  }
}

// The raw rate of one GPU-sieve factoring kernel over the bit array. RET_ERROR
// when the exponent is too small for the kernel (the phase ends); 1 when a
// launch failed (the launcher said why): that leaves no rate to print, but the
// sieve tables after it do not need this kernel.
int gpu_raw_rate(mystuff_t *ms, int repetitions, uint64_t *k)
{
  class_launch_values lv;
  const int bit_max_stage = ms->bit_max_stage;
  // The launch values are computed for the bit level of the measured kernel, not for the phase's
  // own stage. The old level is put back before the result is checked, so an early return leaves
  // ms as it was.
  ms->bit_max_stage = RAW_RATE_BIT_LEVEL;
  const int rc = compute_class_launch_values(ms, &lv);
  ms->bit_max_stage = bit_max_stage;
  if (rc != 0)
    return RET_ERROR;
  // lv.smem follows gpu_sieve_primes and gpu_sieve_processing_size as set for this phase.
  const int kernel = find_kernel(RAW_RATE_KERNEL);
  const unsigned blocks = ms->gpu_sieve_size / ms->gpu_sieve_processing_size;
  ms->launch.class_args_pending = 1;
  my_timeval start;
  timer_init(&start);
  for (int r = 0; r < repetitions; r++) {
    // k moves on only after a successful launch. On failure the launches already queued are
    // finished first, so they cannot run into the timings of the tables that follow.
    if (run_gs_kernel(ms, kernel, blocks, *k, &lv) != 0) {
      clFinish(queue);
      return 1;
    }
    *k += ms->gpu_sieve_size;
  }
  clFinish(queue);
  const int64_t elapsed = timer_diff(&start);
  printf(" tf: %f ms = %f M/s (raw rate, %s)\n\n ", ms_of(elapsed) / repetitions,
         per_us((double)ms->gpu_sieve_size * repetitions, elapsed), RAW_RATE_KERNEL);
  return 0;
}

// A set bit is a candidate that the sieve left standing. The array holds one bit per candidate, so
// gpu_sieve_size / 8 bytes are read and gpu_sieve_size / 32 words counted; the read blocks until
// the data has arrived.
uint64_t count_survivors(const mystuff_t *ms)
{
  cl_int status = clEnqueueReadBuffer(queue, ms->d_bitarray, CL_TRUE, 0, ms->gpu_sieve_size / 8,
                                      ms->h_bitarray, 0, NULL, NULL);
  if (status != CL_SUCCESS)
    report_cl_error(stdout, status,
                    "clEnqueueReadBuffer h_sieve_info failed. (clEnqueueReadBuffer)\n");
  uint64_t bits = 0;
  const uint32_t *words = (const uint32_t *)ms->h_bitarray;
  if (words != NULL)
    for (unsigned i = 0; i < ms->gpu_sieve_size / 32; i++)
      bits += (uint64_t)__builtin_popcount(words[i]);
  return bits;
}

// The sieve-rate tables over TestGPUSieveSizes x TestSievePrimes.
int gpu_sieve_tables(mystuff_t *ms, int repetitions, uint64_t *k)
{
  // Both lists are read before any setting changes; a missing or empty one returns -1 with no
  // table printed.
  unsigned sizes[INI_ARRAY_MAX];
  unsigned primes[INI_ARRAY_MAX];
  const int size_count = read_ini_array(ms->inifile, "TestGPUSieveSizes", sizes);
  if (size_count <= 0) {
    fprintf(stderr, "  Could not read TestGPUSieveSizes from %s - not testing GPU Sieve\n",
            ms->inifile);
    return -1;
  }
  const int n = read_ini_array(ms->inifile, "TestSievePrimes", primes);
  if (n <= 0) {
    fprintf(stderr, "  Could not read TestSievePrimes from %s - not testing GPU Sieve\n",
            ms->inifile);
    return -1;
  }
  ms->gpu_sieve_processing_size = GPU_TABLE_PROCESSING_SIZE;

  printf("GPU sieve raw rate (input rate M/s)\nSievePrimes:");
  for (int j = 0; j < n; j++) {
    // Clamped in place, so the heading shows the count that is really requested from the sieve.
    primes[j] = perftest_clamp_gpu_primes(primes[j]);
    printf(" %7u", primes[j]);
  }
  printf("\nGPUSieveSize  ");
  fflush(stdout);

  std::vector<double> best(n, 0.0);
  std::vector<unsigned> best_size(n, 0);
  std::vector<uint64_t> survivors(n, 0);
  // Grows once per row, just as each column gains one survivor count per row. A stop is honoured
  // only after a full row, so the two stay comparable in the percentages below.
  uint64_t total_bits = 0;
  for (int i = 0; i < size_count; i++) {
    printf("\n%6d MBit  ", (int)sizes[i]);
    // The ini values are in Mi bits: 126 becomes 132120576.
    ms->gpu_sieve_size = sizes[i] << 20;
    total_bits += ms->gpu_sieve_size;
    for (int j = 0; j < n; j++) {
      // Size and prime count both shape the sieve's set-up, so it is freed and built again for
      // every cell, before the clock starts.
      gpusieve_free(ms);
      ms->gpu_sieve_primes = primes[j];
      init_CLstreams(1);
      if (ms->exponent != ms->launch.gpu_sieve_last_exponent) {
        gpusieve_init_exponent(ms);
        ms->launch.gpu_sieve_last_exponent = ms->exponent;
      }
      // Takes back the count that is in force after the set-up, so that the summary lines label
      // each column with what was measured.
      primes[j] = ms->gpu_sieve_primes;
      // Columns further left get more passes: with 5 columns and 10 repetitions they run 50, 40,
      // 30, 20 and 10. In an ascending list those are the quicker ones, which would otherwise be
      // timed over a very short span.
      const int runs = (n - j) * repetitions;
      my_timeval start;
      timer_init(&start);
      for (int r = 0; r < runs; r++) {
        gpusieve_init_class(ms, *k);
        gpusieve(ms, ms->gpu_sieve_size);
        *k += (uint64_t)ms->num_classes * ms->gpu_sieve_size;
      }
      clFinish(queue);
      const int64_t elapsed = timer_diff(&start);
      // Counted after the clock is read, so the transfer is not timed. Only the bit array of the
      // last pass is counted, one sample per cell.
      survivors[j] += count_survivors(ms);
      const double rate = per_us((double)ms->gpu_sieve_size * runs, elapsed);
      if (rate > best[j]) {
        best[j] = rate;
        best_size[j] = sizes[i];
      }
      printf(" %7.1f", rate);
      fflush(stdout);
    }
    if (stop_requested(ms))
      break;
  }

  printf("\n\nBest GPUSieveSize for\nSievePrimes:");
  for (int j = 0; j < n; j++)
    printf(" %7u", primes[j]);
  printf("\nat MiB:     ");
  for (int j = 0; j < n; j++)
    printf(" %7u", best_size[j]);
  printf("\nmax M/s:    ");
  for (int j = 0; j < n; j++)
    printf(" %7.1f", best[j]);
  printf("\nSurvivors:  ");
  for (int j = 0; j < n; j++)
    printf(" %6.2f%%", (double)survivors[j] * 100.0 / (double)total_bits);
  // The average is the removed share times the best rate: at 1000 M/s with 20% survivors, 800
  // million candidates are removed per second.
  printf("\nremoval rate\n  average:  ");
  for (int j = 0; j < n; j++)
    printf(" %7.1f", (double)(total_bits - survivors[j]) * best[j] / (double)total_bits);
  printf("\n  incremental:   n/a");
  for (int j = 1; j < n; j++) {
    // What the step from the column to the left gains, per unit of extra sieving time. For 1000
    // million bits, going from 25% survivors at 500 M/s to 20% at 400 M/s removes 50 million more
    // in 0.5 s more, so 100 M/s. More primes pay off only while this exceeds the rate at which the
    // factoring kernel would test those candidates.
    const double removed = (double)survivors[j - 1] - (double)survivors[j];
    const double extra_time = (double)total_bits / best[j] - (double)total_bits / best[j - 1];
    printf(" %7.1f", removed / extra_time);
  }
  printf("\n\n");
  fflush(stdout);
  return 0;
}

} // namespace

// Only 0 selects the default; any other value is passed on unchanged.
int perftest_repetitions(int requested)
{
  return requested == 0 ? DEFAULT_REPETITIONS : requested;
}

// Both limits are themselves allowed: 100 becomes 254, 2000000 becomes 1000000, and 5000 stays.
unsigned perftest_clamp_cpu_primes(unsigned count)
{
  if (count >= CPU_PRIMES_MAX)
    return CPU_PRIMES_MAX;
  if (count <= CPU_PRIMES_MIN)
    return CPU_PRIMES_MIN;
  return count;
}

// The same clamping as for the CPU sieve, with the GPU sieve's own limits.
unsigned perftest_clamp_gpu_primes(unsigned count)
{
  if (count >= GPU_SIEVE_MAX_PRIMES)
    return GPU_SIEVE_MAX_PRIMES;
  if (count <= GPU_SIEVE_MIN_PRIMES)
    return GPU_SIEVE_MIN_PRIMES;
  return count;
}

// Needs threads_per_grid and inifile set in ms. Of TestSieveSizes only the number of entries
// matters, as it sets the number of passes. Returns -1 when either list cannot be read, otherwise
// 0, also after a stop.
int perftest_cpu_sieve(mystuff_t *ms, int repetitions)
{
  printf("\n2. CPU-Sieve (output rate M/s)\n");
  unsigned sizes[INI_ARRAY_MAX];
  unsigned primes[INI_ARRAY_MAX];
  const int size_count = read_ini_array(ms->inifile, "TestSieveSizes", sizes);
  if (size_count <= 0) {
    fprintf(stderr, "  Could not read TestSieveSizes from %s - not testing CPU Sieve\n",
            ms->inifile);
    return -1;
  }
  const int n = read_ini_array(ms->inifile, "TestSievePrimes", primes);
  if (n <= 0) {
    fprintf(stderr, "  Could not read TestSievePrimes from %s - not testing CPU Sieve\n",
            ms->inifile);
    return -1;
  }
  printf("Sieve size is fixed at compile time, cannot test with variable sizes. Just running 3 "
         "fixed tests.\n\n");
  printf("SievePrimes:");
  for (int j = 0; j < n; j++) {
    primes[j] = perftest_clamp_cpu_primes(primes[j]);
    printf(" %7u", primes[j]);
  }
  printf("\nSieveSizeLimit");
  fflush(stdout);

  const unsigned count = ms->threads_per_grid;
  std::vector<unsigned> spare;
  unsigned *out = ms->h_ktab[0];
  // Without a host buffer for the first stream, a local one of the same length takes its place; it
  // has to outlive the loops because out points into it.
  if (out == NULL) {
    spare.resize(count);
    out = spare.data();
  }
  std::vector<double> best(n, 0.0);
  std::vector<uint64_t> offsets(n, 0);
  const int passes = size_count < CPU_SIEVE_MAX_PASSES ? size_count : CPU_SIEVE_MAX_PASSES;
  int passes_run = 0;
  for (int pass = 1; pass <= passes; pass++) {
    // Every pass starts from a fresh sieve and another k. The class is set up for the largest
    // allowed prime count, so that each column can sieve with its own smaller count without a new
    // set-up.
    sieve_free();
    sieve_init();
    sieve_init_class(TEST_EXPONENT, 1000000ULL * pass, CPU_PRIMES_MAX);
    printf("\n%6d kiB  ", CPU_SEGMENT_KIB);
    for (int j = 0; j < n; j++) {
      const int calls = (n - j) * repetitions;
      my_timeval start;
      timer_init(&start);
      for (int c = 0; c < calls; c++)
        sieve_next_candidates(out, count, primes[j]);
      const int64_t elapsed = timer_diff(&start);
      const double rate = per_us((double)count * calls, elapsed);
      // The last entry of the final batch serves as the distance in candidates that the sieve
      // covered to deliver count survivors; the summary below divides by it.
      offsets[j] += out[count - 1];
      if (rate > best[j])
        best[j] = rate;
      printf(" %7.1f", rate);
      fflush(stdout);
    }
    passes_run++;
    if (stop_requested(ms))
      break;
  }

  // The passes really run, since a stop may end the loop early; offsets holds one summand for each
  // of them.
  const double r = passes_run;
  printf("\n\nBest SieveSizeLimit for\nSievePrimes:");
  for (int j = 0; j < n; j++)
    printf(" %7u", primes[j]);
  printf("\nat kiB:     ");
  for (int j = 0; j < n; j++)
    printf(" %7u", (unsigned)CPU_SEGMENT_KIB);
  printf("\nmax M/s:    ");
  for (int j = 0; j < n; j++)
    printf(" %7.1f", best[j]);
  printf("\nSurvivors:  ");
  // With count 1048576 and a last offset of 5242880 in each pass, 20% of the candidates survive.
  for (int j = 0; j < n; j++)
    printf(" %6.2f%%", (double)count * 100.0 * r / (double)offsets[j]);
  printf("\nremoval rate");
  // Converts the output rate to candidates removed: if the sieve covers 5 candidates per survivor,
  // 4 are removed for each one delivered, so 100 M/s of output means 400 M/s removed.
  for (int j = 0; j < n; j++)
    printf(" %7.1f", best[j] * ((double)offsets[j] / ((double)count * r) - 1.0));
  printf("\n\n");
  fflush(stdout);
  return 0;
}

namespace {

// Phase 4. RET_QUIT when a stop was requested after one of its steps.
int phase_gpu_sieve(mystuff_t *ms, int repetitions)
{
  // The steps build on each other and must keep this order: streams, exponent, class, sieving,
  // then the raw rate on the bit array just sieved, and the tables last because they replace the
  // sieve's set-up.
  printf("\n4. GPU sieve, %d iterations each\n", repetitions);
  uint64_t k = GPU_FIRST_K;

  my_timeval start;
  timer_init(&start);
  init_CLstreams(0);
  printf("\n gpusieve_init: %f ms (CPU work)\n", ms_of(timer_diff(&start)));
  fflush(stdout);
  if (stop_requested(ms))
    return RET_QUIT;

  timer_init(&start);
  // Each repetition switches the exponent twice, hence the division by 2 * repetitions.
  // TEST_EXPONENT comes second so that the later steps find it in place.
  for (int r = 0; r < repetitions; r++) {
    init_exponent_if_new(ms, OTHER_EXPONENT);
    init_exponent_if_new(ms, TEST_EXPONENT);
    clFlush(queue);
  }
  clFinish(queue);
  printf(" gpusieve_init_exponent: %f ms (CalcModularInverses)\n",
         ms_of(timer_diff(&start)) / (2 * repetitions));
  fflush(stdout);
  if (stop_requested(ms))
    return RET_QUIT;

  timer_init(&start);
  for (int r = 0; r < repetitions; r++) {
    gpusieve_init_class(ms, k);
    k += ms->gpu_sieve_size;
  }
  clFinish(queue);
  printf(" gpusieve_init_class: %f ms (CalcBitToClear)\n", ms_of(timer_diff(&start)) / repetitions);
  fflush(stdout);
  if (stop_requested(ms))
    return RET_QUIT;

  timer_init(&start);
  for (int r = 0; r < repetitions; r++) {
    gpusieve(ms, ms->gpu_sieve_size);
    clFlush(queue);
  }
  clFinish(queue);
  printf(" gpusieve: %f ms (SegSieve)\n ", ms_of(timer_diff(&start)) / repetitions);
  fflush(stdout);
  if (stop_requested(ms))
    return RET_QUIT;

  const int raw = gpu_raw_rate(ms, repetitions, &k);
  fflush(stdout);
  if (stop_requested(ms))
    return RET_QUIT;
  // A stop is checked first and so wins over an error. The result 1, a failed launch, falls
  // through to the tables.
  if (raw == RET_ERROR)
    return RET_ERROR;
  return gpu_sieve_tables(ms, repetitions, &k);
}

// Preamble and phases 1 to 4; a phase's own failure does not keep the next
// one from running. RET_QUIT when a stop was requested at one of the points
// where the test may end.
int run_phases(mystuff_t *ms, int repetitions, int device)
{
  preamble_cpu_primes();
  if (stop_requested(ms))
    return RET_QUIT;
  preamble_gpu_primes();
  if (stop_requested(ms))
    return RET_QUIT;
  phase_class_init(repetitions);
  if (stop_requested(ms))
    return RET_QUIT;
  perftest_cpu_sieve(ms, repetitions);
  if (stop_requested(ms))
    return RET_QUIT;
  phase_copy(ms, repetitions);
  if (stop_requested(ms))
    return RET_QUIT;
  reinit_for_gpu_sieve(ms, device);
  return phase_gpu_sieve(ms, repetitions);
}

} // namespace

// Works on the global mystuff and overwrites its sieve and stream settings. Returns 1 only when a
// stop ended the test; a failed phase still gives 0.
int perftest(int iterations, int device)
{
  mystuff_t *ms = &mystuff;
  ms->mode = 0;
  ms->sieve_on_gpu = 0;
  ms->use_binfile[0] = '\0';
  ms->sieve_primes_min = 254;
  ms->sieve_primes = 5000;
  ms->sieve_primes_max = 1000000;
  ms->more_classes = 1;
  ms->num_classes = 4620;
  ms->num_streams = COPY_BUFFERS;
  init_CL(device);

  // From 4096 upwards this takes the largest power of two not above the maximum: 1500000 gives
  // 1048576. Comparing with half the maximum keeps t from ever being doubled past it.
  if (ms->threads_per_grid_max < 4096) {
    ms->threads_per_grid = 2048;
  } else {
    unsigned t = 1;
    while (t <= ms->threads_per_grid_max / 2)
      t *= 2;
    ms->threads_per_grid = t;
  }
  // A reported maximum of 0 is not taken as a limit. This must be settled before init_CLstreams,
  // because phase 3 copies threads_per_grid entries per buffer.
  if (ms->threads_per_grid > device_info.max_threads_per_grid &&
      device_info.max_threads_per_grid > 0)
    ms->threads_per_grid = device_info.max_threads_per_grid;
  init_CLstreams(0);
  install_stop_handler(ms);

  printf("\n\nPerftest\n\n");
  const int repetitions = perftest_repetitions(iterations);

  const int stopped = run_phases(ms, repetitions, device) == RET_QUIT;
  if (!stopped) {
    printf("5. tolvan_cl_71 kernel\n  soon\n");
    printf("6. barrett_79 kernel\n  soon\n");
    printf("7. barrett_92 kernel\n  soon\n");
    fflush(stdout);
  }
  cleanup_CL();
  sieve_free();
  return stopped ? 1 : 0;
}
