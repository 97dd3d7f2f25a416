// Included by tolvan_Kernels.cl: the GPU path's arithmetic of every kernel family (two 32-bit
// words, 30-, 25- and 23-bit limbs, 24-bit limbs through 24-bit multipliers), the shared start
// power, and the per-candidate test and batch loop the factoring kernels run on a GPU (or on any
// device with TOLVAN_PORTABLE).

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

// The arithmetics' ids (GPU_ARITH_*), their limits and the smallest q of the start power
// (GPU_Q_MIN_BITS) are in tolvan_families.h.

// Largest q bit length of each arithmetic: below it its lazy bounds hold.
static inline uint gpu_arith_max_bits(uint arith)
{
  switch (arith) {
    case GPU_ARITH_64L: return GPU_ARITH_64L_MAX_BITS;
    case GPU_ARITH_64: return GPU_ARITH_64_MAX_BITS;
    case GPU_ARITH_3x30: return GPU_ARITH_3x30_MAX_BITS;
    case GPU_ARITH_4x23M: return GPU_ARITH_4x23M_MAX_BITS;
    case GPU_ARITH_3x24M: return GPU_ARITH_3x24M_MAX_BITS;
    case GPU_ARITH_3x24R: return GPU_ARITH_3x24R_MAX_BITS;
    default: return GPU_ARITH_4x25_MAX_BITS;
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
