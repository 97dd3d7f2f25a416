// The selftest: known factors from the table run through the real factoring
// path (sieve, upload, kernel, result read-back) with every kernel that can
// handle their bit level, and each kernel must report exactly that factor.
// Three sizes: 17 rows before every normal start, -st and -st2.
#include "driver/selftest.h"

#include <cstdio>

#include "driver/stages.h"
#include "driver/stop.h"
#include "engine/assignment_run.h"
#include "engine/candidates.h"
#include "engine/kernel_table.h"

struct selftest_counters {
  int tests;
  int passed;
  int no_factor;
  int wrong_factor;
  int unknown;
};

static void print_statistics(const selftest_counters *c)
{
  printf("Selftest statistics                                    \n");
  printf("  number of tests           %d\n", c->tests);
  printf("  successful tests          %d\n", c->passed);
  if (c->no_factor > 0)
    printf("  no factor found           %d\n", c->no_factor);
  if (c->wrong_factor > 0)
    printf("  wrong factor reported     %d\n", c->wrong_factor);
  if (c->unknown > 0)
    printf("  unknown return value      %d\n", c->unknown);
  printf("\n");
}

// The rows a mode runs: -st2 the whole table, -st its first rows, the
// start-up test its own list. The table may still be shorter than its final
// size; never index past it.
static int selftest_row_count(int mode)
{
  if (mode == MODE_SELFTEST_SIMPLE)
    return SELFTEST_SIMPLE_ROWS;
  int rows = (mode == MODE_SELFTEST_ST2) ? SELFTEST_ROWS : SELFTEST_ST_ROWS;
  return rows < selftest_case_count ? rows : selftest_case_count;
}

// Makes `row` the stage in `ms`, with the sieve it runs with, and lists the
// kernels that can test it, ascending; the selftest runs them from the last
// to the first.
static int row_kernels(mystuff_t *ms, const selftest_case &row, int kernels[KERNEL_TABLE_ROWS])
{
  ms->exponent = row.exponent;
  ms->bit_min = row.bit_min;
  ms->bit_max_assignment = row.bit_min + 1;
  ms->bit_max_stage = row.bit_min + 1;
  // A level below the GPU-sieve kernels is tested the way a stage runs it:
  // with the CPU sieve and its kernels.
  use_configured_sieve(ms);
  if (stage_needs_cpu_sieve(ms, row.bit_min))
    use_cpu_sieve(ms);
  const int first_kernel = ms->sieve_on_gpu ? KERNEL_GS_FIRST : KERNEL_TOLVAN_CL_63;
  const int last_kernel = ms->sieve_on_gpu ? KERNEL_GS_LAST : KERNEL_CPU_LAST;
  int count = 0;
  for (int id = first_kernel; id <= last_kernel; id++)
    if (kernel_can_run(id, ms))
      kernels[count++] = id;
  return count;
}

int selftest_kernels(const mystuff_t *ms, int mode, int order[KERNEL_TABLE_ROWS])
{
  mystuff_t *scratch = new mystuff_t(*ms);
  bool seen[KERNEL_TABLE_ROWS] = {};
  int count = 0;
  const int rows = selftest_row_count(mode);
  for (int i = 0; i < rows; i++) {
    const int index = (mode == MODE_SELFTEST_SIMPLE) ? selftest_simple_rows[i] : i;
    int kernels[KERNEL_TABLE_ROWS];
    for (int j = row_kernels(scratch, selftest_cases[index], kernels) - 1; j >= 0; j--)
      if (!seen[kernels[j]]) {
        seen[kernels[j]] = true;
        order[count++] = kernels[j];
      }
  }
  delete scratch;
  return count;
}

int run_selftest(mystuff_t *ms, int mode)
{
  return run_selftest_with(ms, mode, tf);
}

int run_selftest_with(mystuff_t *ms, int mode, selftest_runner run_test)
{
  const unsigned saved_sieve_primes = ms->sieve_primes;
  install_stop_handler(ms);

  const int rows = selftest_row_count(mode);
  selftest_counters c = {0, 0, 0, 0, 0};

  for (int i = 0; i < rows && !ms->quit; i++) {
    const int index = (mode == MODE_SELFTEST_SIMPLE) ? selftest_simple_rows[i] : i;
    const selftest_case &row = selftest_cases[index];
    if (mode == MODE_SELFTEST_SIMPLE)
      printf("######### testcase %d/%d (M%u[%d-%d]) #########\r", i + 1, rows, row.exponent,
             row.bit_min, row.bit_min + 1);
    else
      printf("######### testcase %d/%d (M%u[%d-%d]) #########\n", i + 1, rows, row.exponent,
             row.bit_min, row.bit_min + 1);
    fflush(stdout);

    int kernels[KERNEL_TABLE_ROWS];
    const int kernel_count = row_kernels(ms, row, kernels);
    const unsigned class_hint = (unsigned)(row.k % ms->num_classes);

    if (!ms->sieve_on_gpu) {
      ms->sieve_primes_upper_limit = sieve_primes_limit(ms->sieve_primes_max, ms->exponent);
      if (ms->sieve_primes > ms->sieve_primes_upper_limit)
        ms->sieve_primes = ms->sieve_primes_upper_limit;
      // Before every start the selftest sieves with the fewest primes allowed:
      // the sieve's set-up for a new exponent costs a modular inverse per
      // prime, every row is a new exponent, and with SievePrimes 25000 that
      // was most of the start-up test's time.
      if (mode == MODE_SELFTEST_SIMPLE && ms->sieve_primes > ms->sieve_primes_min)
        ms->sieve_primes = ms->sieve_primes_min;
    }

    for (int j = kernel_count - 1; j >= 0; j--) {
      c.tests++;
      int r = run_test(ms, class_hint, row.k, kernels[j]);
      if (r == 0)
        c.passed++;
      else if (r == 1)
        c.no_factor++;
      else if (r == 2)
        c.wrong_factor++;
      else if (r == RET_ERROR) {
        use_configured_sieve(ms);
        return RET_ERROR;
      } else
        c.unknown++;
      if (ms->quit)
        break;
    }
  }

  use_configured_sieve(ms);
  print_statistics(&c);
  ms->sieve_primes = saved_sieve_primes;
  if (c.passed == c.tests) {
    printf("selftest PASSED!\n\n");
    return 0;
  }
  printf("selftest FAILED!\n\n");
  return 1;
}
