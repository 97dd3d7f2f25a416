// tolvan's OpenCL kernels: each tests a batch of factor candidates q = 2*k*exp + 1 of the Mersenne
// number 2^exp - 1 by computing 2^exp mod q and reports every q for which the result is 1.
// Build macros: VECTOR_SIZE (candidates per work-item, the host's launch divisor), MORE_CLASSES
// (k steps by 4620 instead of 420), TOLVAN_PORTABLE (test-only: use the GPU arithmetic on any
// device), TOLVAN_RECORD_RESIDUES (test-only: every kernel takes a trailing buffer and writes each
// candidate's residue into it), TOLVAN_IFMA (the host's CPU, which is the device, executes AVX-512
// IFMA), TOLVAN_AVX2 (test and benchmark: the CPU path for devices without AVX-512 on any x86-64
// CPU device). CL_GPU_SIEVE and SMALL_EXP are accepted and change nothing here.
// The code is in parts beside this file, included in this order; this file holds the choice of
// the CPU path, the shared entry of the factoring kernels and the __kernel entry points of the
// kernel table:
//   tolvan_common.cl     build macros, argument structs, result reporting and format limits;
//   tolvan_gpu_arith.cl  the GPU arithmetic of each family and the GPU batch loop;
//   tolvan_cpu_arith.cl  the CPU path's shared arithmetic and its 16-lane (AVX-512) chunk;
//   tolvan_cpu_ifma.cl   the AVX-512 IFMA chunk;
//   tolvan_cpu_avx2.cl   the AVX2 chunk;
//   tolvan_gpu_sieve.cl  the GPU-sieve kernels CalcModularInverses, CalcBitToClear, SegSieve
//                        (their tables' layout, shared with the host: tolvan_gpu_sieve_layout.h);
//   tolvan_gs_factor.cl  the body of the GPU-sieve factoring kernels NAME_gs.
// The program builds this file with -I. from its current directory, where the parts must be too.

#include "tolvan_common.cl"

#include "tolvan_gpu_arith.cl"

// ------------------------------------------------------------------------------------------------
// CPU arithmetic (x86-64 OpenCL devices such as PoCL). A work-item's body with loops runs as scalar
// code, one work-item at a time, so the parallelism is made explicit: the candidates of a
// work-group are cut into chunks of CPU_LANES, and each chunk is tested together in CPU_GROUPS
// groups of CPU_CHUNK (on targets with AVX-512; the AVX2 path further down serves the others,
// with the same arithmetic in vectors of 4 lanes). Below 2^64 the first group runs as
// CPU_CHUNK independent scalar 64-bit Montgomery chains (they keep the scalar multiplier busy) and
// the others, in the same loop, in vectors of 64-bit lanes holding three w-bit limbs, whose
// 32 x 32 -> 64-bit products go to the SIMD multiplier; above 2^64 all groups run in vectors (3 or
// 4 limbs, w <= 30). Limb width and the start power are chosen per chunk from the chunk's
// smallest and largest q, which differ by a hair in a real batch.

#if !defined(TOLVAN_PORTABLE) && defined(__x86_64__) && defined(__SIZEOF_INT128__)
#define TOLVAN_CPU_PATH 1
#endif

#ifdef TOLVAN_CPU_PATH
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
// 16-lane vectors passed between inline functions draw an ABI note per call on targets without
// AVX-512; the calls are inlined, so the notes would only bury real messages in the build log.
#pragma clang diagnostic ignored "-Wpsabi"

#include "tolvan_cpu_arith.cl"

#include "tolvan_cpu_ifma.cl"

#include "tolvan_cpu_avx2.cl"

#if defined(TOLVAN_AVX2_PATH)
#define CHUNK_LANES AVX2_LANES
#define CHUNK_TEST avx2_chunk
#elif !defined(TOLVAN_IFMA_PATH)
#define CHUNK_LANES CPU_LANES
#define CHUNK_TEST cpu_chunk
#endif

// The work-group's local_size * VECTOR_SIZE candidates are cut into chunks of CHUNK_LANES;
// work-item l takes chunks l, l + group size, ... (with few candidates per work-item some
// work-items have none).
inline void cpu_batch(uint exp, ulong k_base, __global const uint *k_tab, __global uint *RES,
                      uint format, uint max_bits RESIDUE_PARAM)
{
  uint group_size = (uint)get_local_size(0);
  uint per_group = group_size * VECTOR_SIZE;
  uint base = (uint)get_group_id(0) * per_group;
  uint chunks = (per_group + CHUNK_LANES - 1u) / CHUNK_LANES;
#ifdef TOLVAN_RECORD_RESIDUES
  residues += 3u * base;
#endif
  for (uint c = (uint)get_local_id(0); c < chunks; c += group_size) {
    uint first = c * CHUNK_LANES;
    CHUNK_TEST(exp, k_base, k_tab + base, first, min((uint)CHUNK_LANES, per_group - first), RES,
               format, max_bits RESIDUE_ARG);
  }
}
#endif  // TOLVAN_CPU_PATH

// ------------------------------------------------------------------------------------------------
// The shared entry of every factoring kernel: k_base as a 64-bit value, the result format, and
// the kernel's GPU arithmetic (the CPU path picks its own per chunk).

static inline void test_batch(uint exp, ulong k_base, __global const uint *k_tab, __global uint *RES,
                              uint format, uint arith RESIDUE_PARAM)
{
#ifdef TOLVAN_CPU_PATH
  cpu_batch(exp, k_base, k_tab, RES, format, format_max_bits(format) > 96u ? 96u : format_max_bits(format)
            RESIDUE_ARG);
#else
  gpu_batch(exp, k_base, k_tab, RES, format, arith RESIDUE_ARG);
#endif
}

// k_base in each family's limbs (tolvan_families.h), least significant first.
static inline ulong k_from_24(k3_arg k)
{
  return (ulong)k.d0 | ((ulong)k.d1 << K24_LIMB_BITS) | ((ulong)k.d2 << (2 * K24_LIMB_BITS));
}
static inline ulong k_from_32(k3_arg k) { return (ulong)k.d0 | ((ulong)k.d1 << K32_LIMB_BITS); }
static inline ulong k_from_15(k5_arg k)
{
  return (ulong)k.d0 | ((ulong)k.d1 << K15_LIMB_BITS) | ((ulong)k.d2 << (2 * K15_LIMB_BITS)) |
         ((ulong)k.d3 << (3 * K15_LIMB_BITS)) | ((ulong)k.d4 << (4 * K15_LIMB_BITS));
}

// ------------------------------------------------------------------------------------------------
// Diagnostic kernel of --CLtest. Work-item g (linear index over both dimensions) computes
// n = hi*2^64 + lo + g (mod 2^128) and r = n mod q, using qr (a float slightly below 1/q) for
// quotient estimates and exact corrections. It takes a slot with atomic_inc(RES[0]) and, for
// slots below 10, writes g, r >> 32 and r & 0xFFFFFFFF. q must be in [1, 2^40), else r is all ones.

static inline ulong reduce_with_reciprocal(ulong n, ulong q, float qr)
{
  for (int step = 0; step < 2; step++) {
    ulong e = (ulong)((float)n * qr);
    if (e * q <= n) n -= e * q;  // qr below 1/q keeps e at or under the true quotient
  }
  for (int i = 0; i < 64 && n >= q; i++) n -= q;
  return n;
}

__kernel void test_k(ulong hi, ulong lo, ulong q, float qr, __global uint *RES, int unused)
{
  (void)unused;
  ulong g = get_global_id(1) * get_global_size(0) + get_global_id(0);
  ulong nlo = lo + g;
  ulong nhi = hi + (nlo < lo ? 1ul : 0ul);
  ulong r = 0xFFFFFFFFFFFFFFFFul;
  if (q != 0ul && q < (1ul << 40)) {
    r = 0ul;
    for (int chunk = 7; chunk >= 0; chunk--) {
      ulong word = chunk >= 4 ? nhi : nlo;
      ulong piece = (word >> (16 * (chunk & 3))) & 0xFFFFul;
      r = reduce_with_reciprocal((r << 16) | piece, q, qr);
    }
    while (r >= q) r -= q;
  }
  uint slot = atomic_inc(&RES[0]);
  if (slot < 10u) {
    RES[1u + 3u * slot] = (uint)g;
    RES[2u + 3u * slot] = (uint)(r >> 32);
    RES[3u + 3u * slot] = (uint)r;
  }
}

// ------------------------------------------------------------------------------------------------
// The GPU arithmetic of each factoring kernel, by name, for the kernel and for its GPU-sieve twin
// (NAME_gs tests the same range and uses ARITH_NAME too).
#define ARITH_tolvan_cl_71 GPU_ARITH_3x24R
#define ARITH_tolvan_cl_63 GPU_ARITH_64
#define ARITH_cl_barrett24_70 GPU_ARITH_3x24R
#define ARITH_cl_barrett32_79 GPU_ARITH_3x30
#define ARITH_cl_barrett32_77 GPU_ARITH_3x30
#define ARITH_cl_barrett32_76 GPU_ARITH_3x30
#define ARITH_cl_barrett32_92 GPU_ARITH_4x25
#define ARITH_cl_barrett32_88 GPU_ARITH_4x25
#define ARITH_cl_barrett32_87 GPU_ARITH_3x30
#define ARITH_cl_mg62 GPU_ARITH_64L
#define ARITH_cl_barrett15_73 GPU_ARITH_4x23M
#define ARITH_cl_barrett15_69 GPU_ARITH_3x24M
#define ARITH_cl_barrett15_70 GPU_ARITH_3x24M
#define ARITH_cl_barrett15_71 GPU_ARITH_3x24R
#define ARITH_cl_barrett15_88 GPU_ARITH_4x23M
#define ARITH_cl_barrett15_83 GPU_ARITH_4x23M
#define ARITH_cl_barrett15_82 GPU_ARITH_4x23M
#define ARITH_cl_mg88 GPU_ARITH_4x23M

// ------------------------------------------------------------------------------------------------
// 24-bit family: k_base in 24-bit limbs, results in 24-bit words. tolvan_cl_63 (q < 2^64) runs on
// two 32-bit words; the others on 24-bit limbs through 24-bit multipliers.

__kernel void tolvan_cl_71(uint exp, k3_arg k_base, __global const uint *k_tab, uint shiftcount,
                           b8_arg b_preinit, __global uint *RES RESIDUE_PARAM)
{
  (void)shiftcount;
  (void)b_preinit;
  test_batch(exp, k_from_24(k_base), k_tab, RES, RESULT_24, ARITH_tolvan_cl_71 RESIDUE_ARG);
}

__kernel void tolvan_cl_63(uint exp, k3_arg k_base, __global const uint *k_tab, uint shiftcount,
                           b8_arg b_preinit, __global uint *RES RESIDUE_PARAM)
{
  (void)shiftcount;
  (void)b_preinit;
  test_batch(exp, k_from_24(k_base), k_tab, RES, RESULT_24, ARITH_tolvan_cl_63 RESIDUE_ARG);
}

__kernel void cl_barrett24_70(uint exp, k3_arg k_base, __global const uint *k_tab, uint shiftcount,
                              b8_arg b_preinit, __global uint *RES, int bit_min63 RESIDUE_PARAM)
{
  (void)shiftcount;
  (void)b_preinit;
  (void)bit_min63;
  test_batch(exp, k_from_24(k_base), k_tab, RES, RESULT_24, ARITH_cl_barrett24_70 RESIDUE_ARG);
}

// ------------------------------------------------------------------------------------------------
// barrett32 family: k_base in 32-bit limbs, results in 32-bit words. cl_mg62 runs on two 32-bit
// words, the kernels up to 87 bits on three 30-bit limbs, the 88- and 92-bit ones on four 25-bit
// limbs, all with 32 x 32 -> 64-bit multiply-adds.

#define BARRETT32_KERNEL(name)                                                                    \
  __kernel void name(uint exp, k3_arg k_base, __global const uint *k_tab, uint shiftcount,       \
                     b8_arg b_preinit, __global uint *RES, int bit_max65 RESIDUE_PARAM)          \
  {                                                                                               \
    (void)shiftcount;                                                                             \
    (void)b_preinit;                                                                              \
    (void)bit_max65;                                                                              \
    test_batch(exp, k_from_32(k_base), k_tab, RES, RESULT_32, ARITH_##name RESIDUE_ARG);          \
  }

BARRETT32_KERNEL(cl_barrett32_79)
BARRETT32_KERNEL(cl_barrett32_77)
BARRETT32_KERNEL(cl_barrett32_76)
BARRETT32_KERNEL(cl_barrett32_92)
BARRETT32_KERNEL(cl_barrett32_88)
BARRETT32_KERNEL(cl_barrett32_87)
BARRETT32_KERNEL(cl_mg62)

// ------------------------------------------------------------------------------------------------
// barrett15 family: k_base in 15-bit limbs, b_in from bit 60, results in 30-bit words; limbs for
// 24-bit multipliers (three of 24 bits up to 2^71, else four of 23).

#define BARRETT15_KERNEL(name)                                                                    \
  __kernel void name(uint exp, k5_arg k_base, __global const uint *k_tab, uint shiftcount,       \
                     b8_arg b_in, __global uint *RES, int bit_max65 RESIDUE_PARAM)               \
  {                                                                                               \
    (void)shiftcount;                                                                             \
    (void)b_in;                                                                                   \
    (void)bit_max65;                                                                              \
    test_batch(exp, k_from_15(k_base), k_tab, RES, RESULT_30, ARITH_##name RESIDUE_ARG);          \
  }

BARRETT15_KERNEL(cl_barrett15_73)
BARRETT15_KERNEL(cl_barrett15_69)
BARRETT15_KERNEL(cl_barrett15_70)
BARRETT15_KERNEL(cl_barrett15_71)
BARRETT15_KERNEL(cl_barrett15_88)
BARRETT15_KERNEL(cl_barrett15_83)
BARRETT15_KERNEL(cl_barrett15_82)
BARRETT15_KERNEL(cl_mg88)

#include "tolvan_gpu_sieve.cl"

#include "tolvan_gs_factor.cl"

#define GS_KERNEL(name, k_type, k_value, format)                                                 \
  __kernel __attribute__((reqd_work_group_size(256, 1, 1)))                                       \
  void name##_gs(uint exponent, k_type k_base, __global const uint *bit_array,                    \
                 uint bits_per_block, __local ushort *offsets, uint shiftcount, b8_arg b_in,      \
                 __global uint *RES, int bit_max65, uint smem RESIDUE_PARAM)                      \
  {                                                                                               \
    __local uint counts[GS_FACTOR_GROUP];                                                         \
    (void)shiftcount;                                                                             \
    (void)b_in;                                                                                   \
    (void)bit_max65;                                                                              \
    gs_test_block(exponent, k_value(k_base), bit_array, bits_per_block, offsets, smem / 2u,       \
                  counts, RES, format, ARITH_##name RESIDUE_ARG);                                 \
  }

GS_KERNEL(cl_barrett32_79, k3_arg, k_from_32, RESULT_32)
GS_KERNEL(cl_barrett32_77, k3_arg, k_from_32, RESULT_32)
GS_KERNEL(cl_barrett32_76, k3_arg, k_from_32, RESULT_32)
GS_KERNEL(cl_barrett32_92, k3_arg, k_from_32, RESULT_32)
GS_KERNEL(cl_barrett32_88, k3_arg, k_from_32, RESULT_32)
GS_KERNEL(cl_barrett32_87, k3_arg, k_from_32, RESULT_32)
GS_KERNEL(cl_barrett15_73, k5_arg, k_from_15, RESULT_30)
GS_KERNEL(cl_barrett15_69, k5_arg, k_from_15, RESULT_30)
GS_KERNEL(cl_barrett15_70, k5_arg, k_from_15, RESULT_30)
GS_KERNEL(cl_barrett15_71, k5_arg, k_from_15, RESULT_30)
GS_KERNEL(cl_barrett15_88, k5_arg, k_from_15, RESULT_30)
GS_KERNEL(cl_barrett15_83, k5_arg, k_from_15, RESULT_30)
GS_KERNEL(cl_barrett15_82, k5_arg, k_from_15, RESULT_30)
