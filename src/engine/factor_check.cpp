// Exact arithmetic on factors below 2^96 with unsigned __int128: a product
// of two residues would need 192 bits, so the multiplication is done by
// doubling and adding (every intermediate stays below 2q < 2^97). That costs
// 96 steps per product, a few thousand per check: nothing next to a class.
#include "engine/factor_check.h"

#include "engine/candidates.h"

namespace {

typedef unsigned __int128 u128;

constexpr int FACTOR_BITS_MAX = 96;

u128 add_mod(u128 a, u128 b, u128 q)
{
  const u128 s = a + b; // both below q < 2^96: no overflow
  return s >= q ? s - q : s;
}

// a * b mod q for a, b < q < 2^96, from the top bit of b down.
u128 mul_mod(u128 a, u128 b, u128 q)
{
  u128 r = 0;
  for (int bit = FACTOR_BITS_MAX - 1; bit >= 0; bit--) {
    r = add_mod(r, r, q);
    if ((b >> bit) & 1)
      r = add_mod(r, a, q);
  }
  return r;
}

} // namespace

bool parse_factor_decimal(const std::string &text, unsigned __int128 *q)
{
  const u128 limit = (u128)1 << FACTOR_BITS_MAX;
  if (text.empty() || text.size() > 29)
    return false;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + (u128)(c - '0'); // 29 digits stay below 2^97
  }
  if (v >= limit)
    return false;
  *q = v;
  return true;
}

unsigned __int128 pow2_mod(unsigned p, unsigned __int128 q)
{
  u128 x = 1 % q;
  for (int bit = 31; bit >= 0; bit--) {
    x = mul_mod(x, x, q);
    if ((p >> bit) & 1)
      x = add_mod(x, x, q);
  }
  return x;
}

int check_recorded_factor(const std::string &text, unsigned p, int bit_min, int bit_max,
                          int last_class, unsigned num_classes)
{
  u128 q;
  if (!parse_factor_decimal(text, &q))
    return FACTOR_NOT_A_NUMBER;
  const u128 two_p = (u128)2 * p;
  if (p == 0 || q <= 1 || (q - 1) % two_p != 0)
    return FACTOR_NOT_CANDIDATE;
  const u128 k_wide = (q - 1) / two_p;
  if (k_wide >> 64 != 0)
    return FACTOR_OUTSIDE_STAGE;
  const uint64_t k = (uint64_t)k_wide;

  // The k the stage tests: from the bit_min bound rounded down to a whole
  // row of classes, to the bit_max bound (a class is run at least for its
  // first k, however small the range).
  uint64_t k_base = k_for_bit_level(bit_min, p);
  k_base -= k_base % num_classes;
  const uint64_t k_max = k_for_bit_level(bit_max, p);
  if (k < k_base)
    return FACTOR_OUTSIDE_STAGE;
  const int c = (int)(k % num_classes);
  if (k > k_max && k >= k_base + num_classes)
    return FACTOR_OUTSIDE_STAGE;
  if (c > last_class || !class_is_live(c, p, k_base))
    return FACTOR_OUTSIDE_STAGE;
  if (pow2_mod(p, q) != 1)
    return FACTOR_NOT_DIVISOR;
  return FACTOR_OK;
}
