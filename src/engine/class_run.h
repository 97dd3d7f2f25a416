// One class of one stage through the device: batches of sieved candidates in
// up to num_streams streams, then the result buffer, statistics, progress line,
// SievePrimes tuning and factor lines. Returns the number of factors or RET_ERROR.
#pragma once

#include <cstdint>

#include "driver/mystuff.h"

int tf_class(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel);
