// Included by tolvan_Kernels.cl inside TOLVAN_CPU_PATH: the CPU path's shared arithmetic (scalar
// 64-bit Montgomery chains, the limb arithmetic of DEFINE_VLIMB_ARITH written once for any vector
// width, lane moduli, the chunk set-up REGULAR_CHUNK / IRREGULAR_CHUNK and reporting) and the
// 16-lane chunk for compilers that target AVX-512 (cpu_chunk).

typedef unsigned __int128 u128;

// 16 lanes: two AVX-512 registers per limb, enough independent work to cover the latency of a
// squaring's chain of dependent multiplies.
#define CPU_CHUNK 16
// Groups of CPU_CHUNK per chunk. A squaring is a long chain of dependent multiplies, and the
// groups of a chunk share one loop so that their chains overlap. With 32 vector registers
// (AVX-512) three groups fit: measured on Zen 5, 48 candidates cost about 1.2 (below 2^64) to 1.35
// times what 32 did. (Without AVX-512 the AVX2 path below runs instead.)
#define CPU_GROUPS 3
#define CPU_LANES (CPU_GROUPS * CPU_CHUNK)
typedef ulong16 vlimb;
typedef long16 vmask;
typedef double16 vdouble;
typedef int16 vint;
typedef uint16 vuint;
#define VLOAD vload16
#define VSTORE vstore16
#define CONVERT_VDOUBLE convert_double16
#define CONVERT_VINT convert_int16
#define CONVERT_VUINT convert_uint16
#define CONVERT_VLIMB convert_ulong16

// Products of limbs below 2^32: the constant masks let the compiler use 32 x 32 -> 64-bit
// multiplies (and it drops the masks, since those multiplies read only the low halves).
#define MUL32(a, b) (((a) & 0xFFFFFFFFul) * ((b) & 0xFFFFFFFFul))

// Smallest q the CPU path takes. The start power needs its quotient 2^(top + R bits) / q below
// 2^49, which for top >= 1 bounds how far below R a chunk's q may lie.
#define CPU_Q_MIN_BITS 40u
#define START_QUOTIENT_BITS 49u

inline uint bit_length128(u128 v)
{
  ulong hi = (ulong)(v >> 64), lo = (ulong)v;
  return hi ? 128u - (uint)clz(hi) : (lo ? 64u - (uint)clz(lo) : 0u);
}

// 2^e as a double for 0 <= e < 1024.
inline double pow2_double(uint e) { return as_double((ulong)(1023u + e) << 52); }

// Exponent split: the largest start power top = exp >> s with top <= top_max, s squarings after.
inline uint squarings_for(uint exp, uint top_max)
{
  uint s = 0u;
  while ((exp >> s) > top_max) s++;
  return s;
}


// ---- scalar 64-bit Montgomery, R = 2^64, q < 2^64 ----
// REDC by subtraction: with m = T q^-1 mod 2^64 the low words of T and mq are equal, so
// (T - mq) / 2^64 is exactly the difference of the high words. No carry out of 2^128 arises,
// which is what lets the chains run right up to q < 2^64.

// q < 2^63: residues are signed, x in (-q, q). Then T = x^2 2^d < 2q^2 <= q 2^64, the result
// lies in (-q, T / 2^64) within (-q, q), and the squaring needs no correction step at all:
// three multiplies and a subtraction. The sign of x vanishes in x^2.
inline long mont_sqr64_signed(long x, ulong q, ulong qinv, uint d)
{
  u128 t = (u128)((__int128)x * x) << d;
  ulong m = (ulong)t * qinv;
  return (long)(ulong)(t >> 64) - (long)(ulong)(((u128)m * q) >> 64);
}

// 2^63 <= q < 2^64: x in [0, q), the difference of high words in (-q, q) is brought into [0, q),
// and a 1-bit doubles modulo q afterwards (2x would not fit in 64 bits).
inline ulong mont_sqr64_unsigned(ulong x, ulong q, ulong qinv, uint d)
{
  u128 t = (u128)x * x;
  ulong m = (ulong)t * qinv;
  // Borrow masks from 128-bit differences rather than comparisons: the compiler turns a select
  // inside a loop into a branch, which here mispredicts half the time.
  u128 diff = (u128)(t >> 64) - (((u128)m * q) >> 64);
  ulong r = (ulong)diff + (q & (ulong)(diff >> 64));
  if (d) {
    diff = ((u128)r << 1) - q;
    r = (ulong)diff + (q & (ulong)(diff >> 64));
  }
  return r;
}

// The lanes stay scalar: 64 x 64-bit products have no SIMD form on this target, and a vectorised
// lane loop would emulate them and shuffle every lane between registers.
#define FOR_EACH_CHAIN(statement)                                                                  \
  _Pragma("clang loop vectorize(disable) interleave(disable) unroll(full)")                        \
  for (int j = 0; j < CPU_CHUNK; j++) statement

// ---- w-bit limbs in 64-bit vector lanes, R = 2^(n w) >= 8 q ----
// Invariant of the squaring loop: x < 2q with normalised limbs (each below 2^w, the top one
// below 2^(w-2)). Then 2x^2 < 8q^2 and the reduction returns (T + mq)/R < 8q^2/R + q <= 2q.
// With w <= 30 no column sum reaches 2^64.

// m_i = -t_i / q mod 2^w clears the low limb of column i; only t_i's low w bits matter, and the
// multiply reads only its low 32 bits.
#define REDC_STEP(col, m, q0)                                                                      \
  m = MUL32(col, qinv) & M;                                                                         \
  col += MUL32(m, q0);

// The vector arithmetic, written once for lanes of any width W (16 here; the AVX2 path adds 4):
// DEFINE_VLIMB_ARITH defines each function with the name suffix S, for the W-lane vector types VL
// (the limbs, ulong), VM (signed masks, long), VU (uint), VI (int) and VD (double).
#define DEFINE_VLIMB_ARITH(W, S, VL, VM, VU, VI, VD)                                               \
/* -q^-1 mod 2^32 for odd q in each lane: (3q) xor 2 is right in 5 bits, Newton steps double       \
   that. */                                                                                        \
inline VU vneg_inverse32##S(VU q)                                                                  \
{                                                                                                  \
  VU x = (3u * q) ^ 2u;                                                                            \
  x *= 2u - q * x;                                                                                 \
  x *= 2u - q * x;                                                                                 \
  x *= 2u - q * x;                                                                                 \
  return 0u - x;                                                                                   \
}                                                                                                  \
                                                                                                   \
/* x^2 2^d / R mod q, n = 3 limbs, product scanning with the reduction interleaved. */             \
inline void vsqr3##S(VL *a0, VL *a1, VL *a2, VL q0, VL q1, VL q2, VL qinv, uint w,                 \
                  ulong M, uint d)                                                                 \
{                                                                                                  \
  VL b0 = *a0 << d, b1 = *a1 << d, b2 = *a2 << d;                                                  \
  VL c1 = b1 + b1, c2 = b2 + b2;                                                                   \
  VL m0, m1, m2;                                                                                   \
  VL t0 = MUL32(*a0, b0);                                                                          \
  VL t1 = MUL32(*a0, c1);                                                                          \
  VL t2 = MUL32(*a0, c2) + MUL32(*a1, b1);                                                         \
  VL t3 = MUL32(*a1, c2);                                                                          \
  VL t4 = MUL32(*a2, b2);                                                                          \
  REDC_STEP(t0, m0, q0);                                                                           \
  t1 += (t0 >> w) + MUL32(m0, q1);                                                                 \
  REDC_STEP(t1, m1, q0);                                                                           \
  t2 += (t1 >> w) + MUL32(m0, q2) + MUL32(m1, q1);                                                 \
  REDC_STEP(t2, m2, q0);                                                                           \
  t3 += (t2 >> w) + MUL32(m1, q2) + MUL32(m2, q1);                                                 \
  t4 += (t3 >> w) + MUL32(m2, q2);                                                                 \
  *a0 = t3 & M;                                                                                    \
  *a1 = t4 & M;                                                                                    \
  *a2 = t4 >> w;                                                                                   \
}                                                                                                  \
                                                                                                   \
inline void vsqr4##S(VL *a0, VL *a1, VL *a2, VL *a3, VL q0, VL q1, VL q2, VL q3,                   \
                  VL qinv, uint w, ulong M, uint d)                                                \
{                                                                                                  \
  VL b0 = *a0 << d, b1 = *a1 << d, b2 = *a2 << d, b3 = *a3 << d;                                   \
  VL c1 = b1 + b1, c2 = b2 + b2, c3 = b3 + b3;                                                     \
  VL m0, m1, m2, m3;                                                                               \
  VL t0 = MUL32(*a0, b0);                                                                          \
  VL t1 = MUL32(*a0, c1);                                                                          \
  VL t2 = MUL32(*a0, c2) + MUL32(*a1, b1);                                                         \
  VL t3 = MUL32(*a0, c3) + MUL32(*a1, c2);                                                         \
  VL t4 = MUL32(*a1, c3) + MUL32(*a2, b2);                                                         \
  VL t5 = MUL32(*a2, c3);                                                                          \
  VL t6 = MUL32(*a3, b3);                                                                          \
  REDC_STEP(t0, m0, q0);                                                                           \
  t1 += (t0 >> w) + MUL32(m0, q1);                                                                 \
  REDC_STEP(t1, m1, q0);                                                                           \
  t2 += (t1 >> w) + MUL32(m0, q2) + MUL32(m1, q1);                                                 \
  REDC_STEP(t2, m2, q0);                                                                           \
  t3 += (t2 >> w) + MUL32(m0, q3) + MUL32(m1, q2) + MUL32(m2, q1);                                 \
  REDC_STEP(t3, m3, q0);                                                                           \
  t4 += (t3 >> w) + MUL32(m1, q3) + MUL32(m2, q2) + MUL32(m3, q1);                                 \
  t5 += (t4 >> w) + MUL32(m2, q3) + MUL32(m3, q2);                                                 \
  t6 += (t5 >> w) + MUL32(m3, q3);                                                                 \
  *a0 = t4 & M;                                                                                    \
  *a1 = t5 & M;                                                                                    \
  *a2 = t6 & M;                                                                                    \
  *a3 = t6 >> w;                                                                                   \
}                                                                                                  \
                                                                                                   \
/* For R >= 4q only (the top bit level of 3 limbs): x < 2q becomes 2(x mod q) < 2q, i.e. the       \
   doubling of a 1-bit done outside the squaring, which here runs with d = 0 (x^2 < 4q^2 keeps     \
   the reduction below 2q). */                                                                     \
inline void vdouble3##S(VL *a0, VL *a1, VL *a2, VL q0, VL q1, VL q2, uint w, ulong M)              \
{                                                                                                  \
  VM u0 = as_long##W(*a0 - q0);                                                                    \
  VM u1 = as_long##W(*a1 - q1) + (u0 >> w);                                                        \
  VM u2 = as_long##W(*a2 - q2) + (u1 >> w);                                                        \
  /* u2 < 0: x < q, keep x; else take x - q. */                                                    \
  VL y0 = select(as_ulong##W(u0) & M, *a0, u2);                                                    \
  VL y1 = select(as_ulong##W(u1) & M, *a1, u2);                                                    \
  VL y2 = select(as_ulong##W(u2), *a2, u2);                                                        \
  *a2 = (y2 << 1) | (y1 >> (w - 1u));                                                              \
  *a1 = ((y1 << 1) & M) | (y0 >> (w - 1u));                                                        \
  *a0 = (y0 << 1) & M;                                                                             \
}                                                                                                  \
                                                                                                   \
/* x / R for 3 limbs: the result is at most q, and q only for x = 0 mod q. */                      \
inline void vleave3##S(VL t0, VL t1, VL t2, VL q0, VL q1, VL q2, VL qinv, uint w,                  \
                    ulong M, VL *r0, VL *r1, VL *r2)                                               \
{                                                                                                  \
  VL m0, m1, m2;                                                                                   \
  REDC_STEP(t0, m0, q0);                                                                           \
  t1 += (t0 >> w) + MUL32(m0, q1);                                                                 \
  REDC_STEP(t1, m1, q0);                                                                           \
  t2 += (t1 >> w) + MUL32(m0, q2) + MUL32(m1, q1);                                                 \
  REDC_STEP(t2, m2, q0);                                                                           \
  VL t3 = (t2 >> w) + MUL32(m1, q2) + MUL32(m2, q1);                                               \
  VL t4 = (t3 >> w) + MUL32(m2, q2);                                                               \
  *r0 = t3 & M;                                                                                    \
  *r1 = t4 & M;                                                                                    \
  *r2 = t4 >> w;                                                                                   \
}                                                                                                  \
                                                                                                   \
inline VD vto_double##S(VL l) { return convert_double##W(convert_int##W(l)); }                     \
                                                                                                   \
/* Start power 2^(top + n w) mod q in [0, 2q): quotient Q = floor(2^(top+nw)/q) (or one less)      \
   from doubles, split into two w-bit limbs; since 2^(top+nw) = 0 mod R and the remainder is       \
   below 2q < R, the remainder is simply -(Q q) mod R. */                                          \
inline void vstart##S(VL q0, VL q1, VL q2, VL q3, uint w, uint n, uint top, VL *r0,                \
                   VL *r1, VL *r2, VL *r3)                                                         \
{                                                                                                  \
  ulong M = (1ul << w) - 1ul;                                                                      \
  double bw = pow2_double(w);                                                                      \
  VD qd = vto_double##S(q2);                                                                       \
  if (n > 3u) qd += bw * vto_double##S(q3);                                                        \
  qd = vto_double##S(q0) + bw * (vto_double##S(q1) + bw * qd);                                     \
  /* Truncating conversions of non-negative values floor them (the library floor is slow here);    \
     z - Qh 2^w is exact, so Qh 2^w + Ql = floor(z). */                                            \
  VD z = fmax(pow2_double(top + n * w) / qd - 0.5, 0.0);                                           \
  VI zh = convert_int##W(z * as_double((ulong)(1023u - w) << 52)); /* z / 2^w, exact scaling */    \
  VL Qh = convert_ulong##W(zh);                                                                    \
  VL Ql = convert_ulong##W(convert_int##W(z - convert_double##W(zh) * bw));                        \
  VL p0 = MUL32(Ql, q0);                                                                           \
  VL p1 = MUL32(Ql, q1) + MUL32(Qh, q0) + (p0 >> w);                                               \
  VL p2 = MUL32(Ql, q2) + MUL32(Qh, q1) + (p1 >> w);                                               \
  VL p3 = n > 3u ? MUL32(Ql, q3) + MUL32(Qh, q2) + (p2 >> w) : 0ul;                                \
  /* R - P = (R - 1 - P) + 1, limb by limb; the carry out of the top limb is the "mod R". */       \
  VL t = (M - (p0 & M)) + 1ul;                                                                     \
  *r0 = t & M;                                                                                     \
  t = (M - (p1 & M)) + (t >> w);                                                                   \
  *r1 = t & M;                                                                                     \
  t = (M - (p2 & M)) + (t >> w);                                                                   \
  *r2 = t & M;                                                                                     \
  t = (M - (p3 & M)) + (t >> w);                                                                   \
  *r3 = n == 3u ? 0ul : t & M;                                                                     \
}                                                                                                  \
                                                                                                   \
/* x / R for 4 limbs: the result is at most q, and q only for x = 0 mod q. */                      \
inline void vleave4##S(VL t0, VL t1, VL t2, VL t3, VL q0, VL q1, VL q2, VL q3,                     \
                    VL qinv, uint w, ulong M, VL *r0, VL *r1, VL *r2, VL *r3)                      \
{                                                                                                  \
  VL m0, m1, m2, m3;                                                                               \
  REDC_STEP(t0, m0, q0);                                                                           \
  t1 += (t0 >> w) + MUL32(m0, q1);                                                                 \
  REDC_STEP(t1, m1, q0);                                                                           \
  t2 += (t1 >> w) + MUL32(m0, q2) + MUL32(m1, q1);                                                 \
  REDC_STEP(t2, m2, q0);                                                                           \
  t3 += (t2 >> w) + MUL32(m0, q3) + MUL32(m1, q2) + MUL32(m2, q1);                                 \
  REDC_STEP(t3, m3, q0);                                                                           \
  VL t4 = (t3 >> w) + MUL32(m1, q3) + MUL32(m2, q2) + MUL32(m3, q1);                               \
  VL t5 = (t4 >> w) + MUL32(m2, q3) + MUL32(m3, q2);                                               \
  VL t6 = (t5 >> w) + MUL32(m3, q3);                                                               \
  *r0 = t4 & M;                                                                                    \
  *r1 = t5 & M;                                                                                    \
  *r2 = t6 & M;                                                                                    \
  *r3 = t6 >> w;                                                                                   \
}                                                                                                  \
                                                                                                   \
/* Limbs of the moduli q = base + step t of CPU_CHUNK lanes, formed in vector registers. */        \
inline void vlimbs_from_t##S(VU t, u128 base, ulong step, uint w, VL *c0, VL *c1, VL *c2,          \
                          VL *c3)                                                                  \
{                                                                                                  \
  ulong M = (1ul << w) - 1ul;                                                                      \
  VL tv = convert_ulong##W(t);                                                                     \
  VL l0 = ((ulong)base & M) + MUL32(tv, step & M);                                                 \
  VL l1 = ((ulong)(base >> w) & M) + MUL32(tv, (step >> w) & M) + (l0 >> w);                       \
  VL l2 = ((ulong)(base >> (2u * w)) & M) + MUL32(tv, step >> (2u * w)) + (l1 >> w);               \
  VL l3 = ((ulong)(base >> (3u * w)) & M) + (l2 >> w);                                             \
  *c0 = l0 & M;                                                                                    \
  *c1 = l1 & M;                                                                                    \
  *c2 = l2 & M;                                                                                    \
  *c3 = l3 & M;                                                                                    \
}

DEFINE_VLIMB_ARITH(16, , ulong16, long16, uint16, int16, double16)

// 2^exp mod q for the three vector groups of a chunk, the lanes' q in n limbs of w bits (c0..c3,
// d0..d3, e0..e3; q >= 2^qlo_bits); the residues, fully reduced, go to r0..r3, s0..s3 and u0..u3.
// All three share one loop.
inline void vec_core(uint exp, vlimb c0, vlimb c1, vlimb c2, vlimb c3, vlimb d0, vlimb d1, vlimb d2,
                     vlimb d3, vlimb e0, vlimb e1, vlimb e2, vlimb e3, uint n, uint w, uint tight,
                     uint qlo_bits, vlimb *r0, vlimb *r1, vlimb *r2, vlimb *r3, vlimb *s0, vlimb *s1,
                     vlimb *s2, vlimb *s3, vlimb *u0, vlimb *u1, vlimb *u2, vlimb *u3)
{
  ulong M = (1ul << w) - 1ul;
  vlimb ci = CONVERT_VLIMB(vneg_inverse32(CONVERT_VUINT(c0))) & M;
  vlimb di = CONVERT_VLIMB(vneg_inverse32(CONVERT_VUINT(d0))) & M;
  uint s = squarings_for(exp, START_QUOTIENT_BITS + qlo_bits - n * w);
  uint top = exp >> s;
  vlimb a0, a1, a2, a3, b0, b1, b2, b3;
  vstart(c0, c1, c2, c3, w, n, top, &a0, &a1, &a2, &a3);
  vstart(d0, d1, d2, d3, w, n, top, &b0, &b1, &b2, &b3);
  vlimb ei = CONVERT_VLIMB(vneg_inverse32(CONVERT_VUINT(e0))) & M;
  vlimb x0, x1, x2, x3;
  vstart(e0, e1, e2, e3, w, n, top, &x0, &x1, &x2, &x3);
  // The squaring loops, written once; each argument is the step for the groups in the loop.
#define VEC_SQUARINGS(sqr3_tight, double3, sqr3, sqr4)                                            \
  if (n == 3u && tight) {                                                                          \
    for (uint i = s; i > 0u; i--) {                                                                \
      sqr3_tight;                                                                                  \
      if ((exp >> (i - 1u)) & 1u) {                                                                \
        double3;                                                                                   \
      }                                                                                            \
    }                                                                                              \
  } else if (n == 3u) {                                                                            \
    for (uint i = s; i > 0u; i--) {                                                                \
      uint d = (exp >> (i - 1u)) & 1u;                                                             \
      sqr3;                                                                                        \
    }                                                                                              \
  } else {                                                                                         \
    for (uint i = s; i > 0u; i--) {                                                                \
      uint d = (exp >> (i - 1u)) & 1u;                                                             \
      sqr4;                                                                                        \
    }                                                                                              \
  }
#define A_SQR3(d) vsqr3(&a0, &a1, &a2, c0, c1, c2, ci, w, M, d)
#define B_SQR3(d) vsqr3(&b0, &b1, &b2, d0, d1, d2, di, w, M, d)
#define X_SQR3(d) vsqr3(&x0, &x1, &x2, e0, e1, e2, ei, w, M, d)
#define A_DOUBLE3 vdouble3(&a0, &a1, &a2, c0, c1, c2, w, M)
#define B_DOUBLE3 vdouble3(&b0, &b1, &b2, d0, d1, d2, w, M)
#define X_DOUBLE3 vdouble3(&x0, &x1, &x2, e0, e1, e2, w, M)
#define A_SQR4(d) vsqr4(&a0, &a1, &a2, &a3, c0, c1, c2, c3, ci, w, M, d)
#define B_SQR4(d) vsqr4(&b0, &b1, &b2, &b3, d0, d1, d2, d3, di, w, M, d)
#define X_SQR4(d) vsqr4(&x0, &x1, &x2, &x3, e0, e1, e2, e3, ei, w, M, d)
  VEC_SQUARINGS(A_SQR3(0u); B_SQR3(0u); X_SQR3(0u), A_DOUBLE3; B_DOUBLE3; X_DOUBLE3,
                A_SQR3(d); B_SQR3(d); X_SQR3(d), A_SQR4(d); B_SQR4(d); X_SQR4(d))
#undef VEC_SQUARINGS
#undef A_SQR3
#undef B_SQR3
#undef X_SQR3
#undef A_DOUBLE3
#undef B_DOUBLE3
#undef X_DOUBLE3
#undef A_SQR4
#undef B_SQR4
#undef X_SQR4
  *u0 = *u1 = *u2 = *u3 = 0ul;
  if (n == 3u) {
    vleave3(a0, a1, a2, c0, c1, c2, ci, w, M, r0, r1, r2);
    vleave3(b0, b1, b2, d0, d1, d2, di, w, M, s0, s1, s2);
    *r3 = *s3 = 0ul;
    vleave3(x0, x1, x2, e0, e1, e2, ei, w, M, u0, u1, u2);
  } else {
    vleave4(a0, a1, a2, a3, c0, c1, c2, c3, ci, w, M, r0, r1, r2, r3);
    vleave4(b0, b1, b2, b3, d0, d1, d2, d3, di, w, M, s0, s1, s2, s3);
    vleave4(x0, x1, x2, x3, e0, e1, e2, e3, ei, w, M, u0, u1, u2, u3);
  }
}

// A chunk of q < 2^64: CPU_CHUNK scalar 64-bit chains (q[]) and 2 CPU_CHUNK lanes of 3 w-bit limbs
// (c0..c2 and e0..e2) in one loop. The chains are bound by the 64 x 64 -> 128-bit multiplier, the
// lanes by the SIMD multiplier; side by side (measured on Zen 3 with one vector group beside the
// chains) 32 candidates cost about 1.75 times what the 16 chains alone did.
// All start from the same power top of exp, so they share the squarings. res[j], r0..r2 and
// u0..u2 receive the residues.
inline void cpu64_core(uint exp, const ulong *q, vlimb c0, vlimb c1, vlimb c2, vlimb e0, vlimb e1,
                       vlimb e2, uint w, uint qlo_bits, uint hi_bits, ulong *res, vlimb *r0, vlimb *r1,
                       vlimb *r2, vlimb *u0, vlimb *u1, vlimb *u2)
{
  ulong qi[CPU_CHUNK], x[CPU_CHUNK];
  long xs[CPU_CHUNK];
  uint s = squarings_for(exp, START_QUOTIENT_BITS + qlo_bits - max(64u, 3u * w));
  uint top = exp >> s;
  double scale = pow2_double(top + 64u);
  uint inv32[CPU_CHUNK];
  VSTORE(vneg_inverse32(CONVERT_VUINT(VLOAD(0, q) & 0xFFFFFFFFul)), 0, inv32);
  for (int j = 0; j < CPU_CHUNK; j++) {
    // q^-1 mod 2^32, lifted to 64 bits by one Newton step.
    ulong x0 = 0ul - (ulong)inv32[j];
    qi[j] = x0 * (2ul - q[j] * x0);
    // 2^(top+64) mod q, the Montgomery form of 2^top: a quotient estimate from doubles that is
    // exact or one too small, then one conditional subtraction (in 128 bits: 2q may pass 2^64).
    double z = scale / (double)q[j] - 0.5;
    ulong quot = z > 0.0 ? (ulong)z : 0ul;  // truncation floors a positive value
    u128 y = ((u128)1 << (top + 64u)) - (u128)quot * q[j];
    x[j] = (ulong)(y >= q[j] ? y - q[j] : y);
    xs[j] = (long)x[j];
  }
  ulong M = (1ul << w) - 1ul;
  vlimb qinv = CONVERT_VLIMB(vneg_inverse32(CONVERT_VUINT(c0))) & M;
  vlimb a0, a1, a2, a3;
  vstart(c0, c1, c2, 0ul, w, 3u, top, &a0, &a1, &a2, &a3);
  vlimb ei = CONVERT_VLIMB(vneg_inverse32(CONVERT_VUINT(e0))) & M;
  vlimb x0, x1, x2, x3;
  vstart(e0, e1, e2, 0ul, w, 3u, top, &x0, &x1, &x2, &x3);
#define LANES_SQR3(d)                                                                              \
  vsqr3(&a0, &a1, &a2, c0, c1, c2, qinv, w, M, d);                                                 \
  vsqr3(&x0, &x1, &x2, e0, e1, e2, ei, w, M, d)
  // Separate bodies for 0- and 1-bits, so that every doubling is an add or nothing (measured: with
  // a shift by a variable bit the two halves hardly overlap).
#define FUSED_SQUARINGS(chain_step)                                                                \
  for (uint i = s; i > 0u; i--) {                                                                  \
    if ((exp >> (i - 1u)) & 1u) {                                                                  \
      FOR_EACH_CHAIN(chain_step(1u));                                                              \
      LANES_SQR3(1u);                                                                              \
    } else {                                                                                       \
      FOR_EACH_CHAIN(chain_step(0u));                                                              \
      LANES_SQR3(0u);                                                                              \
    }                                                                                              \
  }
#define SIGNED_STEP(d) xs[j] = mont_sqr64_signed(xs[j], q[j], qi[j], d)
#define UNSIGNED_STEP(d) x[j] = mont_sqr64_unsigned(x[j], q[j], qi[j], d)
  if (hi_bits <= 63u) {
    FUSED_SQUARINGS(SIGNED_STEP)
    FOR_EACH_CHAIN(x[j] = xs[j] < 0 ? (ulong)(xs[j] + (long)q[j]) : (ulong)xs[j]);
  } else {
    FUSED_SQUARINGS(UNSIGNED_STEP)
  }
#undef FUSED_SQUARINGS
#undef LANES_SQR3
#undef SIGNED_STEP
#undef UNSIGNED_STEP
  // x / 2^64 for x in [0, q): m q has low word x, so the quotient is -(high word of m q) mod q.
  for (int j = 0; j < CPU_CHUNK; j++) {
    ulong mh = (ulong)(((u128)(x[j] * qi[j]) * q[j]) >> 64);
    res[j] = mh ? q[j] - mh : 0ul;
  }
  vleave3(a0, a1, a2, c0, c1, c2, qinv, w, M, r0, r1, r2);
  vleave3(x0, x1, x2, e0, e1, e2, ei, w, M, u0, u1, u2);
}

inline u96 u96_from128(u128 v)
{
  u96 r;
  r.l0 = (uint)v;
  r.l1 = (uint)(v >> 32);
  r.l2 = (uint)(v >> 64);
  return r;
}

// Limb layout for a chunk whose largest q has hi_bits bits: n = 0 means the 64-bit chains (and
// 3-limb lanes beside them); else the fewest limbs with n w >= hi_bits + 3 (R >= 8q) and w <= 30,
// except that 3 limbs of 30 bits also take q of 88 bits (R >= 4q) with the doubling outside the
// squaring.
inline uint limb_count(uint hi_bits) { return hi_bits <= 64u ? 0u : (hi_bits + 2u <= 90u ? 3u : 4u); }
inline uint limb_width(uint hi_bits, uint n) { return min((hi_bits + 3u + n - 1u) / n, 30u); }
inline uint limbs_tight(uint hi_bits, uint n, uint w) { return n == 3u && hi_bits + 3u > 3u * w; }

// Limbs of CPU_CHUNK moduli in vector lanes.
inline void vlimbs_of(const u128 *q, uint w, vlimb *c0, vlimb *c1, vlimb *c2, vlimb *c3)
{
  ulong M = (1ul << w) - 1ul;
  ulong l0[CPU_CHUNK], l1[CPU_CHUNK], l2[CPU_CHUNK], l3[CPU_CHUNK];
  for (int j = 0; j < CPU_CHUNK; j++) {
    l0[j] = (ulong)q[j] & M;
    l1[j] = (ulong)(q[j] >> w) & M;
    l2[j] = (ulong)(q[j] >> (2u * w)) & M;
    l3[j] = (ulong)(q[j] >> (3u * w)) & M;
  }
  *c0 = VLOAD(0, l0);
  *c1 = VLOAD(0, l1);
  *c2 = VLOAD(0, l2);
  *c3 = VLOAD(0, l3);
}

inline void vresidues_of(vlimb r0, vlimb r1, vlimb r2, vlimb r3, uint w, u128 *res)
{
  ulong l0[CPU_CHUNK], l1[CPU_CHUNK], l2[CPU_CHUNK], l3[CPU_CHUNK];
  VSTORE(r0, 0, l0);
  VSTORE(r1, 0, l1);
  VSTORE(r2, 0, l2);
  VSTORE(r3, 0, l3);
  for (int j = 0; j < CPU_CHUNK; j++)
    res[j] = (u128)l0[j] | ((u128)l1[j] << w) | ((u128)l2[j] << (2u * w)) | ((u128)l3[j] << (3u * w));
}


inline uint vmin_all(vuint t)
{
  uint8 t8 = min(t.lo, t.hi);
  uint4 t4 = min(t8.lo, t8.hi);
  uint2 t2 = min(t4.lo, t4.hi);
  return min(t2.x, t2.y);
}

inline uint vmax_all(vuint t)
{
  uint8 t8 = max(t.lo, t.hi);
  uint4 t4 = max(t8.lo, t8.hi);
  uint2 t2 = max(t4.lo, t4.hi);
  return max(t2.x, t2.y);
}

// Moduli of a chunk formed lane by lane (a partial chunk, or one not wholly inside the
// arithmetic's range) from the lanes' offsets t[]: lanes past count, wrapped k and q outside
// (2^CPU_Q_MIN_BITS, 2^max_bits) are dead. Returns the largest live q, or an odd stand-in when
// every lane is dead.
inline u128 lane_moduli(ulong k_base, const uint *t_lane, uint count, uint max_bits, u128 base,
                        ulong step, int lanes, u128 *q, int *live)
{
  u128 qmax = 0;
  for (int j = 0; j < lanes; j++) {
    uint t = t_lane[j];
    ulong k = k_base + (ulong)NUM_CLASSES * t;
    q[j] = base + (u128)step * t;
    uint bits = bit_length128(q[j]);
    live[j] = j < (int)count && k >= k_base && bits <= max_bits && bits > CPU_Q_MIN_BITS;
    if (live[j] && q[j] > qmax) qmax = q[j];
  }
  return qmax ? qmax : ((u128)1 << 63) - 25u;
}

// The set-up of a chunk's lanes, shared by the 16-lane and the AVX2 chunk: macros over the chunk
// function's own variables (k_base, base, step, count, max_bits, q, live, and the layout n, w,
// hi_bits, qlo_bits, regular it sets), so that both compile as they did when each spelled it out.
// A full chunk of offsets t_min .. t_max forms its moduli in vector registers when it is regular:
// every k below 2^64 and every q in (2^CPU_Q_MIN_BITS, 2^max_bits) with the start quotient
// 2^(top + R bits) / q below 2^START_QUOTIENT_BITS for a top >= 1 (R bits = r_need). n limbs of w
// bits (n = 0: q < 2^64, the scalar chains beside 3-limb lanes) follow from the largest q.
#define REGULAR_CHUNK(t_min, t_max)                                                                \
  uint lo_bits = bit_length128(base + (u128)step * (t_min));                                       \
  hi_bits = bit_length128(base + (u128)step * (t_max));                                            \
  n = limb_count(hi_bits);                                                                         \
  w = limb_width(hi_bits, n ? n : 3u);                                                             \
  qlo_bits = lo_bits - 1u;                                                                         \
  uint r_need = n ? n * w : max(64u, 3u * w);                                                      \
  regular = (u128)k_base + (u128)NUM_CLASSES * (t_max) < ((u128)1 << 64) && hi_bits <= max_bits && \
            lo_bits > CPU_Q_MIN_BITS && lo_bits + START_QUOTIENT_BITS >= r_need + 2u
// Any other chunk, lane by lane from its offsets t[]: the moduli and live lanes of lane_moduli,
// the layout of the largest live q, and dead as well the lanes too far below it for the start
// power. Dead lanes take the largest q as a stand-in modulus.
#define IRREGULAR_CHUNK(t, lanes)                                                                  \
  u128 qmax = lane_moduli(k_base, t, count, max_bits, base, step, lanes, q, live);                 \
  hi_bits = bit_length128(qmax);                                                                   \
  n = limb_count(hi_bits);                                                                         \
  w = limb_width(hi_bits, n ? n : 3u);                                                             \
  uint r_need = n ? n * w : max(64u, 3u * w);                                                      \
  u128 qmin = qmax;                                                                                \
  for (int j = 0; j < (lanes); j++) {                                                              \
    if (live[j] && bit_length128(q[j]) + START_QUOTIENT_BITS < r_need + 2u) live[j] = 0;           \
    if (live[j] && q[j] < qmin) qmin = q[j];                                                       \
    if (!live[j]) q[j] = qmax;                                                                     \
  }                                                                                                \
  qlo_bits = bit_length128(qmin) - 1u

// Reports and records a chunk's lanes; a residue of 1 in a live lane is a factor.
inline void report_lanes(const u128 *q, const u128 *res, const int *live, uint first, uint count,
                         __global uint *RES, uint format RESIDUE_PARAM)
{
  for (int j = 0; j < (int)count; j++) {
    if (live[j] && res[j] == 1u) report_factor(RES, format, u96_from128(q[j]));
#ifdef TOLVAN_RECORD_RESIDUES
    u96 r = u96_from128(res[j]);
    if (!live[j]) r.l0 = r.l1 = r.l2 = 0xFFFFFFFFu;
    residues[3u * (first + j)] = r.l2;
    residues[3u * (first + j) + 1u] = r.l1;
    residues[3u * (first + j) + 2u] = r.l0;
#endif
  }
}

// Tests the candidates k_base + NUM_CLASSES * k_tab[first + j], j < count <= CPU_LANES, as
// CPU_GROUPS groups of CPU_CHUNK: below 2^64 the first group in 64-bit chains and the others in
// 3-limb lanes beside them, above that all groups in vector lanes.
// q = (2 k_base exp + 1) + (2 NUM_CLASSES exp) t: a full chunk whose q all lie inside the
// arithmetic's range (the normal case) forms its moduli from that in vector registers, and only a
// chunk with a hit forms each q. Any other chunk is prepared lane by lane: lanes past count,
// wrapped k, q outside [2^CPU_Q_MIN_BITS, 2^max_bits) and q too far below the chunk's largest for
// the start power are computed on a stand-in modulus and never reported.
inline void cpu_chunk(uint exp, ulong k_base, __global const uint *k_tab, uint first, uint count,
                      __global uint *RES, uint format, uint max_bits RESIDUE_PARAM)
{
  u128 q[CPU_LANES], res[CPU_LANES];
  int live[CPU_LANES];
  ulong q64[CPU_CHUNK];
  uint tt[CPU_LANES];
  vlimb c0 = 0ul, c1 = 0ul, c2 = 0ul, c3 = 0ul, d0 = 0ul, d1 = 0ul, d2 = 0ul, d3 = 0ul;
  vlimb e0 = 0ul, e1 = 0ul, e2 = 0ul, e3 = 0ul;
  u128 base = (((u128)k_base * exp) << 1) | 1u;
  ulong step = 2ul * NUM_CLASSES * exp;
  uint n = 0u, w = 1u, hi_bits = 0u, qlo_bits = 0u;
  int regular = 0;
  if (count == CPU_LANES) {
    vuint ta = VLOAD(0, k_tab + first), tb = VLOAD(0, k_tab + first + CPU_CHUNK);
    vuint tc = VLOAD(0, k_tab + first + 2 * CPU_CHUNK);
    uint t_min = vmin_all(min(min(ta, tb), tc)), t_max = vmax_all(max(max(ta, tb), tc));
    REGULAR_CHUNK(t_min, t_max);
    if (regular) {
      VSTORE(ta, 0, tt);
      VSTORE(tb, 0, tt + CPU_CHUNK);
      VSTORE(tc, 0, tt + 2 * CPU_CHUNK);
      vlimbs_from_t(tc, base, step, w, &e0, &e1, &e2, &e3);
      for (int j = 0; j < CPU_LANES; j++) live[j] = 1;
      if (n == 0u) {
        for (int j = 0; j < CPU_CHUNK; j++) q64[j] = (ulong)base + step * tt[j];
      } else {
        vlimbs_from_t(ta, base, step, w, &c0, &c1, &c2, &c3);
      }
      vlimbs_from_t(tb, base, step, w, &d0, &d1, &d2, &d3);
    }
  }
  if (!regular) {
    for (int j = 0; j < CPU_LANES; j++) tt[j] = k_tab[first + min((uint)j, count - 1u)];
    IRREGULAR_CHUNK(tt, CPU_LANES);
    for (int j = 0; j < CPU_CHUNK; j++) q64[j] = (ulong)q[j];
    vlimbs_of(q, w, &c0, &c1, &c2, &c3);
    vlimbs_of(q + CPU_CHUNK, w, &d0, &d1, &d2, &d3);
    vlimbs_of(q + 2 * CPU_CHUNK, w, &e0, &e1, &e2, &e3);
  }

  vlimb r0, r1, r2, r3, s0, s1, s2, s3 = 0ul, u0, u1, u2, u3 = 0ul;
  int any_hit;
  if (n == 0u) {
    ulong r64[CPU_CHUNK];
    cpu64_core(exp, q64, d0, d1, d2, e0, e1, e2, w, qlo_bits, hi_bits, r64, &s0, &s1, &s2, &u0, &u1,
               &u2);
    any_hit = 0;
    for (int j = 0; j < CPU_CHUNK; j++) {
      any_hit |= r64[j] == 1ul;
      res[j] = r64[j];
    }
    r0 = r1 = r2 = r3 = 0ul;
  } else {
    uint tight = limbs_tight(hi_bits, n, w);
    vec_core(exp, c0, c1, c2, c3, d0, d1, d2, d3, e0, e1, e2, e3, n, w, tight, qlo_bits, &r0, &r1,
             &r2, &r3, &s0, &s1, &s2, &s3, &u0, &u1, &u2, &u3);
    any_hit = any((r0 == 1ul) & ((r1 | r2 | r3) == 0ul));
  }
  any_hit |= any((s0 == 1ul) & ((s1 | s2 | s3) == 0ul));
  any_hit |= any((u0 == 1ul) & ((u1 | u2 | u3) == 0ul));
#ifndef TOLVAN_RECORD_RESIDUES
  if (!any_hit) return;
#endif
  if (n) vresidues_of(r0, r1, r2, r3, w, res);
  vresidues_of(s0, s1, s2, s3, w, res + CPU_CHUNK);
  vresidues_of(u0, u1, u2, u3, w, res + 2 * CPU_CHUNK);
  if (regular) {
    for (int j = 0; j < CPU_LANES; j++) q[j] = base + (u128)step * tt[j];
  }
  report_lanes(q, res, live, first, count, RES, format RESIDUE_ARG);
}
