// Kernel build: the build options, the program from the binary kernel cache or
// from tolvan_Kernels.cl, the build log, writing the cache, kernel creation.
// The cache saves the source compile on every start; its header line records
// the build options so that a cache built differently is never used.
#pragma once

#include <cstddef>

#include "driver/mystuff.h"

// Build options hold at most this many characters; the cache header can give
// back only one less, so options of exactly this length never match a cache.
constexpr size_t BUILD_OPTIONS_MAX = 150;

// The only place that turns settings into kernel build options.
void make_build_options(const mystuff_t *ms, char *out, size_t size);

// -O3 is an option of AMD's kernel compiler; others (PoCL, NVIDIA) reject the
// whole build for it. build_kernels asks the selected device's compiler once,
// before it forms the options, and make_build_options leaves -O3 out when it
// was rejected. Returns the flag it sets.
extern int compiler_rejects_O3;
int probe_compiler_O3(cl_context ctx, cl_device_id device);

// 0 on success (program and every needed kernel-table handle set), 1 on failure.
int build_kernels(void);

// Per kernel-table row: the kernel's own work-group limit
// (CL_KERNEL_WORK_GROUP_SIZE), queried once after creation; 0 when unknown.
extern size_t kernel_work_group_limit[KERNEL_TABLE_ROWS];
