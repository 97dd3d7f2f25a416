// tolvan's OpenCL kernels: each tests a batch of factor candidates q = 2*k*exp + 1 of the Mersenne
// number 2^exp - 1 by computing 2^exp mod q and reports every q for which the result is 1.
// Build macros: VECTOR_SIZE (candidates per work-item, the host's launch divisor), MORE_CLASSES
// (k steps by 4620 instead of 420), TOLVAN_PORTABLE (test-only: use the GPU arithmetic on any
// device), TOLVAN_RECORD_RESIDUES (test-only: every kernel takes a trailing buffer and writes each
// candidate's residue into it), TOLVAN_IFMA (the host's CPU, which is the device, executes AVX-512
// IFMA), TOLVAN_AVX2 (test and benchmark: the CPU path for devices without AVX-512 on any x86-64
// CPU device). CL_GPU_SIEVE and SMALL_EXP are accepted and change nothing here.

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

// ------------------------------------------------------------------------------------------------
// GPU arithmetic (any device when TOLVAN_PORTABLE is defined). Each kernel family has its own
// Montgomery arithmetic, sized for the multipliers of the GPUs it is preferred on:
//   GPU_ARITH_64L  q < 2^62, two 32-bit words, doubling folded in (cl_mg62);
//   GPU_ARITH_64   q < 2^64, two 32-bit words, doubling after the reduction (tolvan_cl_63);
//   GPU_ARITH_3x30 q < 2^87, three 30-bit limbs, 32 x 32 -> 64-bit multiply-adds (cl_barrett32
//     up to 87 bits);
//   GPU_ARITH_4x25 q < 2^93, four 25-bit limbs, the same multiply-adds (cl_barrett32_88, _92);
//   GPU_ARITH_4x23M q < 2^89, four 23-bit limbs whose products come from 24-bit multipliers, low
//     and high half (the 15- and 24-bit families above 71 bits);
//   GPU_ARITH_3x24M q < 2^69, three 24-bit limbs through 24-bit multipliers (cl_barrett15_69/70);
//   GPU_ARITH_3x24R q < 2^71, the same, with x < q kept by one subtraction per step, as R = 2^72
//     is only 2q (tolvan_cl_71, cl_barrett24_70, cl_barrett15_71).
// The doubled operands of a squaring (2x for the cross products, 2^d x for a 1-bit) must fit the
// multiplier: 31 bits for 30-bit limbs, 24 bits for 23-bit limbs. Three 24-bit limbs double only
// their small top limb as an operand and shift the lower square terms as column parts.
// Limbs narrower than the word leave headroom: no column sum of a squaring can overflow its 64-bit
// accumulator, so no product needs a carry test; each column is split once, by a shift.
// Every kernel starts from 2^top in Montgomery form (top = the exponent's leading 6 bits) and
// squares once per remaining exponent bit, doubling on a 1-bit.

#define GPU_ARITH_64L 0
#define GPU_ARITH_64 1
#define GPU_ARITH_3x30 2
#define GPU_ARITH_4x25 3
#define GPU_ARITH_4x23M 4
#define GPU_ARITH_3x24M 5
#define GPU_ARITH_3x24R 6

// Smallest q the start power takes (it begins at 2^57 < q).
#define GPU_Q_MIN_BITS 57u

// Largest q bit length of each arithmetic: below it its lazy bounds hold (R >= 8q for limbs,
// R >= 4q for cl_mg62's two words with x < 2q; tolvan_cl_63 keeps x < q up to 2^64).
static inline uint gpu_arith_max_bits(uint arith)
{
  switch (arith) {
    case GPU_ARITH_64L: return 62u;
    case GPU_ARITH_64: return 64u;
    case GPU_ARITH_3x30: return 87u;
    case GPU_ARITH_4x23M: return 89u;
    case GPU_ARITH_3x24M: return 69u;
    case GPU_ARITH_3x24R: return 71u;
    default: return 93u;
  }
}

// -q^-1 mod 2^32 for odd q0: (3q) xor 2 is right in 5 bits, each Newton step x(2 - qx) doubles
// that.
static inline uint neg_inverse32(uint q0)
{
  uint x = (3u * q0) ^ 2u;
  x *= 2u - q0 * x;
  x *= 2u - q0 * x;
  x *= 2u - q0 * x;
  return 0u - x;
}

// q^-1 mod 2^64 for odd q: the 32-bit inverse, then one Newton step in 64 bits (32 -> 64 bits
// right), so that only one step pays for 64-bit products.
static inline ulong inverse64(ulong q)
{
  ulong x = (ulong)(0u - neg_inverse32((uint)q));
  return x * (2ul - q * x);
}

static inline float u96_to_float(u96 x)
{
  return (float)x.l2 * 0x1p64f + (float)x.l1 * 0x1p32f + (float)x.l0;
}

// 2^e mod q, as a value below 2q, for 2^57 < q < 2^95 and e >= 57: from 2^57 (already reduced),
// steps r <- r 2^c mod q with c <= 18. The quotient comes from a single-precision reciprocal biased
// low by 2^-19, more than all rounding errors together (< 2^-20 relative), so it is exact or one
// too small (the shortfall is below 0.75 for quotients below 2^19): r stays below 2q. As the true
// remainder is below 2q < 2^96, it is computed modulo 2^96, where 2^e vanishes.
static inline u96 gpu_start(uint e, u96 q)
{
  float inv = (1.0f / u96_to_float(q)) * (1.0f - 0x1p-19f);
  u96 r = {0u, 1u << 25, 0u};
  for (uint b = 57u; b < e;) {
    uint c = min(e - b, 18u);
    uint quot = (uint)(u96_to_float(r) * (float)(1u << c) * inv);
    u96 n;
    n.l2 = (r.l2 << c) | (r.l1 >> (32u - c));
    n.l1 = (r.l1 << c) | (r.l0 >> (32u - c));
    n.l0 = r.l0 << c;
    // p = quot * q mod 2^96
    ulong p01 = (ulong)quot * q.l0;
    ulong p12 = (ulong)quot * q.l1 + (p01 >> 32);
    uint p2 = quot * q.l2 + (uint)(p12 >> 32);
    // r = n - p mod 2^96
    ulong lo = ((ulong)n.l1 << 32 | n.l0) - ((p12 << 32) | (uint)p01);
    r.l0 = (uint)lo;
    r.l1 = (uint)(lo >> 32);
    r.l2 = n.l2 - p2 - (((ulong)n.l1 << 32 | n.l0) < ((p12 << 32) | (uint)p01) ? 1u : 0u);
    b += c;
  }
  return r;
}

static inline ulong u96_low64(u96 x) { return (ulong)x.l1 << 32 | x.l0; }

// ---- two 32-bit words, R = 2^64 ----
// REDC by subtraction: with m = T q^-1 mod 2^64 the low words of T and m q are equal, so
// (T - m q) / 2^64 is the difference of the high words, in (-q, T / 2^64). For T < q 2^64 one
// conditional add of q brings it into [0, q). The low words of m q are never formed.

// (T - m q) / 2^64 mod q in [0, q) for T = th 2^64 + (t1 t0) < q 2^64.
static inline ulong redc64(uint t0, uint t1, ulong th, uint q0, uint q1, uint v0, uint v1)
{
  ulong a = (ulong)t0 * v0;
  uint m0 = (uint)a;
  uint m1 = (uint)(a >> 32) + t0 * v1 + t1 * v0;
  ulong b0 = (ulong)m0 * q0;
  ulong b1 = (ulong)m0 * q1 + (b0 >> 32);
  ulong b2 = (ulong)m1 * q0 + (uint)b1;
  ulong mqh = (ulong)m1 * q1 + (b1 >> 32) + (b2 >> 32);
  ulong r = th - mqh;
  return th < mqh ? r + upsample(q1, q0) : r;
}

// x^2 / 2^64 mod q for x < 2q, q < 2^62 (so T = x^2 < 4q^2 <= q 2^64 and 2 x1 fits a word).
static inline ulong mont_sqr64_lazy(ulong x, uint q0, uint q1, uint v0, uint v1)
{
  uint x0 = (uint)x, x1 = (uint)(x >> 32);
  ulong p00 = (ulong)x0 * x0;
  ulong mid = (ulong)x0 * (x1 << 1) + (p00 >> 32);
  ulong th = (ulong)x1 * x1 + (mid >> 32);
  return redc64((uint)p00, (uint)mid, th, q0, q1, v0, v1);
}

// x^2 / 2^64 mod q for x < q < 2^64: the cross product is doubled in 65 bits.
static inline ulong mont_sqr64(ulong x, uint q0, uint q1, uint v0, uint v1)
{
  uint x0 = (uint)x, x1 = (uint)(x >> 32);
  ulong p00 = (ulong)x0 * x0;
  ulong s = (ulong)x0 * x1;
  ulong c1 = (p00 >> 32) + (uint)((uint)s << 1);
  ulong th = (ulong)x1 * x1 + (s >> 31) + (c1 >> 32);
  return redc64((uint)p00, (uint)c1, th, q0, q1, v0, v1);
}

// 2^exp mod q in two words; lazy: q < 2^62 and the doubling is a shift of a value below q.
static inline u96 gpu_pow64(uint exp, u96 q, uint s, uint top, int lazy)
{
  ulong qq = u96_low64(q);
  ulong v = inverse64(qq);
  uint q0 = q.l0, q1 = q.l1, v0 = (uint)v, v1 = (uint)(v >> 32);
  u96 st = gpu_start(top + 64u, q);
  ulong x = u96_low64(st);
  if (st.l2 != 0u || x >= qq) x -= qq;  // [0, q)
  if (lazy) {
    for (uint i = s; i > 0u; i--)
      x = mont_sqr64_lazy(x, q0, q1, v0, v1) << ((exp >> (i - 1u)) & 1u);
  } else {
    for (uint i = s; i > 0u; i--) {
      x = mont_sqr64(x, q0, q1, v0, v1);
      if ((exp >> (i - 1u)) & 1u) x = x >= qq - x ? x - (qq - x) : x + x;
    }
  }
  ulong r = redc64((uint)x, (uint)(x >> 32), 0ul, q0, q1, v0, v1);  // x < 2q: r in [0, q)
  u96 res = {(uint)r, (uint)(r >> 32), 0u};
  return res;
}

// ---- N limbs of W bits in 32-bit words, R = 2^(N W) >= 8q ----
// Invariant of the squaring loop: x < 2q, limbs below 2^W. Then T = 2^d x^2 < 8q^2 and the
// reduction returns (T + m q) / R < 8q^2 / R + q <= 2q. Product scanning, the reduction
// interleaved: m_k clears column k. Column sums stay below 2^64 for W <= 30 (N = 3) and W = 24
// (N = 4), so the only work between columns is one shift.

// Products of the 32-bit family: one 32 x 32 -> 64-bit multiply-add each; m_k from a 32-bit
// multiply.
#define PROD32(a, b) ((ulong)(a) * (b))
#define MLO32(a, b) ((a) * (b))
// Products of 24-bit operands through 24-bit multipliers (low 32 and high 16 bits of the
// product); the masks only tell the compiler the operands' width.
#define PROD24(a, b) ((ulong)((a) & 0xFFFFFFu) * ((b) & 0xFFFFFFu))
#define MLO24(a, b) (((a) & 0xFFFFFFu) * ((b) & 0xFFFFFFu))

// x <- x^2 2^d / R mod q (square = 1) or x <- x / R mod q (square = 0; then the result is at most
// q, and q only when x = 0 mod q). FULL: the limbs use the multiplier's whole width. REDUCE: for
// R >= 2q only, x < q in and out (T = 2^d x^2 < 2q^2 gives a result below 2q^2/R + q <= 2q).
#define DEFINE_MONT_LIMBS(NAME, N, W, PROD, MLO, FULL, REDUCE)                                   \
  static inline void NAME(uint *a, const uint *q, uint qinv, uint d, int square)                 \
  {                                                                                              \
    const uint M = (1u << W) - 1u;                                                               \
    uint b[N], e[N], m[N], r[N];                                                                 \
    _Pragma("unroll") for (int i = 0; i < N; i++)                                                \
    {                                                                                            \
      b[i] = a[i] << d;                                                                          \
      e[i] = a[i] << 1;                                                                          \
    }                                                                                            \
    ulong t = 0ul;                                                                               \
    _Pragma("unroll") for (int k = 0; k < 2 * N - 1; k++)                                        \
    {                                                                                            \
      if (square && FULL) {                                                                      \
        /* limbs as wide as the multiplier: the doublings act on the column's square part */     \
        ulong u = 0ul;                                                                           \
        _Pragma("unroll") for (int i = 0; i < N; i++)                                            \
        {                                                                                        \
          int j = k - i;                                                                         \
          if (j > i && j < N) u = PROD(a[i], a[j]) + u;                                          \
        }                                                                                        \
        u <<= 1;                                                                                 \
        if ((k & 1) == 0 && k / 2 < N) u = PROD(a[k / 2], a[k / 2]) + u;                         \
        t += u << d;                                                                             \
      } else if (square) {                                                                       \
        _Pragma("unroll") for (int i = 0; i < N; i++)                                            \
        {                                                                                        \
          int j = k - i;                                                                         \
          if (j == i) t = PROD(a[i], b[i]) + t;                                                  \
          if (j > i && j < N) t = PROD(e[i], b[j]) + t;                                          \
        }                                                                                        \
      } else if (k < N) {                                                                        \
        t += a[k];                                                                               \
      }                                                                                          \
      _Pragma("unroll") for (int i = 0; i < N; i++)                                              \
      {                                                                                          \
        int j = k - i;                                                                           \
        if (i < k && j >= 1 && j < N) t = PROD(m[i], q[j]) + t;                                  \
      }                                                                                          \
      if (k < N) {                                                                               \
        m[k] = MLO((uint)t, qinv) & M;                                                           \
        t = PROD(m[k], q[0]) + t;                                                                \
      } else {                                                                                   \
        r[k - N] = (uint)t & M;                                                                  \
      }                                                                                          \
      t >>= W;                                                                                   \
    }                                                                                            \
    r[N - 1] = (uint)t;                                                                          \
    if (REDUCE) {                                                                                \
      /* from [0, 2q) into [0, q): subtract q where that does not borrow */                      \
      int c = 0;                                                                                 \
      uint v[N];                                                                                 \
      _Pragma("unroll") for (int i = 0; i < N; i++)                                              \
      {                                                                                          \
        int diff = (int)r[i] - (int)q[i] + c;                                                    \
        v[i] = (uint)diff & M;                                                                   \
        c = diff < 0 ? -1 : 0;                                                                   \
      }                                                                                          \
      _Pragma("unroll") for (int i = 0; i < N; i++) r[i] = c < 0 ? r[i] : v[i];                  \
    }                                                                                            \
    _Pragma("unroll") for (int i = 0; i < N; i++) a[i] = r[i];                                   \
  }

DEFINE_MONT_LIMBS(mont_3x30, 3, 30, PROD32, MLO32, 0, 0)
DEFINE_MONT_LIMBS(mont_4x25, 4, 25, PROD32, MLO32, 0, 0)

// ---- three 24-bit limbs through 24-bit multipliers, R = 2^72 ----
// Every operand stays within 24 bits, so each product is one low and one high 24-bit multiply and
// nothing reaches the 32-bit multipliers. The doubled top limb 2^(1+d) x2 fits 24 bits while
// x < 2q < 2^70 (lazy form), 2 x2 while x < q < 2^71 (reduced form); the square terms of the two
// lower limbs are shifted as 64-bit column parts instead. Column sums stay below 2^52, so the
// carry into the next column is a 32-bit word, formed by one shift.
static inline void mont_3x24(uint *a, const uint *q, uint qinv, uint d, int square, int reduce)
{
  const uint M = 0xFFFFFFu;
  uint a0 = a[0], a1 = a[1], a2 = a[2], q0 = q[0], q1 = q[1], q2 = q[2];
  uint e2 = reduce ? a2 << 1 : a2 << (1u + d);  // the cross products' doubling (and 2^d if lazy)
  uint f2 = a2 << d;
  uint sd = reduce ? d : 0u;  // the 2^d still to apply to the columns holding x2
  ulong t;
  uint m0, m1, m2, r0, r1, r2;
  t = square ? PROD24(a0, a0) << d : (ulong)a0;
  m0 = MLO24((uint)t, qinv);
  t = (uint)((t + PROD24(m0, q0)) >> 24);
  t += square ? PROD24(a0, a1) << (1u + d) : (ulong)a1;
  t += PROD24(m0, q1);
  m1 = MLO24((uint)t, qinv);
  t = (uint)((t + PROD24(m1, q0)) >> 24);
  if (square) {
    t += reduce ? (PROD24(a1, a1) + PROD24(a0, e2)) << d : (PROD24(a1, a1) << d) + PROD24(a0, e2);
  } else {
    t += a2;
  }
  t += PROD24(m0, q2) + PROD24(m1, q1);
  m2 = MLO24((uint)t, qinv);
  t = (uint)((t + PROD24(m2, q0)) >> 24);
  if (square) t += PROD24(a1, e2) << sd;
  t += PROD24(m1, q2) + PROD24(m2, q1);
  r0 = (uint)t & M;
  t = (uint)(t >> 24);
  if (square) t += PROD24(a2, f2);
  t += PROD24(m2, q2);
  if (reduce) {
    // from [0, 2q) into [0, q): with t = r1 + 2^24 r2 (48 bits), r - q = (r0 - q0) + 2^24 (t -
    // q1 - 2^24 q2), one borrow chain; it stays signed in 64 bits
    uint u0 = r0 - q0;
    ulong w = t - ((ulong)q2 << 24 | q1) - (ulong)(r0 < q0);
    if ((long)w >= 0) {
      r0 = u0;
      t = w;
    }
    r0 &= M;  // after the choice, so that the compiler sees 24-bit limbs
  }
  r1 = (uint)t & M;
  r2 = (uint)(t >> 24);
  a[0] = r0;
  a[1] = r1;
  a[2] = r2;
}
static inline void mont_3x24m(uint *a, const uint *q, uint qinv, uint d, int square)
{
  mont_3x24(a, q, qinv, d, square, 0);
}
static inline void mont_3x24r(uint *a, const uint *q, uint qinv, uint d, int square)
{
  mont_3x24(a, q, qinv, d, square, 1);
}
DEFINE_MONT_LIMBS(mont_4x23m, 4, 23, PROD24, MLO24, 0, 0)

// W bits of x from bit pos (pos + W <= 96).
static inline uint u96_bits(u96 x, uint pos, uint W)
{
  ulong lo = u96_low64(x);
  ulong v = pos >= 64u ? (ulong)x.l2 >> (pos - 64u)
                       : (lo >> pos) | (pos == 0u ? 0ul : (ulong)x.l2 << (64u - pos));
  return (uint)v & ((1u << W) - 1u);
}

// x - q when x >= q, else x.
static inline u96 u96_below(u96 x, u96 q)
{
  ulong xl = u96_low64(x), ql = u96_low64(q);
  uint borrow = xl < ql ? 1u : 0u;
  if (x.l2 < q.l2 || (x.l2 - q.l2 < borrow)) return x;
  u96 r;
  ulong d = xl - ql;
  r.l0 = (uint)d;
  r.l1 = (uint)(d >> 32);
  r.l2 = x.l2 - q.l2 - borrow;
  return r;
}

static inline u96 u96_from_limbs(const uint *a, uint N, uint W)
{
  u96 r = {0u, 0u, 0u};
  for (uint i = N; i > 0u; i--) {
    r.l2 = (r.l2 << W) | (r.l1 >> (32u - W));
    r.l1 = (r.l1 << W) | (r.l0 >> (32u - W));
    r.l0 = (r.l0 << W) | a[i - 1u];
  }
  return r;
}

// 2^exp mod q in N limbs of W bits with the arithmetic given.
#define GPU_POW_LIMBS(MONT, N, W, exp, q, s, top, result)                                        \
  {                                                                                              \
    uint ql[N], a[N];                                                                            \
    _Pragma("unroll") for (uint i = 0; i < N; i++) ql[i] = u96_bits(q, W * i, W);                \
    uint qinv = neg_inverse32(ql[0]) & ((1u << W) - 1u);                                         \
    u96 st = u96_below(gpu_start(top + N * W, q), q);                                            \
    _Pragma("unroll") for (uint i = 0; i < N; i++) a[i] = u96_bits(st, W * i, W);                \
    for (uint i = s; i > 0u; i--) MONT(a, ql, qinv, (exp >> (i - 1u)) & 1u, 1);                  \
    MONT(a, ql, qinv, 0u, 0);                                                                    \
    result = u96_from_limbs(a, N, W);                                                            \
  }

// k * exp as a 96-bit number.
static inline u96 mul_k_exp(ulong k, uint exp)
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

// Tests candidate k with the arithmetic given. Returns 1 for a factor, 0 otherwise; *residue
// receives 2^exp mod q, or all ones when q lies outside the arithmetic's range.
static inline int gpu_test(uint exp, ulong k, uint arith, uint max_bits, u96 *qout, u96 *residue)
{
  u96 kp = mul_k_exp(k, exp);
  // q = 2kp + 1 lies in (2^MIN, 2^max_bits) exactly when kp lies in [2^(MIN-1), 2^(max_bits-1)).
  int in_range = (max_bits >= 65u ? (kp.l2 >> (max_bits - 65u)) == 0u
                                  : kp.l2 == 0u && (kp.l1 >> (max_bits - 33u)) == 0u) &&
                 (kp.l2 != 0u || kp.l1 >= (1u << (GPU_Q_MIN_BITS - 33u)));
  u96 q;
  q.l0 = (kp.l0 << 1) | 1u;
  q.l1 = (kp.l1 << 1) | (kp.l0 >> 31);
  q.l2 = (kp.l2 << 1) | (kp.l1 >> 31);
  *qout = q;
  if (!in_range) {
    residue->l0 = residue->l1 = residue->l2 = 0xFFFFFFFFu;
    return 0;
  }
  // The top bits of exp form the start power; the remaining s bits are squarings.
  uint nbits = 32u - clz(exp);
  uint s = nbits > 6u ? nbits - 6u : 0u;
  uint top = exp >> s;
  u96 r;
  if (arith == GPU_ARITH_64L || arith == GPU_ARITH_64) {
    r = gpu_pow64(exp, q, s, top, arith == GPU_ARITH_64L);
  } else if (arith == GPU_ARITH_3x30) {
    GPU_POW_LIMBS(mont_3x30, 3u, 30u, exp, q, s, top, r)
  } else if (arith == GPU_ARITH_4x25) {
    GPU_POW_LIMBS(mont_4x25, 4u, 25u, exp, q, s, top, r)
  } else if (arith == GPU_ARITH_3x24M) {
    GPU_POW_LIMBS(mont_3x24m, 3u, 24u, exp, q, s, top, r)
  } else if (arith == GPU_ARITH_3x24R) {
    GPU_POW_LIMBS(mont_3x24r, 3u, 24u, exp, q, s, top, r)
  } else {
    GPU_POW_LIMBS(mont_4x23m, 4u, 23u, exp, q, s, top, r)
  }
  *residue = r;
  return r.l0 == 1u && r.l1 == 0u && r.l2 == 0u;
}

// One candidate of a batch that starts at k_base: a k below k_base wrapped past 2^64 and is no
// candidate. Its residue goes to slot `slot` when residues are recorded.
static inline void gpu_test_one(uint exp, ulong k_base, ulong k, uint arith, uint max_bits,
                                __global uint *RES, uint format RESIDUE_PARAM, uint slot)
{
  u96 q, r;
  int found = 0;
  if (k >= k_base) {
    found = gpu_test(exp, k, arith, max_bits, &q, &r);
  } else {
    r.l0 = r.l1 = r.l2 = 0xFFFFFFFFu;
  }
  if (found) report_factor(RES, format, q);
#ifdef TOLVAN_RECORD_RESIDUES
  residues[3u * slot] = r.l2;
  residues[3u * slot + 1u] = r.l1;
  residues[3u * slot + 2u] = r.l0;
#endif
}

// Each work-item tests VECTOR_SIZE consecutive entries of k_tab.
static inline void gpu_batch(uint exp, ulong k_base, __global const uint *k_tab, __global uint *RES,
                             uint format, uint arith RESIDUE_PARAM)
{
  uint max_bits = min(format_max_bits(format), gpu_arith_max_bits(arith));
  uint first = (uint)get_global_id(0) * VECTOR_SIZE;
  for (uint j = 0; j < VECTOR_SIZE; j++) {
    uint i = first + j;
    gpu_test_one(exp, k_base, k_base + (ulong)NUM_CLASSES * k_tab[i], arith, max_bits, RES,
                 format RESIDUE_ARG, i);
  }
}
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
    u128 qmin = base + (u128)step * t_min, qmax = base + (u128)step * t_max;
    uint lo_bits = bit_length128(qmin);
    hi_bits = bit_length128(qmax);
    n = limb_count(hi_bits);
    w = limb_width(hi_bits, n ? n : 3u);
    qlo_bits = lo_bits - 1u;
    // The start quotient 2^(top + R bits) / q must stay below 2^START_QUOTIENT_BITS for a top >= 1.
    uint r_need = n ? n * w : max(64u, 3u * w);
    regular = (u128)k_base + (u128)NUM_CLASSES * t_max < ((u128)1 << 64) && hi_bits <= max_bits &&
              lo_bits > CPU_Q_MIN_BITS && lo_bits + START_QUOTIENT_BITS >= r_need + 2u;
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
    u128 qmax = lane_moduli(k_base, tt, count, max_bits, base, step, CPU_LANES, q, live);
    hi_bits = bit_length128(qmax);
    n = limb_count(hi_bits);
    w = limb_width(hi_bits, n ? n : 3u);
    uint r_need = n ? n * w : max(64u, 3u * w);
    u128 qmin = qmax;
    for (int j = 0; j < CPU_LANES; j++) {
      if (live[j] && bit_length128(q[j]) + START_QUOTIENT_BITS < r_need + 2u) live[j] = 0;
      if (live[j] && q[j] < qmin) qmin = q[j];
      if (!live[j]) q[j] = qmax;
    }
    qlo_bits = bit_length128(qmin) - 1u;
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

// ---- AVX-512 IFMA: two 52-bit limbs, R = 2^104 ----
// Only when the host has told the compiler (TOLVAN_IFMA) that this x86-64 CPU runs
// vpmadd52luq/vpmadd52huq: the device compiler's own target lacks them, so they are reached
// through inline assembly. The operands are 512-bit vectors, so a compiler that does not target
// AVX-512 at all keeps the plain CPU path. Each instruction adds the low or the high 52 bits of
// the 104-bit product of two lanes' low 52 bits to a 64-bit accumulator, so columns need no
// carry chains. A chunk is IFMA_VECTORS vectors of 8 lanes, squared side by side: one squaring is
// a chain of about 25 cycles of latency through its multiplies, and six vectors keep the two
// IFMA units fed (measured on Zen 5: 4 vectors 32, 6 vectors 29, 8 vectors 30.5 cycles per
// candidate). q < 2^96 keeps every value below 4q < 2^98, so 2 x (top limb) still fits 52 bits
// and the squaring needs no separate doubling of its cross product.
#if defined(TOLVAN_IFMA) && defined(__x86_64__) && defined(__AVX512F__)
#define TOLVAN_IFMA_PATH 1
#elif defined(TOLVAN_IFMA) && defined(TOLVAN_RECORD_RESIDUES)
// A test build of the IFMA path must not pass by quietly testing the other one.
#error "TOLVAN_IFMA is defined, but this compiler does not target x86-64 with AVX-512"
#endif

#ifdef TOLVAN_IFMA_PATH
typedef ulong8 v52;
typedef long8 v52s;
#define IFMA_VECTORS 6
#define IFMA_LANES (8 * IFMA_VECTORS)
#define M52 0xFFFFFFFFFFFFFul
// Largest start power: 2^(top + 104) mod q costs a division step per 48 bits, a squaring saved
// per bit of top.
#define IFMA_TOP_MAX 63u
#define IFMA_STEP_BITS 48u

#define FOR_EACH_VECTOR(statement)                                                                 \
  _Pragma("unroll") for (int v = 0; v < IFMA_VECTORS; v++) statement
#define VEC(statement) FOR_EACH_VECTOR({ statement; })

// acc + low / high 52 bits of a * b (the low 52 bits of each lane of a and b).
inline v52 madd52lo(v52 acc, v52 a, v52 b)
{
  __asm__("vpmadd52luq %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  return acc;
}

inline v52 madd52hi(v52 acc, v52 a, v52 b)
{
  __asm__("vpmadd52huq %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  return acc;
}

// x^2 2^d / 2^104 mod q for x = a0 + a1 2^52 < 4q, d in {0, 1}, in every vector: the result is
// below 16q^2/2^104 + q < 2q, times 2^d below 4q, with a0 < 2^52 again.
// m_i = t_i (-q^-1) mod 2^52 clears column i; t_i + lo(m_i q0) is a multiple of 2^52, so its
// carry is (t_i + 2^52 - 1) >> 52 and the product itself is never formed. Columns are split into
// two accumulators where that shortens the chain of dependent multiplies, and every step is
// written for all vectors at once: one vector's squaring is a chain of about 25 cycles, and the
// core overlaps the vectors only when their instructions arrive interleaved.
__attribute__((always_inline)) inline void ifma_sqr(v52 *a0, v52 *a1, const v52 *q0, const v52 *q1, const v52 *qinv, uint d)
{
  v52 z = 0ul, t0[IFMA_VECTORS], t1[IFMA_VECTORS], t2[IFMA_VECTORS], t3[IFMA_VECTORS],
      m[IFMA_VECTORS], u[IFMA_VECTORS];
  VEC(t0[v] = madd52lo(z, a0[v], a0[v]));
  VEC(t1[v] = madd52hi(z, a0[v], a0[v]));
  VEC(m[v] = a1[v] + a1[v]);
  VEC(t1[v] = madd52lo(t1[v], a0[v], m[v]));
  VEC(t2[v] = madd52hi(z, a0[v], m[v]));
  VEC(m[v] = madd52lo(z, t0[v], qinv[v]));
  VEC(t2[v] = madd52lo(t2[v], a1[v], a1[v]));
  VEC(t3[v] = madd52hi(z, a1[v], a1[v]));
  VEC(u[v] = madd52hi((t0[v] + M52) >> 52, m[v], q0[v]));
  VEC(t1[v] = madd52lo(t1[v], m[v], q1[v]));
  VEC(t2[v] = madd52hi(t2[v], m[v], q1[v]));
  VEC(t1[v] += u[v]);
  VEC(m[v] = madd52lo(z, t1[v], qinv[v]));
  VEC(u[v] = madd52hi((t1[v] + M52) >> 52, m[v], q0[v]));
  VEC(t2[v] = madd52lo(t2[v], m[v], q1[v]));
  VEC(t3[v] = madd52hi(t3[v], m[v], q1[v]));
  VEC(t2[v] += u[v]);
  VEC(a0[v] = (t2[v] << d) & M52);
  VEC(a1[v] = (t3[v] << d) + (t2[v] >> (52u - d)));
}

// x / 2^104 mod q for x < 4q: at most q, and q only for x = 0 mod q.
inline void ifma_leave(v52 a0, v52 a1, v52 q0, v52 q1, v52 qinv, v52 *r0, v52 *r1)
{
  v52 z = 0ul;
  v52 m0 = madd52lo(z, a0, qinv);
  v52 t1 = madd52lo(madd52hi((a0 + M52) >> 52, m0, q0), m0, q1) + a1;
  v52 t2 = madd52hi(z, m0, q1);
  v52 m1 = madd52lo(z, t1, qinv);
  t2 = madd52lo(madd52hi(t2 + ((t1 + M52) >> 52), m1, q0), m1, q1);
  *r0 = t2 & M52;
  *r1 = madd52hi(t2 >> 52, m1, q1);
}

// 2^e mod q, below 2q, for q >= 2^b, b < e: from 2^b, steps x <- x 2^c mod q with c <= 45. The
// quotient of x 2^c / q < 2^46 comes from doubles, whose rounding errors stay below 2^-4 of it;
// biased down by 1/2 it is exact or one too small, so the remainder lies in [0, 2q) < 2^104 and
// can be computed modulo 2^104. The steps form a chain of long latency: all vectors go together.
__attribute__((always_inline)) inline void ifma_start(const v52 *q0, const v52 *q1, uint b, uint e,
                                                      v52 *x0, v52 *x1)
{
  v52 z = 0ul, quot[IFMA_VECTORS];
  double8 inv[IFMA_VECTORS];
  VEC(inv[v] = 1.0 / (convert_double8(q0[v]) + convert_double8(q1[v]) * 0x1p52));
  VEC(x0[v] = b < 52u ? 1ul << b : 0ul);
  VEC(x1[v] = b < 52u ? 0ul : 1ul << (b - 52u));
  while (b < e) {
    uint c = min(e - b, IFMA_STEP_BITS);
    double scale = pow2_double(c);
    VEC(quot[v] = convert_ulong8(fmax((convert_double8(x0[v]) + convert_double8(x1[v]) * 0x1p52) *
                                          inv[v] * scale - 0.5,
                                      0.0)));  // truncation floors
    VEC({
      v52 p0 = madd52lo(z, quot[v], q0[v]);
      v52 p1 = madd52hi(madd52lo(z, quot[v], q1[v]), quot[v], q0[v]);
      v52s d0 = as_long8(((x0[v] << c) & M52) - p0);
      v52s d1 = as_long8((((x1[v] << c) | (x0[v] >> (52u - c))) & M52) - p1) + (d0 >> 52);
      x0[v] = as_ulong8(d0) & M52;
      x1[v] = as_ulong8(d1) & M52;
    });
    b += c;
  }
}

// -q^-1 mod 2^52 for odd q0: (3q) xor 2 is right in 5 bits, four Newton steps make 80.
inline v52 ifma_neg_inverse(v52 q0)
{
  v52 x = (3ul * q0) ^ 2ul;
  x *= 2ul - q0 * x;
  x *= 2ul - q0 * x;
  x *= 2ul - q0 * x;
  x *= 2ul - q0 * x;
  return (0ul - x) & M52;
}

// 2^exp mod q in every lane of the chunk (q >= 2^qlo_bits), fully reduced (or q for a residue 0).
inline void ifma_core(uint exp, const v52 *q0, const v52 *q1, uint qlo_bits, v52 *r0, v52 *r1)
{
  v52 qinv[IFMA_VECTORS], a0[IFMA_VECTORS], a1[IFMA_VECTORS];
  uint s = squarings_for(exp, IFMA_TOP_MAX);
  uint top = exp >> s;
  VEC(qinv[v] = ifma_neg_inverse(q0[v]));
  ifma_start(q0, q1, qlo_bits, top + 104u, a0, a1);
  for (uint i = s; i > 0u; i--) ifma_sqr(a0, a1, q0, q1, qinv, (exp >> (i - 1u)) & 1u);
  FOR_EACH_VECTOR(ifma_leave(a0[v], a1[v], q0[v], q1[v], qinv[v], &r0[v], &r1[v]));
}

// Tests the candidates k_base + NUM_CLASSES * t[j], j < count <= IFMA_LANES (t[] holds IFMA_LANES
// offsets; those past count repeat the last and are never reported), for any caller that has
// gathered its offsets into private memory. Moduli are formed in vector registers for a full
// chunk inside the range, lane by lane otherwise; only a chunk with a hit (or a recording build)
// turns its residues back into numbers. Recorded residues go to slots first, first + 1, ...
inline void ifma_lanes(uint exp, ulong k_base, const uint *t, uint count, __global uint *RES,
                       uint format, uint max_bits, uint first RESIDUE_PARAM)
{
  u128 q[IFMA_LANES], res[IFMA_LANES];
  int live[IFMA_LANES];
  v52 q0[IFMA_VECTORS], q1[IFMA_VECTORS], r0[IFMA_VECTORS], r1[IFMA_VECTORS];
  u128 base = (((u128)k_base * exp) << 1) | 1u;
  ulong step = 2ul * NUM_CLASSES * exp;
  uint qlo_bits = 0u;
  int regular = 0;
  if (count == IFMA_LANES) {
    uint8 lo = vload8(0, t), hi = lo;
    FOR_EACH_VECTOR({
      lo = min(lo, vload8(v, t));
      hi = max(hi, vload8(v, t));
    });
    uint t_min = vmin_all((uint16)(lo, lo)), t_max = vmax_all((uint16)(hi, hi));
    uint lo_bits = bit_length128(base + (u128)step * t_min);
    regular = (u128)k_base + (u128)NUM_CLASSES * t_max < ((u128)1 << 64) &&
              bit_length128(base + (u128)step * t_max) <= max_bits && lo_bits > CPU_Q_MIN_BITS;
    if (regular) {
      // q = base + step t: step t < 2^79 as one IFMA pair, since t < 2^32 and step < 2^47.
      v52 b0 = (ulong)base & M52, b1 = (ulong)(base >> 52);
      FOR_EACH_VECTOR({
        v52 tv = convert_ulong8(vload8(v, t));
        v52 l0 = madd52lo(b0, tv, (v52)step);
        q1[v] = madd52hi(b1, tv, (v52)step) + (l0 >> 52);
        q0[v] = l0 & M52;
      });
      for (int j = 0; j < IFMA_LANES; j++) live[j] = 1;
      qlo_bits = lo_bits - 1u;
    }
  }
  if (!regular) {
    u128 qmax = lane_moduli(k_base, t, count, max_bits, base, step, IFMA_LANES, q, live);
    u128 qmin = qmax;
    for (int j = 0; j < IFMA_LANES; j++) {
      if (!live[j]) q[j] = qmax;
      if (q[j] < qmin) qmin = q[j];
    }
    qlo_bits = bit_length128(qmin) - 1u;
    ulong l0[IFMA_LANES], l1[IFMA_LANES];
    for (int j = 0; j < IFMA_LANES; j++) {
      l0[j] = (ulong)q[j] & M52;
      l1[j] = (ulong)(q[j] >> 52);
    }
    FOR_EACH_VECTOR({
      q0[v] = vload8(v, l0);
      q1[v] = vload8(v, l1);
    });
  }
  ifma_core(exp, q0, q1, qlo_bits, r0, r1);
  int any_hit = 0;
  FOR_EACH_VECTOR(any_hit |= any((r0[v] == 1ul) & (r1[v] == 0ul)));
#ifndef TOLVAN_RECORD_RESIDUES
  if (!any_hit) return;
#endif
  ulong l0[IFMA_LANES], l1[IFMA_LANES];
  FOR_EACH_VECTOR({
    vstore8(r0[v], v, l0);
    vstore8(r1[v], v, l1);
  });
  for (int j = 0; j < IFMA_LANES; j++) {
    res[j] = (u128)l0[j] | ((u128)l1[j] << 52);
    if (regular) q[j] = base + (u128)step * t[j];
  }
  report_lanes(q, res, live, first, count, RES, format RESIDUE_ARG);
}

// The CPU sieve's chunk of the launch's offsets k_tab[first ...].
inline void ifma_chunk(uint exp, ulong k_base, __global const uint *k_tab, uint first, uint count,
                       __global uint *RES, uint format, uint max_bits RESIDUE_PARAM)
{
  uint t[IFMA_LANES];
  if (count == IFMA_LANES) {
    FOR_EACH_VECTOR(vstore8(vload8(v, k_tab + first), v, t));
  } else {
    for (int j = 0; j < IFMA_LANES; j++) t[j] = k_tab[first + min((uint)j, count - 1u)];
  }
  ifma_lanes(exp, k_base, t, count, RES, format, max_bits, first RESIDUE_ARG);
}
#define CHUNK_LANES IFMA_LANES
#define CHUNK_TEST ifma_chunk
#endif  // TOLVAN_IFMA_PATH

// ---- AVX2: vectors of 4 lanes, one register per limb ----
// A CPU with AVX2 and no AVX-512 has 16 vector registers. In 16-lane vectors the three limbs of a
// residue alone fill 12 of them and the squaring spills about every other instruction; here the
// lanes are vectors of 4 (one ymm register per limb), AVX2_VECTORS of them squared one after the
// other in the same loop, so that one squaring's temporaries fit the registers and the core's
// out-of-order window overlaps the vectors' chains of dependent multiplies. The arithmetic is the
// 16-lane path's (DEFINE_VLIMB_ARITH at width 4): below 2^64 AVX2_CHAINS lanes run as scalar
// 64-bit Montgomery chains beside the vectors (the scalar multiplier works beside the SIMD one),
// above it every lane is in 3 limbs (q < 2^88) or 4 limbs of up to 30 bits. TOLVAN_AVX2 selects
// this path on any x86-64 CPU device (to test it on a CPU with AVX-512); without it, a device
// compiler that targets no AVX-512 takes it.
#if defined(TOLVAN_CPU_PATH) && !defined(TOLVAN_IFMA_PATH) && \
    (defined(TOLVAN_AVX2) || !defined(__AVX512F__))
#define TOLVAN_AVX2_PATH 1
#elif defined(TOLVAN_AVX2) && defined(TOLVAN_RECORD_RESIDUES)
// A test build of the AVX2 path must not pass by quietly testing another one.
#error "TOLVAN_AVX2 is defined, but this build runs another path (IFMA, portable or not x86-64)"
#endif

#ifdef TOLVAN_AVX2_PATH
typedef ulong4 v4;
DEFINE_VLIMB_ARITH(4, _x4, ulong4, long4, uint4, int4, double4)

// Vectors per chunk and, below 2^64, the lanes of the first vectors that run as scalar chains
// instead (a multiple of 4).
#ifndef AVX2_VECTORS
#define AVX2_VECTORS 6
#endif
#define AVX2_LANES (4 * AVX2_VECTORS)
#ifndef AVX2_CHAINS
#define AVX2_CHAINS 12
#endif
#define AVX2_CHAIN_VECTORS (AVX2_CHAINS / 4)

#define FOR_VECTORS_FROM(from, statement)                                                          \
  _Pragma("unroll") for (int v = (from); v < AVX2_VECTORS; v++) statement
#define FOR_CHAINS(statement)                                                                      \
  _Pragma("clang loop vectorize(disable) interleave(disable) unroll(full)")                        \
  for (int j = 0; j < AVX2_CHAINS; j++) statement

// 2^exp mod q in every lane of a chunk: the vectors' q in n limbs of w bits (c0..c3), their
// residues, fully reduced, to r0..r3. n = 0 means q < 2^64: the first AVX2_CHAINS lanes are then
// scalar chains on q64[] with residues in res64[], the other vectors 3-limb lanes. q >= 2^qlo_bits
// for every lane, q < 2^hi_bits. Separate loop bodies for 0- and 1-bits make every doubling an
// add or nothing; the branch repeats the exponent's bit pattern in every chunk.
inline void avx2_core(uint exp, const ulong *q64, const v4 *c0, const v4 *c1, const v4 *c2,
                      const v4 *c3, uint n, uint w, uint qlo_bits, uint hi_bits, v4 *r0, v4 *r1,
                      v4 *r2, v4 *r3, ulong *res64)
{
  ulong M = (1ul << w) - 1ul;
  uint nl = n ? n : 3u;
  uint s = squarings_for(exp, START_QUOTIENT_BITS + qlo_bits - (n ? n * w : max(64u, 3u * w)));
  uint top = exp >> s;
  int from = n ? 0 : AVX2_CHAIN_VECTORS;
  v4 qi[AVX2_VECTORS], a0[AVX2_VECTORS], a1[AVX2_VECTORS], a2[AVX2_VECTORS], a3[AVX2_VECTORS];
  FOR_VECTORS_FROM(0, {
    a0[v] = a1[v] = a2[v] = a3[v] = qi[v] = 0ul;
    if (v >= from) {
      qi[v] = convert_ulong4(vneg_inverse32_x4(convert_uint4(c0[v]))) & M;
      vstart_x4(c0[v], c1[v], c2[v], c3[v], w, nl, top, &a0[v], &a1[v], &a2[v], &a3[v]);
    }
  });
  ulong qc[AVX2_CHAINS], qic[AVX2_CHAINS], x[AVX2_CHAINS];
  long xs[AVX2_CHAINS];
  if (n == 0u) {
    uint inv32[AVX2_CHAINS];
    for (int v = 0; v < AVX2_CHAIN_VECTORS; v++)
      vstore4(vneg_inverse32_x4(convert_uint4(vload4(v, q64) & 0xFFFFFFFFul)), v, inv32);
    double scale = pow2_double(top + 64u);
    for (int j = 0; j < AVX2_CHAINS; j++) {
      qc[j] = q64[j];
      // q^-1 mod 2^32, lifted to 64 bits by one Newton step; the start power 2^(top+64) mod q from
      // a quotient that is exact or one too small, as in the 16-lane path.
      ulong y0 = 0ul - (ulong)inv32[j];
      qic[j] = y0 * (2ul - qc[j] * y0);
      double z = scale / (double)qc[j] - 0.5;
      ulong quot = z > 0.0 ? (ulong)z : 0ul;
      u128 y = ((u128)1 << (top + 64u)) - (u128)quot * qc[j];
      x[j] = (ulong)(y >= qc[j] ? y - qc[j] : y);
      xs[j] = (long)x[j];
    }
  }

#define AVX2_SQUARINGS(step)                                                                       \
  for (uint i = s; i > 0u; i--) {                                                                  \
    if ((exp >> (i - 1u)) & 1u) {                                                                  \
      step(1u);                                                                                    \
    } else {                                                                                       \
      step(0u);                                                                                    \
    }                                                                                              \
  }
#define LANES3(from, d)                                                                            \
  FOR_VECTORS_FROM(from, vsqr3_x4(&a0[v], &a1[v], &a2[v], c0[v], c1[v], c2[v], qi[v], w, M, d))
#define SIGNED_CHAINS(d)                                                                           \
  FOR_CHAINS(xs[j] = mont_sqr64_signed(xs[j], qc[j], qic[j], d));                                  \
  LANES3(AVX2_CHAIN_VECTORS, d)
#define UNSIGNED_CHAINS(d)                                                                         \
  FOR_CHAINS(x[j] = mont_sqr64_unsigned(x[j], qc[j], qic[j], d));                                  \
  LANES3(AVX2_CHAIN_VECTORS, d)
#define LANES3_ALL(d) LANES3(0, d)
#define LANES3_TIGHT(d)                                                                            \
  FOR_VECTORS_FROM(0, {                                                                            \
    vsqr3_x4(&a0[v], &a1[v], &a2[v], c0[v], c1[v], c2[v], qi[v], w, M, 0u);                       \
    if (d) vdouble3_x4(&a0[v], &a1[v], &a2[v], c0[v], c1[v], c2[v], w, M);                        \
  })
#define LANES4(d)                                                                                  \
  FOR_VECTORS_FROM(0, vsqr4_x4(&a0[v], &a1[v], &a2[v], &a3[v], c0[v], c1[v], c2[v], c3[v], qi[v], \
                               w, M, d))
  if (n == 0u && hi_bits <= 63u) {
    AVX2_SQUARINGS(SIGNED_CHAINS)
    FOR_CHAINS(x[j] = xs[j] < 0 ? (ulong)(xs[j] + (long)qc[j]) : (ulong)xs[j]);
  } else if (n == 0u) {
    AVX2_SQUARINGS(UNSIGNED_CHAINS)
  } else if (n == 3u && limbs_tight(hi_bits, n, w)) {
    AVX2_SQUARINGS(LANES3_TIGHT)
  } else if (n == 3u) {
    AVX2_SQUARINGS(LANES3_ALL)
  } else {
    AVX2_SQUARINGS(LANES4)
  }
#undef AVX2_SQUARINGS
#undef LANES3
#undef SIGNED_CHAINS
#undef UNSIGNED_CHAINS
#undef LANES3_ALL
#undef LANES3_TIGHT
#undef LANES4

  if (n == 0u) {
    // x / 2^64 for x in [0, q): m q has low word x, so the quotient is -(high word of m q) mod q.
    for (int j = 0; j < AVX2_CHAINS; j++) {
      ulong mh = (ulong)(((u128)(x[j] * qic[j]) * qc[j]) >> 64);
      res64[j] = mh ? qc[j] - mh : 0ul;
    }
  }
  FOR_VECTORS_FROM(0, {
    r0[v] = r1[v] = r2[v] = r3[v] = 0ul;
    if (v >= from && n == 4u)
      vleave4_x4(a0[v], a1[v], a2[v], a3[v], c0[v], c1[v], c2[v], c3[v], qi[v], w, M, &r0[v],
                 &r1[v], &r2[v], &r3[v]);
    else if (v >= from)
      vleave3_x4(a0[v], a1[v], a2[v], c0[v], c1[v], c2[v], qi[v], w, M, &r0[v], &r1[v], &r2[v]);
  });
}

// Tests the candidates k_base + NUM_CLASSES * t[j], j < count <= AVX2_LANES (t[] holds AVX2_LANES
// offsets; those past count repeat the last and are never reported), with the limb layout of the
// 16-lane path (limb_count, limb_width). A full chunk inside the range forms its moduli in vector
// registers, any other chunk lane by lane (dead lanes on a stand-in modulus, never reported); only
// a chunk with a hit (or a recording build) turns its residues back into numbers.
inline void avx2_lanes(uint exp, ulong k_base, const uint *t, uint count, __global uint *RES,
                       uint format, uint max_bits, uint first RESIDUE_PARAM)
{
  u128 q[AVX2_LANES], res[AVX2_LANES];
  int live[AVX2_LANES];
  ulong q64[AVX2_CHAINS];
  v4 c0[AVX2_VECTORS], c1[AVX2_VECTORS], c2[AVX2_VECTORS], c3[AVX2_VECTORS];
  u128 base = (((u128)k_base * exp) << 1) | 1u;
  ulong step = 2ul * NUM_CLASSES * exp;
  uint n = 0u, w = 1u, hi_bits = 0u, qlo_bits = 0u;
  int regular = 0;
  if (count == AVX2_LANES) {
    uint4 lo = vload4(0, t), hi = lo;
    FOR_VECTORS_FROM(1, {
      lo = min(lo, vload4(v, t));
      hi = max(hi, vload4(v, t));
    });
    uint t_min = min(min(lo.x, lo.y), min(lo.z, lo.w)), t_max = max(max(hi.x, hi.y), max(hi.z, hi.w));
    uint lo_bits = bit_length128(base + (u128)step * t_min);
    hi_bits = bit_length128(base + (u128)step * t_max);
    n = limb_count(hi_bits);
    w = limb_width(hi_bits, n ? n : 3u);
    qlo_bits = lo_bits - 1u;
    // The start quotient 2^(top + R bits) / q must stay below 2^START_QUOTIENT_BITS for a top >= 1.
    uint r_need = n ? n * w : max(64u, 3u * w);
    regular = (u128)k_base + (u128)NUM_CLASSES * t_max < ((u128)1 << 64) && hi_bits <= max_bits &&
              lo_bits > CPU_Q_MIN_BITS && lo_bits + START_QUOTIENT_BITS >= r_need + 2u;
    if (regular) {
      for (int j = 0; j < AVX2_LANES; j++) live[j] = 1;
      FOR_VECTORS_FROM(0, vlimbs_from_t_x4(vload4(v, t), base, step, w, &c0[v], &c1[v], &c2[v],
                                           &c3[v]));
      for (int j = 0; j < AVX2_CHAINS; j++) q64[j] = (ulong)base + step * t[j];
    }
  }
  if (!regular) {
    u128 qmax = lane_moduli(k_base, t, count, max_bits, base, step, AVX2_LANES, q, live);
    hi_bits = bit_length128(qmax);
    n = limb_count(hi_bits);
    w = limb_width(hi_bits, n ? n : 3u);
    uint r_need = n ? n * w : max(64u, 3u * w);
    u128 qmin = qmax;
    for (int j = 0; j < AVX2_LANES; j++) {
      if (live[j] && bit_length128(q[j]) + START_QUOTIENT_BITS < r_need + 2u) live[j] = 0;
      if (live[j] && q[j] < qmin) qmin = q[j];
      if (!live[j]) q[j] = qmax;
    }
    qlo_bits = bit_length128(qmin) - 1u;
    ulong M = (1ul << w) - 1ul;
    ulong l0[AVX2_LANES], l1[AVX2_LANES], l2[AVX2_LANES], l3[AVX2_LANES];
    for (int j = 0; j < AVX2_LANES; j++) {
      l0[j] = (ulong)q[j] & M;
      l1[j] = (ulong)(q[j] >> w) & M;
      l2[j] = (ulong)(q[j] >> (2u * w)) & M;
      l3[j] = (ulong)(q[j] >> (3u * w)) & M;
    }
    FOR_VECTORS_FROM(0, {
      c0[v] = vload4(v, l0);
      c1[v] = vload4(v, l1);
      c2[v] = vload4(v, l2);
      c3[v] = vload4(v, l3);
    });
    for (int j = 0; j < AVX2_CHAINS; j++) q64[j] = (ulong)q[j];
  }

  v4 r0[AVX2_VECTORS], r1[AVX2_VECTORS], r2[AVX2_VECTORS], r3[AVX2_VECTORS];
  ulong r64[AVX2_CHAINS];
  avx2_core(exp, q64, c0, c1, c2, c3, n, w, qlo_bits, hi_bits, r0, r1, r2, r3, r64);
  int from = n ? 0 : AVX2_CHAIN_VECTORS;
  int any_hit = 0;
  FOR_VECTORS_FROM(0, any_hit |= v >= from && any((r0[v] == 1ul) & ((r1[v] | r2[v] | r3[v]) == 0ul)));
  if (n == 0u) {
    for (int j = 0; j < AVX2_CHAINS; j++) any_hit |= r64[j] == 1ul;
  }
#ifndef TOLVAN_RECORD_RESIDUES
  if (!any_hit) return;
#endif
  ulong l0[AVX2_LANES], l1[AVX2_LANES], l2[AVX2_LANES], l3[AVX2_LANES];
  FOR_VECTORS_FROM(0, {
    vstore4(r0[v], v, l0);
    vstore4(r1[v], v, l1);
    vstore4(r2[v], v, l2);
    vstore4(r3[v], v, l3);
  });
  for (int j = 0; j < AVX2_LANES; j++) {
    res[j] = (u128)l0[j] | ((u128)l1[j] << w) | ((u128)l2[j] << (2u * w)) | ((u128)l3[j] << (3u * w));
    if (n == 0u && j < AVX2_CHAINS) res[j] = r64[j];
    if (regular) q[j] = base + (u128)step * t[j];
  }
  report_lanes(q, res, live, first, count, RES, format RESIDUE_ARG);
}

// The CPU sieve's chunk of the launch's offsets k_tab[first ...].
inline void avx2_chunk(uint exp, ulong k_base, __global const uint *k_tab, uint first, uint count,
                       __global uint *RES, uint format, uint max_bits RESIDUE_PARAM)
{
  uint t[AVX2_LANES];
  if (count == AVX2_LANES) {
    FOR_VECTORS_FROM(0, vstore4(vload4(v, k_tab + first), v, t));
  } else {
    for (int j = 0; j < AVX2_LANES; j++) t[j] = k_tab[first + min((uint)j, count - 1u)];
  }
  avx2_lanes(exp, k_base, t, count, RES, format, max_bits, first RESIDUE_ARG);
}
#endif  // TOLVAN_AVX2_PATH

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

static inline ulong k_from_24(k3_arg k) { return (ulong)k.d0 | ((ulong)k.d1 << 24) | ((ulong)k.d2 << 48); }
static inline ulong k_from_32(k3_arg k) { return (ulong)k.d0 | ((ulong)k.d1 << 32); }
static inline ulong k_from_15(k5_arg k)
{
  return (ulong)k.d0 | ((ulong)k.d1 << 15) | ((ulong)k.d2 << 30) | ((ulong)k.d3 << 45) |
         ((ulong)k.d4 << 60);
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

// ================================================================================================
// GPU sieve. Three kernels turn a block of k = k_min + NUM_CLASSES*i (i below the bit array size)
// into a bit array whose set bits are the candidates q = 2*exp*k + 1 with no factor among the
// sieve primes: CalcModularInverses once per exponent, CalcBitToClear per block start, SegSieve
// per block. A prime p divides q exactly for the i with i = -(2*exp*k_min + 1) / (2*exp*NUM_CLASSES)
// (mod p), so each prime needs one inverse per exponent and one first bit per block start.
// Build macros: MORE_CLASSES (NUM_CLASSES above), TOLVAN_CPU_PATH (set above for CPU devices, where
// a work-group runs as a loop over its work-items: work-item 0 sieves a span of several blocks in
// cache-sized pieces, so no atomics are needed; otherwise the work-items share the primes of one
// block at a time and use local atomics). SegSieve takes the number of blocks to fill (the
// launcher chooses how many work-groups share them; the bit array's layout is the same for
// every choice).
//
// Host tables. rowinfo: four columns of 4224 words (byte offset of row r in pinfo, index of its
// first prime, index stride between its entries, mask of the host's bits in its words), then one
// record (prime or 0 for the class primes, free word) per prime index. pinfo: a 1024-byte header,
// then rows of 256 entries: 16-bit rows (p << 16 | free 16 bits; then approximations of 2^32/p),
// full rows (free word; approximation; p) and delta rows (7 bits of (p - p_anchor)/2 and a few
// bits of inv_anchor - inv in the top bits, free low bits). The free parts are ours:
// - rowinfo record word 1: (2*exp*NUM_CLASSES)^-1 mod p, or GS_NO_INVERSE when p divides it;
// - pinfo free bits of each entry: the first bit of the block that p clears (all ones: never);
// - pinfo header: words 0..53 hold p << 16 | first bit of the 54 primes below the rows (0 for
//   the class primes), words 64..117 their approximations of 2^32/p.
// Bit i of a block is bit (i & 31) of word i >> 5.

#define GS_BLOCK_BITS 65536u  // bits per block; a SegSieve work-group fills one or more blocks
#define GS_BLOCK_WORDS 2048u
#define GS_GROUP 256u         // work-items per sieve work-group; entries per row
#define GS_ROW_BASE 54u       // index of the first prime in a row
#define GS_ROWINFO_ROWS 4224u
#define GS_RECORDS (4u * GS_ROWINFO_ROWS)
#define GS_SMALL_RECIP 64u
#define GS_NO_INVERSE 0xFFFFFFFFu
#define GS_ROWS_16BIT 25u
#define GS_SECTION1_ROW 26u
#define GS_SECTION2_ROW 48u
#define GS_SECTION3_ROW 317u

// x mod p for x < 2^32 and p < 2^24, with inv within 1.5 of 2^32/p from either side (the tables
// hold ceil(2^32/p) or floor(2^32/p - 1/2)): the quotient estimate is off by at most one upwards
// or two downwards, which the three corrections repair.
static inline uint gs_reduce(uint x, uint p, uint inv)
{
  uint q = mul_hi(x, inv);
  int r = (int)(x - q * p);
  if (r < 0) r += (int)p;
  if (r >= (int)p) r -= (int)p;
  if (r >= (int)p) r -= (int)p;
  return (uint)r;
}

// x mod p for any 64-bit x and p < 2^24: the high word, then the low word a byte at a time, so
// that every partial remainder shifted by 8 still fits 32 bits.
static inline uint gs_mod64(ulong x, uint p, uint inv)
{
  uint lo = (uint)x;
  uint r = gs_reduce((uint)(x >> 32), p, inv);
  r = gs_reduce((r << 8) | (lo >> 24), p, inv);
  r = gs_reduce((r << 8) | ((lo >> 16) & 0xFFu), p, inv);
  r = gs_reduce((r << 8) | ((lo >> 8) & 0xFFu), p, inv);
  return gs_reduce((r << 8) | (lo & 0xFFu), p, inv);
}

// a^-1 mod p for 0 < a < p < 2^24 (p prime), by the extended Euclidean algorithm; the
// coefficients stay below p in magnitude.
static inline uint gs_inverse(uint a, uint p)
{
  uint r0 = p, r1 = a;
  int t0 = 0, t1 = 1;
  while (r1 != 0u) {
    uint q = r0 / r1;
    uint r2 = r0 - q * r1;
    int t2 = t0 - (int)q * t1;
    r0 = r1;
    r1 = r2;
    t0 = t1;
    t1 = t2;
  }
  return t0 < 0 ? (uint)(t0 + (int)p) : (uint)t0;
}

// The first bit i of the block starting at k_min whose candidate p divides. A CPU divides 64-bit
// numbers in a few cycles, a GPU has no divider: there a reciprocal replaces it.
static inline uint gs_first_bit(uint exp, ulong k_min, uint p, uint inverse)
{
#ifdef TOLVAN_CPU_PATH
  ulong q0 = ((2ul * exp % p) * (k_min % p) + 1ul) % p;  // q of bit 0, mod p
  return (uint)((q0 == 0ul ? 0ul : p - q0) * inverse % p);
#else
  uint inv = 0xFFFFFFFFu / p;
  uint e2 = gs_reduce(exp, p, inv) * 2u;
  if (e2 >= p) e2 -= p;
  // q of bit 0 is q0 mod p with 1 <= q0 <= p, so p - q0 is -q (mod p) in [0, p).
  uint q0 = gs_mod64((ulong)e2 * gs_mod64(k_min, p, inv), p, inv) + 1u;
  return gs_mod64((ulong)(p - q0) * inverse, p, inv);
#endif
}

// Work-group 0 covers the 54 primes below the rows, work-group g > 0 row g - 1; rowinfo's offset
// column is 0 past the last row.
__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void CalcModularInverses(uint exponent, __global uint *rowinfo)
{
  uint g = get_group_id(0), lid = get_local_id(0);
  uint d;
  if (g == 0u) {
    if (lid >= GS_ROW_BASE) return;
    d = lid;
  } else {
    if (rowinfo[g - 1u] == 0u) return;
    d = GS_ROW_BASE + GS_GROUP * (g - 1u) + lid;  // the rows hold these primes in some order
  }
  uint p = rowinfo[GS_RECORDS + 2u * d];
  uint inverse = 0u;
  if (p != 0u) {
    uint a = (uint)(((ulong)(exponent % p) * (2u * NUM_CLASSES)) % p);
    inverse = a == 0u ? GS_NO_INVERSE : gs_inverse(a, p);
  }
  rowinfo[GS_RECORDS + 2u * d + 1u] = inverse;
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void CalcBitToClear(uint exp, ulong k_min, __global const uint *rowinfo, __global uint *pinfo)
{
  uint g = get_group_id(0), lid = get_local_id(0);
  if (g == 0u) {
    if (lid >= GS_ROW_BASE) return;
    uint p = rowinfo[GS_RECORDS + 2u * lid];
    uint inverse = rowinfo[GS_RECORDS + 2u * lid + 1u];
    uint word = 0u, recip = 0u;
    if (p != 0u) {
      word = (p << 16) | (inverse == GS_NO_INVERSE ? 0xFFFFu : gs_first_bit(exp, k_min, p, inverse));
      recip = 0xFFFFFFFFu / p;
    }
    pinfo[lid] = word;
    pinfo[GS_SMALL_RECIP + lid] = recip;
    return;
  }
  uint row = g - 1u;
  uint offset = rowinfo[row];
  if (offset == 0u) return;
  uint d = rowinfo[GS_ROWINFO_ROWS + row] + lid * rowinfo[2u * GS_ROWINFO_ROWS + row];
  uint mask = rowinfo[3u * GS_ROWINFO_ROWS + row];
  uint p = rowinfo[GS_RECORDS + 2u * d];
  uint inverse = rowinfo[GS_RECORDS + 2u * d + 1u];
  uint first = inverse == GS_NO_INVERSE ? ~mask : gs_first_bit(exp, k_min, p, inverse);
  __global uint *w = pinfo + offset / 4u + lid;
  *w = (*w & mask) | first;
}

// The work-items of a GPU work-group share the block, so a cleared bit is an atomic AND.
#define GS_CLEAR(block, b) atomic_and(&(block)[(b) >> 5], ~(1u << ((b) & 31u)))

// The helpers that touch the work-group's block are always inlined: PoCL gives a kernel's local
// arrays their per-work-group storage only inside the kernel function itself, so a helper left
// as a call of its own would clear bits in a block nobody reads.

// Clears the bits of one prime in the work-group's block of 65536 bits starting at bit base.
__attribute__((always_inline)) static inline void gs_sieve_prime(__local uint *block, uint p, uint inv, uint first, uint base)
{
  if (first >= p) return;  // p never divides a candidate of this exponent
  uint r = gs_reduce(base, p, inv);
  for (uint b = first >= r ? first - r : first + p - r; b < GS_BLOCK_BITS; b += p)
    GS_CLEAR(block, b);
}

// One section of m rows: a full row (free word, inverse, p) and m - 1 delta rows whose fields sit
// at bit `shift`; position t is relative to position group * floor((t - 1) / group). Returns the
// word index after the section.
__attribute__((always_inline)) static inline uint gs_sieve_section(__local uint *block, __global const uint *pinfo, uint off, uint j,
                             uint base, uint m, uint group, uint shift)
{
  uint ap = pinfo[off + 512u + j], ai = pinfo[off + 256u + j];
  gs_sieve_prime(block, ap, ai, pinfo[off + j], base);
  off += 768u;
  uint p = ap, inv = ai, in_group = 0u;
  for (uint t = 1u; t < m; t++, off += 256u) {
    uint w = pinfo[off + j];
    p = ap + ((w >> (shift - 1u)) & 254u);
    inv = ai - (w >> (shift + 7u));
    gs_sieve_prime(block, p, inv, w & ((1u << shift) - 1u), base);
    if (++in_group == group) {
      in_group = 0u;
      ap = p;
      ai = inv;
    }
  }
  return off;
}

// Column j of every row, top to bottom, so that the delta rows find their anchors on the way.
__attribute__((always_inline)) static inline void gs_sieve_column(__local uint *block, __global const uint *pinfo, uint rows, uint base,
                            uint j)
{
  uint off = 256u;  // the rows begin at byte 1024
  uint r16 = min(rows, GS_ROWS_16BIT);
  for (uint r = 0u; r < r16; r++, off += 512u) {
    uint w = pinfo[off + j];
    gs_sieve_prime(block, w >> 16, pinfo[off + 256u + j], w & 0xFFFFu, base);
  }
  if (rows > GS_ROWS_16BIT) {
    gs_sieve_prime(block, pinfo[off + 512u + j], pinfo[off + 256u + j], pinfo[off + j], base);
    off += 768u;
  }
  if (rows > GS_SECTION1_ROW)
    off = gs_sieve_section(block, pinfo, off, j, base, min(rows, GS_SECTION2_ROW) - GS_SECTION1_ROW,
                           3u, 18u);
  if (rows > GS_SECTION2_ROW)
    off = gs_sieve_section(block, pinfo, off, j, base, min(rows, GS_SECTION3_ROW) - GS_SECTION2_ROW,
                           4u, 20u);
  if (rows > GS_SECTION3_ROW)
    gs_sieve_section(block, pinfo, off, j, base, rows - GS_SECTION3_ROW, 4u, 24u);
}

// The primes below the rows over `bits` bits of the block from bit `start` on (bits[0] is bit
// start). Only the caller touches these words, so no atomics are needed.
__attribute__((always_inline)) static inline void gs_sieve_small_primes(__local uint *bits,
    __global const uint *pinfo, uint start, uint length)
{
  for (uint i = 0u; i < GS_ROW_BASE; i++) {
    uint w = pinfo[i];
    uint p = w >> 16, first = w & 0xFFFFu;
    if (first >= p) continue;  // a class prime (p = 0), or p never divides
    uint r = gs_reduce(start, p, pinfo[GS_SMALL_RECIP + i]);
    for (uint b = first >= r ? first - r : first + p - r; b < length; b += p)
      bits[b >> 5] &= ~(1u << (b & 31u));
  }
}

#ifdef TOLVAN_CPU_PATH
// A work-group sieves its whole span of blocks straight in the bit array, the way the host's CPU
// sieve works, so that the cost follows the hits rather than the primes:
// - the primes below the rows (11 or 13 to 251) as word patterns: p + 16 words with the multiples
//   of p cleared, built once per span; a segment's words are the AND of the patterns, read 16
//   words at a time from a start that moves on by 16 mod p;
// - the first GS_SEGMENT_ROWS 16-bit rows (p below about 18000, a dozen hits or more per prime
//   and segment) per segment of GS_SEGMENT_BITS (32 KiB, in the first-level cache), each prime's
//   run unrolled by four;
// - the larger primes once per span, each only at its hits: the host keeps a span within 2^21
//   bits (256 KiB, in the second-level cache), so a prime is visited once per span instead of
//   once per 65536 bits. Their lanes step together without branches (gs_clear_lanes).
// Decoding a row and reducing the start by its primes is the same work for all 256 columns, so it
// runs in 16 vector lanes. Tuned on an AMD EPYC Zen 5 (48 KiB L1D, 1 MiB L2) with
// bench/gpu_sieve_rate: segments of 2^17 and 2^19 bits, and 16 or 25 rows per segment, were no
// faster.
#define GS_LANES 16u
#define GS_SEGMENT_BITS 262144u
#define GS_SEGMENT_ROWS 8u
#define GS_PATTERNS (GS_ROW_BASE + 2u)  // the primes below the rows, and two all-ones fillers
#define GS_PATTERN_WORDS 6912u  // sum of p + 16 over the primes 11 to 251, and 32 for the fillers
typedef uint16 gs_vec;
typedef int16 gs_ivec;
// 16 words at any word address: vload16 from a computed address comes out as scalar loads.
typedef uint16 gs_vec_unaligned __attribute__((aligned(4)));
#define GS_LOCAL_VEC(p) (*(__local const gs_vec_unaligned *)(p))
#define GS_GLOBAL_VEC(p) (*(__global gs_vec_unaligned *)(p))

__attribute__((always_inline)) static inline gs_vec gs_reduce_lanes(uint x, gs_vec p, gs_vec inv)
{
  gs_vec q = mul_hi((gs_vec)x, inv);
  gs_ivec r = as_int16((gs_vec)x - q * p), ip = as_int16(p);
  r += select((gs_ivec)0, ip, r < 0);
  r -= select((gs_ivec)0, ip, r >= ip);
  r -= select((gs_ivec)0, ip, r >= ip);
  return as_uint16(r);
}

#define GS_CLEAR_BIT(words, b) ((words)[(b) >> 5] &= ~(1u << ((b) & 31u)))

// Bits x, x + p, ... below end; four at a time while four fit, so that a long run pays one
// branch per four hits.
static inline void gs_clear_run(__global uint *words, uint x, uint p, uint end)
{
  for (; x + 3u * p < end; x += 4u * p) {
    GS_CLEAR_BIT(words, x);
    GS_CLEAR_BIT(words, x + p);
    GS_CLEAR_BIT(words, x + 2u * p);
    GS_CLEAR_BIT(words, x + 3u * p);
  }
  for (; x < end; x += p) GS_CLEAR_BIT(words, x);
}

// The first bit at or after bit `start` that each of 16 primes clears (`end` for a prime that
// never divides), from their approximations of 2^32/p and first bits.
static inline gs_vec gs_first_hits(gs_vec p, gs_vec inv, gs_vec first, uint start, uint end)
{
  gs_vec r = gs_reduce_lanes(start, p, inv);
  gs_vec b = first - r + select((gs_vec)0, p, first < r);
  return select((gs_vec)end, b, first < p);
}

// 16 primes with many hits over `end` bits of the array from bit `start` on (words[0] holds bit
// start): each lane's run on its own.
static inline void gs_clear_lanes_runs(__global uint *words, gs_vec p, gs_vec inv, gs_vec first,
                                       uint start, uint end)
{
  uint x[GS_LANES], step[GS_LANES];
  vstore16(gs_first_hits(p, inv, first, start, end), 0, x);
  vstore16(p, 0, step);
  for (uint l = 0u; l < GS_LANES; l++) gs_clear_run(words, x[l], step[l], end);
}

// 16 primes with a few hits each: all lanes step together and every lane ANDs one word per step
// without a branch (a lane past its last hit ANDs word 0 with all ones). Neighbouring columns hold
// neighbouring primes, so the lanes run out of hits at about the same step, and the loop exit is
// one branch per 16 primes instead of one mispredicted exit per prime.
static inline void gs_clear_lanes(__global uint *words, gs_vec p, gs_vec inv, gs_vec first,
                                  uint start, uint end)
{
  gs_vec x = gs_first_hits(p, inv, first, start, end);
  for (gs_ivec live = x < end; any(live); live = x < end) {
    uint word[GS_LANES], mask[GS_LANES];
    vstore16(select((gs_vec)0, x >> 5, live), 0, word);
    vstore16(~select((gs_vec)0, (gs_vec)1u << (x & 31u), live), 0, mask);
    for (uint l = 0u; l < GS_LANES; l++) words[word[l]] &= mask[l];
    x += p;
  }
}

// The 16-bit rows from .. to - 1; `many`: their primes hit dozens of times.
static inline void gs_rows16(__global uint *words, __global const uint *pinfo, uint from, uint to,
                             uint start, uint end, int many)
{
  for (uint r = from; r < to; r++) {
    __global const uint *row = pinfo + 256u + 512u * r;
    for (uint c = 0u; c < GS_GROUP / GS_LANES; c++) {
      gs_vec w = vload16(c, row);
      if (many)
        gs_clear_lanes_runs(words, w >> 16, vload16(c, row + 256u), w & 0xFFFFu, start, end);
      else
        gs_clear_lanes(words, w >> 16, vload16(c, row + 256u), w & 0xFFFFu, start, end);
    }
  }
}

// One section of m rows from word `off` of pinfo: a full row (free word, inverse, p) and m - 1
// delta rows whose fields sit at bit `shift`; position t is relative to position
// group * floor((t - 1) / group). Returns the word after the section.
static inline uint gs_section(__global uint *words, __global const uint *pinfo, uint off, uint m,
                              uint group, uint shift, uint start, uint end)
{
  gs_vec ap[GS_GROUP / GS_LANES], ai[GS_GROUP / GS_LANES];
  for (uint c = 0u; c < GS_GROUP / GS_LANES; c++) {
    ap[c] = vload16(c, pinfo + off + 512u);
    ai[c] = vload16(c, pinfo + off + 256u);
    gs_clear_lanes(words, ap[c], ai[c], vload16(c, pinfo + off), start, end);
  }
  off += 768u;
  const uint low = (1u << shift) - 1u;
  for (uint t = 1u; t < m; t++, off += 256u) {
    __global const uint *row = pinfo + off;
    const int anchor = t % group == 0u;
    for (uint c = 0u; c < GS_GROUP / GS_LANES; c++) {
      gs_vec w = vload16(c, row);
      gs_vec p = ap[c] + ((w >> (shift - 1u)) & 254u), inv = ai[c] - (w >> (shift + 7u));
      gs_clear_lanes(words, p, inv, w & low, start, end);
      if (anchor) {
        ap[c] = p;
        ai[c] = inv;
      }
    }
  }
  return off;
}

// Row 25 and the three sections, when the table has them.
static inline void gs_large_rows(__global uint *words, __global const uint *pinfo, uint rows,
                                 uint start, uint end)
{
  if (rows <= GS_ROWS_16BIT) return;
  uint off = 256u + 512u * GS_ROWS_16BIT;
  for (uint c = 0u; c < GS_GROUP / GS_LANES; c++)
    gs_clear_lanes(words, vload16(c, pinfo + off + 512u), vload16(c, pinfo + off + 256u),
                   vload16(c, pinfo + off), start, end);
  off += 768u;
  if (rows > GS_SECTION1_ROW)
    off = gs_section(words, pinfo, off, min(rows, GS_SECTION2_ROW) - GS_SECTION1_ROW, 3u, 18u,
                     start, end);
  if (rows > GS_SECTION2_ROW)
    off = gs_section(words, pinfo, off, min(rows, GS_SECTION3_ROW) - GS_SECTION2_ROW, 4u, 20u,
                     start, end);
  if (rows > GS_SECTION3_ROW)
    gs_section(words, pinfo, off, rows - GS_SECTION3_ROW, 4u, 24u, start, end);
}

// The patterns of the primes below the rows for the span from bit `start`: word j of pattern i
// covers bits 32j .. 32j + 31 of the span, and since 32p bits hold whole periods, span word w
// reads pattern word w mod p. Fillers (period 16, all ones) pad the count to an even number of
// at least two, so that the segment pass can take the patterns in pairs. Returns the count.
__attribute__((always_inline)) static inline uint gs_make_patterns(__local uint *pat, uint *period,
    uint *first_word, __global const uint *pinfo, uint start)
{
  uint n = 0u, off = 0u;
  for (uint i = 0u; i < GS_ROW_BASE; i++) {
    uint w = pinfo[i];
    uint p = w >> 16, first = w & 0xFFFFu;
    if (first >= p) continue;  // a class prime (p = 0), or p never divides
    uint r = gs_reduce(start, p, pinfo[GS_SMALL_RECIP + i]);
    uint len = p + GS_LANES;
    for (uint j = 0u; j < len; j++) pat[off + j] = 0xFFFFFFFFu;
    for (uint x = first >= r ? first - r : first + p - r; x < 32u * len; x += p)
      pat[off + (x >> 5)] &= ~(1u << (x & 31u));
    period[n] = p;
    first_word[n++] = off;
    off += len;
  }
  for (uint j = 0u; j < 2u * GS_LANES; j++) pat[off + j] = 0xFFFFFFFFu;
  while (n < 2u || (n & 1u) != 0u) {
    period[n] = GS_LANES;
    first_word[n++] = off;
  }
  return n;
}

// Writes the `count` words of a segment (span word `at` on) as the AND of the patterns, two
// patterns per pass over the segment.
__attribute__((always_inline)) static inline void gs_pattern_segment(__global uint *words,
    uint count, uint at, __local const uint *pat, const uint *period, const uint *first_word,
    uint n)
{
  for (uint i = 0u; i < n; i += 2u) {
    uint p1 = period[i], p2 = period[i + 1u];
    __local const uint *a = pat + first_word[i], *b = pat + first_word[i + 1u];
    uint j1 = at % p1, j2 = at % p2, s1 = GS_LANES % p1, s2 = GS_LANES % p2;
    if (i == 0u) {
      for (uint w = 0u; w < count; w += GS_LANES) {
        GS_GLOBAL_VEC(words + w) = GS_LOCAL_VEC(a + j1) & GS_LOCAL_VEC(b + j2);
        j1 += s1;
        j1 -= j1 >= p1 ? p1 : 0u;
        j2 += s2;
        j2 -= j2 >= p2 ? p2 : 0u;
      }
    } else {
      for (uint w = 0u; w < count; w += GS_LANES) {
        GS_GLOBAL_VEC(words + w) &= GS_LOCAL_VEC(a + j1) & GS_LOCAL_VEC(b + j2);
        j1 += s1;
        j1 -= j1 >= p1 ? p1 : 0u;
        j2 += s2;
        j2 -= j2 >= p2 ? p2 : 0u;
      }
    }
  }
}
#endif

// SegSieve fills `blocks` blocks of 65536 bits (block b is bits b*65536 .. b*65536 + 65535); the
// work-groups share them out evenly in order, so that the host can hand a CPU device a few large
// spans, about as many per core, instead of many small blocks. On a GPU each block goes through
// local memory: first each work-item owns 256 consecutive bits and clears the primes below the
// rows there (those hit every work-item's range, so sharing them out by bit range balances the
// work and needs no atomics); then the row primes, one column of the rows per work-item; then the
// block is written out in coalesced words. On a CPU device, where a work-group runs as a loop over
// its work-items anyway, work-item 0 sieves the span in the array itself (see above).
__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void SegSieve(__global uint *bit_array, __global const uint *pinfo, uint rows, uint blocks)
{
  // g * blocks stays below 2^22 (at most 2048 blocks of a 128 Mi-bit array); one work-group
  // per block, a GPU's launch, needs no division.
  uint g = (uint)get_group_id(0), groups = (uint)get_num_groups(0);
  uint first_block = groups == blocks ? g : g * blocks / groups;
  uint end_block = groups == blocks ? g + 1u : (g + 1u) * blocks / groups;
#ifdef TOLVAN_CPU_PATH
  __local uint patterns[GS_PATTERN_WORDS];
  if (get_local_id(0) != 0u || end_block == first_block) return;
  uint span = (end_block - first_block) * GS_BLOCK_BITS, start = first_block * GS_BLOCK_BITS;
  __global uint *words = bit_array + start / 32u;
  uint period[GS_PATTERNS], first_word[GS_PATTERNS];
  uint n = gs_make_patterns(patterns, period, first_word, pinfo, start);
  uint segment_rows = min(rows, GS_SEGMENT_ROWS);
  for (uint s = 0u; s < span; s += GS_SEGMENT_BITS) {
    uint len = min(GS_SEGMENT_BITS, span - s);
    gs_pattern_segment(words + s / 32u, len / 32u, s / 32u, patterns, period, first_word, n);
    gs_rows16(words + s / 32u, pinfo, 0u, segment_rows, start + s, len, 1);
  }
  gs_rows16(words, pinfo, segment_rows, min(rows, GS_ROWS_16BIT), start, span, 0);
  gs_large_rows(words, pinfo, rows, start, span);
#else
  __local uint block[GS_BLOCK_WORDS];
  uint lid = get_local_id(0);
  for (uint b = first_block; b < end_block; b++) {
    uint base = b * GS_BLOCK_BITS;
    __local uint *own = block + 8u * lid;
    for (uint i = 0u; i < 8u; i++) own[i] = 0xFFFFFFFFu;
    gs_sieve_small_primes(own, pinfo, base + 256u * lid, 256u);
    barrier(CLK_LOCAL_MEM_FENCE);
    gs_sieve_column(block, pinfo, rows, base, lid);
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint i = lid; i < GS_BLOCK_WORDS; i += GS_GROUP) bit_array[b * GS_BLOCK_WORDS + i] = block[i];
    barrier(CLK_LOCAL_MEM_FENCE);  // the next block reuses `block`
  }
#endif
}

// ================================================================================================
// GPU-sieve factoring kernels. NAME_gs tests the candidates of the sieved bit array with the
// arithmetic of its CPU-sieve twin NAME: work-group g takes bits g*size .. g*size + size - 1 of the
// array (size = bits_per_block), and a set bit i stands for k = k_base + NUM_CLASSES*i. The
// survivors are gathered in order of their bits and handed to the twin's core.
// On a GPU the work-items count the set bits of their own words, an exclusive prefix sum over the
// work-group gives each its first slot, and the bit offsets are compacted into the local buffer
// `offsets` (smem bytes, two per survivor) before every work-item takes every 256th of them; a
// block with more survivors than the buffer holds is handled in several rounds, so the buffer size
// only costs speed, never candidates. On a CPU device a work-group runs as one loop over its
// work-items, so work-item 0 gathers the survivors of the block in chunks and runs the CPU core on
// each; no local buffer is needed there.
// With TOLVAN_RECORD_RESIDUES, the residue of the j-th survivor of work-group g (in bit order) goes
// to residues[3*(g*size + j)]; the slots after the last survivor are left untouched.

#define GS_FACTOR_GROUP 256u

#ifdef TOLVAN_CPU_PATH
// The CPU core (CHUNK_TEST over CHUNK_LANES candidates: cpu_chunk, avx2_chunk or ifma_chunk) reads
// its offsets through a global pointer. On the CPU devices this path is built for,
// every address space is the same flat host memory, so a private array can be passed through an
// integer cast.
static inline void gs_cpu_chunk(uint exp, ulong k_base, const uint *offs, uint count,
                                __global uint *RES, uint format RESIDUE_PARAM)
{
  uint max_bits = format_max_bits(format) > 96u ? 96u : format_max_bits(format);
  CHUNK_TEST(exp, k_base, (__global const uint *)(size_t)offs, 0u, count, RES, format, max_bits
            RESIDUE_ARG);
}

// Bit positions of the set bits of each byte value v at entries 8v .. 8v + popcount(v) - 1, in
// ascending order (the other entries are 0 and never read): gathering a byte's survivors is one table load and one 8-entry store, with no
// branch on the bits, where a loop over the set bits would mispredict its exit at every word.
__constant uchar gs_byte_bits[256 * 8] = {  // bytes 0, 1, 2, 3 on the first line, and so on
  0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0, 1,0,0,0,0,0,0,0, 0,1,0,0,0,0,0,0,
  2,0,0,0,0,0,0,0, 0,2,0,0,0,0,0,0, 1,2,0,0,0,0,0,0, 0,1,2,0,0,0,0,0,
  3,0,0,0,0,0,0,0, 0,3,0,0,0,0,0,0, 1,3,0,0,0,0,0,0, 0,1,3,0,0,0,0,0,
  2,3,0,0,0,0,0,0, 0,2,3,0,0,0,0,0, 1,2,3,0,0,0,0,0, 0,1,2,3,0,0,0,0,
  4,0,0,0,0,0,0,0, 0,4,0,0,0,0,0,0, 1,4,0,0,0,0,0,0, 0,1,4,0,0,0,0,0,
  2,4,0,0,0,0,0,0, 0,2,4,0,0,0,0,0, 1,2,4,0,0,0,0,0, 0,1,2,4,0,0,0,0,
  3,4,0,0,0,0,0,0, 0,3,4,0,0,0,0,0, 1,3,4,0,0,0,0,0, 0,1,3,4,0,0,0,0,
  2,3,4,0,0,0,0,0, 0,2,3,4,0,0,0,0, 1,2,3,4,0,0,0,0, 0,1,2,3,4,0,0,0,
  5,0,0,0,0,0,0,0, 0,5,0,0,0,0,0,0, 1,5,0,0,0,0,0,0, 0,1,5,0,0,0,0,0,
  2,5,0,0,0,0,0,0, 0,2,5,0,0,0,0,0, 1,2,5,0,0,0,0,0, 0,1,2,5,0,0,0,0,
  3,5,0,0,0,0,0,0, 0,3,5,0,0,0,0,0, 1,3,5,0,0,0,0,0, 0,1,3,5,0,0,0,0,
  2,3,5,0,0,0,0,0, 0,2,3,5,0,0,0,0, 1,2,3,5,0,0,0,0, 0,1,2,3,5,0,0,0,
  4,5,0,0,0,0,0,0, 0,4,5,0,0,0,0,0, 1,4,5,0,0,0,0,0, 0,1,4,5,0,0,0,0,
  2,4,5,0,0,0,0,0, 0,2,4,5,0,0,0,0, 1,2,4,5,0,0,0,0, 0,1,2,4,5,0,0,0,
  3,4,5,0,0,0,0,0, 0,3,4,5,0,0,0,0, 1,3,4,5,0,0,0,0, 0,1,3,4,5,0,0,0,
  2,3,4,5,0,0,0,0, 0,2,3,4,5,0,0,0, 1,2,3,4,5,0,0,0, 0,1,2,3,4,5,0,0,
  6,0,0,0,0,0,0,0, 0,6,0,0,0,0,0,0, 1,6,0,0,0,0,0,0, 0,1,6,0,0,0,0,0,
  2,6,0,0,0,0,0,0, 0,2,6,0,0,0,0,0, 1,2,6,0,0,0,0,0, 0,1,2,6,0,0,0,0,
  3,6,0,0,0,0,0,0, 0,3,6,0,0,0,0,0, 1,3,6,0,0,0,0,0, 0,1,3,6,0,0,0,0,
  2,3,6,0,0,0,0,0, 0,2,3,6,0,0,0,0, 1,2,3,6,0,0,0,0, 0,1,2,3,6,0,0,0,
  4,6,0,0,0,0,0,0, 0,4,6,0,0,0,0,0, 1,4,6,0,0,0,0,0, 0,1,4,6,0,0,0,0,
  2,4,6,0,0,0,0,0, 0,2,4,6,0,0,0,0, 1,2,4,6,0,0,0,0, 0,1,2,4,6,0,0,0,
  3,4,6,0,0,0,0,0, 0,3,4,6,0,0,0,0, 1,3,4,6,0,0,0,0, 0,1,3,4,6,0,0,0,
  2,3,4,6,0,0,0,0, 0,2,3,4,6,0,0,0, 1,2,3,4,6,0,0,0, 0,1,2,3,4,6,0,0,
  5,6,0,0,0,0,0,0, 0,5,6,0,0,0,0,0, 1,5,6,0,0,0,0,0, 0,1,5,6,0,0,0,0,
  2,5,6,0,0,0,0,0, 0,2,5,6,0,0,0,0, 1,2,5,6,0,0,0,0, 0,1,2,5,6,0,0,0,
  3,5,6,0,0,0,0,0, 0,3,5,6,0,0,0,0, 1,3,5,6,0,0,0,0, 0,1,3,5,6,0,0,0,
  2,3,5,6,0,0,0,0, 0,2,3,5,6,0,0,0, 1,2,3,5,6,0,0,0, 0,1,2,3,5,6,0,0,
  4,5,6,0,0,0,0,0, 0,4,5,6,0,0,0,0, 1,4,5,6,0,0,0,0, 0,1,4,5,6,0,0,0,
  2,4,5,6,0,0,0,0, 0,2,4,5,6,0,0,0, 1,2,4,5,6,0,0,0, 0,1,2,4,5,6,0,0,
  3,4,5,6,0,0,0,0, 0,3,4,5,6,0,0,0, 1,3,4,5,6,0,0,0, 0,1,3,4,5,6,0,0,
  2,3,4,5,6,0,0,0, 0,2,3,4,5,6,0,0, 1,2,3,4,5,6,0,0, 0,1,2,3,4,5,6,0,
  7,0,0,0,0,0,0,0, 0,7,0,0,0,0,0,0, 1,7,0,0,0,0,0,0, 0,1,7,0,0,0,0,0,
  2,7,0,0,0,0,0,0, 0,2,7,0,0,0,0,0, 1,2,7,0,0,0,0,0, 0,1,2,7,0,0,0,0,
  3,7,0,0,0,0,0,0, 0,3,7,0,0,0,0,0, 1,3,7,0,0,0,0,0, 0,1,3,7,0,0,0,0,
  2,3,7,0,0,0,0,0, 0,2,3,7,0,0,0,0, 1,2,3,7,0,0,0,0, 0,1,2,3,7,0,0,0,
  4,7,0,0,0,0,0,0, 0,4,7,0,0,0,0,0, 1,4,7,0,0,0,0,0, 0,1,4,7,0,0,0,0,
  2,4,7,0,0,0,0,0, 0,2,4,7,0,0,0,0, 1,2,4,7,0,0,0,0, 0,1,2,4,7,0,0,0,
  3,4,7,0,0,0,0,0, 0,3,4,7,0,0,0,0, 1,3,4,7,0,0,0,0, 0,1,3,4,7,0,0,0,
  2,3,4,7,0,0,0,0, 0,2,3,4,7,0,0,0, 1,2,3,4,7,0,0,0, 0,1,2,3,4,7,0,0,
  5,7,0,0,0,0,0,0, 0,5,7,0,0,0,0,0, 1,5,7,0,0,0,0,0, 0,1,5,7,0,0,0,0,
  2,5,7,0,0,0,0,0, 0,2,5,7,0,0,0,0, 1,2,5,7,0,0,0,0, 0,1,2,5,7,0,0,0,
  3,5,7,0,0,0,0,0, 0,3,5,7,0,0,0,0, 1,3,5,7,0,0,0,0, 0,1,3,5,7,0,0,0,
  2,3,5,7,0,0,0,0, 0,2,3,5,7,0,0,0, 1,2,3,5,7,0,0,0, 0,1,2,3,5,7,0,0,
  4,5,7,0,0,0,0,0, 0,4,5,7,0,0,0,0, 1,4,5,7,0,0,0,0, 0,1,4,5,7,0,0,0,
  2,4,5,7,0,0,0,0, 0,2,4,5,7,0,0,0, 1,2,4,5,7,0,0,0, 0,1,2,4,5,7,0,0,
  3,4,5,7,0,0,0,0, 0,3,4,5,7,0,0,0, 1,3,4,5,7,0,0,0, 0,1,3,4,5,7,0,0,
  2,3,4,5,7,0,0,0, 0,2,3,4,5,7,0,0, 1,2,3,4,5,7,0,0, 0,1,2,3,4,5,7,0,
  6,7,0,0,0,0,0,0, 0,6,7,0,0,0,0,0, 1,6,7,0,0,0,0,0, 0,1,6,7,0,0,0,0,
  2,6,7,0,0,0,0,0, 0,2,6,7,0,0,0,0, 1,2,6,7,0,0,0,0, 0,1,2,6,7,0,0,0,
  3,6,7,0,0,0,0,0, 0,3,6,7,0,0,0,0, 1,3,6,7,0,0,0,0, 0,1,3,6,7,0,0,0,
  2,3,6,7,0,0,0,0, 0,2,3,6,7,0,0,0, 1,2,3,6,7,0,0,0, 0,1,2,3,6,7,0,0,
  4,6,7,0,0,0,0,0, 0,4,6,7,0,0,0,0, 1,4,6,7,0,0,0,0, 0,1,4,6,7,0,0,0,
  2,4,6,7,0,0,0,0, 0,2,4,6,7,0,0,0, 1,2,4,6,7,0,0,0, 0,1,2,4,6,7,0,0,
  3,4,6,7,0,0,0,0, 0,3,4,6,7,0,0,0, 1,3,4,6,7,0,0,0, 0,1,3,4,6,7,0,0,
  2,3,4,6,7,0,0,0, 0,2,3,4,6,7,0,0, 1,2,3,4,6,7,0,0, 0,1,2,3,4,6,7,0,
  5,6,7,0,0,0,0,0, 0,5,6,7,0,0,0,0, 1,5,6,7,0,0,0,0, 0,1,5,6,7,0,0,0,
  2,5,6,7,0,0,0,0, 0,2,5,6,7,0,0,0, 1,2,5,6,7,0,0,0, 0,1,2,5,6,7,0,0,
  3,5,6,7,0,0,0,0, 0,3,5,6,7,0,0,0, 1,3,5,6,7,0,0,0, 0,1,3,5,6,7,0,0,
  2,3,5,6,7,0,0,0, 0,2,3,5,6,7,0,0, 1,2,3,5,6,7,0,0, 0,1,2,3,5,6,7,0,
  4,5,6,7,0,0,0,0, 0,4,5,6,7,0,0,0, 1,4,5,6,7,0,0,0, 0,1,4,5,6,7,0,0,
  2,4,5,6,7,0,0,0, 0,2,4,5,6,7,0,0, 1,2,4,5,6,7,0,0, 0,1,2,4,5,6,7,0,
  3,4,5,6,7,0,0,0, 0,3,4,5,6,7,0,0, 1,3,4,5,6,7,0,0, 0,1,3,4,5,6,7,0,
  2,3,4,5,6,7,0,0, 0,2,3,4,5,6,7,0, 1,2,3,4,5,6,7,0, 0,1,2,3,4,5,6,7,
};

static inline void gs_test_block(uint exp, ulong k_base, __global const uint *bit_array, uint size,
                                 __local ushort *offsets, uint capacity, __local uint *counts,
                                 __global uint *RES, uint format, uint arith RESIDUE_PARAM)
{
  (void)offsets;
  (void)capacity;
  (void)counts;
  (void)arith;
  if (get_local_id(0) != 0u) return;
  uint g = (uint)get_group_id(0);
  uint first_bit = g * size;
  __global const uint *words = bit_array + first_bit / 32u;
  // A word adds at most 32 offsets to fewer than CHUNK_LANES, and a byte's store writes 8.
  uint offs[CHUNK_LANES + 32u];
  uint n = 0u, done = 0u;
  for (uint w = 0u; w < size / 32u; w++) {
    uint word = words[w];
    uint bit = first_bit + 32u * w;
    for (uint i = 0u; i < 4u; i++, word >>= 8, bit += 8u) {
      uint byte = word & 0xFFu;
      vstore8(convert_uint8(vload8(byte, gs_byte_bits)) + (uint8)bit, 0, offs + n);
      n += popcount(byte);
    }
    while (n >= CHUNK_LANES) {
#ifdef TOLVAN_RECORD_RESIDUES
      gs_cpu_chunk(exp, k_base, offs, CHUNK_LANES, RES, format, residues + 3u * (first_bit + done));
#else
      gs_cpu_chunk(exp, k_base, offs, CHUNK_LANES, RES, format);
#endif
      done += CHUNK_LANES;
      n -= CHUNK_LANES;
      for (uint i = 0u; i < n; i++) offs[i] = offs[CHUNK_LANES + i];
    }
  }
  if (n != 0u) {
#ifdef TOLVAN_RECORD_RESIDUES
    gs_cpu_chunk(exp, k_base, offs, n, RES, format, residues + 3u * (first_bit + done));
#else
    gs_cpu_chunk(exp, k_base, offs, n, RES, format);
#endif
  }
}
#else
static inline void gs_test_block(uint exp, ulong k_base, __global const uint *bit_array, uint size,
                                 __local ushort *offsets, uint capacity, __local uint *counts,
                                 __global uint *RES, uint format, uint arith RESIDUE_PARAM)
{
  uint lid = (uint)get_local_id(0), g = (uint)get_group_id(0);
  uint first_bit = g * size;
  uint per_item = size / (32u * GS_FACTOR_GROUP);  // 1 to 4 words
  __global const uint *words = bit_array + first_bit / 32u;
  uint mine = 0u;
  words += lid * per_item;  // a work-item's own words keep the slots in bit order
  for (uint w = 0u; w < per_item; w++) mine += popcount(words[w]);

  // Inclusive prefix sum over the work-group (Hillis-Steele, in place, two barriers a step).
  counts[lid] = mine;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint d = 1u; d < GS_FACTOR_GROUP; d <<= 1) {
    uint add = lid >= d ? counts[lid - d] : 0u;
    barrier(CLK_LOCAL_MEM_FENCE);
    counts[lid] += add;
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  uint total = counts[GS_FACTOR_GROUP - 1u];
  uint start = counts[lid] - mine;
  uint max_bits = min(format_max_bits(format), gpu_arith_max_bits(arith));

  if (capacity == 0u) return;  // the host always gives a buffer; without one nothing can run
  for (uint round = 0u; round < total; round += capacity) {
    uint slot = start;
    for (uint w = 0u; w < per_item; w++) {
      uint index = lid * per_item + w;
      uint word = words[w];
      while (word != 0u) {
        uint b = 31u - clz(word & (0u - word));
        word &= word - 1u;
        if (slot >= round && slot - round < capacity) offsets[slot - round] = (ushort)(32u * index + b);
        slot++;
      }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    uint n = min(capacity, total - round);
    for (uint j = lid; j < n; j += GS_FACTOR_GROUP) {
      gpu_test_one(exp, k_base, k_base + (ulong)NUM_CLASSES * (first_bit + offsets[j]), arith,
                   max_bits, RES, format RESIDUE_ARG, first_bit + round + j);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}
#endif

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
