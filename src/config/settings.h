// Every setting of the ini file into the run-state record, with defaults,
// limits, warnings and the "Runtime options" summary.
#pragma once

#include "driver/mystuff.h"

int read_settings(mystuff_t *ms);

// 1 in this build. A build without the GPU sieve sets it to 0: SieveOnGPU=1 is
// then reported as not available and the CPU sieve is used.
extern int gpu_sieve_available;
