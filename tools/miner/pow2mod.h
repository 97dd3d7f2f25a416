// Scalar modular powers 2^p mod q for the factor miner: q below 2^64 (one word) and below 2^125
// (two words; the vector forms in pow2mod_avx2.h cover the common ranges faster). A candidate
// q = 2kp + 1 divides 2^p - 1 exactly when 2^p mod q is 1. Montgomery multiplication leaves one
// division per candidate, the one that brings the starting power into Montgomery form. The batch functions work on LANES candidates at once: the chain of squarings of
// one candidate is latency-bound, and independent chains side by side keep the multiplier busy.
#pragma once

#include <cstdint>

#include <x86intrin.h>

namespace miner {

typedef unsigned __int128 u128;

constexpr int LANES = 8;

// q^-1 mod 2^64 for odd q by Newton's iteration x <- x(2 - qx), which doubles the number of correct
// low bits; (3q) xor 2 is already correct to 5 bits, so four steps give 80 > 64 bits.
inline uint64_t inverse_mod_2_64(uint64_t q)
{
  uint64_t x = (3 * q) ^ 2;
  x *= 2 - q * x;
  x *= 2 - q * x;
  x *= 2 - q * x;
  x *= 2 - q * x;
  return x;
}

// (hi * 2^64 + lo) mod q; requires hi < q so that the quotient fits in 64 bits.
inline uint64_t mod_128_by_64(uint64_t hi, uint64_t lo, uint64_t q)
{
#if defined(__x86_64__)
  uint64_t quotient, remainder;
  __asm__("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(lo), "d"(hi), "rm"(q) : "cc");
  (void)quotient;
  return remainder;
#else
  return (uint64_t)((((u128)hi << 64) | lo) % q);
#endif
}

// a * b * 2^-64 mod q for a, b < q < 2^64. With m = lo(ab) * q^-1 the low words of ab and mq agree,
// so (ab - mq) / 2^64 is exactly hi(ab) - hi(mq), which lies in (-q, q): one conditional add of q.
// This signed form needs no headroom bit, so q may use all 64 bits.
inline uint64_t mont_mul_64(uint64_t a, uint64_t b, uint64_t q, uint64_t q_inv)
{
  u128 t = (u128)a * b;
  uint64_t lo = (uint64_t)t, hi = (uint64_t)(t >> 64);
  uint64_t m = lo * q_inv;
  uint64_t mq_hi = (uint64_t)(((u128)m * q) >> 64);
  uint64_t r = hi - mq_hi;
  return hi < mq_hi ? r + q : r;
}

// 2x mod q for x < q without overflow when q needs all 64 bits.
inline uint64_t double_mod_64(uint64_t x, uint64_t q)
{
  uint64_t gap = q - x;
  return x >= gap ? x - gap : x + x;
}

// How many leading bits of p start the power directly: the largest count whose value e0 keeps 2^e0
// below 2^floor_bits <= q (e0 < floor_bits, and e0 < 64 so that 2^e0 fits one word).
inline int leading_bits_for(uint32_t p, int floor_bits)
{
  int nbits = 32 - __builtin_clz(p);
  int limit = floor_bits < 64 ? floor_bits : 64;
  int t = 1;
  while (t < nbits && (int)(p >> (nbits - t - 1)) < limit)
    t++;
  return t;
}

// 2^p mod q for one odd q with 2^floor_bits <= q < 2^64, one at a time, for checks.
inline uint64_t pow2_mod_64(uint32_t p, uint64_t q, int floor_bits)
{
  int nbits = 32 - __builtin_clz(p);
  int t = leading_bits_for(p, floor_bits);
  uint64_t q_inv = inverse_mod_2_64(q);
  uint64_t x = mod_128_by_64((uint64_t)1 << (p >> (nbits - t)), 0, q);
  for (int i = nbits - t - 1; i >= 0; i--) {
    x = mont_mul_64(x, x, q, q_inv);
    if ((p >> i) & 1)
      x = double_mod_64(x, q);
  }
  return mont_mul_64(x, 1, q, q_inv); // leave Montgomery form
}

// The canonical 2^p mod q from a Montgomery-form value x < 2^64: REDC(x) = (x - mq) / 2^64 with
// hi(x) = 0 and equal low words is exactly -hi(mq), i.e. q - hi(mq) (or 0).
inline uint64_t leave_montgomery_64(uint64_t x, uint64_t q, uint64_t q_inv)
{
  uint64_t m = x * q_inv;
  uint64_t mq_hi = (uint64_t)(((u128)m * q) >> 64);
  return mq_hi == 0 ? 0 : q - mq_hi;
}

// For LANES candidates q[] (odd, 2^floor_bits <= q < 2^64): out[l] = 2^p mod q[l].
inline void pow2_mod_batch_64(uint32_t p, const uint64_t *q, int floor_bits, uint64_t *out)
{
  int nbits = 32 - __builtin_clz(p);
  int t = leading_bits_for(p, floor_bits);
  uint64_t start_hi = (uint64_t)1 << (p >> (nbits - t));
  uint64_t x[LANES], q_inv[LANES];
#pragma GCC unroll 8
  for (int l = 0; l < LANES; l++) {
    q_inv[l] = inverse_mod_2_64(q[l]);
    x[l] = mod_128_by_64(start_hi, 0, q[l]);
  }
  for (int i = nbits - t - 1; i >= 0; i--) {
#pragma GCC unroll 8
    for (int l = 0; l < LANES; l++)
      x[l] = mont_mul_64(x[l], x[l], q[l], q_inv[l]);
    if ((p >> i) & 1) {
#pragma GCC unroll 8
      for (int l = 0; l < LANES; l++)
        x[l] = double_mod_64(x[l], q[l]);
    }
  }
#pragma GCC unroll 8
  for (int l = 0; l < LANES; l++)
    out[l] = leave_montgomery_64(x[l], q[l], q_inv[l]);
}

// The same for q < 2^61 with lazy reduction: values stay in (0, 2q) with no compare, and the
// doubling of a set exponent bit rides on the multiplication as x * (2x). Bound: x < 2q gives
// x * 2x < 8q^2 < q * 2^64 when q < 2^61, so hi(ab) - hi(mq) lies in (-q, q) and adding q
// always lands in (0, 2q).
constexpr int LAZY_64_MAX_BITS = 61;

inline void pow2_mod_batch_lazy_64(uint32_t p, const uint64_t *q, int floor_bits, uint64_t *out)
{
  int nbits = 32 - __builtin_clz(p);
  int t = leading_bits_for(p, floor_bits);
  uint64_t start_hi = (uint64_t)1 << (p >> (nbits - t));
  uint64_t x[LANES], q_inv[LANES];
#pragma GCC unroll 8
  for (int l = 0; l < LANES; l++) {
    q_inv[l] = inverse_mod_2_64(q[l]);
    x[l] = mod_128_by_64(start_hi, 0, q[l]);
  }
  for (int i = nbits - t - 1; i >= 0; i--) {
    unsigned bit = (p >> i) & 1;
#pragma GCC unroll 8
    for (int l = 0; l < LANES; l++) {
      u128 ab = (u128)x[l] * (x[l] << bit);
      uint64_t m = (uint64_t)ab * q_inv[l];
      uint64_t mq_hi = (uint64_t)(((u128)m * q[l]) >> 64);
      x[l] = (uint64_t)(ab >> 64) - mq_hi + q[l];
    }
  }
#pragma GCC unroll 8
  for (int l = 0; l < LANES; l++)
    out[l] = leave_montgomery_64(x[l], q[l], q_inv[l]);
}

// Two-word numbers for 2^64 <= q < 2^125 (the fallback above the vector form's range), Montgomery
// radix 2^128, word-by-word reduction: for each word of a add a_i * b, then m * q with m chosen to
// clear the lowest word, and drop that word.
struct wide {
  uint64_t lo, hi;
};

// a * b * 2^-128 mod q, lazily: for a < 2q, b < 4q and q < 2^125 the result is below
// (8q^2 + 2^128 q) / 2^128 < 2q without a final subtraction, so no data-dependent branch.
// q_neg_inv = -q^-1 mod 2^64 (of the low word).
constexpr int LAZY_128_MAX_BITS = 125;

typedef unsigned long long word; // the word type of the carry intrinsics

inline word mul_wide(word a, word b, word *hi)
{
  u128 t = (u128)a * b;
  *hi = (word)(t >> 64);
  return (word)t;
}

// One word step of the reduction: t (three words) += a_i * b, then += m * q with m clearing the
// lowest word, then drop that word. Written with explicit carries: the compiler keeps every word
// in a register, which it does not for chains of 128-bit sums.
inline void mont_step_128(uint64_t ai, wide b, wide q, uint64_t q_neg_inv, uint64_t &t0,
                          uint64_t &t1, uint64_t &t2)
{
  word s0, s1, s2, s3, h0, h1;
  word l0 = mul_wide(ai, b.lo, &h0);
  word l1 = mul_wide(ai, b.hi, &h1);
  unsigned char c = _addcarry_u64(0, t0, l0, &s0);
  c = _addcarry_u64(c, t1, l1, &s1);
  c = _addcarry_u64(c, t2, h1, &s2);
  s3 = c;
  c = _addcarry_u64(0, s1, h0, &s1);
  c = _addcarry_u64(c, s2, 0, &s2);
  s3 += c;
  word m = s0 * q_neg_inv;
  word g0, g1;
  word k0 = mul_wide(m, q.lo, &g0);
  word k1 = mul_wide(m, q.hi, &g1);
  word dummy;
  c = _addcarry_u64(0, s0, k0, &dummy); // the low word becomes 0
  c = _addcarry_u64(c, s1, k1, &s1);
  c = _addcarry_u64(c, s2, g1, &s2);
  s3 += c;
  c = _addcarry_u64(0, s1, g0, &s1);
  c = _addcarry_u64(c, s2, 0, &s2);
  s3 += c;
  t0 = s1;
  t1 = s2;
  t2 = s3;
}

inline wide mont_mul_128(wide a, wide b, wide q, uint64_t q_neg_inv)
{
  uint64_t t0 = 0, t1 = 0, t2 = 0;
  mont_step_128(a.lo, b, q, q_neg_inv, t0, t1, t2);
  mont_step_128(a.hi, b, q, q_neg_inv, t0, t1, t2);
  wide r = {t0, t1}; // below 2q < 2^128: t2 is zero
  return r;
}

// x < 2q  ->  x shifted left by bit (0 or 1), below 4q < 2^127
inline wide shift_by_bit(wide x, unsigned bit)
{
  wide d = {x.lo << bit, (x.hi << bit) | ((x.lo >> 63) & bit)};
  return d;
}

// x < 4q -> x < 2q by one branch-free conditional subtraction of 2q (for the start doublings).
inline wide reduce_below_2q(wide x, wide q2)
{
  word lo, hi;
  unsigned char borrow = _subborrow_u64(0, x.lo, q2.lo, &lo);
  borrow = _subborrow_u64(borrow, x.hi, q2.hi, &hi);
  uint64_t keep = 0 - (uint64_t)borrow; // all ones when x < 2q
  wide r = {(x.lo & keep) | (lo & ~keep), (x.hi & keep) | (hi & ~keep)};
  return r;
}

// 2^128 mod q, the Montgomery form of 1, for 2^64 <= q < 2^127.
inline wide mont_one_128(wide q)
{
  u128 qq = ((u128)q.hi << 64) | q.lo;
  u128 r = ((u128)0 - qq) % qq;
  wide w = {(uint64_t)r, (uint64_t)(r >> 64)};
  return w;
}

// Few leading bits start the power as doublings of Montgomery 1 (one division per candidate for
// 2^128 mod q, then e0 < 16 cheap doublings); the rest is square-and-double from the top.
inline int leading_bits_wide(uint32_t p)
{
  return leading_bits_for(p, 16);
}

// Canonical residue from the lazy form: REDC(x) for x < 2q is at most q.
inline wide leave_montgomery_128(wide x, wide q, uint64_t q_neg_inv)
{
  wide one = {1, 0};
  wide r = mont_mul_128(x, one, q, q_neg_inv);
  if (r.lo == q.lo && r.hi == q.hi)
    r = {0, 0};
  return r;
}

// For LANES candidates q[] (odd, q < 2^125): out[l] = 2^p mod q[l].
inline void pow2_mod_batch_128(uint32_t p, const wide *q, wide *out)
{
  int nbits = 32 - __builtin_clz(p);
  int t = leading_bits_wide(p);
  uint32_t e0 = p >> (nbits - t);
  wide x[LANES];
  uint64_t q_neg_inv[LANES];
  for (int l = 0; l < LANES; l++) {
    q_neg_inv[l] = 0 - inverse_mod_2_64(q[l].lo);
    wide q2 = {q[l].lo << 1, (q[l].hi << 1) | (q[l].lo >> 63)};
    x[l] = mont_one_128(q[l]);
    for (uint32_t e = e0; e > 0; e--)
      x[l] = reduce_below_2q(shift_by_bit(x[l], 1), q2);
  }
  for (int i = nbits - t - 1; i >= 0; i--) {
    unsigned bit = (p >> i) & 1;
#pragma GCC unroll 8
    for (int l = 0; l < LANES; l++)
      x[l] = mont_mul_128(x[l], shift_by_bit(x[l], bit), q[l], q_neg_inv[l]);
  }
  for (int l = 0; l < LANES; l++)
    out[l] = leave_montgomery_128(x[l], q[l], q_neg_inv[l]);
}

} // namespace miner
