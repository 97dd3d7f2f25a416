// The stage split of an assignment and the sieve each stage runs with. A
// stage is as long as the k-span rule allows and no longer than a kernel of
// the current settings can run; with the GPU sieve, a stage that no GPU-sieve
// kernel can run (below 2^60) runs with the CPU sieve and its kernels.
#pragma once

#include "driver/mystuff.h"

// Records the configured sieve and both launch sizes, once the settings are
// read and the device's limits known: cpu_threads_per_grid is what the CPU
// sieve would launch, used by the stages that fall back to it.
void stage_sieve_init(mystuff_t *ms, unsigned cpu_threads_per_grid);

// Whether a stage from bit_min on has to use the CPU sieve although the GPU
// sieve is configured: no GPU-sieve kernel runs even its first bit level.
int stage_needs_cpu_sieve(const mystuff_t *ms, int bit_min);

// Switch the record to the CPU sieve (4620 classes, its launch size; the
// kernels for it exist also with MoreClasses=0) or back to the configured one.
void use_cpu_sieve(mystuff_t *ms);
void use_configured_sieve(mystuff_t *ms);

// Sets bit_max_stage of the stage that starts at bit_min and the sieve it
// runs with. first: the assignment's first stage, which with Stages=1 may
// span several bit levels (within the k-span limit); later stages then cover
// one level each. With Stages=0 every stage reaches as far as a kernel can.
// Returns 1 when the stage falls back to the CPU sieve, else 0.
int plan_stage(mystuff_t *ms, int first);
