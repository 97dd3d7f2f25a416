// GMP checks of factor rows and the reader of factor-row files. See factor_check.h. These checks are
// deliberately written with a different library and method (mpz_powm, GMP's primality test) from the
// miner's Montgomery code, so a fault in one does not hide in the other.
#include "factor_check.h"

#include <gmp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace miner {

static uint64_t mul_mod_u32(uint64_t a, uint64_t b, uint64_t n)
{
  return (a * b) % n; // a, b < n < 2^32
}

static bool strong_probable_prime_u32(uint32_t n, uint32_t base)
{
  uint32_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    s++;
  }
  uint64_t x = 1, b = base % n;
  if (b == 0)
    return true;
  for (uint32_t e = d; e > 0; e >>= 1) {
    if (e & 1)
      x = mul_mod_u32(x, b, n);
    b = mul_mod_u32(b, b, n);
  }
  if (x == 1 || x == n - 1)
    return true;
  for (int i = 1; i < s; i++) {
    x = mul_mod_u32(x, x, n);
    if (x == n - 1)
      return true;
  }
  return false;
}

bool is_prime_u32(uint32_t n)
{
  if (n < 2)
    return false;
  static const uint32_t small[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61};
  for (uint32_t s : small) {
    if (n == s)
      return true;
    if (n % s == 0)
      return false;
  }
  return strong_probable_prime_u32(n, 2) && strong_probable_prime_u32(n, 7) &&
         strong_probable_prime_u32(n, 61);
}

bool start_power_fits(uint32_t p, int bit_min)
{
  int bits = 10;
  if (p > 1024) {
    bits = 11;
    while (((uint64_t)1 << bits) < p)
      bits++;
  }
  // tolvan takes leading bits of p until the start power reaches the stage's
  // top level and at least 2^60.
  int shift = bits - 6;
  uint32_t target = (uint32_t)bit_min + 1 > 60 ? (uint32_t)bit_min + 1 : 60;
  while (shift > 0 && (p >> shift) < target)
    shift--;
  return (p >> shift) >= 60;
}

int check_factor_row(const factor_row &row, std::string *why)
{
  const char *reason = nullptr;
  mpz_t q, r, two, lower, upper;
  mpz_inits(q, r, two, lower, upper, NULL);
  // q = 2kp + 1 from the decimal digits of k, so a 64-bit k never passes through a narrower type
  char kbuf[32];
  snprintf(kbuf, sizeof kbuf, "%llu", (unsigned long long)row.k);
  mpz_set_str(q, kbuf, 10);
  mpz_mul_ui(q, q, row.p);
  mpz_mul_2exp(q, q, 1);
  mpz_add_ui(q, q, 1);
  mpz_set_ui(two, 2);
  if (!is_prime_u32(row.p))
    reason = "exponent is not prime";
  else if (row.k == 0)
    reason = "k is zero";
  else if (row.bit_min < 1 || row.bit_min > 200)
    reason = "bit level out of range";
  if (!reason) {
    mpz_ui_pow_ui(lower, 2, (unsigned long)row.bit_min);
    mpz_mul_2exp(upper, lower, 1);
    if (mpz_cmp(q, lower) < 0 || mpz_cmp(q, upper) >= 0)
      reason = "q is not in its bit level";
  }
  if (!reason) {
    mpz_powm_ui(r, two, row.p, q);
    if (mpz_cmp_ui(r, 1) != 0)
      reason = "2^p mod q is not 1";
  }
  if (!reason && mpz_probab_prime_p(q, 30) == 0)
    reason = "q is composite";
  mpz_clears(q, r, two, lower, upper, NULL);
  if (reason) {
    if (why)
      *why = reason;
    return 1;
  }
  return 0;
}

int parse_factor_row(const char *line, factor_row *row)
{
  // all three fields plain decimal digits; anything else (signs, blanks, a cut line) is refused
  const char *s = line;
  unsigned long long v[3];
  for (int f = 0; f < 3; f++) {
    if (*s < '0' || *s > '9')
      return 1;
    errno = 0;
    char *end = nullptr;
    v[f] = strtoull(s, &end, 10);
    if (errno != 0 || end == s)
      return 1;
    s = end;
    if (f < 2) {
      if (*s != ',')
        return 1;
      s++;
    }
  }
  if (*s != '\0' || v[0] > 0xFFFFFFFFull || v[1] > 1000)
    return 1;
  row->p = (uint32_t)v[0];
  row->bit_min = (int)v[1];
  row->k = (uint64_t)v[2];
  return 0;
}

int read_factor_rows(const char *path, std::vector<factor_row> *rows, int *skipped)
{
  FILE *f = fopen(path, "r");
  if (!f)
    return 1;
  char line[256];
  int bad = 0;
  while (fgets(line, sizeof line, f)) {
    // a last line without its line feed is parsed like any other: every row is checked with GMP
    // before use, so a line cut short by a kill cannot pass as a factor
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
      line[--n] = '\0';
    if (n == 0)
      continue;
    factor_row row;
    if (parse_factor_row(line, &row) != 0) {
      bad++;
      continue;
    }
    rows->push_back(row);
  }
  fclose(f);
  if (skipped)
    *skipped = bad;
  return 0;
}

} // namespace miner
