// Candidate arithmetic for q = 2kp + 1: the residue tests that kill whole
// classes of k (q = 3, 5 mod 8 or a multiple of 3, 5, 7, 11 for every k of the
// class), the largest k below a bit level without 128-bit division, the credit
// of a range in GHz-days, and the number of sieve primes an exponent allows
// (a sieve prime equal to or above p would divide no q but could clear k).
#include "engine/candidates.h"

#include <cmath>

#include "driver/mystuff.h"
#include "sieve/cpu_sieve.h"

int class_is_live(int c, unsigned p, uint64_t k_base)
{
  // k mod m decides every residue below; k_base is a multiple of the class
  // count, so the answer is the same for every k of class c.
  const uint64_t k = k_base + (uint64_t)(int64_t)c;
  const uint64_t p64 = p;

  // q mod 8 = 2pk + 1 mod 8; a factor of 2^p - 1 is +-1 mod 8.
  const uint64_t q8 = (2 * (p64 % 8) * k) % 8;
  if (q8 == 2 || q8 == 4)
    return 0;
  if ((2 * (p64 % 3) * (k % 3)) % 3 == 2)
    return 0;
  if ((2 * (p64 % 5) * (k % 5)) % 5 == 4)
    return 0;
  if ((2 * (p64 % 7) * (k % 7)) % 7 == 6)
    return 0;
  if (mystuff.more_classes && (2 * (p64 % 11) * (k % 11)) % 11 == 10)
    return 0;
  return 1;
}

uint64_t k_for_bit_level(int b, unsigned p)
{
  if (p == 0 || b < 1)
    return 1;
  // 2kp + 1 < 2^b needs k < 2^(b-1)/p; that exceeds 64 bits when p < 2^(b-65).
  if (b >= 66 && (b - 65 >= 32 || p < ((uint64_t)1 << (b - 65))))
    return 1;

  uint64_t k;
  if (b <= 64) {
    k = (((uint64_t)1 << (b - 1)) - 1) / p;
  } else if (b > 96) {
    return 1;
  } else {
    // (2^(b-1) - 1) = (2^(b-33) - 1) * 2^32 + (2^32 - 1): long division by p
    // in two 32-bit digits, since R < p keeps R * 2^32 + 2^32 - 1 below 2^64.
    const uint64_t h = ((uint64_t)1 << (b - 33)) - 1;
    const uint64_t quotient = h / p;
    const uint64_t remainder = h % p;
    const uint64_t low = ((remainder << 32) + 0xFFFFFFFFu) / p;
    k = (quotient << 32) + low;
  }
  return k == 0 ? 1 : k;
}

double ghzdays_credit(unsigned p, int bit_min, int bit_max)
{
  // The work doubles per bit level and shrinks with p (fewer k per level);
  // 0.016968 * 1680 GHz-days is one level at 2^47 for p = 1.
  const double P = bit_min < 47 ? 0.0 : std::ldexp(1.0, bit_min - 47);
  const int span = bit_max - bit_min;
  double S;
  if (span <= 0)
    S = 0.0;
  else if (span < 32)
    S = (double)(int32_t)((1u << span) - 1u); // exact: every value fits 31 bits
  else
    S = std::ldexp(1.0, span) - 1.0; // a 32-bit S would overflow; 2^span - 1 rounds to 2^span
  return P * 0.016968 * 1680 / (double)p * S;
}

unsigned sieve_primes_limit(unsigned n, unsigned p)
{
  // Without the prime table (the sieve runs on the device) there is nothing
  // to compare with: the count stands.
  if (prime_table == nullptr)
    return n;
  if (n > SIEVE_PRIME_TABLE_SIZE)
    n = SIEVE_PRIME_TABLE_SIZE;
  unsigned c = n;
  while (c > 0 && prime_table[c - 1] >= p)
    c--;
  return c;
}
