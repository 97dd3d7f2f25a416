#include "support/survivor_reference.h"

#include <vector>

#include "sieve/cpu_sieve.h"

namespace {

uint64_t pow_mod(uint64_t a, uint64_t e, uint64_t m)
{
  uint64_t r = 1 % m;
  a %= m;
  for (; e > 0; e >>= 1) {
    if (e & 1)
      r = r * a % m;
    a = a * a % m;
  }
  return r;
}

} // namespace

// One byte per step; each prime's first multiple from a modular inverse
// (Fermat, r is prime).
uint64_t reference_survivors(unsigned p, uint64_t k_first, uint64_t k_last, unsigned sieve_primes)
{
  if (k_last < k_first)
    return 0;
  const uint64_t n = (k_last - k_first) / 4620 + 1;
  std::vector<unsigned char> alive(n, 1);
  for (unsigned i = 4; i < sieve_primes; i++) {
    const uint64_t r = prime_table[i];
    const uint64_t step = 2 * (p % r) * 4620 % r;             // q(t+1) - q(t) mod r
    const uint64_t q0 = (2 * (p % r) * (k_first % r) + 1) % r; // q(0) mod r
    const uint64_t t0 = (r - q0) % r * pow_mod(step, r - 2, r) % r;
    for (uint64_t t = t0; t < n; t += r)
      alive[t] = 0;
  }
  uint64_t count = 0;
  for (unsigned char a : alive)
    count += a;
  return count;
}
