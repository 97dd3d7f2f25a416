// The kernel table, the GPU type table and the kernel preference lists, and the
// two questions asked of them: can a kernel run the current stage, and which
// kernel should run it.
#pragma once

#include "driver/mystuff.h"
#include "engine/kernel_families.h"

struct kernel_info {
  int id;
  char name[32];
  int bit_min;
  int bit_max;
  int stages;
  cl_kernel kernel;
};

struct gpu_type_info {
  int gpu_type;
  int ce_per_cu;
  char name[8];
};

// Kernel ids that code refers to by name.
constexpr int KERNEL_AUTO = 0;
constexpr int KERNEL_TEST_K = 1;
constexpr int KERNEL_TOLVAN_CL_71 = 2;
constexpr int KERNEL_TOLVAN_CL_63 = 3;
constexpr int KERNEL_BARRETT24_70 = 4;
constexpr int KERNEL_MG62 = 18;
constexpr int KERNEL_MG88 = 19;
constexpr int KERNEL_END_MARKER = 20;
constexpr int KERNEL_GS_OFFSET = 21;

// Id ranges: the kernel families, the rows the CPU sieve creates (1 .. 19),
// and the GPU sieve's set-up kernels (23 .. 25) and factoring kernels (26 ..
// 38, the twins of 5 .. 17).
constexpr int KERNEL_24_FIRST = 2;
constexpr int KERNEL_24_LAST = 4;
constexpr int KERNEL_B32_FIRST = 5;
constexpr int KERNEL_B32_LAST = 10;
constexpr int KERNEL_B15_FIRST = 11;
constexpr int KERNEL_B15_LAST = 17;
constexpr int KERNEL_CPU_FIRST = KERNEL_TEST_K;
constexpr int KERNEL_CPU_LAST = KERNEL_MG88;
constexpr int KERNEL_GS_SETUP_FIRST = 23;
constexpr int KERNEL_GS_FIRST = KERNEL_B32_FIRST + KERNEL_GS_OFFSET;
constexpr int KERNEL_GS_B15_FIRST = KERNEL_B15_FIRST + KERNEL_GS_OFFSET;
constexpr int KERNEL_GS_LAST = KERNEL_B15_LAST + KERNEL_GS_OFFSET;
static_assert(KERNEL_GS_SETUP_FIRST + 3 == KERNEL_GS_FIRST, "three GPU-sieve set-up kernels");
static_assert(KERNEL_GS_LAST == KERNEL_TABLE_ROWS - 1, "the _gs kernels end the table");

extern kernel_info kernel_table[KERNEL_TABLE_ROWS];
extern gpu_type_info gpu_types[GPU_TYPE_COUNT];
// A preference list holds at most this many ids, ended by KERNEL_END_MARKER.
constexpr int KERNEL_PREFERENCE_MAX = 20;
extern const int kernel_preference[GPU_TYPE_COUNT][KERNEL_PREFERENCE_MAX];

int kernel_can_run(int id, const mystuff_t *ms);
int choose_kernel(const mystuff_t *ms);
// The same questions for a stage from bit_min to bit_max with the given sieve
// (1 GPU sieve, 0 CPU sieve) on the device type of `ms`: the stage split asks
// them before the stage exists.
int kernel_can_run_range(int id, int sieve_on_gpu, int bit_min, int bit_max);
int choose_kernel_for(const mystuff_t *ms, int sieve_on_gpu, int bit_min, int bit_max);
