// The kernel table, the GPU type table and the kernel preference lists, and the
// two questions asked of them: can a kernel run the current stage, and which
// kernel should run it.
#pragma once

#include "driver/mystuff.h"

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

// How a kernel takes k_base and reports factors.
constexpr int FAMILY_NONE = 0;
constexpr int FAMILY_24 = 1;      // 3x24-bit k_base and result words
constexpr int FAMILY_B32 = 2;     // 3x32-bit k_base and result words
constexpr int FAMILY_B15 = 3;     // 5x15-bit k_base, 3x30-bit result words
constexpr int FAMILY_B32_GS = 4;
constexpr int FAMILY_B15_GS = 5;

extern kernel_info kernel_table[KERNEL_TABLE_ROWS];
extern gpu_type_info gpu_types[GPU_TYPE_COUNT];
extern const int kernel_preference[GPU_TYPE_COUNT][20];

int kernel_family(int id);
int kernel_can_run(int id, const mystuff_t *ms);
int choose_kernel(const mystuff_t *ms);
