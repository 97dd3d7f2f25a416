// One stage of an assignment: all candidates between the k bounds of bit_min
// and bit_max_stage, class by class, with checkpoints, stop requests, the
// summary line and the timing. In the selftest modes one known factor is
// checked with one kernel.
#pragma once

#include <cstdint>

#include "driver/mystuff.h"

int tf(mystuff_t *ms, unsigned class_hint, uint64_t k_hint, int kernel);
