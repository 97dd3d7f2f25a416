// The class run: every candidate k = k_min + j*num_classes up to k_max of one
// class goes through the device. With the CPU sieve up to num_streams batches
// are in flight, so the host sieves and uploads the next batch while the device
// tests the previous ones; each kernel waits for its own upload (the queue may
// run out of order) and a stream's host buffer is rewritten only after its
// kernel finished. The result buffer crosses the bus twice per class only.
// The classes of a normal stage with the CPU sieve go through the class
// pipeline instead (class_pipeline.cpp), which overlaps them.
#include "engine/class_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diagnostics/timer.h"
#include "engine/class_pipeline.h"
#include "engine/kernel_table.h"
#include "engine/result_journal.h"
#include "engine/sieve_tuning.h"
#include "opencl/cl_errors.h"
#include "opencl/device.h"
#include "opencl/launchers.h"
#include "output/decimal.h"
#include "output/progress.h"
#include "output/results.h"
#include "sieve/cpu_sieve.h"

// The CPU sieve always steps k by 4620 within a class.
constexpr unsigned CPU_SIEVE_CLASS_STEP = NUM_CLASSES_MORE;
// The sieve delivers at least this many candidates per request.
constexpr unsigned SIEVE_MIN_REQUEST = 33;

void factor_to_decimal(int kernel, unsigned w0, unsigned w1, unsigned w2, char *text)
{
  const unsigned __int128 q = result_words_value(kernel_family(kernel), w0, w1, w2);
  format_dec_3x32((unsigned)q, (unsigned)(q >> 32), (unsigned)(q >> 64), text);
}

int collect_factors(mystuff_t *ms, int kernel)
{
  unsigned *res = ms->h_RES;
  int count = (int)res[0];
  // Entries actually held in the buffer; a removal leaves place 9 empty, and an
  // empty place is never reported.
  int held = count < RES_MAX_FACTORS ? count : RES_MAX_FACTORS;
  unsigned prev[3] = {0, 0, 0};
  int i = 0;
  while (i < count && i < held) {
    unsigned *e = &res[1 + 3 * i];
    const bool same_as_prev = e[0] == prev[0] && e[1] == prev[1] && e[2] == prev[2];
    const bool is_one = e[0] == 0 && e[1] == 0 && e[2] == 1;
    if (same_as_prev || is_one) {
      if (ms->verbosity >= 3)
        printf("Skipping duplicate factor i=%d: %x:%x:%x\n", i, e[0], e[1], e[2]);
      for (int j = i; j < RES_MAX_FACTORS - 1; j++)
        for (int w = 1; w <= 3; w++)
          res[3 * j + w] = res[3 * (j + 1) + w];
      count--;
      held--;
      res[0] = (unsigned)count;
      continue;
    }
    char text[64];
    factor_to_decimal(kernel, e[0], e[1], e[2], text);
    journal_factor_line(ms, i, text);
    prev[0] = e[0];
    prev[1] = e[1];
    prev[2] = e[2];
    i++;
  }
  if (count >= RES_MAX_FACTORS)
    journal_factor_line(ms, count, NULL);
  return count;
}

// The factoring kernel tests whole blocks of the bit array; in a class's last
// segment the bits from `first` on stand for k past k_max and are cleared, so
// no such candidate is tested or reported. Bit i is bit i % 32 of word i / 32.
// With `word_read` the word holding bit `first` was read ahead into *word and
// nothing waits here: the in-order queue runs the write before the kernel.
static int clear_bits_from(mystuff_t *ms, uint64_t first, uint64_t end, bool word_read,
                           const unsigned *word)
{
  const size_t first_word = (size_t)(first / 32);
  const size_t end_word = (size_t)((end + 31) / 32);
  if (first >= end || first_word >= end_word)
    return 0;
  // The bits past k_max lie in the class's last block, so they fit the
  // launch state's words; the write reads them before the class's result is
  // back.
  unsigned *past_kmax_words = ms->launch.past_kmax_words;
  const size_t words = end_word - first_word;
  if (words > sizeof ms->launch.past_kmax_words / sizeof(unsigned)) {
    fprintf(stderr, "Programming error: %zu sieve words past k_max, more than one block\n", words);
    return RET_ERROR;
  }
  std::fill(past_kmax_words, past_kmax_words + words, 0u);
  cl_int status;
  if (first % 32 != 0) {
    if (word_read) {
      past_kmax_words[0] = *word;
    } else {
      status = clEnqueueReadBuffer(queue, ms->d_bitarray, CL_TRUE, first_word * sizeof(unsigned),
                                   sizeof(unsigned), &past_kmax_words[0], 0, NULL, NULL);
      if (status != CL_SUCCESS) {
        report_cl_error(stderr, status, "Reading the last sieve word(clEnqueueReadBuffer)\n");
        return RET_ERROR;
      }
    }
    past_kmax_words[0] &= (1u << (first % 32)) - 1u;
  }
  status = clEnqueueWriteBuffer(queue, ms->d_bitarray, word_read ? CL_FALSE : CL_TRUE,
                                first_word * sizeof(unsigned),
                                words * sizeof(unsigned), past_kmax_words,
                                0, NULL, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "Clearing the sieve bits past k_max(clEnqueueWriteBuffer)\n");
    return RET_ERROR;
  }
  return 0;
}

// A segment of a class on the device: n candidates left from its k_min on,
// of which the segment sieves and tests `blocks` blocks, `bits` bits.
struct gs_segment {
  uint64_t n;
  unsigned blocks;
  uint64_t bits;
};

static gs_segment segment_from(const mystuff_t *ms, uint64_t k_min, uint64_t k_max)
{
  gs_segment seg;
  seg.n = (k_max - k_min + ms->num_classes) / ms->num_classes;
  seg.blocks = seg.n >= ms->gpu_sieve_size
                   ? ms->gpu_sieve_size / ms->gpu_sieve_processing_size
                   : (unsigned)((seg.n + ms->gpu_sieve_processing_size - 1) /
                                ms->gpu_sieve_processing_size);
  // Only the bits the factoring launch reads are sieved: k_max - k_min
  // counts k, not class steps, and would sieve the whole array for every
  // class shorter than it.
  seg.bits = (uint64_t)seg.blocks * ms->gpu_sieve_processing_size;
  return seg;
}

// The GPU-sieve path: the class in segments of gpu_sieve_size bits, each
// sieved and tested on the device. With `queued_ahead` the first segment's
// sieve and the read of its partial word were queued by the class before.
static int run_class_gpu_sieve(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel,
                               const class_launch_values *lv, unsigned *issued, bool queued_ahead)
{
  bool first = true;
  while (k_min <= k_max) {
    const gs_segment seg = segment_from(ms, k_min, k_max);
    const bool ahead = first && queued_ahead;
    first = false;
    if (!ahead && gpusieve(ms, seg.bits) != 0)
      return RET_ERROR;
    if (kernel < KERNEL_GS_FIRST || kernel > KERNEL_GS_LAST) {
      fprintf(stderr, "Programming error: kernel %d unknown or not prepared for GPU-sieving\n",
              kernel);
      return RET_ERROR;
    }
    if (seg.n < seg.bits &&
        clear_bits_from(ms, seg.n, seg.bits, ahead, &ms->launch.gs_ahead_word) != 0)
      return RET_ERROR;
    if (run_gs_kernel(ms, kernel, seg.blocks, k_min, lv) != 0)
      return RET_ERROR;
    *issued += seg.blocks;
    k_min += (uint64_t)ms->num_classes * ms->gpu_sieve_size;
    if (k_min > k_max)
      break;
    if (gpusieve_init_class(ms, k_min) != 0)
      return RET_ERROR;
  }
  return 0;
}

// Waits for a pending read of the class queued ahead and forgets that class;
// returns whether it was the class from k_min to k_max, -1 on an error.
static int take_queued_class(mystuff_t *ms, uint64_t k_min, uint64_t k_max)
{
  launch_state_t *ls = &ms->launch;
  const bool match = ls->gs_ahead_k != 0 && ls->gs_ahead_k == k_min &&
                     ls->gs_ahead_k_max == k_max && ls->gs_ahead_exponent == ms->exponent;
  ls->gs_ahead_k = 0;
  if (ls->gs_ahead_read != NULL) {
    cl_int status = clWaitForEvents(1, &ls->gs_ahead_read);
    clReleaseEvent(ls->gs_ahead_read);
    ls->gs_ahead_read = NULL;
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "Reading the last sieve word(clWaitForEvents)\n");
      return -1;
    }
  }
  return match ? 1 : 0;
}

// Queues the stage's next class behind this one's kernels: its CalcBitToClear,
// its first SegSieve and the read of the word at its k_max. The queue is in
// order, so the sieve rewrites the bit array only after this class's kernels
// have read it, and the device need not wait for the host between classes.
static int queue_next_class(mystuff_t *ms, uint64_t k_max)
{
  launch_state_t *ls = &ms->launch;
  const uint64_t k = ls->gs_next_k;
  ls->gs_next_k = 0;
  if (k == 0 || k >= k_max)
    return 0;
  const gs_segment seg = segment_from(ms, k, k_max);
  if (gpusieve_init_class(ms, k) != 0 || gpusieve(ms, seg.bits) != 0)
    return RET_ERROR;
  if (seg.n < seg.bits && seg.n % 32 != 0) {
    cl_int status = clEnqueueReadBuffer(queue, ms->d_bitarray, CL_FALSE,
                                        (size_t)(seg.n / 32) * sizeof(unsigned), sizeof(unsigned),
                                        &ls->gs_ahead_word, 0, NULL, &ls->gs_ahead_read);
    if (status != CL_SUCCESS) {
      ls->gs_ahead_read = NULL;
      report_cl_error(stderr, status, "Reading the last sieve word(clEnqueueReadBuffer)\n");
      return RET_ERROR;
    }
  }
  ls->gs_ahead_k = k;
  ls->gs_ahead_k_max = k_max;
  ls->gs_ahead_exponent = ms->exponent;
  return 0;
}

int gpu_sieve_class_begin(mystuff_t *ms, uint64_t k_min, uint64_t k_max)
{
  const launch_state_t *ls = &ms->launch;
  if (k_max <= k_min)
    k_max = k_min + 1;
  if (ls->gs_ahead_k != 0 && ls->gs_ahead_k == k_min && ls->gs_ahead_k_max == k_max &&
      ls->gs_ahead_exponent == ms->exponent)
    return 0;
  return gpusieve_init_class(ms, k_min);
}

void gpu_sieve_next_class(mystuff_t *ms, uint64_t k_next)
{
  ms->launch.gs_next_k = k_next;
}

int gpu_sieve_drop_ahead(mystuff_t *ms)
{
  ms->launch.gs_next_k = 0;
  ms->launch.gs_res_clean = 0;
  return take_queued_class(ms, 0, 0) < 0 ? RET_ERROR : 0;
}

unsigned fill_batch(unsigned *tab, unsigned batch, unsigned piece, uint64_t k_min, uint64_t k_max,
                    unsigned sieve_primes, uint64_t *next_k)
{
  // Offsets past `last` lie beyond k_max.
  const uint64_t last = (k_max - k_min) / CPU_SIEVE_CLASS_STEP;
  unsigned filled = 0;
  uint64_t resume = 0; // offset of the bit after the last candidate so far
  while (filled < batch) {
    const unsigned n = batch - filled < piece ? batch - filled : piece;
    sieve_next_candidates(tab + filled, n, sieve_primes);
    // Each request counts from where the previous one stopped.
    for (unsigned i = filled; i < filled + n; i++)
      tab[i] += (unsigned)resume;
    filled += n;
    resume = (uint64_t)tab[filled - 1] + 1;
    if (tab[filled - 1] > last)
      break;
  }
  *next_k = k_min + resume * CPU_SIEVE_CLASS_STEP;
  if (tab[filled - 1] <= last)
    return filled;
  return (unsigned)(std::upper_bound(tab, tab + filled, last) - tab);
}

unsigned pad_offset(unsigned exponent, uint64_t k_base)
{
  // q = 2p(k_base + 4620 t) + 1 is divisible by a prime r for one t < r. An
  // r of even multiplicative order (of 2) never divides 2^p - 1 for odd p,
  // so such a q is never reported.
  static const unsigned small_primes[] = {13, 17, 19, 29};
  for (unsigned r : small_primes) {
    const uint64_t q0 = (2 * (exponent % r) * (k_base % r) + 1) % r;
    const uint64_t step = (2 * (exponent % r) * (CPU_SIEVE_CLASS_STEP % r)) % r;
    for (unsigned t = 0; t < r; t++)
      if ((q0 + step * t) % r == 0)
        return t;
  }
  return 0;
}

unsigned pad_batch(unsigned *tab, unsigned n, unsigned granule, unsigned exponent, uint64_t k_base)
{
  const unsigned size = (n + granule - 1) / granule * granule;
  const unsigned pad = pad_offset(exponent, k_base);
  for (unsigned i = n; i < size; i++)
    tab[i] = pad;
  return size;
}

// The end of a class: statistics, progress line, SievePrimes tuning and
// the factors in h_RES. `tune` is false for a class sieved with another
// SievePrimes than the one the tuning is measuring now.
static int finish_class(mystuff_t *ms, int kernel, my_timeval *start, unsigned issued,
                        uint64_t candidates, int64_t wait_time, bool tune)
{
  const unsigned streams = ms->num_streams;
  if (ms->verbosity >= 3)
    print_res_array(ms->h_RES);

  ms->grid_count = issued;
  ms->class_candidates =
      ms->sieve_on_gpu ? (uint64_t)issued * ms->gpu_sieve_processing_size : candidates;
  const int64_t class_us = timer_diff(start);
  ms->class_time = (uint64_t)class_us / 1000;
  if (ms->class_time == 0)
    ms->class_time = 1;
  ms->cpu_wait_time = (uint64_t)wait_time;
  if (ms->grid_count > 2 * streams)
    ms->cpu_wait = (float)((double)wait_time / ((double)ms->class_time * 10.0));
  else
    ms->cpu_wait = -1.0f;

  print_status_line(ms);

  if (tune && ms->sieve_primes_adjust == 1 && ms->mode != MODE_SELFTEST_SIMPLE && !ms->sieve_on_gpu)
    tune_sieve_primes(ms, class_us, issued, wait_time);

  return collect_factors(ms, kernel);
}

// A class with the GPU sieve. The result buffer is read without blocking and
// the stage's next class is queued behind it before the host waits, so the
// device goes on sieving while the host reports this class. It is zeroed only
// when it may hold entries: after a class that found none, nothing wrote it.
static int tf_class_gpu_sieve(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel,
                              my_timeval *start)
{
  launch_state_t *ls = &ms->launch;
  const bool res_clean = ls->gs_res_clean != 0;
  ls->gs_res_clean = 0;
  const int ahead = take_queued_class(ms, k_min, k_max);
  if (ahead < 0)
    return RET_ERROR;
  cl_int status;
  if (!ahead || !res_clean) {
    memset(ms->h_RES, 0, RES_WORDS * sizeof(unsigned));
    status = clEnqueueWriteBuffer(queue, ms->d_RES, ahead ? CL_FALSE : CL_TRUE, 0,
                                  RES_WORDS * sizeof(unsigned), ms->h_RES, 0, NULL, NULL);
    if (status != CL_SUCCESS) {
      report_cl_error(stdout, status, "Copying h_RES(clEnqueueWriteBuffer)\n");
      return RET_ERROR;
    }
  }
  class_launch_values lv;
  if (compute_class_launch_values(ms, &lv) != 0)
    return RET_ERROR;
  unsigned issued = 0;
  if (run_class_gpu_sieve(k_min, k_max, ms, kernel, &lv, &issued, ahead == 1) != 0)
    return RET_ERROR;
  cl_event read;
  status = clEnqueueReadBuffer(queue, ms->d_RES, CL_FALSE, 0, RES_WORDS * sizeof(unsigned),
                               ms->h_RES, 0, NULL, &read);
  if (status != CL_SUCCESS) {
    report_cl_error(stdout, status, "clEnqueueReadBuffer RES failed.\n");
    return RET_ERROR;
  }
  int rc = queue_next_class(ms, k_max);
  status = clWaitForEvents(1, &read);
  clReleaseEvent(read);
  if (rc != 0)
    return RET_ERROR;
  if (status != CL_SUCCESS) {
    report_cl_error(stdout, status, "clEnqueueReadBuffer RES failed.\n");
    return RET_ERROR;
  }
  ls->gs_res_clean = ms->h_RES[0] == 0;
  return finish_class(ms, kernel, start, issued, 0, 0, true);
}

int tf_class(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel)
{
  my_timeval start;
  timer_init(&start);
  ms->launch.class_args_pending = 1;

  if (class_pipeline_covers(ms, k_min, k_max, kernel)) {
    class_launch_values lv;
    if (compute_class_launch_values(ms, &lv) != 0)
      return RET_ERROR;
    pipeline_class_stats st;
    if (class_pipeline_run(ms, k_min, &lv, &st) != 0)
      return RET_ERROR;
    // A class sieved before the tuning's last step measures the old value.
    return finish_class(ms, kernel, &start, st.launches, st.candidates, st.wait_us,
                        st.sieve_primes == ms->sieve_primes);
  }
  // The assignment run leaves the sieving to the pipeline while it runs.
  if (class_pipeline_active() && !ms->sieve_on_gpu)
    sieve_init_class(ms->exponent, k_min, ms->sieve_primes);

  if (k_max <= k_min)
    k_max = k_min + 1;
  if (ms->sieve_on_gpu)
    return tf_class_gpu_sieve(k_min, k_max, ms, kernel, &start);

  memset(ms->h_RES, 0, RES_WORDS * sizeof(unsigned));
  cl_int status = clEnqueueWriteBuffer(queue, ms->d_RES, CL_TRUE, 0, RES_WORDS * sizeof(unsigned),
                                       ms->h_RES, 0, NULL, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stdout, status, "Copying h_RES(clEnqueueWriteBuffer)\n");
    return RET_ERROR;
  }

  const unsigned streams = ms->num_streams;
  uint64_t stream_k_base[MAX_STREAMS];
  unsigned launch_size[MAX_STREAMS];
  for (unsigned i = 0; i < streams; i++) {
    ms->stream_status[i] = STREAM_FREE;
    stream_k_base[i] = 0;
    launch_size[i] = 0;
  }
  unsigned issued = 0;
  uint64_t candidates = 0;
  int running = 0;
  int64_t wait_time = 0;

  class_launch_values lv;
  if (compute_class_launch_values(ms, &lv) != 0)
    return RET_ERROR;

  const unsigned batch = ms->threads_per_grid;
  const unsigned granule = launch_granule(kernel);
  // The sieve is asked for a launch granule at a time, so that the class's
  // last batch sieves hardly anything past k_max.
  const unsigned piece = granule >= SIEVE_MIN_REQUEST && granule <= batch ? granule : batch;
  while (k_min <= k_max || running > 0) {
    // Batches go strictly in cyclic stream order.
    const unsigned s = issued % streams;
    if (ms->stream_status[s] == STREAM_FREE && k_min <= k_max) {
      uint64_t next_k;
      const unsigned n = fill_batch(ms->h_ktab[s], batch, piece, k_min, k_max, ms->sieve_primes,
                                    &next_k);
      if (n > 0) {
        launch_size[s] = pad_batch(ms->h_ktab[s], n, granule, ms->exponent, k_min);
        candidates += n;
        stream_k_base[s] = k_min;
        status = clEnqueueWriteBuffer(queue, ms->d_ktab[s], CL_FALSE, 0,
                                      launch_size[s] * sizeof(unsigned), ms->h_ktab[s], 0, NULL,
                                      &ms->copy_event[s]);
        if (status != CL_SUCCESS) {
          report_cl_error(stdout, status, "Copying h_ktab(clEnqueueWriteBuffer)\n");
          return RET_ERROR;
        }
        running++;
        issued++;
        ms->stream_status[s] = STREAM_UPLOADED;
      }
      k_min = next_k;
    }

    // Start uploaded batches, retire finished ones; busy stays 1 only when
    // nothing can be done without waiting for the device.
    int busy = 1;
    for (unsigned i = 0; i < streams; i++) {
      switch (ms->stream_status[i]) {
      case STREAM_FREE:
        if (k_min <= k_max)
          busy = 0;
        break;
      case STREAM_UPLOADED: {
        int r = run_kernel(ms, kernel, (int)i, stream_k_base[i], &lv, launch_size[i]);
        if (r != 0) {
          report_cl_error(stderr, r, "Starting kernel %s. (run_kernel)\n",
                          kernel_table[kernel].name);
          return RET_ERROR;
        }
        ms->stream_status[i] = STREAM_RUNNING;
        break;
      }
      case STREAM_RUNNING: {
        cl_int exec_status;
        status = clGetEventInfo(ms->exec_event[i], CL_EVENT_COMMAND_EXECUTION_STATUS,
                                sizeof(exec_status), &exec_status, NULL);
        if (status != CL_SUCCESS) {
          report_cl_error(stderr, status, "Querying event %u. (clGetEventInfo)\n", i);
          return RET_ERROR;
        }
        if (exec_status > 0)
          break; // queued, submitted or running
        status = clReleaseEvent(ms->exec_event[i]);
        if (status != CL_SUCCESS) {
          report_cl_error(stderr, status, "Release exec event object. (clReleaseEvent)\n");
          return RET_ERROR;
        }
        status = clReleaseEvent(ms->copy_event[i]);
        if (status != CL_SUCCESS) {
          report_cl_error(stderr, status, "Release copy event object. (clReleaseEvent)\n");
          return RET_ERROR;
        }
        if (exec_status < 0) {
          report_cl_error(stderr, exec_status, "during execution of block %u in h_ktab[%u]\n",
                          issued, i);
          return RET_ERROR;
        }
        ms->stream_status[i] = STREAM_DONE;
      }
        [[fallthrough]]; // a finished stream is retired in the same scan
      case STREAM_DONE:
        running--;
        ms->stream_status[i] = STREAM_FREE;
        if (k_min <= k_max || running == 0)
          busy = 0;
        break;
      }
    }

    if (busy) {
      my_timeval t0;
      timer_init(&t0);
      // Wait for the oldest batch in flight.
      unsigned w = (issued - (unsigned)running) % streams;
      if (ms->stream_status[w] != STREAM_RUNNING) {
        w = streams;
        for (unsigned i = 0; i < streams; i++)
          if (ms->stream_status[i] == STREAM_RUNNING) {
            w = i;
            break;
          }
        if (w == streams) {
          running = 0;
          continue;
        }
      }
      status = clWaitForEvents(1, &ms->exec_event[w]);
      if (status != CL_SUCCESS) {
        report_cl_error(stderr, status, "Waiting for kernel call to finish. (clWaitForEvents)\n");
        return RET_ERROR;
      }
      // Waiting with a single batch in flight is the pipeline draining, not
      // a sign that the sieve is too fast.
      if (running > 1)
        wait_time += timer_diff(&t0);
    }
  }

  for (unsigned i = 0; i < streams; i++)
    if (ms->stream_status[i] != STREAM_FREE)
      fprintf(stderr, "Block %u, k_min=%llu in h_ktab[%u] not yet complete!\n", issued - i,
              (unsigned long long)stream_k_base[i], i);

  status = clEnqueueReadBuffer(queue, ms->d_RES, CL_TRUE, 0, RES_WORDS * sizeof(unsigned),
                               ms->h_RES, 0, NULL, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stdout, status, "clEnqueueReadBuffer RES failed.\n");
    return RET_ERROR;
  }
  return finish_class(ms, kernel, &start, issued, candidates, wait_time, true);
}
