// Kernel build: the build options, the program from the binary kernel cache or
// from tolvan_Kernels.cl, the build log, writing the cache, kernel creation.
#pragma once

#include <cstddef>

#include "driver/mystuff.h"

// The only place that turns settings into kernel build options.
void make_build_options(const mystuff_t *ms, char *out, size_t size);

int build_kernels(void);
