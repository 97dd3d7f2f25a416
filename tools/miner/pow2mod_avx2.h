// 2^p mod q for sixteen odd q < 2^59 at once with AVX2, the miner's hot path (bit level 58).
// A 64x64->128 multiply issues only every other cycle on this core, while the vector unit does
// eight 32x32->64 products per cycle. So q is split into two 31-bit limbs, each held in a 64-bit
// lane, and Montgomery reduction runs digit by digit with radix 2^31 (R = 2^62). Bounds, for
// q < 2^59 and x < 2q: every column sum stays below 2^63, and x * (x << bit) < 8q^2 keeps the
// result below 2q, so the doubling of a set exponent bit rides on the multiplication.
#pragma once

#include <cmath>
#include <cstdint>

#include <immintrin.h>

#include "pow2mod.h"

namespace miner {

constexpr int AVX2_MAX_BITS = 59;      // q < 2^59
constexpr int AVX2_VECTORS = 4;        // independent vectors in flight (latency hiding)
constexpr int AVX2_LANES = 4 * AVX2_VECTORS;

// x * y * 2^-62 mod q, result < 2q, for x < 2q, y < 4q (q < 2^59); all values in 64-bit lanes,
// q0/q1 the 31-bit limbs of q, n = -q^-1 mod 2^31.
static inline __m256i mont_mul_r62(__m256i x, __m256i y, __m256i q0, __m256i q1, __m256i n)
{
  const __m256i mask = _mm256_set1_epi64x(0x7FFFFFFF);
  __m256i x0 = _mm256_and_si256(x, mask), x1 = _mm256_srli_epi64(x, 31);
  __m256i y0 = _mm256_and_si256(y, mask), y1 = _mm256_srli_epi64(y, 31);
  __m256i c0 = _mm256_mul_epu32(x0, y0);
  __m256i m0 = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(c0, mask), n), mask);
  c0 = _mm256_add_epi64(c0, _mm256_mul_epu32(m0, q0)); // low 31 bits now zero
  __m256i c1 = _mm256_add_epi64(_mm256_mul_epu32(x0, y1), _mm256_mul_epu32(x1, y0));
  c1 = _mm256_add_epi64(c1, _mm256_mul_epu32(m0, q1));
  c1 = _mm256_add_epi64(c1, _mm256_srli_epi64(c0, 31));
  __m256i m1 = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(c1, mask), n), mask);
  c1 = _mm256_add_epi64(c1, _mm256_mul_epu32(m1, q0));
  __m256i c2 = _mm256_add_epi64(_mm256_mul_epu32(x1, y1), _mm256_mul_epu32(m1, q1));
  return _mm256_add_epi64(c2, _mm256_srli_epi64(c1, 31));
}

// x^2 * 2^bit * 2^-62 mod q, result < 2q, for x < 2q (q < 2^59): the square's cross term is
// formed once with the doubled operand, and the factor 2^bit rides on the shifted operands.
// Column bounds: x0 * (x0 << 1) < 2^63, x0 * (x1 << 2) < 2^62, and the reduction adds below 2^63.
static inline __m256i mont_sqr_r62(__m256i x, __m128i bit, __m128i bit_plus_1, __m256i q0,
                                   __m256i q1, __m256i n)
{
  const __m256i mask = _mm256_set1_epi64x(0x7FFFFFFF);
  __m256i x0 = _mm256_and_si256(x, mask), x1 = _mm256_srli_epi64(x, 31);
  __m256i c0 = _mm256_mul_epu32(x0, _mm256_sll_epi64(x0, bit));
  __m256i c1 = _mm256_mul_epu32(x0, _mm256_sll_epi64(x1, bit_plus_1));
  __m256i c2 = _mm256_mul_epu32(x1, _mm256_sll_epi64(x1, bit));
  __m256i m0 = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(c0, mask), n), mask);
  c0 = _mm256_add_epi64(c0, _mm256_mul_epu32(m0, q0)); // low 31 bits now zero
  c1 = _mm256_add_epi64(c1, _mm256_mul_epu32(m0, q1));
  c1 = _mm256_add_epi64(c1, _mm256_srli_epi64(c0, 31));
  __m256i m1 = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(c1, mask), n), mask);
  c1 = _mm256_add_epi64(c1, _mm256_mul_epu32(m1, q0));
  c2 = _mm256_add_epi64(c2, _mm256_mul_epu32(m1, q1));
  return _mm256_add_epi64(c2, _mm256_srli_epi64(c1, 31));
}

// 2^e mod q in each lane for q < 2^59 and 2^e / q < 2^51, without a division instruction per lane:
// q is converted to double exactly in two 32-bit halves (the 2^52 bit-pattern trick), the quotient
// estimate 2^e / q is off by at most one, the remainder 2^e - Q*q is formed exactly modulo 2^64
// (it lies in (-q, 2q), well inside 64 bits), and one correction each way ends in [0, q).
static inline __m256i pow2_mod_estimate_59(__m256i q, int e)
{
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000ll); // the double 2^52
  const __m256d magic_d = _mm256_set1_pd(4503599627370496.0);
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFFll);
  __m256i qh = _mm256_srli_epi64(q, 32), ql = _mm256_and_si256(q, low32);
  __m256d dh = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(qh, magic)), magic_d);
  __m256d dl = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(ql, magic)), magic_d);
  __m256d d = _mm256_add_pd(_mm256_mul_pd(dh, _mm256_set1_pd(4294967296.0)), dl);
  __m256d est = _mm256_floor_pd(_mm256_div_pd(_mm256_set1_pd(std::ldexp(1.0, e)), d));
  __m256i quot = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(est, magic_d)), magic);
  // low 64 bits of quot * q from 32-bit pieces (quot < 2^51)
  __m256i quot_h = _mm256_srli_epi64(quot, 32);
  __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(quot, qh), _mm256_mul_epu32(quot_h, ql));
  __m256i prod = _mm256_add_epi64(_mm256_mul_epu32(quot, ql), _mm256_slli_epi64(cross, 32));
  __m256i base = _mm256_set1_epi64x(e < 64 ? (long long)(1ull << e) : 0); // 2^e mod 2^64
  __m256i r = _mm256_sub_epi64(base, prod);
  r = _mm256_add_epi64(r, _mm256_and_si256(q, _mm256_cmpgt_epi64(_mm256_setzero_si256(), r)));
  __m256i q_minus_1 = _mm256_sub_epi64(q, _mm256_set1_epi64x(1));
  return _mm256_sub_epi64(r, _mm256_and_si256(q, _mm256_cmpgt_epi64(r, q_minus_1)));
}

// out[l] = 2^p mod q[l] for AVX2_LANES + SCALAR odd q with 2^floor_bits <= q < 2^59: the first
// AVX2_LANES in vectors, the last SCALAR as lazy one-word chains (R = 2^64) in the same loop. The
// scalar multiplier and the vector unit are separate, so the chains ride along almost for free.
template <int SCALAR>
inline void pow2_mod_batch_avx2_with(uint32_t p, const uint64_t *q, int floor_bits, uint64_t *out)
{
  int nbits = 32 - __builtin_clz(p);
  // leading bits start the power: the Montgomery form of 2^e0 is 2^(e0 + 62) mod q; e0 below
  // floor_bits - 11 keeps the quotient 2^(e0 + 62) / q under 2^51 for the estimate
  int limit = floor_bits - 11;
  int t = leading_bits_for(p, limit < 2 ? 2 : (limit > 64 ? 64 : limit));
  uint32_t e0 = p >> (nbits - t);
  int e = (int)e0 + 62;
  const __m256i mask = _mm256_set1_epi64x(0x7FFFFFFF);
  const __m256i two = _mm256_set1_epi64x(2);
  __m256i x[AVX2_VECTORS], q0[AVX2_VECTORS], q1[AVX2_VECTORS], n[AVX2_VECTORS];
  for (int v = 0; v < AVX2_VECTORS; v++) {
    __m256i qv = _mm256_loadu_si256((const __m256i *)(q + 4 * v));
    x[v] = pow2_mod_estimate_59(qv, e);
    q0[v] = _mm256_and_si256(qv, mask);
    q1[v] = _mm256_srli_epi64(qv, 31);
    // q^-1 mod 2^32 by Newton's iteration on the low 32 bits: (3q) xor 2 is right to 5 bits,
    // three steps give 40; then n = -q^-1 mod 2^31
    __m256i inv = _mm256_xor_si256(_mm256_add_epi64(_mm256_add_epi64(qv, qv), qv), two);
    for (int s = 0; s < 3; s++)
      inv = _mm256_mul_epu32(inv, _mm256_sub_epi64(two, _mm256_mul_epu32(qv, inv)));
    n[v] = _mm256_and_si256(_mm256_sub_epi64(_mm256_setzero_si256(), inv), mask);
  }
  uint64_t xs[SCALAR > 0 ? SCALAR : 1], qs_inv[SCALAR > 0 ? SCALAR : 1];
  const uint64_t *qs = q + AVX2_LANES;
  for (int l = 0; l < SCALAR; l++) {
    qs_inv[l] = inverse_mod_2_64(qs[l]);
    xs[l] = mod_128_by_64((uint64_t)1 << e0, 0, qs[l]);  // 2^(e0 + 64) mod q
  }
  for (int i = nbits - t - 1; i >= 0; i--) {
    int b = (p >> i) & 1;
    __m128i bit = _mm_cvtsi32_si128(b), bit_plus_1 = _mm_cvtsi32_si128(b + 1);
#pragma GCC unroll 4
    for (int v = 0; v < AVX2_VECTORS; v++)
      x[v] = mont_sqr_r62(x[v], bit, bit_plus_1, q0[v], q1[v], n[v]);
#pragma GCC unroll 8
    for (int l = 0; l < SCALAR; l++) {
      // as in pow2_mod_batch_lazy_64: x < 2q stays below 2q
      u128 ab = (u128)xs[l] * (xs[l] << b);
      uint64_t m = (uint64_t)ab * qs_inv[l];
      xs[l] = (uint64_t)(ab >> 64) - (uint64_t)(((u128)m * qs[l]) >> 64) + qs[l];
    }
  }
  for (int l = 0; l < SCALAR; l++)
    out[AVX2_LANES + l] = leave_montgomery_64(xs[l], qs[l], qs_inv[l]);
  // leave Montgomery form: x * 1 * 2^-62 is below 2q, so 2^p mod q is r or r - q
  alignas(32) uint64_t x_in[AVX2_LANES];
  const __m256i one = _mm256_set1_epi64x(1);
  for (int v = 0; v < AVX2_VECTORS; v++) {
    __m256i r = mont_mul_r62(x[v], one, q0[v], q1[v], n[v]);
    _mm256_store_si256((__m256i *)(x_in + 4 * v), r);
  }
  for (int l = 0; l < AVX2_LANES; l++)
    out[l] = x_in[l] >= q[l] ? x_in[l] - q[l] : x_in[l];
}

// Scalar chains per vector batch in the miner's hot path: measured faster than vectors alone.
constexpr int HYBRID_SCALAR = 4;
constexpr int HYBRID_LANES = AVX2_LANES + HYBRID_SCALAR;

inline void pow2_mod_batch_avx2(uint32_t p, const uint64_t *q, int floor_bits, uint64_t *out)
{
  pow2_mod_batch_avx2_with<0>(p, q, floor_bits, out);
}

inline void pow2_mod_batch_hybrid(uint32_t p, const uint64_t *q, int floor_bits, uint64_t *out)
{
  pow2_mod_batch_avx2_with<HYBRID_SCALAR>(p, q, floor_bits, out);
}

// ---- two-word q (2^64 <= q < 2^81): three 28-bit limbs in 64-bit lanes, R = 2^84 ----
// Products of limbs stay below 2^57 even for the unnormalised shifted operand (limbs < 2^29), so a
// column of up to six products and a carry stays below 2^60. q < 2^81 gives x * (x << bit) < 8q^2
// < q * 2^84, so results stay below 2q as in the one-word form.

constexpr int AVX2_WIDE_MAX_BITS = 81;

struct limbs3 {
  __m256i l0, l1, l2;
};

static inline limbs3 mont_sqr_r84(limbs3 x, __m128i bit, const limbs3 &q, __m256i n)
{
  const __m256i mask = _mm256_set1_epi64x(0x0FFFFFFF);
  const __m128i one = _mm_cvtsi32_si128(1);
  // the square times 2^bit, columns weighted 2^(28 i); the cross terms twice
  __m256i b1 = _mm256_sll_epi64(x.l1, bit), b2 = _mm256_sll_epi64(x.l2, bit);
  __m256i d1 = _mm256_sll_epi64(b1, one), d2 = _mm256_sll_epi64(b2, one);
  __m256i t0 = _mm256_mul_epu32(x.l0, _mm256_sll_epi64(x.l0, bit));
  __m256i t1 = _mm256_mul_epu32(x.l0, d1);
  __m256i t2 = _mm256_add_epi64(_mm256_mul_epu32(x.l0, d2), _mm256_mul_epu32(x.l1, b1));
  __m256i t3 = _mm256_mul_epu32(x.l1, d2);
  __m256i t4 = _mm256_mul_epu32(x.l2, b2);
  // digit 0
  __m256i m = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(t0, mask), n), mask);
  t0 = _mm256_add_epi64(t0, _mm256_mul_epu32(m, q.l0));
  t1 = _mm256_add_epi64(t1, _mm256_add_epi64(_mm256_mul_epu32(m, q.l1), _mm256_srli_epi64(t0, 28)));
  t2 = _mm256_add_epi64(t2, _mm256_mul_epu32(m, q.l2));
  // digit 1
  m = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(t1, mask), n), mask);
  t1 = _mm256_add_epi64(t1, _mm256_mul_epu32(m, q.l0));
  t2 = _mm256_add_epi64(t2, _mm256_add_epi64(_mm256_mul_epu32(m, q.l1), _mm256_srli_epi64(t1, 28)));
  t3 = _mm256_add_epi64(t3, _mm256_mul_epu32(m, q.l2));
  // digit 2
  m = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(t2, mask), n), mask);
  t2 = _mm256_add_epi64(t2, _mm256_mul_epu32(m, q.l0));
  t3 = _mm256_add_epi64(t3, _mm256_add_epi64(_mm256_mul_epu32(m, q.l1), _mm256_srli_epi64(t2, 28)));
  t4 = _mm256_add_epi64(t4, _mm256_mul_epu32(m, q.l2));
  // the result t3 + t4 * 2^28, normalised to limbs
  limbs3 r;
  r.l0 = _mm256_and_si256(t3, mask);
  t4 = _mm256_add_epi64(t4, _mm256_srli_epi64(t3, 28));
  r.l1 = _mm256_and_si256(t4, mask);
  r.l2 = _mm256_srli_epi64(t4, 28);
  return r;
}

// x * 2^-84 mod q (multiplication by 1), at most q
static inline limbs3 mont_reduce_r84(limbs3 x, const limbs3 &q, __m256i n)
{
  const __m256i mask = _mm256_set1_epi64x(0x0FFFFFFF);
  __m256i t0 = x.l0, t1 = x.l1, t2 = x.l2, t3 = _mm256_setzero_si256(), t4 = t3;
  __m256i m = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(t0, mask), n), mask);
  t0 = _mm256_add_epi64(t0, _mm256_mul_epu32(m, q.l0));
  t1 = _mm256_add_epi64(t1, _mm256_add_epi64(_mm256_mul_epu32(m, q.l1), _mm256_srli_epi64(t0, 28)));
  t2 = _mm256_add_epi64(t2, _mm256_mul_epu32(m, q.l2));
  m = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(t1, mask), n), mask);
  t1 = _mm256_add_epi64(t1, _mm256_mul_epu32(m, q.l0));
  t2 = _mm256_add_epi64(t2, _mm256_add_epi64(_mm256_mul_epu32(m, q.l1), _mm256_srli_epi64(t1, 28)));
  t3 = _mm256_add_epi64(t3, _mm256_mul_epu32(m, q.l2));
  m = _mm256_and_si256(_mm256_mul_epu32(_mm256_and_si256(t2, mask), n), mask);
  t2 = _mm256_add_epi64(t2, _mm256_mul_epu32(m, q.l0));
  t3 = _mm256_add_epi64(t3, _mm256_add_epi64(_mm256_mul_epu32(m, q.l1), _mm256_srli_epi64(t2, 28)));
  t4 = _mm256_add_epi64(t4, _mm256_mul_epu32(m, q.l2));
  limbs3 r;
  r.l0 = _mm256_and_si256(t3, mask);
  t4 = _mm256_add_epi64(t4, _mm256_srli_epi64(t3, 28));
  r.l1 = _mm256_and_si256(t4, mask);
  r.l2 = _mm256_srli_epi64(t4, 28);
  return r;
}

// Arithmetic modulo 2^84 on normalised three-limb numbers, for the start value below.
static inline limbs3 add_mod_2_84(const limbs3 &a, const limbs3 &b, __m256i carry_in)
{
  const __m256i mask = _mm256_set1_epi64x(0x0FFFFFFF);
  __m256i t0 = _mm256_add_epi64(_mm256_add_epi64(a.l0, b.l0), carry_in);
  __m256i t1 = _mm256_add_epi64(_mm256_add_epi64(a.l1, b.l1), _mm256_srli_epi64(t0, 28));
  __m256i t2 = _mm256_add_epi64(_mm256_add_epi64(a.l2, b.l2), _mm256_srli_epi64(t1, 28));
  limbs3 r = {_mm256_and_si256(t0, mask), _mm256_and_si256(t1, mask), _mm256_and_si256(t2, mask)};
  return r;
}

// 2^84 - 1 - b, limb by limb (so that a + complement(b) + 1 = a - b modulo 2^84)
static inline limbs3 complement_84(const limbs3 &b)
{
  const __m256i mask = _mm256_set1_epi64x(0x0FFFFFFF);
  limbs3 r = {_mm256_xor_si256(b.l0, mask), _mm256_xor_si256(b.l1, mask),
              _mm256_xor_si256(b.l2, mask)};
  return r;
}

// all ones where a, read as a signed 84-bit number, is negative
static inline __m256i negative_84(const limbs3 &a)
{
  return _mm256_cmpgt_epi64(a.l2, _mm256_set1_epi64x(0x07FFFFFF));
}

static inline limbs3 select_84(__m256i take_a, const limbs3 &a, const limbs3 &b)
{
  limbs3 r = {_mm256_blendv_epi8(b.l0, a.l0, take_a), _mm256_blendv_epi8(b.l1, a.l1, take_a),
              _mm256_blendv_epi8(b.l2, a.l2, take_a)};
  return r;
}

// 2^e mod q in each lane for 2^64 <= q < 2^81, 84 <= e and 2^e / q < 2^51, without a division
// per lane: a double-precision quotient estimate Q (off by at most one), then 2^e - Q*q, which
// lies in (-q, 2q) and is therefore known from its value modulo 2^84 (with 2^e == 0 there), and
// one correction each way.
static inline limbs3 pow2_mod_estimate_81(const limbs3 &q, int e)
{
  const __m256i mask = _mm256_set1_epi64x(0x0FFFFFFF);
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000ll); // the double 2^52
  const __m256d magic_d = _mm256_set1_pd(4503599627370496.0);
  __m256d d0 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(q.l0, magic)), magic_d);
  __m256d d1 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(q.l1, magic)), magic_d);
  __m256d d2 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(q.l2, magic)), magic_d);
  __m256d d = _mm256_add_pd(_mm256_mul_pd(d2, _mm256_set1_pd(72057594037927936.0)), // 2^56
                            _mm256_add_pd(_mm256_mul_pd(d1, _mm256_set1_pd(268435456.0)), d0));
  __m256d est = _mm256_floor_pd(_mm256_div_pd(_mm256_set1_pd(std::ldexp(1.0, e)), d));
  __m256i quot = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(est, magic_d)), magic);
  __m256i u0 = _mm256_and_si256(quot, mask), u1 = _mm256_srli_epi64(quot, 28);
  // quot * q modulo 2^84, normalised
  __m256i c0 = _mm256_mul_epu32(u0, q.l0);
  __m256i c1 = _mm256_add_epi64(_mm256_mul_epu32(u0, q.l1), _mm256_mul_epu32(u1, q.l0));
  __m256i c2 = _mm256_add_epi64(_mm256_mul_epu32(u0, q.l2), _mm256_mul_epu32(u1, q.l1));
  c1 = _mm256_add_epi64(c1, _mm256_srli_epi64(c0, 28));
  c2 = _mm256_add_epi64(c2, _mm256_srli_epi64(c1, 28));
  limbs3 prod = {_mm256_and_si256(c0, mask), _mm256_and_si256(c1, mask), _mm256_and_si256(c2, mask)};
  const __m256i one = _mm256_set1_epi64x(1), zero = _mm256_setzero_si256();
  limbs3 nothing = {zero, zero, zero};
  limbs3 r = add_mod_2_84(nothing, complement_84(prod), one); // -quot*q == 2^e - quot*q
  limbs3 q_if_negative = {_mm256_and_si256(q.l0, negative_84(r)),
                          _mm256_and_si256(q.l1, negative_84(r)),
                          _mm256_and_si256(q.l2, negative_84(r))};
  r = add_mod_2_84(r, q_if_negative, zero);                  // now in [0, 2q)
  limbs3 less = add_mod_2_84(r, complement_84(q), one);      // r - q
  return select_84(negative_84(less), r, less);
}

// out[l] = 2^p mod q[l] for AVX2_LANES odd q with 2^64 <= q < 2^81.
inline void pow2_mod_batch_avx2_wide(uint32_t p, const wide *q, wide *out)
{
  int nbits = 32 - __builtin_clz(p);
  // e0 < 31 keeps the start quotient 2^(e0 + 84) / q below 2^51 for q >= 2^64
  int t = leading_bits_for(p, 31);
  uint32_t e0 = p >> (nbits - t);
  alignas(32) uint64_t in[6][AVX2_LANES];
  for (int l = 0; l < AVX2_LANES; l++) {
    in[3][l] = q[l].lo & 0x0FFFFFFF;
    in[4][l] = (q[l].lo >> 28) & 0x0FFFFFFF;
    in[5][l] = (q[l].lo >> 56) | (q[l].hi << 8);
  }
  const __m256i mask = _mm256_set1_epi64x(0x0FFFFFFF);
  const __m256i two = _mm256_set1_epi64x(2);
  limbs3 x[AVX2_VECTORS], qv[AVX2_VECTORS];
  __m256i n[AVX2_VECTORS];
  for (int v = 0; v < AVX2_VECTORS; v++) {
    qv[v].l0 = _mm256_load_si256((const __m256i *)(in[3] + 4 * v));
    qv[v].l1 = _mm256_load_si256((const __m256i *)(in[4] + 4 * v));
    qv[v].l2 = _mm256_load_si256((const __m256i *)(in[5] + 4 * v));
    x[v] = pow2_mod_estimate_81(qv[v], (int)e0 + 84);
    // -q^-1 mod 2^28 from the low limb (Newton's iteration as in the one-word form)
    __m256i q0 = qv[v].l0;
    __m256i inv = _mm256_xor_si256(_mm256_add_epi64(_mm256_add_epi64(q0, q0), q0), two);
    for (int s = 0; s < 3; s++)
      inv = _mm256_mul_epu32(inv, _mm256_sub_epi64(two, _mm256_mul_epu32(q0, inv)));
    n[v] = _mm256_and_si256(_mm256_sub_epi64(_mm256_setzero_si256(), inv), mask);
  }
  for (int i = nbits - t - 1; i >= 0; i--) {
    __m128i bit = _mm_cvtsi32_si128((p >> i) & 1);
#pragma GCC unroll 4
    for (int v = 0; v < AVX2_VECTORS; v++)
      x[v] = mont_sqr_r84(x[v], bit, qv[v], n[v]);
  }
  for (int v = 0; v < AVX2_VECTORS; v++) {
    limbs3 r = mont_reduce_r84(x[v], qv[v], n[v]);
    _mm256_store_si256((__m256i *)(in[0] + 4 * v), r.l0);
    _mm256_store_si256((__m256i *)(in[1] + 4 * v), r.l1);
    _mm256_store_si256((__m256i *)(in[2] + 4 * v), r.l2);
  }
  for (int l = 0; l < AVX2_LANES; l++) {
    u128 r = (u128)in[0][l] | ((u128)in[1][l] << 28) | ((u128)in[2][l] << 56);
    u128 qq = ((u128)q[l].hi << 64) | q[l].lo;
    if (r >= qq)
      r -= qq;
    out[l].lo = (uint64_t)r;
    out[l].hi = (uint64_t)(r >> 64);
  }
}

} // namespace miner
