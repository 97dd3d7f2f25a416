// The selftest against the table of known factors, in three sizes.
#pragma once

#include <cstdint>

#include "driver/mystuff.h"

struct selftest_case {
  unsigned exponent;
  int bit_min;
  uint64_t k;
};

constexpr int SELFTEST_ROWS = 32927;
constexpr int SELFTEST_ST_ROWS = 1559;
constexpr int SELFTEST_SIMPLE_ROWS = 17;

// The table; it holds SELFTEST_ROWS rows once complete, selftest_case_count now.
extern const selftest_case selftest_cases[];
extern const int selftest_case_count;
extern const int selftest_simple_rows[SELFTEST_SIMPLE_ROWS];

// 0 when every test passed, 1 when one failed, 1000000001 when a stage run
// reported an error (then without statistics).
int run_selftest(mystuff_t *ms, int mode);

// The kernels the selftest of `mode` runs with the settings in `ms`, each
// once, in the order of their first test; returns their number. The rows and
// kernels come from the same code the selftest runs, so the list is exactly
// what it will launch.
int selftest_kernels(const mystuff_t *ms, int mode, int order[KERNEL_TABLE_ROWS]);

// The same with the stage run given: run_selftest passes tf; tests pass a
// stand-in that plays the device.
typedef int (*selftest_runner)(mystuff_t *ms, unsigned class_hint, uint64_t k_hint, int kernel);
int run_selftest_with(mystuff_t *ms, int mode, selftest_runner run_test);
