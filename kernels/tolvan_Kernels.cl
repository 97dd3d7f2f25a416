// tolvan's OpenCL kernels: each tests a batch of factor candidates q = 2*k*exp + 1 of the Mersenne
// number 2^exp - 1 by computing 2^exp mod q and reports every q for which the result is 1.
// Build macros: VECTOR_SIZE (candidates per work-item, the host's launch divisor), MORE_CLASSES
// (k steps by 4620 instead of 420), TOLVAN_PORTABLE (test-only: use the GPU arithmetic on any
// device), TOLVAN_RECORD_RESIDUES (test-only: every kernel takes a trailing buffer and writes each
// candidate's residue into it). CL_GPU_SIEVE and SMALL_EXP are accepted and change nothing here.

#ifndef VECTOR_SIZE
#define VECTOR_SIZE 1
#endif

#ifdef MORE_CLASSES
#define NUM_CLASSES 4620u
#else
#define NUM_CLASSES 420u
#endif

// Capacity of the shared arithmetic: R = 2^96 and the lazy bound x < 4q in the squaring loop
// need R >= 16q. Below 2^57 the start value would need another reduction step; no kernel is
// asked for such q.
#define PORTABLE_Q_MIN_BITS 57u
#define PORTABLE_Q_MAX_BITS 92u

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
inline void report_factor(__global uint *RES, uint format, u96 q)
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
inline uint format_max_bits(uint format)
{
  return format == RESULT_24 ? 72u : (format == RESULT_30 ? 90u : 96u);
}

// ------------------------------------------------------------------------------------------------
// Portable arithmetic: 32-bit limbs, mul_hi, Montgomery reduction with R = 2^96. This is the path
// for GPUs; on CPU devices it runs only when TOLVAN_PORTABLE is defined.

// 96-bit column accumulator of the product-scanning multiplication.
typedef struct { ulong lo; uint hi; } acc96;

inline acc96 acc_mad(acc96 a, uint x, uint y)
{
  ulong p = upsample(mul_hi(x, y), x * y);
  a.lo += p;
  a.hi += (a.lo < p) ? 1u : 0u;
  return a;
}

inline acc96 acc_next(acc96 a)
{
  a.lo = (a.lo >> 32) | ((ulong)a.hi << 32);
  a.hi = 0u;
  return a;
}

// -q^-1 mod 2^32 for odd q0: (3q) xor 2 is right in 5 bits, each Newton step x(2 - qx) doubles that.
inline uint neg_inverse32(uint q0)
{
  uint x = (3u * q0) ^ 2u;
  x *= 2u - q0 * x;
  x *= 2u - q0 * x;
  x *= 2u - q0 * x;
  return 0u - x;
}

// x^2 / 2^96 mod q for x < 4q, q < 2^92: the result is below 16q^2/2^96 + q <= 2q.
// Squaring and reduction interleaved column by column: m_i clears column i.
inline u96 mont_sqr96(u96 x, u96 q, uint qinv)
{
  acc96 c = {0ul, 0u};
  u96 r;
  uint m0, m1, m2;
  c = acc_mad(c, x.l0, x.l0);
  m0 = (uint)c.lo * qinv;
  c = acc_mad(c, m0, q.l0);
  c = acc_next(c);

  c = acc_mad(c, x.l0, x.l1);
  c = acc_mad(c, x.l0, x.l1);
  c = acc_mad(c, m0, q.l1);
  m1 = (uint)c.lo * qinv;
  c = acc_mad(c, m1, q.l0);
  c = acc_next(c);

  c = acc_mad(c, x.l0, x.l2);
  c = acc_mad(c, x.l0, x.l2);
  c = acc_mad(c, x.l1, x.l1);
  c = acc_mad(c, m0, q.l2);
  c = acc_mad(c, m1, q.l1);
  m2 = (uint)c.lo * qinv;
  c = acc_mad(c, m2, q.l0);
  c = acc_next(c);

  c = acc_mad(c, x.l1, x.l2);
  c = acc_mad(c, x.l1, x.l2);
  c = acc_mad(c, m1, q.l2);
  c = acc_mad(c, m2, q.l1);
  r.l0 = (uint)c.lo;
  c = acc_next(c);

  c = acc_mad(c, x.l2, x.l2);
  c = acc_mad(c, m2, q.l2);
  r.l1 = (uint)c.lo;
  c = acc_next(c);
  r.l2 = (uint)c.lo;
  return r;
}

// x / 2^96 mod q for x < 4q: the result is at most q, and equal to q only when x = 0 mod q.
inline u96 mont_reduce96(u96 x, u96 q, uint qinv)
{
  acc96 c = {(ulong)x.l0, 0u};
  u96 r;
  uint m0, m1, m2;
  m0 = (uint)c.lo * qinv;
  c = acc_mad(c, m0, q.l0);
  c = acc_next(c);

  c.lo += x.l1;
  c = acc_mad(c, m0, q.l1);
  m1 = (uint)c.lo * qinv;
  c = acc_mad(c, m1, q.l0);
  c = acc_next(c);

  c.lo += x.l2;
  c = acc_mad(c, m0, q.l2);
  c = acc_mad(c, m1, q.l1);
  m2 = (uint)c.lo * qinv;
  c = acc_mad(c, m2, q.l0);
  c = acc_next(c);

  c = acc_mad(c, m1, q.l2);
  c = acc_mad(c, m2, q.l1);
  r.l0 = (uint)c.lo;
  c = acc_next(c);
  c = acc_mad(c, m2, q.l2);
  r.l1 = (uint)c.lo;
  c = acc_next(c);
  r.l2 = (uint)c.lo;
  return r;
}

inline u96 shl1_96(u96 x)
{
  u96 r;
  r.l2 = (x.l2 << 1) | (x.l1 >> 31);
  r.l1 = (x.l1 << 1) | (x.l0 >> 31);
  r.l0 = x.l0 << 1;
  return r;
}

// x - q when x >= q, else x (branch-free).
inline u96 sub_if_ge96(u96 x, u96 q)
{
  uint d0 = x.l0 - q.l0;
  uint b0 = (x.l0 < q.l0) ? 1u : 0u;
  uint d1 = x.l1 - q.l1 - b0;
  uint b1 = ((x.l1 < q.l1) || (x.l1 == q.l1 && b0)) ? 1u : 0u;
  uint d2 = x.l2 - q.l2 - b1;
  uint b2 = ((x.l2 < q.l2) || (x.l2 == q.l2 && b1)) ? 1u : 0u;
  u96 r;
  r.l0 = b2 ? x.l0 : d0;
  r.l1 = b2 ? x.l1 : d1;
  r.l2 = b2 ? x.l2 : d2;
  return r;
}

// 2^e mod q for q > 2^56, e >= 56, by doubling from 2^56 (already reduced).
inline u96 pow2_mod_slow(uint e, u96 q)
{
  u96 r = {0u, 1u << 24, 0u};
  for (uint i = 56u; i < e; i++) r = sub_if_ge96(shl1_96(r), q);
  return r;
}

// k * exp as a 96-bit number.
inline u96 mul_k_exp(ulong k, uint exp)
{
  ulong lo = (ulong)(uint)k * exp;
  ulong hi = (k >> 32) * exp;
  ulong mid = (lo >> 32) + (hi & 0xFFFFFFFFul);
  u96 r;
  r.l0 = (uint)lo;
  r.l1 = (uint)mid;
  r.l2 = (uint)(hi >> 32) + (uint)(mid >> 32);
  return r;
}

// Tests candidate k with the portable arithmetic. Returns 1 for a factor, 0 otherwise; *skipped
// tells that q lay outside the arithmetic's range; *residue receives 2^exp mod q.
inline int portable_test(uint exp, ulong k, uint max_bits, u96 *qout, u96 *residue, int *skipped)
{
  u96 kp = mul_k_exp(k, exp);
  // q = 2kp + 1 lies in [2^57, 2^max_bits) exactly when kp lies in [2^56, 2^(max_bits-1)).
  int in_range = (kp.l2 >> (max_bits - 65u)) == 0u && (kp.l2 != 0u || kp.l1 >= (1u << 24));
  u96 q;
  q.l0 = (kp.l0 << 1) | 1u;
  q.l1 = (kp.l1 << 1) | (kp.l0 >> 31);
  q.l2 = (kp.l2 << 1) | (kp.l1 >> 31);
  *qout = q;
  *skipped = !in_range;
  if (!in_range) {
    residue->l0 = residue->l1 = residue->l2 = 0xFFFFFFFFu;
    return 0;
  }
  uint qinv = neg_inverse32(q.l0);
  // The top bits of exp form the start power; the remaining s bits are squarings.
  uint nbits = 32u - clz(exp);
  uint s = nbits > 6u ? nbits - 6u : 0u;
  uint top = exp >> s;
  // Montgomery form of 2^top is 2^(top + 96) mod q.
  u96 x = pow2_mod_slow(top + 96u, q);
  for (uint i = s; i > 0u; i--) {
    x = mont_sqr96(x, q, qinv);
    if ((exp >> (i - 1u)) & 1u) x = shl1_96(x);  // x < 4q, still fine for the next squaring
  }
  u96 r = mont_reduce96(x, q, qinv);
  *residue = r;
  return r.l0 == 1u && r.l1 == 0u && r.l2 == 0u;
}

// Each work-item tests VECTOR_SIZE consecutive entries of k_tab.
inline void portable_batch(uint exp, ulong k_base, __global const uint *k_tab, __global uint *RES,
                           uint format, uint max_bits RESIDUE_PARAM)
{
  uint first = (uint)get_global_id(0) * VECTOR_SIZE;
  for (uint j = 0; j < VECTOR_SIZE; j++) {
    uint i = first + j;
    ulong k = k_base + (ulong)NUM_CLASSES * k_tab[i];
    u96 q, r;
    int skipped;
    int found = 0;
    if (k >= k_base) {
      found = portable_test(exp, k, max_bits, &q, &r, &skipped);
    } else {
      skipped = 1;
      r.l0 = r.l1 = r.l2 = 0xFFFFFFFFu;
    }
    if (found) report_factor(RES, format, q);
#ifdef TOLVAN_RECORD_RESIDUES
    residues[3u * i] = r.l2;
    residues[3u * i + 1u] = r.l1;
    residues[3u * i + 2u] = r.l0;
#endif
  }
}

// ------------------------------------------------------------------------------------------------
// The shared entry of every factoring kernel: k_base as a 64-bit value, the result format.

inline void test_batch(uint exp, ulong k_base, __global const uint *k_tab, __global uint *RES,
                       uint format RESIDUE_PARAM)
{
  uint max_bits = min(format_max_bits(format), PORTABLE_Q_MAX_BITS);
  portable_batch(exp, k_base, k_tab, RES, format, max_bits RESIDUE_ARG);
}

inline ulong k_from_24(k3_arg k) { return (ulong)k.d0 | ((ulong)k.d1 << 24) | ((ulong)k.d2 << 48); }
inline ulong k_from_32(k3_arg k) { return (ulong)k.d0 | ((ulong)k.d1 << 32); }
inline ulong k_from_15(k5_arg k)
{
  return (ulong)k.d0 | ((ulong)k.d1 << 15) | ((ulong)k.d2 << 30) | ((ulong)k.d3 << 45) |
         ((ulong)k.d4 << 60);
}

// ------------------------------------------------------------------------------------------------
// Diagnostic kernel of --CLtest. Work-item g (linear index over both dimensions) computes
// n = hi*2^64 + lo + g (mod 2^128) and r = n mod q, using qr (a float slightly below 1/q) for
// quotient estimates and exact corrections. It takes a slot with atomic_inc(RES[0]) and, for
// slots below 10, writes g, r >> 32 and r & 0xFFFFFFFF. q must be in [1, 2^40), else r is all ones.

inline ulong reduce_with_reciprocal(ulong n, ulong q, float qr)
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
// 24-bit family: k_base in 24-bit limbs, results in 24-bit words.

__kernel void tolvan_cl_71(uint exp, k3_arg k_base, __global const uint *k_tab, uint shiftcount,
                           b8_arg b_preinit, __global uint *RES RESIDUE_PARAM)
{
  (void)shiftcount;
  (void)b_preinit;
  test_batch(exp, k_from_24(k_base), k_tab, RES, RESULT_24 RESIDUE_ARG);
}

__kernel void tolvan_cl_63(uint exp, k3_arg k_base, __global const uint *k_tab, uint shiftcount,
                           b8_arg b_preinit, __global uint *RES RESIDUE_PARAM)
{
  (void)shiftcount;
  (void)b_preinit;
  test_batch(exp, k_from_24(k_base), k_tab, RES, RESULT_24 RESIDUE_ARG);
}

__kernel void cl_barrett24_70(uint exp, k3_arg k_base, __global const uint *k_tab, uint shiftcount,
                              b8_arg b_preinit, __global uint *RES, int bit_min63 RESIDUE_PARAM)
{
  (void)shiftcount;
  (void)b_preinit;
  (void)bit_min63;
  test_batch(exp, k_from_24(k_base), k_tab, RES, RESULT_24 RESIDUE_ARG);
}

// ------------------------------------------------------------------------------------------------
// barrett32 family: k_base in 32-bit limbs, results in 32-bit words.

#define BARRETT32_KERNEL(name)                                                                    \
  __kernel void name(uint exp, k3_arg k_base, __global const uint *k_tab, uint shiftcount,       \
                     b8_arg b_preinit, __global uint *RES, int bit_max65 RESIDUE_PARAM)          \
  {                                                                                               \
    (void)shiftcount;                                                                             \
    (void)b_preinit;                                                                              \
    (void)bit_max65;                                                                              \
    test_batch(exp, k_from_32(k_base), k_tab, RES, RESULT_32 RESIDUE_ARG);                        \
  }

BARRETT32_KERNEL(cl_barrett32_79)
BARRETT32_KERNEL(cl_barrett32_77)
BARRETT32_KERNEL(cl_barrett32_76)
BARRETT32_KERNEL(cl_barrett32_92)
BARRETT32_KERNEL(cl_barrett32_88)
BARRETT32_KERNEL(cl_barrett32_87)
BARRETT32_KERNEL(cl_mg62)

// ------------------------------------------------------------------------------------------------
// barrett15 family: k_base in 15-bit limbs, b_in from bit 60, results in 30-bit words.

#define BARRETT15_KERNEL(name)                                                                    \
  __kernel void name(uint exp, k5_arg k_base, __global const uint *k_tab, uint shiftcount,       \
                     b8_arg b_in, __global uint *RES, int bit_max65 RESIDUE_PARAM)               \
  {                                                                                               \
    (void)shiftcount;                                                                             \
    (void)b_in;                                                                                   \
    (void)bit_max65;                                                                              \
    test_batch(exp, k_from_15(k_base), k_tab, RES, RESULT_30 RESIDUE_ARG);                        \
  }

BARRETT15_KERNEL(cl_barrett15_73)
BARRETT15_KERNEL(cl_barrett15_69)
BARRETT15_KERNEL(cl_barrett15_70)
BARRETT15_KERNEL(cl_barrett15_71)
BARRETT15_KERNEL(cl_barrett15_88)
BARRETT15_KERNEL(cl_barrett15_83)
BARRETT15_KERNEL(cl_barrett15_82)
BARRETT15_KERNEL(cl_mg88)
