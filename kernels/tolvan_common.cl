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

// Result word formats of the three kernel families (the host decodes them by family).
#define RESULT_24 0
#define RESULT_30 1
#define RESULT_32 2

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

// Stores q (given as a 96-bit value) in the family's three result words, most significant first.
static inline void report_factor(__global uint *RES, uint format, u96 q)
{
  uint w0, w1, w2;
  if (format == RESULT_24) {
    w0 = (q.l2 << 16) | (q.l1 >> 16);
    w1 = ((q.l1 << 8) | (q.l0 >> 24)) & 0xFFFFFFu;
    w2 = q.l0 & 0xFFFFFFu;
  } else if (format == RESULT_30) {
    w0 = (q.l2 << 4) | (q.l1 >> 28);
    w1 = ((q.l1 << 2) | (q.l0 >> 30)) & 0x3FFFFFFFu;
    w2 = q.l0 & 0x3FFFFFFFu;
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

// Largest q each result format can carry: 3 x 24 and 3 x 30 bits.
static inline uint format_max_bits(uint format)
{
  return format == RESULT_24 ? 72u : (format == RESULT_30 ? 90u : 96u);
}
