// Included first by tolvan_Kernels.cl: the build macros every part reads (VECTOR_SIZE,
// NUM_CLASSES, the residue-recording argument), the by-value kernel argument structs, the 96-bit
// value type, and how a factor is reported in each family's result words and how large a q each
// result format can carry.

#ifndef VECTOR_SIZE
#define VECTOR_SIZE 1
#endif

#ifdef MORE_CLASSES
#define NUM_CLASSES 4620u
#else
#define NUM_CLASSES 420u
#endif

// The families' formats and limits (k_base limbs, result words, the GPU arithmetics' bit
// limits), shared with the host.
#include "tolvan_families.h"

#ifdef TOLVAN_RECORD_RESIDUES
#define RESIDUE_PARAM , __global uint *residues
#define RESIDUE_ARG , residues
#else
#define RESIDUE_PARAM
#define RESIDUE_ARG
#endif

// By-value kernel arguments. Plain structs of uint keep their sizes at 12, 20 and 32 bytes
// (a uint3 would occupy 16).
typedef struct { uint d0, d1, d2; } k3_arg;
typedef struct { uint d0, d1, d2, d3, d4; } k5_arg;
typedef struct { uint d[8]; } b8_arg;

// A 96-bit number in three 32-bit limbs, least significant first.
typedef struct { uint l0, l1, l2; } u96;

// ------------------------------------------------------------------------------------------------
// Result reporting, shared by all families.

#if RESULT_24_WORD_BITS < 16 || RESULT_24_WORD_BITS >= 32 || RESULT_30_WORD_BITS < 16 || \
    RESULT_30_WORD_BITS >= 32 || RESULT_32_WORD_BITS != 32
#error "narrow_words takes words of 16 to 31 bits, the 32-bit format whole limbs"
#endif

// q's bits from 2b up, from b to 2b - 1 and below b, for words of b bits (16 <= b < 32).
static inline void narrow_words(u96 q, uint b, uint *w0, uint *w1, uint *w2)
{
  *w0 = (q.l2 << (64u - 2u * b)) | (q.l1 >> (2u * b - 32u));
  *w1 = ((q.l1 << (32u - b)) | (q.l0 >> b)) & ((1u << b) - 1u);
  *w2 = q.l0 & ((1u << b) - 1u);
}

// Stores q (given as a 96-bit value) in the family's three result words, most significant first.
static inline void report_factor(__global uint *RES, uint format, u96 q)
{
  uint w0, w1, w2;
  if (format == RESULT_24) {
    narrow_words(q, RESULT_24_WORD_BITS, &w0, &w1, &w2);
  } else if (format == RESULT_30) {
    narrow_words(q, RESULT_30_WORD_BITS, &w0, &w1, &w2);
  } else {
    w0 = q.l2;
    w1 = q.l1;
    w2 = q.l0;
  }
  uint slot = atomic_inc(&RES[0]);
  if (slot < 10u) {
    RES[1u + 3u * slot] = w0;
    RES[2u + 3u * slot] = w1;
    RES[3u + 3u * slot] = w2;
  }
}

// Largest q each result format can carry: three words of its bits.
static inline uint format_max_bits(uint format)
{
  const uint word_bits = format == RESULT_24 ? RESULT_24_WORD_BITS
                        : (format == RESULT_30 ? RESULT_30_WORD_BITS : RESULT_32_WORD_BITS);
  return 3u * word_bits;
}
