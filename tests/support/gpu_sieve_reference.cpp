// The GPU sieve's host reference: per prime s the bits i with s | 2 * exponent * (k_min +
// classes * i) + 1 form the progression first + s*n, first = -q0 / step (mod s) with q0 the
// candidate of bit 0 and step its growth per bit; the inverse comes from Fermat's little theorem.
#include "support/gpu_sieve_reference.h"

#include <random>

namespace {

typedef unsigned __int128 u128;

uint64_t pow_mod(uint64_t b, uint64_t e, uint64_t m)
{
  uint64_t r = 1 % m;
  b %= m;
  for (; e; e >>= 1) {
    if (e & 1)
      r = r * b % m;
    b = b * b % m;
  }
  return r;
}

} // namespace

std::vector<char> gpu_sieve_reference(const std::vector<unsigned> &primes, unsigned first,
                                      uint32_t exponent, uint64_t k_min, uint64_t classes,
                                      size_t bits)
{
  std::vector<char> alive(bits, 1);
  for (size_t d = first; d < primes.size(); d++) {
    const uint64_t s = primes[d];
    const uint64_t step = (uint64_t)((u128)2 * exponent * classes % s);
    if (step == 0)
      continue; // s divides 2 * exponent: every candidate is 1 (mod s)
    const uint64_t q0 = (uint64_t)(((u128)2 * exponent * k_min + 1) % s);
    const uint64_t start = (s - q0) % s * pow_mod(step, s - 2, s) % s;
    for (uint64_t x = start; x < bits; x += s)
      alive[x] = 0;
  }
  return alive;
}

long gpu_sieve_smallest_divisor(const std::vector<unsigned> &primes, unsigned first,
                                uint32_t exponent, uint64_t k)
{
  const u128 q = (u128)2 * exponent * k + 1;
  for (size_t d = first; d < primes.size(); d++)
    if (q % primes[d] == 0)
      return (long)d;
  return -1;
}

int gpu_sieve_reference_spot_check(const std::vector<unsigned> &primes, unsigned first,
                                   unsigned limit, uint32_t exponent, uint64_t k_min,
                                   uint64_t classes, const std::vector<char> &alive)
{
  std::mt19937_64 rng(exponent ^ k_min);
  int disagree = 0;
  for (int n = 0; n < 24; n++) {
    const size_t i = rng() % alive.size();
    const u128 q = (u128)2 * exponent * ((u128)k_min + (u128)classes * i) + 1;
    bool divisible = false;
    for (unsigned d = first; d < limit && !divisible; d++)
      divisible = q % primes[d] == 0;
    if (divisible && alive[i])
      disagree++;
    if (limit == primes.size() && !divisible && !alive[i])
      disagree++;
  }
  return disagree;
}
