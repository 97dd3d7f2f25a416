// Host-side checks of what the class and assignment runs make of the result
// words: the decimal text per kernel family, the removal of duplicates and of
// the value 1, the line for factors beyond the ten shown, and the result words
// a selftest expects for a known factor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/assignment_run.h"
#include "engine/class_run.h"
#include "engine/kernel_table.h"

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

} // namespace
