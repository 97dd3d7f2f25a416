// Which arithmetic the kernels are built for. On a CPU device the kernels run on the very CPU
// that runs tolvan, so its CPUID tells what they may use. The device compiler (PoCL) targets a
// fixed CPU model and never emits AVX-512 IFMA by itself; the kernel file reaches it through
// inline assembly, which is safe only when this CPU really executes it.
#pragma once

#include "driver/mystuff.h"
#include "opencl/cl_include.h"

// 1 when the CPU reports AVX-512F and AVX-512 IFMA (CPUID leaf 7) and the operating system saves
// the opmask and zmm registers (XGETBV), else 0. Always 0 on other architectures.
int host_cpu_has_ifma(void);

// ARITH_CPU_IFMA for a CPU-type device sharing the host's memory, on an x86-64 host with IFMA,
// when UseIFMA allows it; ARITH_CPU for other CPU devices on x86-64; ARITH_PORTABLE otherwise.
int kernel_arithmetic_for(const mystuff_t *ms, cl_device_id device);

// The device summary's description of ms->kernel_arithmetic.
const char *kernel_arithmetic_name(const mystuff_t *ms);
