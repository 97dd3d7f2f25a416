// 2^p mod q for sixteen odd q < 2^59 at once with AVX2, the miner's hot path (bit level 58).
// A 64x64->128 multiply issues only every other cycle on this core, while the vector unit does
// eight 32x32->64 products per cycle. So q is split into two 31-bit limbs, each held in a 64-bit
// lane, and Montgomery reduction runs digit by digit with radix 2^31 (R = 2^62). Bounds, for
// q < 2^59 and x < 2q: every column sum stays below 2^63, and x * (x << bit) < 8q^2 keeps the
// result below 2q, so the doubling of a set exponent bit rides on the multiplication.
#pragma once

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

// out[l] = 2^p mod q[l] for AVX2_LANES odd q with 2^floor_bits <= q < 2^59.
inline void pow2_mod_batch_avx2(uint32_t p, const uint64_t *q, int floor_bits, uint64_t *out)
{
  int nbits = 32 - __builtin_clz(p);
  // leading bits start the power: Montgomery form of 2^e0 is 2^(e0 + 62) mod q, needing
  // e0 + 62 - 64 < floor_bits for the division (high word below q)
  int t = leading_bits_for(p, floor_bits + 2 < 64 ? floor_bits + 2 : 64);
  uint32_t e0 = p >> (nbits - t);
  alignas(32) uint64_t x_in[AVX2_LANES];
  for (int l = 0; l < AVX2_LANES; l++) {
    uint64_t e = e0 + 62;
    x_in[l] = mod_128_by_64(e >= 64 ? (uint64_t)1 << (e - 64) : 0, e >= 64 ? 0 : (uint64_t)1 << e,
                            q[l]);
  }
  const __m256i mask = _mm256_set1_epi64x(0x7FFFFFFF);
  const __m256i two = _mm256_set1_epi64x(2);
  __m256i x[AVX2_VECTORS], q0[AVX2_VECTORS], q1[AVX2_VECTORS], n[AVX2_VECTORS];
  for (int v = 0; v < AVX2_VECTORS; v++) {
    x[v] = _mm256_load_si256((const __m256i *)(x_in + 4 * v));
    __m256i qv = _mm256_loadu_si256((const __m256i *)(q + 4 * v));
    q0[v] = _mm256_and_si256(qv, mask);
    q1[v] = _mm256_srli_epi64(qv, 31);
    // q^-1 mod 2^32 by Newton's iteration on the low 32 bits: (3q) xor 2 is right to 5 bits,
    // three steps give 40; then n = -q^-1 mod 2^31
    __m256i inv = _mm256_xor_si256(_mm256_add_epi64(_mm256_add_epi64(qv, qv), qv), two);
    for (int s = 0; s < 3; s++)
      inv = _mm256_mul_epu32(inv, _mm256_sub_epi64(two, _mm256_mul_epu32(qv, inv)));
    n[v] = _mm256_and_si256(_mm256_sub_epi64(_mm256_setzero_si256(), inv), mask);
  }
  for (int i = nbits - t - 1; i >= 0; i--) {
    __m128i bit = _mm_cvtsi32_si128((p >> i) & 1);
#pragma GCC unroll 4
    for (int v = 0; v < AVX2_VECTORS; v++)
      x[v] = mont_mul_r62(x[v], _mm256_sll_epi64(x[v], bit), q0[v], q1[v], n[v]);
  }
  // leave Montgomery form: x * 1 * 2^-62 is below 2q, so 2^p mod q is r or r - q
  const __m256i one = _mm256_set1_epi64x(1);
  for (int v = 0; v < AVX2_VECTORS; v++) {
    __m256i r = mont_mul_r62(x[v], one, q0[v], q1[v], n[v]);
    _mm256_store_si256((__m256i *)(x_in + 4 * v), r);
  }
  for (int l = 0; l < AVX2_LANES; l++)
    out[l] = x_in[l] >= q[l] ? x_in[l] - q[l] : x_in[l];
}

} // namespace miner
