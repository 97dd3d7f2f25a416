// Kernel launches: per-class launch values, k_base limb encodings, and the
// launch of a factoring kernel on one stream's candidates. Arguments persist in
// a kernel object between launches, so only k_base and k_tab are set per
// launch and the rest once per class (class_args_pending). What the launchers
// know of those arguments, and the flush cycle of the GPU-sieve launches, is
// the launch state in mystuff.launch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/mystuff.h"

struct class_launch_values {
  unsigned shiftcount; // low exponent bits the kernel processes after its start value
  unsigned preinit;    // exponent >> shiftcount; the kernels start from 2^preinit
                       // (in each family's words: start_power_words)
  unsigned smem;       // local-memory bytes of a GPU-sieve factoring kernel
};

// Returns 0, or 1 after "Pre-init (%u) too small" when preinit < 60.
int compute_class_launch_values(const mystuff_t *ms, class_launch_values *lv);

// Local-memory bytes a GPU-sieve factoring kernel needs for its survivors.
unsigned gpu_sieve_smem(unsigned gpu_sieve_primes, unsigned gpu_sieve_processing_size);

// Argument 6 of a CPU-sieve factoring kernel, the stage's bit level: 0 when
// the kernel takes none, else 1 with the value and the name of the argument.
int bit_level_arg(int kernel, int bit_min, int bit_max_stage, int *value, const char **label);

// The work-group size of a launch: the largest size that divides the global
// size and is within both the device's and the kernel's own limit (0 = no
// kernel limit known).
size_t launch_local_size(size_t global, size_t device_limit, size_t kernel_limit);

// Candidates one work-group tests at the work-group size of a full grid
// (threads_per_grid); every launch is a multiple of it.
unsigned launch_granule(int kernel);

// Enqueues `kernel` on the first `candidates` entries of the stream's d_ktab
// (a multiple of launch_granule, at most threads_per_grid), after its upload.
int run_kernel(mystuff_t *ms, int kernel, int stream, uint64_t k_base,
               const class_launch_values *lv, unsigned candidates);
// The same on a given candidate buffer and its upload's event, reporting
// into the result buffer res; the kernel's event goes to *done. `stream`
// only names the buffer in an error message.
int run_kernel_on(mystuff_t *ms, int kernel, int stream, cl_mem ktab, cl_event upload,
                  cl_event *done, uint64_t k_base, const class_launch_values *lv,
                  unsigned candidates, cl_mem res);

constexpr unsigned GS_FACTOR_GROUP = 256; // work-items per GPU-sieve factoring work-group

// The GPU-sieve factoring launch: blocks work-groups of 256 over the bit
// array from k_base, throttled by FlushInterval.
int run_gs_kernel(mystuff_t *ms, int kernel, unsigned blocks, uint64_t k_base,
                  const class_launch_values *lv);
// The three sieve kernels on the in-order queue (their buffers bound once by
// gpusieve_set_buffer_args): the inverses for ms->exponent, the first bits
// of the block starting at k_min, and SegSieve over min(gpu_sieve_size, range)
// bits in blocks of 65536 (at least one), shared out evenly over
// seg_sieve_groups work-groups.
int gpusieve_init_exponent(mystuff_t *ms);
int gpusieve_init_class(mystuff_t *ms, uint64_t k_min);
int gpusieve(mystuff_t *ms, uint64_t range);

// SegSieve's work-groups for a launch of `blocks` blocks: one per block on a
// GPU (a work-group sieves a block in local memory); on a CPU device
// (cpu_path: the kernels were built for this CPU) a whole number of rounds of
// compute_units work-groups, as few as keep a work-group's span within
// SEG_SIEVE_MAX_SPAN_BLOCKS. A work-group there visits each large prime once
// per span, so spans are made as long as the second-level cache allows and
// the cores stay evenly loaded; never more work-groups than blocks. 32 blocks
// (256 KiB) against 16 on an AMD EPYC Zen 5 (1 MiB L2), bench/gpu_sieve_rate
// --workgroups: one core 10% faster, 12 cores on a class of 459 blocks 3%.
constexpr unsigned SEG_SIEVE_MAX_SPAN_BLOCKS = 32;
uint64_t seg_sieve_groups(uint64_t blocks, int cpu_path, unsigned compute_units);

// The launch state describes the kernel objects, the sieve tables and the
// queue of one device set-up: whenever they are replaced (the teardown, new
// kernels, new sieve tables) it returns to launch_state_fresh(), so the next
// kernels get every argument set again, and its flush event is released.
void launch_state_reset(mystuff_t *ms);
