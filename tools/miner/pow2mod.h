// Modular powers 2^p mod q for the factor miner, for odd q below 2^64 and below 2^127.
// A candidate q = 2kp + 1 divides 2^p - 1 exactly when 2^p mod q is 1. Both widths use Montgomery
// multiplication, so the only division per candidate is the one that brings the starting power into
// Montgomery form. The batch functions work on LANES candidates at once: the chain of squarings of
// one candidate is latency-bound, and independent chains side by side keep the multiplier busy.
#pragma once

#include <cstdint>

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

// 2^p mod q for one odd q < 2^64 with q > 2^(floor_bits) - 1... the value itself, for checks.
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

// For LANES candidates q[] (odd, 2^floor_bits <= q < 2^64): bit l of the result is set when
// 2^p mod q[l] == 1. Montgomery form of 1 is reduced with one more step: REDC(x) == 1.
inline unsigned pow2_is_one_batch_64(uint32_t p, const uint64_t *q, int floor_bits)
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
  unsigned mask = 0;
#pragma GCC unroll 8
  for (int l = 0; l < LANES; l++)
    mask |= (unsigned)(mont_mul_64(x[l], 1, q[l], q_inv[l]) == 1) << l;
  return mask;
}

// Two-word numbers for 2^64 <= q < 2^127, Montgomery radix 2^128, word-by-word reduction (for each
// word of a: add a_i * b, then add m * q with m chosen to clear the lowest word, and drop that word).
// With a, b < q < 2^127 the running value stays below 2q < 2^128, so a third word only carries.
struct wide {
  uint64_t lo, hi;
};

inline bool wide_less(wide a, wide b)
{
  return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}

inline wide wide_sub(wide a, wide b)
{
  wide r;
  r.lo = a.lo - b.lo;
  r.hi = a.hi - b.hi - (a.lo < b.lo);
  return r;
}

// a * b * 2^-128 mod q; q_neg_inv = -q^-1 mod 2^64 (of the low word).
inline wide mont_mul_128(wide a, wide b, wide q, uint64_t q_neg_inv)
{
  // word 0 of a
  u128 t = (u128)a.lo * b.lo;
  uint64_t t0 = (uint64_t)t;
  t = (t >> 64) + (u128)a.lo * b.hi;
  uint64_t t1 = (uint64_t)t;
  uint64_t t2 = (uint64_t)(t >> 64);
  uint64_t m = t0 * q_neg_inv;
  t = (u128)m * q.lo + t0; // low word becomes 0
  t = (t >> 64) + (u128)m * q.hi + t1;
  t0 = (uint64_t)t;
  t = (t >> 64) + t2;
  t1 = (uint64_t)t;
  t2 = (uint64_t)(t >> 64);
  // word 1 of a
  t = (u128)a.hi * b.lo + t0;
  t0 = (uint64_t)t;
  t = (t >> 64) + (u128)a.hi * b.hi + t1;
  t1 = (uint64_t)t;
  t2 += (uint64_t)(t >> 64);
  m = t0 * q_neg_inv;
  t = (u128)m * q.lo + t0;
  t = (t >> 64) + (u128)m * q.hi + t1;
  uint64_t r0 = (uint64_t)t;
  t = (t >> 64) + t2;
  wide r = {r0, (uint64_t)t};
  // the value is below 2q < 2^128, so the third word is zero here
  if (!wide_less(r, q))
    r = wide_sub(r, q);
  return r;
}

inline wide double_mod_128(wide x, wide q)
{
  // q < 2^127, so 2x < 2^128 fits
  wide d = {x.lo << 1, (x.hi << 1) | (x.lo >> 63)};
  if (!wide_less(d, q))
    d = wide_sub(d, q);
  return d;
}

// 2^128 mod q, the Montgomery form of 1, for 2^64 <= q < 2^127.
inline wide mont_one_128(wide q)
{
  u128 qq = ((u128)q.hi << 64) | q.lo;
  u128 r = ((u128)0 - qq) % qq;
  wide w = {(uint64_t)r, (uint64_t)(r >> 64)};
  return w;
}

inline bool wide_is(wide a, uint64_t v)
{
  return a.hi == 0 && a.lo == v;
}

// The leading bits of p are applied as doublings of Montgomery 1 (cheap), the rest as
// square-and-double from the top.
inline int leading_bits_wide(uint32_t p)
{
  return leading_bits_for(p, 64);
}

inline wide pow2_mod_128(uint32_t p, wide q)
{
  int nbits = 32 - __builtin_clz(p);
  int t = leading_bits_wide(p);
  uint64_t q_neg_inv = 0 - inverse_mod_2_64(q.lo);
  wide x = mont_one_128(q);
  for (uint32_t e = p >> (nbits - t); e > 0; e--)
    x = double_mod_128(x, q);
  for (int i = nbits - t - 1; i >= 0; i--) {
    x = mont_mul_128(x, x, q, q_neg_inv);
    if ((p >> i) & 1)
      x = double_mod_128(x, q);
  }
  wide one = {1, 0};
  return mont_mul_128(x, one, q, q_neg_inv);
}

inline unsigned pow2_is_one_batch_128(uint32_t p, const wide *q)
{
  int nbits = 32 - __builtin_clz(p);
  int t = leading_bits_wide(p);
  uint32_t e0 = p >> (nbits - t);
  wide x[LANES];
  uint64_t q_neg_inv[LANES];
  for (int l = 0; l < LANES; l++) {
    q_neg_inv[l] = 0 - inverse_mod_2_64(q[l].lo);
    x[l] = mont_one_128(q[l]);
    for (uint32_t e = e0; e > 0; e--)
      x[l] = double_mod_128(x[l], q[l]);
  }
  for (int i = nbits - t - 1; i >= 0; i--) {
#pragma GCC unroll 8
    for (int l = 0; l < LANES; l++)
      x[l] = mont_mul_128(x[l], x[l], q[l], q_neg_inv[l]);
    if ((p >> i) & 1) {
#pragma GCC unroll 8
      for (int l = 0; l < LANES; l++)
        x[l] = double_mod_128(x[l], q[l]);
    }
  }
  unsigned mask = 0;
  wide one = {1, 0};
  for (int l = 0; l < LANES; l++)
    mask |= (unsigned)wide_is(mont_mul_128(x[l], one, q[l], q_neg_inv[l]), 1) << l;
  return mask;
}

} // namespace miner
