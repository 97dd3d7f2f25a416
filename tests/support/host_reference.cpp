// Host reference arithmetic for the kernel tests (see host_reference.h): straightforward code that
// is easy to check by eye, traded for speed.
#include "support/host_reference.h"

#include <gmp.h>

#include <initializer_list>

// Computes reference values for the kernel tests in plain integer arithmetic, with no state kept
// between calls. A candidate q goes through either power function, and below 2^64 the two can
// check each other. The cast here precedes the first product because k * p alone can exceed 64
// bits.
u128 candidate_q(uint64_t k, uint32_t p) { return (u128)k * p * 2u + 1u; }

uint64_t pow2_mod_u64(uint32_t p, uint64_t q)
{
  u128 x = 1;
  // Leading zero bits just square 1. For p = 5, q = 7 the last three bits make x 2, 4 and 4, and
  // 32 mod 7 is 4.
  for (int bit = 31; bit >= 0; bit--) {
    x = x * x % q;
    if ((p >> bit) & 1u) x = (x * 2u) % q;
  }
  return (uint64_t)(x % q);
}

// Through mpz_import/mpz_export of 64-bit words, least significant first:
// mpz_set_ui and mpz_get_ui take an unsigned long, which is 32 bits on Windows.
static void to_mpz(mpz_t out, u128 v)
{
  const uint64_t words[2] = {(uint64_t)v, (uint64_t)(v >> 64)};
  mpz_import(out, 2, -1, sizeof(uint64_t), 0, 0, words);
}

static u128 from_mpz(const mpz_t v)
{
  uint64_t words[2] = {0, 0};
  // Keeps mpz_export within the two words. It writes no word for zero, so the initial zeros then
  // form the result.
  if (mpz_sizeinbase(v, 2) <= 128)
    mpz_export(words, nullptr, -1, sizeof(uint64_t), 0, 0, v);
  return ((u128)words[1] << 64) | words[0];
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
  // Also removes the bases 2, 7 and 61 themselves, and leaves n odd so that s is at least 1.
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
    // For n = 37, d is 9 and s is 2: base 2 gives 31, whose square is 36 mod 37, so this base
    // passes.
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

std::string u128_decimal(u128 v)
{
  std::string text;
  do {
    text.insert(text.begin(), (char)('0' + (int)(v % 10)));
    v /= 10;
  } while (v != 0);
  return text;
}
