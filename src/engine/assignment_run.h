// One stage of an assignment: all candidates between the k bounds of bit_min
// and bit_max_stage, class by class, with checkpoints, stop requests, the
// summary line and the timing. In the selftest modes one known factor is
// checked with one kernel.
#pragma once

#include <cstdint>

#include "driver/mystuff.h"

int tf(mystuff_t *ms, unsigned class_hint, uint64_t k_hint, int kernel);

// The class run tf uses for each live class; tests pass a wrapper around
// tf_class to observe the classes or to request a stop between them.
typedef int (*class_runner)(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel);
int tf_with_class_runner(mystuff_t *ms, unsigned class_hint, uint64_t k_hint, int kernel,
                         class_runner run_class);

// The factor q = 2*k*exponent + 1 as the three result words (most significant
// first) the kernel's family reports it in.
void expected_result_words(int kernel, unsigned exponent, uint64_t k, unsigned out[3]);
