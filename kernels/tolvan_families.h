// The formats and limits of the kernel families, the facts that the host and the kernel file
// must agree on: how k_base is cut into limbs, how a factor comes back in the result words, and
// the largest q each GPU arithmetic and each result format can take. The kernel file includes it
// (built with -I.), the host through src/engine/kernel_families.h, whose table of families is
// made of these numbers. Only preprocessor definitions, so that OpenCL C and C++ read it alike.
#ifndef TOLVAN_FAMILIES_H
#define TOLVAN_FAMILIES_H

// k_base, argument 1 of every factoring kernel: limbs of K_<family>_LIMB_BITS bits, least
// significant first, the top limb holding what is left of the 64 bits. The 32-bit family's
// third limb is always 0 (the argument keeps the 24-bit family's size).
#define K24_LIMB_BITS 24
#define K24_LIMBS 3
#define K32_LIMB_BITS 32
#define K32_LIMBS 3
#define K15_LIMB_BITS 15
#define K15_LIMBS 5

// Result words: a factor q is reported as three words, most significant first, each holding
// RESULT_<n>_WORD_BITS bits of q; the format carries q below 2^(3 * word bits), at most 2^96.
#define RESULT_24 0
#define RESULT_30 1
#define RESULT_32 2
#define RESULT_24_WORD_BITS 24
#define RESULT_30_WORD_BITS 30
#define RESULT_32_WORD_BITS 32

// The GPU arithmetic of a kernel (the kernel file names each kernel's by ARITH_<name>), and the
// largest bit length of q for which its lazy bounds hold (R >= 8q for limbs, R >= 4q for
// cl_mg62's two words with x < 2q; tolvan_cl_63 keeps x < q up to 2^64).
#define GPU_ARITH_64L 0
#define GPU_ARITH_64 1
#define GPU_ARITH_3x30 2
#define GPU_ARITH_4x25 3
#define GPU_ARITH_4x23M 4
#define GPU_ARITH_3x24M 5
#define GPU_ARITH_3x24R 6
#define GPU_ARITH_64L_MAX_BITS 62
#define GPU_ARITH_64_MAX_BITS 64
#define GPU_ARITH_3x30_MAX_BITS 87
#define GPU_ARITH_4x25_MAX_BITS 93
#define GPU_ARITH_4x23M_MAX_BITS 89
#define GPU_ARITH_3x24M_MAX_BITS 69
#define GPU_ARITH_3x24R_MAX_BITS 71

// Smallest q the GPU arithmetic's start power takes (it begins at 2^57 < q).
#define GPU_Q_MIN_BITS 57

#endif
