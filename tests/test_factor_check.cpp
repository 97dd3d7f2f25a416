// The exact check of a recorded factor: 2^p mod q against GMP for known
// factors of the project's factor table and for random odd q up to 2^96, the
// decimal reading at its limits, and the verdicts of check_recorded_factor
// as a table of factors, non-factors and candidates outside the stage.
#include <gtest/gtest.h>

#include <gmp.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "driver/mystuff.h"
#include "engine/factor_check.h"
#include "support/host_reference.h"

namespace {

// 2^p mod q by GMP, the independent reference.
u128 gmp_pow2_mod(unsigned p, u128 q)
{
  mpz_t m, base, r;
  mpz_inits(m, base, r, nullptr);
  mpz_set_str(m, u128_decimal(q).c_str(), 10);
  mpz_set_ui(base, 2);
  mpz_powm_ui(r, base, p, m);
  char text[64];
  mpz_get_str(text, 10, r);
  mpz_clears(m, base, r, nullptr);
  u128 v = 0;
  for (const char *c = text; *c != '\0'; c++)
    v = v * 10 + (u128)(*c - '0');
  return v;
}

class FactorCheck : public testing::Test {
protected:
  unsigned saved_classes = 0;
  int saved_more = 0;
  void SetUp() override
  {
    saved_classes = mystuff.num_classes;
    saved_more = mystuff.more_classes;
    mystuff.num_classes = 4620;
    mystuff.more_classes = 1;
  }
  void TearDown() override
  {
    mystuff.num_classes = saved_classes;
    mystuff.more_classes = saved_more;
  }
};

TEST_F(FactorCheck, KnownFactorsOfTheFactorTable)
{
  std::ifstream in(std::string(TOLVAN_SOURCE_DIR) + "/tests/data/mersenne-factors.csv");
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    unsigned p;
    int bit;
    unsigned long long k;
    if (sscanf(line.c_str(), "%u,%d,%llu", &p, &bit, &k) != 3)
      continue;
    const u128 q = (u128)2 * k * p + 1;
    SCOPED_TRACE(line);
    ASSERT_EQ(pow2_mod(p, q), (u128)1);
    // The same q one candidate further along its class is no factor.
    const u128 next = q + (u128)2 * 4620 * p;
    ASSERT_EQ(pow2_mod(p, next), gmp_pow2_mod(p, next));
    rows++;
  }
  EXPECT_GT(rows, 1000);
}

TEST_F(FactorCheck, RandomModuliUpTo96BitsAgreeWithGmp)
{
  std::mt19937_64 rng(20270102);
  for (int round = 0; round < 3000; round++) {
    const int bits = 2 + (int)(rng() % 95); // 2 .. 96
    u128 q = ((u128)rng() << 64 | rng()) >> (128 - bits);
    q |= (u128)1 << (bits - 1);
    q |= 1;
    if (q < 3)
      q = 3;
    const unsigned p = (unsigned)rng() | 1u;
    SCOPED_TRACE(u128_decimal(q) + " p=" + std::to_string(p));
    ASSERT_EQ(pow2_mod(p, q), gmp_pow2_mod(p, q));
  }
  // Moduli right below 2^96, where a product of residues needs 192 bits.
  for (u128 q = ((u128)1 << 96) - 1; q > ((u128)1 << 96) - 200; q -= 2)
    ASSERT_EQ(pow2_mod(4294967291u, q), gmp_pow2_mod(4294967291u, q)) << u128_decimal(q);
}

TEST_F(FactorCheck, DecimalReading)
{
  const struct {
    const char *text;
    bool ok;
  } cases[] = {
      {"0", true},
      {"79228162514264337593543950335", true},  // 2^96 - 1
      {"79228162514264337593543950336", false}, // 2^96
      {"99999999999999999999999999999", false},
      {"000000000000000000000000000001", false}, // 30 digits
      {"", false},
      {"12a", false},
      {"-5", false},
      {" 5", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    u128 q = 0;
    EXPECT_EQ(parse_factor_decimal(c.text, &q), c.ok);
  }
  u128 q = 0;
  ASSERT_TRUE(parse_factor_decimal("79228162514264337593543950335", &q));
  EXPECT_EQ(q, ((u128)1 << 96) - 1);
}

TEST_F(FactorCheck, VerdictsForTheStage)
{
  // M1327712233: factors 510033620087539567 (k = 192072351, class 471) and
  // 307367814308310857 (k = 115750916, class 1436) between 2^58 and 2^59.
  // M3321928703 has the factor 2kp + 1 with k = 216815004777177520 between
  // 2^90 and 2^91 (from the kernels' known-factor table).
  const unsigned P = 1327712233, BIG = 3321928703u;
  const std::string big_factor = u128_decimal((u128)2 * 216815004777177520ull * BIG + 1);
  const struct {
    const char *name;
    std::string factor;
    unsigned p;
    int bit_min, bit_max, last_class;
    int verdict;
  } cases[] = {
      {"factor", "510033620087539567", P, 58, 59, 471, FACTOR_OK},
      {"factor, later class recorded", "510033620087539567", P, 58, 59, 4619, FACTOR_OK},
      {"factor in a wider stage", "307367814308310857", P, 50, 64, 4619, FACTOR_OK},
      {"factor above 2^90", big_factor, BIG, 90, 91, 4619, FACTOR_OK},
      {"class not run yet", "510033620087539567", P, 58, 59, 470, FACTOR_OUTSIDE_STAGE},
      {"stage below the factor", "510033620087539567", P, 57, 58, 4619, FACTOR_OUTSIDE_STAGE},
      {"stage above the factor", "510033620087539567", P, 59, 60, 4619, FACTOR_OUTSIDE_STAGE},
      {"factor of another exponent", big_factor, P, 90, 91, 4619, FACTOR_NOT_CANDIDATE},
      {"next candidate of the class", "510045888148572487", P, 58, 59, 4619, FACTOR_NOT_DIVISOR},
      {"even number", "510033620087539568", P, 58, 59, 4619, FACTOR_NOT_CANDIDATE},
      {"one", "1", P, 1, 59, 4619, FACTOR_NOT_CANDIDATE},
      {"zero", "0", P, 1, 59, 4619, FACTOR_NOT_CANDIDATE},
      {"not a number", "51003362008753956x", P, 58, 59, 4619, FACTOR_NOT_A_NUMBER},
      {"2^96 and more", "79228162514264337593543950337", P, 58, 59, 4619, FACTOR_NOT_A_NUMBER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_recorded_factor(c.factor, c.p, c.bit_min, c.bit_max, c.last_class, 4620),
              c.verdict);
  }
}

} // namespace
