// Candidate arithmetic against independent references: live classes against
// the residues of q = 2kp + 1 computed in 128 bits, k bounds against a 128-bit
// division, the credit against its defining formula, and the sieve-prime limit
// against the prime table.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "driver/mystuff.h"
#include "engine/candidates.h"
#include "sieve/cpu_sieve.h"

namespace {

typedef unsigned __int128 u128;

// A class is dead when every q of it is 3 or 5 mod 8 or has a factor 3, 5, 7
// (or 11 with 4620 classes); k of one class agree on all of these, which the
// several k (one far above 2^32) also confirm.
bool class_dead_by_brute_force(unsigned c, unsigned p, unsigned num_classes, bool with_11)
{
  const uint64_t ks[] = {c, c + num_classes, c + 3ull * num_classes,
                         c + num_classes * (1ull << 40)};
  bool all_dead = true;
  for (uint64_t k : ks) {
    const u128 q = (u128)2 * k * p + 1;
    const unsigned q8 = (unsigned)(q % 8);
    const bool dead = q8 == 3 || q8 == 5 || q % 3 == 0 || q % 5 == 0 || q % 7 == 0 ||
                      (with_11 && q % 11 == 0);
    all_dead = all_dead && dead;
  }
  return all_dead;
}

struct live_case {
  unsigned p;
  int more_classes;
  unsigned num_classes;
  int live;
};

class LiveClasses : public testing::TestWithParam<live_case> {};

TEST_P(LiveClasses, CountAndEveryClassMatchBruteForce)
{
  const live_case lc = GetParam();
  mystuff.more_classes = lc.more_classes;
  int live = 0;
  for (unsigned c = 0; c < lc.num_classes; c++) {
    SCOPED_TRACE(c);
    const int is_live = class_is_live((int)c, lc.p, 0);
    live += is_live;
    EXPECT_EQ(is_live == 0, class_dead_by_brute_force(c, lc.p, lc.num_classes, lc.more_classes));
    // k_base is a multiple of the class count: the answer must not move.
    EXPECT_EQ(class_is_live((int)c, lc.p, (uint64_t)lc.num_classes * 987654321ull), is_live);
  }
  EXPECT_EQ(live, lc.live);
}

INSTANTIATE_TEST_SUITE_P(Exponents, LiveClasses,
                         testing::Values(live_case{50804297, 1, 4620, 960},
                                         live_case{50804297, 0, 420, 96},
                                         live_case{66362159, 1, 4620, 960},
                                         live_case{66362159, 0, 420, 96},
                                         live_case{4294967291u, 1, 4620, 960},
                                         live_case{13, 1, 4620, 960},
                                         live_case{17, 0, 420, 96}));

uint64_t k_bound_reference(int b, unsigned p)
{
  if (b >= 66 && (b - 65 >= 32 || p < (1ull << (b - 65))))
    return 1;
  if (b > 96)
    return 1;
  const u128 bound = (((u128)1 << (b - 1)) - 1) / p;
  return bound == 0 ? 1 : (uint64_t)bound;
}

TEST(KForBitLevel, KnownAnswers)
{
  EXPECT_EQ(k_for_bit_level(1, 66362159), 1u);
  EXPECT_EQ(k_for_bit_level(72, 3321928703u), 710786850814ull);
  EXPECT_EQ(k_for_bit_level(96, 3321928703u), 11925024526070380504ull);
  EXPECT_EQ(k_for_bit_level(96, 1000003), 1u); // true bound needs more than 64 bits
  EXPECT_EQ(k_for_bit_level(97, 4294967291u), 1u);
  EXPECT_EQ(k_for_bit_level(65, 1), 0xFFFFFFFFFFFFFFFFull); // the largest bound that fits
  EXPECT_EQ(k_for_bit_level(66, 1), 1u);
  EXPECT_EQ(k_for_bit_level(66, 2), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(k_for_bit_level(64, 66362159), ((1ull << 63) - 1) / 66362159);
  EXPECT_EQ(k_for_bit_level(70, 66362159), 8895066394068ull);
}

TEST(KForBitLevel, MatchesWideDivisionForRandomInputs)
{
  std::mt19937_64 rng(20240611);
  for (int n = 0; n < 200000; n++) {
    const int b = 1 + (int)(rng() % 96);
    // Exponents of every size, so that both sides of the fits-in-64-bits rule occur.
    unsigned p = (unsigned)(rng() >> (32 + rng() % 32)) | 1u;
    if (n % 7 == 0)
      p = (unsigned)((1ull << (rng() % 32)) + (rng() % 3) - 1); // near powers of two
    if (p == 0)
      p = 1;
    ASSERT_EQ(k_for_bit_level(b, p), k_bound_reference(b, p)) << "b=" << b << " p=" << p;
  }
}

TEST(KForBitLevel, BoundIsTheLargestK)
{
  // Wherever the true bound is at least 1 and fits: q(k) < 2^b <= q(k + 1).
  const unsigned exponents[] = {3, 1000003, 66362159, 3321928703u, 4294967291u};
  for (unsigned p : exponents) {
    for (int b = 2; b <= 96; b++) {
      SCOPED_TRACE(testing::Message() << "p=" << p << " b=" << b);
      const u128 true_bound = (((u128)1 << (b - 1)) - 1) / p;
      if (true_bound == 0 || true_bound >> 64 != 0)
        continue;
      const uint64_t k = k_for_bit_level(b, p);
      EXPECT_EQ(k, (uint64_t)true_bound);
      EXPECT_LT((u128)2 * k * p + 1, (u128)1 << b);
      EXPECT_GE((u128)2 * (k + 1) * p + 1, (u128)1 << b);
    }
  }
}

double credit_reference_32(unsigned p, int bit_min, int bit_max)
{
  const uint64_t P = bit_min < 47 ? 0 : 1ull << (bit_min - 47);
  const int32_t S = (int32_t)((1u << (bit_max - bit_min)) - 1u);
  return (double)P * 0.016968 * 1680 / (double)p * (double)S;
}

TEST(GhzdaysCredit, KnownAnswers)
{
  EXPECT_EQ(ghzdays_credit(66362159, 64, 65), 131072.0 * 0.016968 * 1680 / 66362159.0);
  EXPECT_EQ(ghzdays_credit(66362159, 40, 70), 0.0);
  EXPECT_EQ(ghzdays_credit(66362159, 46, 47), 0.0);
  EXPECT_EQ(ghzdays_credit(1, 47, 48), 0.016968 * 1680);
  EXPECT_EQ(ghzdays_credit(66362159, 70, 70), 0.0);
  EXPECT_NEAR(ghzdays_credit(66362159, 69, 70), 1.8016870, 1e-7);
}

TEST(GhzdaysCredit, ShortSpansFollowTheThirtyTwoBitFormulaExactly)
{
  const unsigned exponents[] = {1000003, 50804297, 66362159, 4294967291u};
  for (unsigned p : exponents)
    for (int bit_min = 40; bit_min <= 95; bit_min++)
      for (int bit_max = bit_min + 1; bit_max <= 96 && bit_max - bit_min < 32; bit_max++) {
        SCOPED_TRACE(testing::Message() << p << " " << bit_min << " " << bit_max);
        ASSERT_EQ(ghzdays_credit(p, bit_min, bit_max), credit_reference_32(p, bit_min, bit_max));
      }
}

TEST(GhzdaysCredit, LongSpansDoNotOverflow)
{
  const unsigned p = 66362159;
  for (int span = 32; span <= 50; span++) {
    SCOPED_TRACE(span);
    const double credit = ghzdays_credit(p, 47, 47 + span);
    EXPECT_GT(credit, 0.0);
    EXPECT_EQ(credit, 1.0 * 0.016968 * 1680 / p * (std::ldexp(1.0, span) - 1.0));
    // A range is worth the sum of its parts.
    const double split = ghzdays_credit(p, 47, 47 + 16) + ghzdays_credit(p, 47 + 16, 47 + span);
    EXPECT_NEAR(credit, split, credit * 1e-12);
    EXPECT_GT(credit, ghzdays_credit(p, 47, 47 + span - 1));
  }
}

TEST(SieveNotInitialised, FreeAndLimitAreHarmless)
{
  // As with the GPU sieve, where sieve_init never runs but the clean-up frees.
  sieve_free();
  sieve_free();
  EXPECT_EQ(prime_table, nullptr);
  EXPECT_EQ(sieve_primes_limit(25000, 13), 25000u); // no table to compare with
}

class SievePrimesLimit : public testing::Test {
protected:
  static void SetUpTestSuite() { sieve_init(); }
  static void TearDownTestSuite() { sieve_free(); }
};

TEST_F(SievePrimesLimit, Edges)
{
  EXPECT_EQ(sieve_primes_limit(0, 66362159), 0u);
  EXPECT_EQ(sieve_primes_limit(0, 3), 0u);
  EXPECT_EQ(sieve_primes_limit(1000000, 3), 0u);
  EXPECT_EQ(sieve_primes_limit(1000000, 4), 1u);
  EXPECT_EQ(sieve_primes_limit(1000000, 13), 4u);          // 3, 5, 7, 11
  EXPECT_EQ(sieve_primes_limit(1000000, 1000003), 78497u); // odd primes below 10^6
  EXPECT_EQ(sieve_primes_limit(5000, 1000003), 5000u);
  EXPECT_EQ(sieve_primes_limit(1000000, 15485867), 999999u); // the last entry equals p
  EXPECT_EQ(sieve_primes_limit(1000000, 15485868), 1000000u);
  EXPECT_EQ(sieve_primes_limit(1000000, 66362159), 1000000u);
  EXPECT_EQ(sieve_primes_limit(200000, 4294967291u), 200000u);
}

TEST_F(SievePrimesLimit, StopsAtTheFirstPrimeNotBelowTheExponent)
{
  std::mt19937 rng(7);
  for (int n = 0; n < 200; n++) {
    const unsigned c = 1 + rng() % (SIEVE_PRIME_TABLE_SIZE - 1);
    const unsigned p = prime_table[c];
    ASSERT_EQ(sieve_primes_limit(SIEVE_PRIME_TABLE_SIZE, p), c);
    ASSERT_EQ(sieve_primes_limit(SIEVE_PRIME_TABLE_SIZE, p + 1), c + 1);
    ASSERT_EQ(sieve_primes_limit(c / 2, p), c / 2);
  }
}

} // namespace
