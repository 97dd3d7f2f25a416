// The assignment run: one stage (bit_min to bit_max_stage) of an exponent,
// walking the live classes of k in ascending order through the class run. It
// resumes from a checkpoint, writes checkpoints as configured, merges new work
// from the add-file, honours stop requests between classes and StopAfterFactor,
// and ends with the summary line and the timing. In the selftest modes it runs
// a window of k around one known factor and checks the result words.
//
// Result lines and checkpoints are ordered by the result journal so that a
// kill at any moment neither loses nor repeats a line: the stage starts
// through it (it reads and resumes the checkpoint), and the class loop hands
// it every finished class and the end of the stage.
#include "engine/assignment_run.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "diagnostics/timer.h"
#include "engine/candidates.h"
#include "engine/class_pipeline.h"
#include "engine/class_run.h"
#include "engine/kernel_table.h"
#include "engine/result_journal.h"
#include "opencl/launchers.h"
#include "output/results.h"
#include "sieve/cpu_sieve.h"
#include "workfiles/addfile.h"

// An add-file is merged once it has been present this long, so that a writer
// has finished with it and the work file is not rewritten for every line.
constexpr int64_t ADD_FILE_DELAY_SECONDS = 300;

// A selftest runs this many steps of its class on each side of the known
// factor: about 2 * 16384 * 0.2 survivors, one launch granule on a CPU device.
constexpr uint64_t SELFTEST_HALF_WINDOW = 16384;

void expected_result_words(int kernel, unsigned exponent, uint64_t k, unsigned out[3])
{
  result_words(kernel_family(kernel), (unsigned __int128)k * 2 * exponent + 1, out);
}

static void print_duration(unsigned long long t)
{
  if (t > 86400000ULL)
    printf("%llud ", t / 86400000ULL);
  if (t > 3600000ULL)
    printf("%2lluh ", (t / 3600000ULL) % 24);
  if (t > 60000ULL)
    printf("%2llum ", (t / 60000ULL) % 60);
  printf("%2llu.%03llus", (t / 1000) % 60, t % 1000);
}

// Selftest verdict from the result buffer: 0 the factor was reported exactly
// once, 1 nothing reported, 2 otherwise.
static int check_selftest_result(const mystuff_t *ms, uint64_t k_hint, int kernel)
{
  const unsigned *res = ms->h_RES;
  if (res[0] == 0) {
    printf("ERROR: selftest failed for M%u (%s)\n", ms->exponent, ms->kernel_name);
    printf("  no factor found\n");
    return 1;
  }
  unsigned expected[3];
  expected_result_words(kernel, ms->exponent, k_hint, expected);
  const unsigned shown = res[0] < (unsigned)RES_MAX_FACTORS ? res[0] : (unsigned)RES_MAX_FACTORS;
  unsigned matches = 0;
  for (unsigned i = 0; i < shown; i++)
    if (res[1 + 3 * i] == expected[0] && res[2 + 3 * i] == expected[1] &&
        res[3 + 3 * i] == expected[2])
      matches++;
  if (matches == 1) {
    if (ms->mode != MODE_SELFTEST_SIMPLE)
      printf("selftest for M%u passed (%s)!\n", ms->exponent, ms->kernel_name);
    return 0;
  }
  printf("ERROR: selftest failed for M%u (%s)\n", ms->exponent, ms->kernel_name);
  printf("  expected result: %08X %08X %08X\n", expected[0], expected[1], expected[2]);
  for (unsigned i = 0; i < shown; i++)
    printf("  reported result: %08X %08X %08X\n", res[1 + 3 * i], res[2 + 3 * i], res[3 + 3 * i]);
  return 2;
}

int tf(mystuff_t *ms, unsigned class_hint, uint64_t k_hint, int kernel)
{
  return tf_with_class_runner(ms, class_hint, k_hint, kernel, tf_class);
}

int tf_with_class_runner(mystuff_t *ms, unsigned class_hint, uint64_t k_hint, int kernel,
                         class_runner run_class)
{
  const bool simple = ms->mode == MODE_SELFTEST_SIMPLE;
  ms->output_counter = 0;
  ms->class_counter = 0;
  ms->ghz_days = ghzdays_credit(ms->exponent, ms->bit_min, ms->bit_max_stage);
  if (!simple)
    printf("Starting trial factoring M%u from 2^%d to 2^%d (%.2fGHz-days)\n", ms->exponent,
           ms->bit_min, ms->bit_max_stage, ms->ghz_days);

  my_timeval timer;
  timer_init(&timer);
  int64_t last_checkpoint_time = (int64_t)time(NULL);

  uint64_t k_min = k_for_bit_level(ms->bit_min, ms->exponent);
  uint64_t k_max = k_for_bit_level(ms->bit_max_stage, ms->exponent);
  if (ms->mode >= MODE_SELFTEST_SIMPLE) {
    // Only the part of the class around the known factor: enough for a
    // launch or two of real candidates on both sides of it.
    const uint64_t half = SELFTEST_HALF_WINDOW * ms->num_classes;
    const uint64_t k_row = k_hint - k_hint % ms->num_classes;
    if (k_row > k_min + half)
      k_min = k_row - half;
    if (k_hint + half < k_max)
      k_max = k_hint + half;
  }
  k_min -= k_min % ms->num_classes;
  if (!simple && ms->verbosity >= 2)
    printf("  k_min = %llu - k_max = %llu\n", (unsigned long long)k_min, (unsigned long long)k_max);

  if (kernel == 0)
    kernel = choose_kernel(ms);
  if (kernel == 0) {
    printf("ERROR: No suitable kernel found for bit_min=%d, bit_max=%d.\n", ms->bit_min,
           ms->bit_max_stage);
    return RET_ERROR;
  }
  if (kernel < 0 || kernel >= KERNEL_TABLE_ROWS) {
    printf("ERROR: Unknown kernel selected (%d)!\n", kernel);
    return RET_ERROR;
  }
  snprintf(ms->kernel_name, sizeof(ms->kernel_name), "%s", kernel_table[kernel].name);
  if (!simple && ms->verbosity >= 1)
    printf("Using GPU kernel \"%s\"\n", ms->kernel_name);

  int start_class = 0, end_class = (int)ms->num_classes - 1;
  int factors = 0;
  unsigned classes_before_resume = 0;
  bool stage_complete = false;
  if (ms->mode == MODE_NORMAL) {
    int last_class;
    if (journal_stage_begin(ms, &last_class, &factors, &stage_complete) != RESULTS_SAVED)
      return RET_ERROR;
    start_class = last_class + 1;
    for (int c = 0; c < start_class; c++)
      if (class_is_live(c, ms->exponent, k_min))
        ms->class_counter++;
    classes_before_resume = ms->class_counter;
  } else {
    start_class = end_class = (int)(class_hint % ms->num_classes);
  }
  if (stage_complete) {
    printf("This stage was complete already, only the work file is left to update.\n\n");
    return factors;
  }

  if (ms->sieve_on_gpu && ms->exponent != ms->launch.gpu_sieve_last_exponent) {
    ms->launch.gpu_sieve_last_exponent = ms->exponent;
    if (gpusieve_init_exponent(ms) != 0)
      return RET_ERROR;
  }

  // In a normal stage with the CPU sieve the class run may sieve and start
  // the classes after the one it runs; whatever it did ahead is dropped when
  // the loop ends early, so the checkpoint names only finished classes.
  struct pipeline_guard {
    ~pipeline_guard() { class_pipeline_end(); }
  } pipeline_guard;
  if (ms->mode == MODE_NORMAL && !ms->sieve_on_gpu)
    class_pipeline_begin(ms, kernel, k_min, k_max, start_class, end_class);
  // With the GPU sieve a class run queues the next class behind its own
  // kernels; one left queued when the loop ends early is dropped here.
  struct gpu_sieve_guard {
    mystuff_t *ms;
    ~gpu_sieve_guard() { gpu_sieve_drop_ahead(ms); }
  } gpu_sieve_guard{ms};

  unsigned countdown = ms->checkpoints;
  int last_done = start_class - 1; // the last live class finished, for the final checkpoint
  int add_file_seen = 0;
  int64_t add_file_seen_time = 0;
  for (int c = start_class; c <= end_class; c++) {
    if (!class_is_live(c, ms->exponent, k_min))
      continue;
    ms->class_number = (unsigned)c;
    if (ms->quit) {
      if (ms->print_mode == 1)
        printf("\n"); // ends a compact progress line
      return RET_QUIT;
    }
    ms->class_counter++;

    const uint64_t k_class = k_min + (uint64_t)c;
    if (ms->sieve_on_gpu) {
      if (gpu_sieve_class_begin(ms, k_class, k_max) != 0)
        return RET_ERROR;
      if (kernel < KERNEL_GS_FIRST || kernel > KERNEL_GS_LAST) {
        printf("ERROR: Unknown GPU sieve kernel selected (%d)!\n", kernel);
        return RET_ERROR;
      }
      if (ms->mode == MODE_NORMAL) {
        int next = c + 1;
        while (next <= end_class && !class_is_live(next, ms->exponent, k_min))
          next++;
        gpu_sieve_next_class(ms, next <= end_class ? k_min + (uint64_t)next : 0);
      }
    } else {
      if (!class_pipeline_active())
        sieve_init_class(ms->exponent, k_class, ms->sieve_primes);
      if (kernel < 2 || kernel > KERNEL_MG88) {
        printf("ERROR: Unknown kernel selected (%d)!\n", kernel);
        return RET_ERROR;
      }
    }

    int r = run_class(k_class, k_max, ms, kernel);
    if (r == RET_ERROR) {
      printf("ERROR from tf_class.\n");
      return RET_ERROR;
    }
    factors += r;
    last_done = c;

    if (ms->mode == MODE_NORMAL) {
      if (ms->results_not_saved)
        return RET_ERROR;
      const int64_t now = (int64_t)time(NULL);
      if (!add_file_seen) {
        add_file_seen = add_file_exists(ms->work_file);
        add_file_seen_time = now;
      } else if (now - add_file_seen_time > ADD_FILE_DELAY_SECONDS) {
        process_add_file(ms->work_file);
        add_file_seen = 0;
      }

      int due = 0;
      if (ms->checkpoints > 1) {
        countdown--;
        due = countdown == 0;
      } else if (ms->checkpoints == 1) {
        due = now - last_checkpoint_time > (int64_t)ms->checkpoint_delay;
      }
      if (ms->checkpoints > 0 && ms->quit)
        due = 1;
      bool checkpointed;
      if (journal_class_end(ms, c, factors, due != 0, &checkpointed) != RESULTS_SAVED)
        return RET_ERROR;
      if (checkpointed) {
        countdown = ms->checkpoints;
        last_checkpoint_time = now;
      }

      if (ms->stop_after_factor >= 2 && factors > 0 && c != end_class) {
        fflush(NULL);
        break;
      }
    }
    fflush(NULL);
  }

  if (!simple && ms->print_mode == 1)
    printf("\n");

  int result = 0;
  if (ms->mode == MODE_NORMAL) {
    printf("%s\n", summary_text(ms, factors).c_str());
    if (journal_stage_end(ms, factors, last_done) != RESULTS_SAVED)
      return RET_ERROR;
    result = factors;
  } else {
    print_result_line(ms, factors);
    result = check_selftest_result(ms, k_hint, kernel);
  }

  if (!simple) {
    unsigned long long t = (unsigned long long)timer_diff(&timer) / 1000;
    if (classes_before_resume == 0)
      printf("tf(): total time spent: ");
    else
      printf("tf(): time spent since restart:   ");
    print_duration(t);
    // No estimate when no class ran since the resume: there is nothing to
    // extrapolate from.
    const unsigned since_resume = ms->class_counter - classes_before_resume;
    if (classes_before_resume > 0 && since_resume > 0) {
      t = t * ms->class_counter / since_resume;
      printf("\n      estimated total time spent: ");
      print_duration(t);
    }
    if (ms->mode == MODE_NORMAL)
      printf(" (%.2f GHz-days / day)", ms->ghz_days * 86400000.0 / (double)(t > 0 ? t : 1));
    printf("\n\n");
  }
  return result;
}
