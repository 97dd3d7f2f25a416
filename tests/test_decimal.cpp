// Decimal printing of wide factors: known answers for each limb layout at the
// edges (zero, single limbs, all-ones, the 3x24 repacking) and a GMP
// cross-check over random limbs, including over-full 30-bit limbs.
#include <gtest/gtest.h>

#include <gmp.h>
#include <random>
#include <string>

#include "output/decimal.h"

namespace {

// Checks the decimal formatters from two sides: tables of literal answers for chosen limb
// patterns, and random limbs compared with GMP's own conversion. Small wrappers turn each
// formatter's char buffer into a std::string, so expectations compare text rather than pointers.
// Limbs run from least to most significant throughout, and shorter layouts leave the rest of the
// six-limb array at zero.
struct dec_case {
  const char *name;
  unsigned limb[6];
  const char *expected;
};

std::string dec_6x32(const unsigned l[6])
{
  char buffer[DEC_6X32_BUFFER];
  format_dec_6x32(buffer, l[0], l[1], l[2], l[3], l[4], l[5]);
  return buffer;
}

std::string dec_3x32(const unsigned l[3])
{
  // The larger six-limb buffer is ample here, as 2^96-1 has only 29 digits. Note that this
  // formatter takes its buffer last, unlike the other two.
  char buffer[DEC_6X32_BUFFER];
  format_dec_3x32(l[0], l[1], l[2], buffer);
  return buffer;
}

std::string dec_3x30(const unsigned l[3])
{
  // Even three limbs with all 32 bits set give 28 digits, the same length as 2^90-1, so over-full
  // input needs no more room than normal input.
  char buffer[DEC_3X30_BUFFER];
  format_dec_3x30(l[0], l[1], l[2], buffer);
  return buffer;
}

// Value of limbs of the given width, least significant first, in decimal.
std::string gmp_decimal(const unsigned *limb, int count, int width)
{
  mpz_t v, part;
  mpz_init(v);
  mpz_init(part);
  // Works from the top limb down, shifting and then adding. The addition carries, so a limb wider
  // than `width` overlaps the next one at full value: {2^30, 1, 0} at width 30 gives 2^30 + 2^30 =
  // 2^31.
  for (int i = count - 1; i >= 0; i--) {
    mpz_mul_2exp(v, v, (mp_bitcnt_t)width);
    mpz_set_ui(part, limb[i]);
    mpz_add(v, v, part);
  }
  char *text = mpz_get_str(nullptr, 10, v);
  std::string s = text;
  // With a null buffer, mpz_get_str allocates through GMP's current allocator, so the block must
  // go back through the matching free function, with its size including the terminator.
  void (*free_fn)(void *, size_t);
  mp_get_memory_functions(nullptr, nullptr, &free_fn);
  free_fn(text, s.size() + 1);
  mpz_clear(v);
  mpz_clear(part);
  return s;
}

const unsigned ones = 0xFFFFFFFFu;

TEST(Decimal, KnownAnswers6x32)
{
  const dec_case cases[] = {
      {"zero", {0, 0, 0, 0, 0, 0}, "0"},
      {"one", {1, 0, 0, 0, 0, 0}, "1"},
      {"nine", {9, 0, 0, 0, 0, 0}, "9"},
      {"ten", {10, 0, 0, 0, 0, 0}, "10"},
      {"2^32-1", {ones, 0, 0, 0, 0, 0}, "4294967295"},
      {"2^160", {0, 0, 0, 0, 0, 1}, "1461501637330902918203684832716283019655932542976"},
      {"2^192-1", {ones, ones, ones, ones, ones, ones},
       "6277101735386680763835789423207666416102355444464034512895"},
  };
  for (const dec_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dec_6x32(c.limb), c.expected);
  }
}

TEST(Decimal, KnownAnswers3x32)
{
  const dec_case cases[] = {
      {"zero", {0, 0, 0}, "0"},
      {"one", {1, 0, 0}, "1"},
      {"2^32", {0, 1, 0}, "4294967296"},
      {"2^64", {0, 0, 1}, "18446744073709551616"},
      {"2^96-1", {ones, ones, ones}, "79228162514264337593543950335"},
  };
  for (const dec_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dec_3x32(c.limb), c.expected);
  }
}

TEST(Decimal, KnownAnswers3x30)
{
  const dec_case cases[] = {
      {"zero", {0, 0, 0}, "0"},
      {"one", {1, 0, 0}, "1"},
      {"2^30", {0, 1, 0}, "1073741824"},
      {"2^60", {0, 0, 1}, "1152921504606846976"},
      {"2^90-1", {(1u << 30) - 1, (1u << 30) - 1, (1u << 30) - 1}, "1237940039285380274899124223"},
      // Limbs are not masked: each counts with its full value.
      {"over-full limbs", {ones, ones, ones}, "4951760160600285616638263295"},
      {"over-full low limb", {1u << 30, 0, 0}, "1073741824"},
  };
  for (const dec_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dec_3x30(c.limb), c.expected);
  }
}

TEST(Decimal, Repacking3x24)
{
  struct repack_case {
    unsigned in[3];
    unsigned out[3];
    const char *expected;
  } cases[] = {
      {{0, 0, 1}, {0, 65536, 0}, "281474976710656"},         // 2^48
      {{1, 0, 0}, {1, 0, 0}, "1"},
      {{0, 1, 0}, {1u << 24, 0, 0}, "16777216"},              // 2^24
      {{0xFFFFFF, 0xFFFFFF, 0xFFFFFF}, {ones, ones, 0xFF}, "4722366482869645213695"}, // 2^72-1
  };
  for (const repack_case &c : cases) {
    SCOPED_TRACE(c.expected);
    unsigned out[3];
    // For three 0xFFFFFF limbs, 24+8 bits fill out[0], 16+16 fill out[1], and the last 8 leave
    // 0xFF in out[2].
    convert_3x24_to_3x32(c.in, out);
    EXPECT_EQ(out[0], c.out[0]);
    EXPECT_EQ(out[1], c.out[1]);
    EXPECT_EQ(out[2], c.out[2]);
    EXPECT_EQ(dec_3x32(out), c.expected);
  }
}

TEST(Decimal, RandomLimbsAgreeWithGmp)
{
  // A fixed seed repeats the same limbs on every run, so the traced round number is enough to
  // reproduce a failure.
  std::mt19937 rng(20240521);
  for (int round = 0; round < 2000; round++) {
    unsigned l[6];
    // Vary the length so that short numbers and zero high limbs are common.
    int used = (int)(rng() % 7);
    for (int i = 0; i < 6; i++)
      l[i] = i < used ? (unsigned)rng() : 0;
    SCOPED_TRACE(round);
    EXPECT_EQ(dec_6x32(l), gmp_decimal(l, 6, 32));
    EXPECT_EQ(dec_3x32(l), gmp_decimal(l, 3, 32));
    EXPECT_EQ(dec_3x30(l), gmp_decimal(l, 3, 30)); // often over-full limbs
    // Masking to 30 bits also covers the normal range, which unmasked random limbs seldom hit.
    unsigned m[3] = {l[0] & 0x3FFFFFFF, l[1] & 0x3FFFFFFF, l[2] & 0x3FFFFFFF};
    EXPECT_EQ(dec_3x30(m), gmp_decimal(m, 3, 30));
  }
}

} // namespace
