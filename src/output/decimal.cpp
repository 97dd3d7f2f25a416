// Decimal text of factors up to 192 bits held in 32-bit limbs of 32 or 30
// significant bits. Only 32x32->64 arithmetic is needed: dividing the whole
// number by 10 limb by limb from the top, the carried remainder r < 10 times
// 2^w plus the next limb stays below 2^36 (w = 32) and its quotient below 2^32.
#include "output/decimal.h"

#include <cstdint>

namespace {

// Writes the decimal digits of sum(limb[i] * 2^(width*i)), at most digit_limit
// of them; limbs are consumed (left at zero, or at the unprinted high part when
// the limit cut the output short).
void format_dec_limbs(char *buffer, unsigned *limb, int count, int width, int digit_limit)
{
  char digit[64];
  int digits = 0;
  auto is_zero = [&]() {
    for (int i = 0; i < count; i++)
      if (limb[i] != 0)
        return false;
    return true;
  };
  while (!is_zero() && digits < digit_limit) {
    uint64_t r = limb[count - 1] % 10;
    limb[count - 1] /= 10;
    for (int i = count - 2; i >= 0; i--) {
      uint64_t v = (r << width) + limb[i];
      limb[i] = (unsigned)(v / 10);
      r = v % 10;
    }
    digit[digits++] = (char)('0' + r);
  }
  char *out = buffer;
  if (digits == 0)
    *out++ = '0';
  while (digits > 0)
    *out++ = digit[--digits];
  *out = '\0';
}

} // namespace

void format_dec_6x32(char *buffer, unsigned l0, unsigned l1, unsigned l2, unsigned l3, unsigned l4,
                     unsigned l5)
{
  unsigned limb[6] = {l0, l1, l2, l3, l4, l5};
  format_dec_limbs(buffer, limb, 6, 32, 58); // 2^192 - 1 has 58 digits
}

void format_dec_3x32(unsigned l0, unsigned l1, unsigned l2, char *buffer)
{
  format_dec_6x32(buffer, l0, l1, l2, 0, 0, 0);
}

void format_dec_3x30(unsigned l0, unsigned l1, unsigned l2, char *buffer)
{
  // The limbs are not masked to 30 bits: an over-full limb counts with its
  // whole value at its weight (up to about 2^92, 28 digits).
  unsigned limb[3] = {l0, l1, l2};
  format_dec_limbs(buffer, limb, 3, 30, 29);
}

void convert_3x24_to_3x32(const unsigned in[3], unsigned out[3])
{
  unsigned a = in[0], b = in[1], c = in[2];
  out[0] = a + (b << 24);
  out[1] = (b >> 8) + (c << 16);
  out[2] = c >> 16;
}
