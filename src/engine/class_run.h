// One class of one stage through the device: batches of sieved candidates in
// up to num_streams streams, then the result buffer, statistics, progress line,
// SievePrimes tuning and factor lines. Returns the number of factors or RET_ERROR.
#pragma once

#include <cstdint>

#include "driver/mystuff.h"

int tf_class(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel);

// The decimal text of a factor reported as result words w0 (most significant),
// w1, w2 in the layout of the kernel's family (24, 30 or 32 bits per word).
// text must hold 59 bytes.
void factor_to_decimal(int kernel, unsigned w0, unsigned w1, unsigned w2, char *text);

// Reports the factors in h_RES after a class: neighbouring duplicates and the
// value 1 are removed (h_RES and its count word are updated), every other
// entry gets its factor line. Returns the remaining count.
int collect_factors(mystuff_t *ms, int kernel);
