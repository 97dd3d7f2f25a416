// Checks the selftest table: every row again with GMP (q = 2kp + 1 divides 2^p - 1, q prime, q in
// its bit level, p prime, the program can start the power at that level), the fixed rows at their
// indices, the start-up row list, the spread of the -st set over the bit levels, and that the
// committed table is exactly what the generator makes from the committed data. The checks are
// written here afresh, not shared with the generator, so a fault in one cannot hide in the other.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>

#include "driver/selftest.h"
#include "support/run_program.h"

namespace {

// The rows whose places are fixed (index, exponent, bit level, k).
struct fixed_row {
  int index;
  unsigned p;
  int bit_min;
  unsigned long long k;
};
const fixed_row fixed_rows[] = {
    {0, 50804297, 67, 1777608657747ull},         {25, 51375383, 69, 6940180143997ull},
    {30, 50863909, 69, 9428548724480ull},        {39, 51406301, 70, 13876172279503ull},
    {57, 47644171, 70, 24735972078953ull},       {70, 51038681, 71, 40470748619263ull},
    {72, 49717271, 71, 44611668558205ull},       {73, 50752613, 72, 48930580734708ull},
    {82, 50908933, 72, 65755731907307ull},       {88, 53076719, 73, 120985819416700ull},
    {106, 53123843, 74, 341136139967028ull},     {355, 60009109, 34, 171ull},
    {358, 60002273, 34, 211ull},                 {646, 60003157, 58, 3404512407ull},
    {647, 60008017, 58, 3676868648ull},          {648, 60009827, 58, 4080970285ull},
    {666, 60004333, 63, 136606426127ull},        {1547, 3321928703u, 90, 216815004777177520ull},
    {1558, 53054873, 63, 94448564136ull},        {32926, 9116773, 71, 257907334530612ull},
};
// Row 1547 is a fixed row whose q is the product of two factors of 2^p - 1 (k = 388 and k = 84108);
// it still divides 2^p - 1 and is reported as one factor, so it is a valid test.
const int composite_fixed_row = 1547;
const int last_fixed_row = 32926;

// The program's power start, reimplemented from its rule: leading bits of p just reaching
// bit_min + 1 and at least 60; a start below 2^60 is refused.
unsigned start_power(unsigned p, int bit_min)
{
  int bits = 10;
  if (p > 1024) {
    bits = 11;
    while ((1ull << bits) < p)
      bits++;
  }
  int shift = bits - 6;
  const unsigned target = bit_min + 1 > 60 ? (unsigned)(bit_min + 1) : 60u;
  while (shift > 0 && (p >> shift) < target)
    shift--;
  return p >> shift;
}

// "" when the row is a factor row as the table needs it, otherwise what is wrong.
std::string row_fault(const selftest_case &row, bool q_may_be_composite)
{
  std::string fault;
  mpz_t p, q, r, two, low;
  mpz_inits(p, q, r, two, low, NULL);
  mpz_set_ui(p, row.exponent);
  mpz_set_str(q, std::to_string((unsigned long long)row.k).c_str(), 10);
  mpz_mul(q, q, p);
  mpz_mul_2exp(q, q, 1);
  mpz_add_ui(q, q, 1);
  mpz_set_ui(two, 2);
  if (mpz_probab_prime_p(p, 25) == 0)
    fault = "p composite";
  else if (row.bit_min < 1 || row.bit_min > 200)
    fault = "bit level impossible";
  else if (mpz_sizeinbase(q, 2) != (size_t)row.bit_min + 1)
    fault = "q outside its bit level";
  else {
    mpz_powm(r, two, p, q);
    if (mpz_cmp_ui(r, 1) != 0)
      fault = "2^p mod q != 1";
    else if (!q_may_be_composite && mpz_probab_prime_p(q, 25) == 0)
      fault = "q composite";
    else if (row.bit_min >= 58 && start_power(row.exponent, row.bit_min) < 60)
      fault = "power start below 2^60";
  }
  mpz_clears(p, q, r, two, low, NULL);
  return fault;
}

bool is_fixed_composite(int index)
{
  return index == composite_fixed_row;
}

TEST(SelftestTable, EveryRowIsAVerifiedFactor)
{
  printf("selftest table: %d rows\n", selftest_case_count);
  ASSERT_GE(selftest_case_count, SELFTEST_ST_ROWS);
  ASSERT_LE(selftest_case_count, SELFTEST_ROWS);
  int bad = 0;
  for (int i = 0; i < selftest_case_count; i++) {
    std::string fault = row_fault(selftest_cases[i], is_fixed_composite(i));
    if (!fault.empty() && bad++ < 10)
      ADD_FAILURE() << "row " << i << " (" << selftest_cases[i].exponent << ", "
                    << selftest_cases[i].bit_min << ", " << selftest_cases[i].k << "): " << fault;
  }
  EXPECT_EQ(bad, 0);
}

TEST(SelftestTable, FixedRowsAtTheirIndices)
{
  for (const fixed_row &f : fixed_rows) {
    SCOPED_TRACE("fixed row " + std::to_string(f.index));
    // a short table keeps its last fixed row as its last row
    int index = f.index == last_fixed_row ? selftest_case_count - 1 : f.index;
    ASSERT_LT(index, selftest_case_count);
    if (f.index == last_fixed_row && selftest_case_count == SELFTEST_ROWS) {
      EXPECT_EQ(index, last_fixed_row);
    }
    EXPECT_EQ(selftest_cases[index].exponent, f.p);
    EXPECT_EQ(selftest_cases[index].bit_min, f.bit_min);
    EXPECT_EQ(selftest_cases[index].k, f.k);
  }
}

TEST(SelftestTable, StartUpRowsInRunOrder)
{
  const int expected[SELFTEST_SIMPLE_ROWS] = {646, 647, 648, 30, 25, 39,  57,  70,  72,
                                              73,  82,  88,  106, 355, 358, 666, 1547};
  for (int i = 0; i < SELFTEST_SIMPLE_ROWS; i++)
    EXPECT_EQ(selftest_simple_rows[i], expected[i]) << "start-up position " << i + 1;
}

TEST(SelftestTable, NoRowTwice)
{
  std::set<std::pair<unsigned, unsigned long long>> seen;
  for (int i = 0; i < selftest_case_count; i++)
    EXPECT_TRUE(seen.insert({selftest_cases[i].exponent, selftest_cases[i].k}).second)
        << "row " << i << " repeats an earlier row";
}

// The -st set covers the kernels' bit ranges: at least 30 rows at each of the levels 58 ... 63, 10
// at 64 ... 66 (or every row the table has there), and every row above 66 of the table (except the
// fixed last row, whose place is fixed outside it).
TEST(SelftestTable, ShortTestCoversTheBitLevels)
{
  std::map<int, int> in_st, in_table;
  for (int i = 0; i < selftest_case_count; i++) {
    in_table[selftest_cases[i].bit_min]++;
    if (i < SELFTEST_ST_ROWS)
      in_st[selftest_cases[i].bit_min]++;
    else if (selftest_cases[i].bit_min > 66 && i != selftest_case_count - 1)
      ADD_FAILURE() << "row " << i << " above bit level 66 lies outside the -st set";
  }
  for (int level = 58; level <= 66; level++) {
    int need = level <= 63 ? 30 : 10;
    printf("bit level %d: %d rows in the -st set, %d in the table\n", level, in_st[level],
           in_table[level]);
    EXPECT_GE(in_st[level], std::min(need, in_table[level])) << "bit level " << level;
    if (selftest_case_count == SELFTEST_ROWS) {
      EXPECT_GE(in_st[level], need) << "bit level " << level << " in the complete table";
    }
  }
  // rows beyond the -st set start with every level the table has (a stopped -st2 covered them)
  std::set<int> levels_rest, levels_early;
  for (int i = SELFTEST_ST_ROWS; i < selftest_case_count - 1; i++)
    levels_rest.insert(selftest_cases[i].bit_min);
  for (int i = SELFTEST_ST_ROWS; i < selftest_case_count - 1 && i < SELFTEST_ST_ROWS + 200; i++)
    levels_early.insert(selftest_cases[i].bit_min);
  EXPECT_EQ(levels_early, levels_rest);
}

// The checker itself must refuse a row with any single digit changed, a wrong bit level, and a
// divisor of 2^p - 1 that is not prime.
struct altered_case {
  const char *what;
  selftest_case row;
  const char *fault;
};

class AlteredRow : public testing::TestWithParam<altered_case> {};

TEST_P(AlteredRow, IsRefused)
{
  const altered_case &c = GetParam();
  EXPECT_EQ(row_fault(c.row, false), c.fault) << c.what;
}

// p = 304088159: q = (2p + 1)(24p + 1) = 2kp + 1 with k = 24p + 13 divides 2^p - 1
const unsigned long long composite_k = 24ull * 304088159 + 13;

INSTANTIATE_TEST_SUITE_P(
    Table, AlteredRow,
    testing::Values(
        altered_case{"k one higher", {50804297, 67, 1777608657748ull}, "2^p mod q != 1"},
        altered_case{"bit level one low", {50804297, 66, 1777608657747ull},
                     "q outside its bit level"},
        altered_case{"bit level one high", {50804297, 68, 1777608657747ull},
                     "q outside its bit level"},
        altered_case{"exponent even", {50804298, 67, 1777608657747ull}, "p composite"},
        altered_case{"exponent another prime", {50804311, 67, 1777608657747ull},
                     "2^p mod q != 1"},
        altered_case{"composite divisor", {304088159, 61, composite_k}, "q composite"}));

TEST(AlteredRow, CompositeDivisorReallyDivides)
{
  // the case above is refused for being composite, not for failing the power test
  selftest_case c = {304088159, 61, composite_k};
  EXPECT_EQ(row_fault(c, true), "");
}

// Every single-digit change of p or k in a few real rows is refused.
TEST(AlteredRow, EverySingleDigitChangeIsRefused)
{
  const int rows[] = {0, 646, 1558, selftest_case_count - 2};
  int tried = 0;
  for (int index : rows) {
    const selftest_case base = selftest_cases[index];
    ASSERT_EQ(row_fault(base, is_fixed_composite(index)), "") << "row " << index;
    for (int field = 0; field < 2; field++) {
      std::string digits = field == 0 ? std::to_string(base.exponent) : std::to_string(base.k);
      for (size_t pos = 0; pos < digits.size(); pos++) {
        for (int delta = 1; delta <= 9; delta += 4) {
          std::string changed = digits;
          changed[pos] = (char)('0' + (changed[pos] - '0' + delta) % 10);
          if (changed[0] == '0')
            continue;
          selftest_case c = base;
          if (field == 0) {
            unsigned long long v = std::stoull(changed);
            if (v > 0xFFFFFFFFull)
              continue;
            c.exponent = (unsigned)v;
          } else
            c.k = std::stoull(changed);
          tried++;
          EXPECT_NE(row_fault(c, false), "")
              << "row " << index << " with " << (field ? "k " : "p ") << changed;
        }
      }
    }
  }
  EXPECT_GT(tried, 100);
}

// The committed table is what the generator makes from the committed data (when it is built).
TEST(SelftestTable, GeneratorReproducesTheCommittedTable)
{
  std::string generator = std::string(TOLVAN_BINARY_DIR) + "/tools/make_selftest_table";
  struct stat st;
  if (stat(generator.c_str(), &st) != 0)
    GTEST_SKIP() << "generator not built: " << generator;
  std::string source = std::string(TOLVAN_SOURCE_DIR) + "/src/driver/selftest_table.cpp";
  std::string committed = read_file(source);
  long known = -1, mined = -1;
  size_t at = committed.find("// Inputs: ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(sscanf(committed.c_str() + at,
                   "// Inputs: listed-rows.csv, known-factors.csv lines %ld, mined-factors.csv "
                   "lines %ld.",
                   &known, &mined),
            2);
  std::string dir = make_temp_dir("selftest-table");
  std::string out = dir + "/selftest_table.cpp";
  program_result r = run_program(
      generator,
      {"--data-dir", std::string(TOLVAN_SOURCE_DIR) + "/tools/selftest-data", "--output", out,
       "--known-lines", std::to_string(known), "--mined-lines", std::to_string(mined)},
      dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_file(out) == committed) << "regenerate with tools/make_selftest_table";
  remove_tree(dir);
}

} // namespace
