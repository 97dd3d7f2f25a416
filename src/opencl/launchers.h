// Kernel launches: per-class launch values, k_base limb encodings, and the
// launch of a factoring kernel on one stream's candidates.
#pragma once

#include <cstdint>

#include "driver/mystuff.h"

struct class_launch_values {
  unsigned shiftcount;
  unsigned preinit;
  unsigned b24[6];
  unsigned b32[6];
  unsigned b15[8];
  unsigned smem;
};

extern int class_args_pending;

// Returns 0, or 1 after "Pre-init (%u) too small" when preinit < 60.
int compute_class_launch_values(const mystuff_t *ms, class_launch_values *lv);

void k_to_24(uint64_t k, unsigned out[3]);
void k_to_32(uint64_t k, unsigned out[3]);
void k_to_15(uint64_t k, unsigned out[5]);

int run_kernel(int kernel, int stream, uint64_t k_base, const class_launch_values *lv);

// GPU-sieve launches; the GPU sieve is not built yet and these report that.
int run_gs_kernel(int kernel, unsigned blocks, uint64_t k_base, const class_launch_values *lv);
int gpusieve_init_exponent(void);
int gpusieve_init_class(uint64_t k_min);
int gpusieve(uint64_t range);
extern unsigned gpu_sieve_last_exponent;
