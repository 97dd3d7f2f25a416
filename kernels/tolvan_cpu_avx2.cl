// Included by tolvan_Kernels.cl inside TOLVAN_CPU_PATH, after the IFMA part: the AVX2 chunk
// (avx2_chunk, the CPU arithmetic in vectors of 4 lanes) for compilers that target no AVX-512, or
// any x86-64 CPU device with TOLVAN_AVX2.

// ---- AVX2: vectors of 4 lanes, one register per limb ----
// A CPU with AVX2 and no AVX-512 has 16 vector registers. In 16-lane vectors the three limbs of a
// residue alone fill 12 of them and the squaring spills about every other instruction; here the
// lanes are vectors of 4 (one ymm register per limb), AVX2_VECTORS of them squared one after the
// other in the same loop, so that one squaring's temporaries fit the registers and the core's
// out-of-order window overlaps the vectors' chains of dependent multiplies. The arithmetic is the
// 16-lane path's (DEFINE_VLIMB_ARITH at width 4): below 2^64 AVX2_CHAINS lanes run as scalar
// 64-bit Montgomery chains beside the vectors (the scalar multiplier works beside the SIMD one),
// above it every lane is in 3 limbs (q < 2^88; for 88-bit q AVX2_WIDE lanes run as scalar
// two-word chains beside them) or 4 limbs of up to 30 bits. TOLVAN_AVX2 selects this path on any
// x86-64 CPU device (to test it on a CPU with AVX-512); without it, a device compiler that targets
// no AVX-512 takes it.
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
// In chunks of 88-bit q, the lanes of the first vectors that run as scalar two-word chains instead
// (a multiple of 4; 0: none, every lane in vectors). Measured in the znver3 code, timed on a Zen 5
// and in llvm-mca's Zen 3 model: at 88 bits 4 chains beside 5 vectors take about 0.9 times the
// cycles of 6 vectors in both; below 88 bits 0.97-0.99 times on the Zen 5 but 1.06 in the model,
// so there every lane is in vectors; 8 or 12 chains, which spill the general registers, cost more
// than none in both.
#ifndef AVX2_WIDE
#define AVX2_WIDE 4
#endif
// 3-limb chunks whose largest q has this many bits or more run those chains (88: the tight ones
// only; a test lever, since a factor of 88 bits to test their hits with is hard to come by, and
// the arithmetic of the tight core holds for any 3-limb chunk).
#ifndef AVX2_WIDE_FROM_BITS
#define AVX2_WIDE_FROM_BITS 88u
#endif
#define AVX2_WIDE_VECTORS (AVX2_WIDE / 4)
#define AVX2_WIDE_SLOTS (AVX2_WIDE ? AVX2_WIDE : 1)

#define FOR_VECTORS_FROM(from, statement)                                                          \
  _Pragma("unroll") for (int v = (from); v < AVX2_VECTORS; v++) statement
#define FOR_CHAINS(statement)                                                                      \
  _Pragma("clang loop vectorize(disable) interleave(disable) unroll(full)")                        \
  for (int j = 0; j < AVX2_CHAINS; j++) statement

#define FOR_WIDE(statement)                                                                        \
  _Pragma("clang loop vectorize(disable) interleave(disable) unroll(full)")                        \
  for (int j = 0; j < AVX2_WIDE; j++) statement

// ---- scalar two-word Montgomery, R = 2^128, q < 2^88 ----
// x = x1 2^64 + x0 with x < 4q, q = q1 2^64 + q0, qinv = -q^-1 mod 2^64; REDC one word at a time:
// m0 = t0 qinv clears the low word of T + m0 q, and m0 q0 + t0 < 2^128 carries that word's carry
// into its high word without a test; the same for m1 on the next word. The result (T + m q) / R
// lies below T/R + q; with T = x^2 < 16 q^2 and q <= R/16 that is below 2q, and a 1-bit doubles it
// afterwards to below 4q, which keeps the invariant without a comparison. Sizes: x1 < 2^26, so
// x1^2 and 2 x1 fit a word, and the first word-shifted sum U < T/2^64 + q < 2^116 fits 128 bits.
// 9 multiplies a squaring.
inline void mont_sqr128(ulong *x0, ulong *x1, ulong q0, ulong q1, ulong qinv, uint d)
{
  u128 p00 = (u128)*x0 * *x0;
  u128 p01 = (u128)*x0 * (*x1 + *x1);
  ulong p11 = *x1 * *x1;
  ulong t0 = (ulong)p00;
  ulong m0 = t0 * qinv;
  u128 u = (p00 >> 64) + p01 + ((u128)p11 << 64) + (((u128)m0 * q0 + t0) >> 64) + (u128)m0 * q1;
  ulong u0 = (ulong)u;
  ulong m1 = u0 * qinv;
  u128 v = (u >> 64) + (((u128)m1 * q0 + u0) >> 64) + (u128)m1 * q1;
  v <<= d;
  *x0 = (ulong)v;
  *x1 = (ulong)(v >> 64);
}

// x / R mod q for x < 4q: (x + m q) / R < 4q/R + q is at most q, and q only for x = 0 mod q.
inline u128 mont_leave128(ulong x0, ulong x1, ulong q0, ulong q1, ulong qinv)
{
  ulong m0 = x0 * qinv;
  u128 u = (u128)x1 + (((u128)m0 * q0 + x0) >> 64) + (u128)m0 * q1;
  ulong u0 = (ulong)u;
  ulong m1 = u0 * qinv;
  u128 v = (u >> 64) + (((u128)m1 * q0 + u0) >> 64) + (u128)m1 * q1;
  u128 q = ((u128)q1 << 64) | q0;
  return v == q ? 0 : v;
}

inline double u128_to_double(u128 v) { return (double)(ulong)(v >> 64) * 0x1p64 + (double)(ulong)v; }

// 2^e mod q for 2^(b-1) < q < 2^b, b <= 88, e >= b - 1: from 2^(b-1) in steps of up to 39 bits,
// r 2^k < 2^127. Each step's quotient y/q < 2^40 comes from doubles within 2^-10 of it (relative
// errors of a few 2^-53), so the estimate less a half floors to the quotient or one below, and y
// less that many q lies in [0, 2q).
inline u128 pow2_mod128(uint e, u128 q, uint b)
{
  double rq = 1.0 / u128_to_double(q);
  uint c = b - 1u;
  u128 r = (u128)1 << c;
  while (c < e) {
    uint k = min(e - c, 39u);
    u128 y = r << k;
    double z = u128_to_double(y) * rq - 0.5;
    ulong quot = z > 0.0 ? (ulong)z : 0ul;
    r = y - (u128)quot * q;
    if (r >= q) r -= q;
    c += k;
  }
  return r;
}

// The squaring loop of a core: separate loop bodies for 0- and 1-bits make every doubling an add
// or nothing; the branch repeats the exponent's bit pattern in every chunk.
#define AVX2_SQUARINGS(step)                                                                       \
  for (uint i = s; i > 0u; i--) {                                                                  \
    if ((exp >> (i - 1u)) & 1u) {                                                                  \
      step(1u);                                                                                    \
    } else {                                                                                       \
      step(0u);                                                                                    \
    }                                                                                              \
  }

// 2^exp mod q in every lane of a chunk: the vectors' q in n limbs of w bits (c0..c3), their
// residues, fully reduced, to r0..r3. n = 0 means q < 2^64: the first AVX2_CHAINS lanes are then
// scalar chains on q64[] with residues in res64[], the other vectors 3-limb lanes. q >= 2^qlo_bits
// for every lane, q < 2^hi_bits. 3-limb chunks run in avx2_core3 and avx2_tight_core (here only
// tight ones with AVX2_WIDE 0); the loop for the others stays here unused, because without it the
// compiler gave the other loops here worse code (measured: the 64-bit chains' loops with a 1-bit
// took 74 and 92 cycles in the Zen 3 model instead of 64 and 73).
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

// The 3-limb chunks (q < 2^88) have cores of their own, one loop each, apart from avx2_core's
// other loops: in one function the compiler spills more in each (measured in the Zen 3 model, 24
// lanes, without and with a 1-bit: 87 and 86 cycles alone with 46 stack accesses, 100 and 106 with
// 65 and 74 in avx2_core, 86 and 90 with the tight core's loop beside them; the tight core's 84
// and 142 cycles became 115 and 224 beside this loop).

// 2^exp mod q for a chunk of 3-limb lanes of q < 2^87, every lane in vectors; residues to r0..r2.
inline void avx2_core3(uint exp, const v4 *c0, const v4 *c1, const v4 *c2, uint w, uint qlo_bits,
                       v4 *r0, v4 *r1, v4 *r2)
{
  ulong M = (1ul << w) - 1ul;
  uint s = squarings_for(exp, START_QUOTIENT_BITS + qlo_bits - 3u * w);
  uint top = exp >> s;
  v4 qi[AVX2_VECTORS], a0[AVX2_VECTORS], a1[AVX2_VECTORS], a2[AVX2_VECTORS], a3;
  FOR_VECTORS_FROM(0, {
    qi[v] = convert_ulong4(vneg_inverse32_x4(convert_uint4(c0[v]))) & M;
    vstart_x4(c0[v], c1[v], c2[v], 0ul, w, 3u, top, &a0[v], &a1[v], &a2[v], &a3);
  });
#define VECTORS3(d)                                                                                \
  FOR_VECTORS_FROM(0, vsqr3_x4(&a0[v], &a1[v], &a2[v], c0[v], c1[v], c2[v], qi[v], w, M, d))
  AVX2_SQUARINGS(VECTORS3)
#undef VECTORS3
  FOR_VECTORS_FROM(0, vleave3_x4(a0[v], a1[v], a2[v], c0[v], c1[v], c2[v], qi[v], w, M, &r0[v],
                                 &r1[v], &r2[v]));
}

// The same for 88-bit q, whose vectors double outside the squaring (R = 2^90 is only 4q there; the
// doubling outside holds for any R >= 4q, so this core serves any 3-limb chunk):
// the first AVX2_WIDE lanes run as scalar two-word chains on qw[] (residues to resw[]) beside the
// vectors of the others, and the scalar multiplier works beside the SIMD one.
inline void avx2_tight_core(uint exp, const u128 *qw, const v4 *c0, const v4 *c1, const v4 *c2,
                            uint w, uint qlo_bits, v4 *r0, v4 *r1, v4 *r2, u128 *resw)
{
  ulong M = (1ul << w) - 1ul;
  uint s = squarings_for(exp, START_QUOTIENT_BITS + qlo_bits - 3u * w);
  uint top = exp >> s;
  v4 qi[AVX2_VECTORS], a0[AVX2_VECTORS], a1[AVX2_VECTORS], a2[AVX2_VECTORS], a3;
  FOR_VECTORS_FROM(AVX2_WIDE_VECTORS, {
    qi[v] = convert_ulong4(vneg_inverse32_x4(convert_uint4(c0[v]))) & M;
    vstart_x4(c0[v], c1[v], c2[v], 0ul, w, 3u, top, &a0[v], &a1[v], &a2[v], &a3);
  });
  ulong q0[AVX2_WIDE_SLOTS], q1[AVX2_WIDE_SLOTS], qinv[AVX2_WIDE_SLOTS], x0[AVX2_WIDE_SLOTS],
      x1[AVX2_WIDE_SLOTS];
  uint inv32[AVX2_WIDE_SLOTS];
  for (int j = 0; j < AVX2_WIDE; j++) inv32[j] = (uint)qw[j];
  for (int v = 0; v < AVX2_WIDE_VECTORS; v++) vstore4(vneg_inverse32_x4(vload4(v, inv32)), v, inv32);
  for (int j = 0; j < AVX2_WIDE; j++) {
    q0[j] = (ulong)qw[j];
    q1[j] = (ulong)(qw[j] >> 64);
    // -q^-1 mod 2^32 lifted to 64 bits by one Newton step on q^-1; the start power 2^(top+128).
    ulong y0 = 0ul - (ulong)inv32[j];
    qinv[j] = 0ul - y0 * (2ul - q0[j] * y0);
    u128 x = pow2_mod128(top + 128u, qw[j], bit_length128(qw[j]));
    x0[j] = (ulong)x;
    x1[j] = (ulong)(x >> 64);
  }
  // Each chain follows one of the vectors in the loop body, so that the core's window holds
  // scalar and vector work side by side (measured: chains all before or all after the vectors
  // cost more).
#define TIGHT_CHAINS(d)                                                                            \
  FOR_VECTORS_FROM(AVX2_WIDE_VECTORS, {                                                            \
    vsqr3_x4(&a0[v], &a1[v], &a2[v], c0[v], c1[v], c2[v], qi[v], w, M, 0u);                        \
    if (d) vdouble3_x4(&a0[v], &a1[v], &a2[v], c0[v], c1[v], c2[v], w, M);                         \
    FOR_WIDE(if (AVX2_WIDE_VECTORS + j * (AVX2_VECTORS - AVX2_WIDE_VECTORS) / AVX2_WIDE_SLOTS == v)\
                 mont_sqr128(&x0[j], &x1[j], q0[j], q1[j], qinv[j], d));                           \
  })
  AVX2_SQUARINGS(TIGHT_CHAINS)
#undef TIGHT_CHAINS
  for (int j = 0; j < AVX2_WIDE; j++) resw[j] = mont_leave128(x0[j], x1[j], q0[j], q1[j], qinv[j]);
  FOR_VECTORS_FROM(0, {
    r0[v] = r1[v] = r2[v] = 0ul;
    if (v >= AVX2_WIDE_VECTORS)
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
  u128 qw[AVX2_WIDE_SLOTS];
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
    REGULAR_CHUNK(t_min, t_max);
    if (regular) {
      for (int j = 0; j < AVX2_LANES; j++) live[j] = 1;
      FOR_VECTORS_FROM(0, vlimbs_from_t_x4(vload4(v, t), base, step, w, &c0[v], &c1[v], &c2[v],
                                           &c3[v]));
      for (int j = 0; j < AVX2_CHAINS; j++) q64[j] = (ulong)base + step * t[j];
    }
  }
  if (!regular) {
    IRREGULAR_CHUNK(t, AVX2_LANES);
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
  u128 rw[AVX2_WIDE_SLOTS];
  int wide = AVX2_WIDE > 0 && n == 3u &&
             (limbs_tight(hi_bits, n, w) || hi_bits >= AVX2_WIDE_FROM_BITS);
  if (wide) {
    for (int j = 0; j < AVX2_WIDE; j++) qw[j] = regular ? base + (u128)step * t[j] : q[j];
    avx2_tight_core(exp, qw, c0, c1, c2, w, qlo_bits, r0, r1, r2, rw);
    FOR_VECTORS_FROM(0, r3[v] = 0ul);
  } else if (n == 3u && !limbs_tight(hi_bits, n, w)) {
    avx2_core3(exp, c0, c1, c2, w, qlo_bits, r0, r1, r2);
    FOR_VECTORS_FROM(0, r3[v] = 0ul);
  } else {
    avx2_core(exp, q64, c0, c1, c2, c3, n, w, qlo_bits, hi_bits, r0, r1, r2, r3, r64);
  }
  int from = n == 0u ? AVX2_CHAIN_VECTORS : wide ? AVX2_WIDE_VECTORS : 0;
  int any_hit = 0;
  FOR_VECTORS_FROM(0, any_hit |= v >= from && any((r0[v] == 1ul) & ((r1[v] | r2[v] | r3[v]) == 0ul)));
  if (n == 0u) {
    for (int j = 0; j < AVX2_CHAINS; j++) any_hit |= r64[j] == 1ul;
  }
  if (wide) {
    for (int j = 0; j < AVX2_WIDE; j++) any_hit |= rw[j] == 1u;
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
    if (wide && j < AVX2_WIDE) res[j] = rw[j];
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
