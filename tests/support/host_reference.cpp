// Host reference arithmetic for the kernel tests (see host_reference.h): straightforward code that
// is easy to check by eye, traded for speed.
#include "support/host_reference.h"

#include <gmp.h>

#include <initializer_list>

// Computes candidates and their residues 2^p mod q by two separate routes, with primality and
// bit-length helpers beside them. pow2_mod_u64 stays in 128-bit integers, while pow2_mod_gmp goes
// through to_mpz and from_mpz. Widening k before the product keeps it from wrapping at 64 bits.
u128 candidate_q(uint64_t k, uint32_t p) { return (u128)k * p * 2u + 1u; }

uint64_t pow2_mod_u64(uint32_t p, uint64_t q)
{
  u128 x = 1;
  // x is 2 to the power of the bits read so far. For p = 5 and q = 7 the last three rounds give 2,
  // 4, 4, and 32 mod 7 is 4.
  for (int bit = 31; bit >= 0; bit--) {
    x = x * x % q;
    if ((p >> bit) & 1u) x = (x * 2u) % q;
  }
  return (uint64_t)(x % q);
}

static void to_mpz(mpz_t out, u128 v)
{
  mpz_set_ui(out, (unsigned long)(uint64_t)(v >> 64));
  mpz_mul_2exp(out, out, 64);
  mpz_add_ui(out, out, (unsigned long)(uint64_t)v);
}

static u128 from_mpz(const mpz_t v)
{
  mpz_t t;
  mpz_init_set(t, v);
  // mpz_get_ui returns only the low bits, so the upper half is shifted down and read separately.
  uint64_t lo = (uint64_t)mpz_get_ui(t);
  mpz_tdiv_q_2exp(t, t, 64);
  uint64_t hi = (uint64_t)mpz_get_ui(t);
  mpz_clear(t);
  return ((u128)hi << 64) | lo;
}

u128 pow2_mod_gmp(uint32_t p, u128 q)
{
  mpz_t base, exp, mod, r;
  mpz_init_set_ui(base, 2);
  mpz_init_set_ui(exp, p);
  mpz_init(mod);
  mpz_init(r);
  to_mpz(mod, q);
  mpz_powm(r, base, exp, mod);
  u128 result = from_mpz(r);
  mpz_clears(base, exp, mod, r, nullptr);
  return result;
}

static uint32_t pow_mod32(uint32_t b, uint32_t e, uint32_t m)
{
  uint64_t r = 1, x = b % m;
  while (e) {
    if (e & 1u) r = r * x % m;
    x = x * x % m;
    e >>= 1;
  }
  return (uint32_t)r;
}

bool is_prime_u32(uint32_t n)
{
  if (n < 2) return false;
  // Also settles the bases themselves: 61 to any power is 0 mod 61, which the loop below would
  // call composite.
  for (uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u, 61u})
    if (n % p == 0) return n == p;
  uint32_t d = n - 1;
  int s = 0;
  while ((d & 1u) == 0) {
    d >>= 1;
    s++;
  }
  for (uint32_t a : {2u, 7u, 61u}) {
    uint64_t x = pow_mod32(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; i++) {
      x = x * x % n;
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

int bit_length(u128 q)
{
  int bits = 0;
  while (q) {
    bits++;
    q >>= 1;
  }
  return bits;
}
