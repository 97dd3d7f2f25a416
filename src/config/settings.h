// Every setting of the ini file into the run-state record, with defaults,
// limits, warnings and the "Runtime options" summary.
#pragma once

#include "driver/mystuff.h"

// 0, or 1 when a name setting was longer than NAME_SETTING_MAX (the error
// names it; the caller ends the program): every other bad value is replaced
// by its default or limit with a warning.
int read_settings(mystuff_t *ms);

// 1 in this build. A build without the GPU sieve sets it to 0: SieveOnGPU=1 is
// then reported as not available and the CPU sieve is used.
extern int gpu_sieve_available;
