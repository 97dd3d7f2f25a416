// Host-side checks of what the class and assignment runs make of the result
// words: the decimal text per kernel family, the removal of duplicates and of
// the value 1, the line for factors beyond the ten shown, and the result words
// a selftest expects for a known factor. Also how a batch is cut at k_max and
// what fills the rest of its launch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/assignment_run.h"
#include "engine/class_run.h"
#include "engine/kernel_table.h"
#include "sieve/cpu_sieve.h"
#include "support/host_reference.h"

namespace {

TEST(FactorText, EachFamilyReadsItsWordWidth)
{
  struct row {
    int kernel;
    unsigned w0, w1, w2;
    const char *expected;
  } const rows[] = {
      // 24-bit words 0x12, 0x345678, 0x9ABCDE are the value 0x123456789ABCDE.
      {KERNEL_TOLVAN_CL_63, 0x12, 0x345678, 0x9ABCDE, "5124095576030430"},
      {KERNEL_BARRETT24_70, 0x0001986D, 0x00C67FDB, 0x0099C05F, "29430397392383492191"},
      {12, 0x19, 0x21B719FF, 0x1B99C05F, "29430397392383492191"},          // cl_barrett15_69
      {KERNEL_MG88, 0x19, 0x21B719FF, 0x1B99C05F, "29430397392383492191"}, // 30-bit as well
      {5, 1, 0x986DC67F, 0xDB99C05F, "29430397392383492191"},              // cl_barrett32_79
      {KERNEL_MG62, 0, 0x05AB81DE, 0xC134A647, "408562984931337799"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.kernel);
    char text[64];
    factor_to_decimal(r.kernel, r.w0, r.w1, r.w2, text);
    EXPECT_STREQ(text, r.expected);
  }
}

TEST(ExpectedResultWords, AllThreeFamilies)
{
  struct row {
    int kernel;
    unsigned exponent;
    uint64_t k;
    unsigned words[3];
  } const rows[] = {
      {8, 3321928703u, 216815004777177520ULL, {0x04A78B31, 0x9BD27D22, 0x1F9EBCA1}},
      {15, 3321928703u, 216815004777177520ULL, {0x4A78B319, 0x2F49F488, 0x1F9EBCA1}},
      {KERNEL_TOLVAN_CL_63, 60003157u, 3404512407ULL, {0x000005AB, 0x0081DEC1, 0x0034A647}},
      {KERNEL_MG62, 60003157u, 3404512407ULL, {0x00000000, 0x05AB81DE, 0xC134A647}},
      {12, 3055985539u, 4815205605ULL, {0x00000019, 0x21B719FF, 0x1B99C05F}},
      {KERNEL_BARRETT24_70, 3055985539u, 4815205605ULL, {0x0001986D, 0x00C67FDB, 0x0099C05F}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.kernel);
    unsigned words[3];
    expected_result_words(r.kernel, r.exponent, r.k, words);
    EXPECT_EQ(words[0], r.words[0]);
    EXPECT_EQ(words[1], r.words[1]);
    EXPECT_EQ(words[2], r.words[2]);
  }
}

// The factor collection on a result buffer written by hand; the selftest mode
// keeps the lines on the screen and away from the results file.
class FactorCollection : public ::testing::Test {
protected:
  void SetUp() override
  {
    memset(&ms, 0, sizeof(ms));
    memset(res, 0, sizeof(res));
    ms.h_RES = res;
    ms.mode = MODE_SELFTEST_ST;
    ms.exponent = 66362159;
    ms.more_classes = 1;
  }
  void put(int i, unsigned w0, unsigned w1, unsigned w2)
  {
    res[1 + 3 * i] = w0;
    res[2 + 3 * i] = w1;
    res[3 + 3 * i] = w2;
  }
  int collect(std::string *out)
  {
    testing::internal::CaptureStdout();
    int r = collect_factors(&ms, 5); // 32-bit result words
    *out = testing::internal::GetCapturedStdout();
    return r;
  }
  mystuff_t ms;
  unsigned res[RES_WORDS + 1];
};

TEST_F(FactorCollection, NeighbouringDuplicateIsSkipped)
{
  res[0] = 3;
  put(0, 0, 0, 1001);
  put(1, 0, 0, 1001);
  put(2, 0, 0, 1002);
  ms.verbosity = 3;
  std::string out;
  EXPECT_EQ(collect(&out), 2);
  EXPECT_EQ(out, "M66362159 has a factor: 1001\n"
                 "Skipping duplicate factor i=1: 0:0:3e9\n"
                 "M66362159 has a factor: 1002\n");
  EXPECT_EQ(res[0], 2u);
}

TEST_F(FactorCollection, OnlyNeighboursAreCompared)
{
  res[0] = 3;
  put(0, 0, 0, 1001);
  put(1, 0, 0, 1002);
  put(2, 0, 0, 1001);
  std::string out;
  EXPECT_EQ(collect(&out), 3);
  EXPECT_EQ(out, "M66362159 has a factor: 1001\n"
                 "M66362159 has a factor: 1002\n"
                 "M66362159 has a factor: 1001\n");
}

TEST_F(FactorCollection, ZeroFirstAndOneAnywhereAreNoFactors)
{
  res[0] = 4;
  put(0, 0, 0, 0);
  put(1, 0, 0, 7);
  put(2, 0, 0, 1);
  put(3, 0, 0, 9);
  std::string out;
  EXPECT_EQ(collect(&out), 2); // quiet below verbosity 3
  EXPECT_EQ(out, "M66362159 has a factor: 7\n"
                 "M66362159 has a factor: 9\n");
}

TEST_F(FactorCollection, FactorsBeyondTenAreCounted)
{
  struct row {
    unsigned reported;
    const char *last_line;
  } const rows[] = {
      {12, "M66362159: 2 additional factors not shown\n"},
      {10, "M66362159: 0 additional factors not shown\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.reported);
    SetUp();
    res[0] = r.reported;
    std::string expected;
    for (int i = 0; i < RES_MAX_FACTORS; i++) {
      put(i, 0, 0, 2000 + i);
      expected += "M66362159 has a factor: " + std::to_string(2000 + i) + "\n";
    }
    expected += r.last_line;
    std::string out;
    EXPECT_EQ(collect(&out), (int)r.reported);
    EXPECT_EQ(out, expected);
  }
}

// A duplicate among the first ten of more than ten: place 9 is left empty and
// is never reported, while the count still says how many were found.
TEST_F(FactorCollection, DuplicateAmongMoreThanTen)
{
  res[0] = 11;
  for (int i = 0; i < RES_MAX_FACTORS; i++)
    put(i, 0, 0, 3000 + i);
  put(4, 0, 0, 3003);
  std::string out;
  EXPECT_EQ(collect(&out), 10);
  EXPECT_EQ(out.find("3003\nM66362159 has a factor: 3003"), std::string::npos);
  EXPECT_NE(out.find("M66362159 has a factor: 3009\n"), std::string::npos);
  EXPECT_NE(out.find("M66362159: 0 additional factors not shown\n"), std::string::npos);
  int lines = 0;
  for (size_t pos = 0; (pos = out.find("has a factor", pos)) != std::string::npos; pos++)
    lines++;
  EXPECT_EQ(lines, 9);
}

// The filler's q has a small factor that no Mersenne number with an odd
// exponent has, so 2^p mod q is never 1, whatever the class and k_base.
TEST(LaunchFiller, NeverAFactor)
{
  const unsigned exponents[] = {60003157u, 66362159u, 192214511u, 4294967291u, 13u * 100003u};
  const uint64_t bases[] = {0, 4620, 4620ULL * 123456789, 1946560120ULL - 1660, 0xFFFFFFFF0000ULL};
  for (unsigned p : exponents)
    for (uint64_t b : bases)
      for (unsigned c : {1u, 1660u, 4619u}) {
        const uint64_t k_base = b + c;
        const unsigned t = pad_offset(p, k_base);
        SCOPED_TRACE(testing::Message() << "p " << p << " k_base " << k_base << " t " << t);
        EXPECT_LT(t, 29u);
        const u128 q = candidate_q(k_base + 4620ULL * t, p);
        EXPECT_TRUE(q % 13 == 0 || q % 17 == 0 || q % 19 == 0 || q % 29 == 0);
        EXPECT_NE(pow2_mod_gmp(p, q), (u128)1);
      }
}

TEST(LaunchFiller, RoundsUpToTheGranule)
{
  std::vector<unsigned> tab(64, 7777);
  EXPECT_EQ(pad_batch(tab.data(), 5, 16, 66362159u, 4620), 16u);
  EXPECT_EQ(tab[4], 7777u); // candidates stay
  for (unsigned i = 5; i < 16; i++)
    EXPECT_EQ(tab[i], pad_offset(66362159u, 4620));
  EXPECT_EQ(tab[16], 7777u); // nothing past the launch
  EXPECT_EQ(pad_batch(tab.data(), 32, 16, 66362159u, 4620), 32u);
}

class BatchCut : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    sieve_init();
  }
  static void TearDownTestSuite()
  {
    sieve_free();
  }
};

// The same class sieved in one request: the reference for the cut batches.
std::vector<unsigned> one_request(unsigned p, uint64_t k_start, unsigned count, unsigned primes)
{
  std::vector<unsigned> all(count);
  sieve_init_class(p, k_start, primes);
  sieve_next_candidates(all.data(), count, primes);
  return all;
}

TEST_F(BatchCut, EndsAtKmaxAndResumesWhereItStopped)
{
  const unsigned p = 66362159u, primes = 5000, batch = 4096;
  const uint64_t k_start = 4620ULL * 1000000 + 1; // a class start
  const std::vector<unsigned> all = one_request(p, k_start, 3 * batch, primes);
  struct row {
    unsigned piece;
    uint64_t last; // k_max as a step count from k_start
  } const rows[] = {
      {4096, (uint64_t)all[100]},           // inside the first piece
      {4096, (uint64_t)all[100] - 1},       // between two survivors
      {512, (uint64_t)all[batch - 1]},      // exactly the batch's last
      {512, (uint64_t)all[2 * batch + 5]},  // in the third batch
      {33, (uint64_t)all[0]},               // the first only
      {1024, (uint64_t)all[3 * batch - 1] + 100000}, // beyond what was sieved here
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "piece " << r.piece << " last " << r.last);
    const uint64_t k_max = k_start + 4620 * r.last;
    sieve_init_class(p, k_start, primes);
    uint64_t k = k_start;
    std::vector<unsigned> got; // as steps from k_start
    std::vector<unsigned> tab(batch);
    while (k <= k_max && got.size() < all.size()) {
      uint64_t next;
      const unsigned n = fill_batch(tab.data(), batch, r.piece, k, k_max, primes, &next);
      ASSERT_LE(n, batch);
      for (unsigned i = 0; i < n; i++)
        got.push_back((unsigned)((k - k_start) / 4620) + tab[i]);
      if (n < batch)
        EXPECT_GT(next, k_max); // a short batch is the class's last
      else
        EXPECT_EQ(next, k + 4620ULL * (tab[batch - 1] + 1));
      k = next;
    }
    std::vector<unsigned> expected;
    for (unsigned v : all)
      if (v <= r.last)
        expected.push_back(v);
    if (expected.size() == all.size())
      got.resize(std::min(got.size(), all.size()));
    EXPECT_EQ(got, expected);
  }
}

// A piece that starts past k_max yields no candidate at all.
TEST_F(BatchCut, NothingLeftInRange)
{
  const unsigned p = 66362159u, primes = 5000;
  const uint64_t k_start = 4620ULL * 1000000 + 1;
  const std::vector<unsigned> all = one_request(p, k_start, 64, primes);
  sieve_init_class(p, k_start, primes);
  std::vector<unsigned> tab(1024);
  uint64_t next;
  const uint64_t k_max = k_start + 4620ULL * all[0] - 1; // just below the first survivor
  EXPECT_EQ(fill_batch(tab.data(), 1024, 64, k_start, k_max, primes, &next), 0u);
  EXPECT_EQ(next, k_start + 4620ULL * (all[63] + 1));
}

} // namespace
