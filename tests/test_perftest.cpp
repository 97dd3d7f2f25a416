// The parts of --perftest whose outcome does not depend on timing: the repetition count, the
// clamping of the sieve-prime counts of both sieves, and the CPU-sieve phase with its number of
// passes, its missing-list messages and its survivor and removal figures, which follow from the
// sieve's own (deterministic) output. Rates are printed but never compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/perftest.h"
#include "driver/mystuff.h"
#include "sieve/cpu_sieve.h"
#include "support/device_fixture.h"
#include "support/run_program.h"
#include "support/text_lines.h"

namespace {

// A request of 0 falls back to 10 repetitions; the positive counts tried here are used as given.
TEST(Perftest, RepetitionCount)
{
  const struct {
    int requested, used;
  } cases[] = {{0, 10}, {1, 1}, {7, 7}, {10, 10}, {250, 250}};
  for (const auto &c : cases)
    EXPECT_EQ(perftest_repetitions(c.requested), c.used) << c.requested;
}

// The two sieves have different limits, so one requested count can give two results. The CPU
// column stays within 254 to 1000000 and the GPU column within 54 to 1075766: 100 becomes 254 for
// the CPU but stays 100 for the GPU, and 1000001 is cut only for the CPU. The rows sit on and next
// to these bounds.
TEST(Perftest, PrimeCountsAreClampedPerSieve)
{
  const struct {
    unsigned given, cpu, gpu;
  } cases[] = {
      {0, 254, 54},
      {53, 254, 54},
      {54, 254, 54},
      {100, 254, 100},
      {254, 254, 254},
      {255, 255, 255},
      {82486, 82486, 82486},
      {999999, 999999, 999999},
      {1000000, 1000000, 1000000},
      {1000001, 1000000, 1000001},
      {1075766, 1000000, 1075766},
      {2000000, 1000000, 1075766},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(perftest_clamp_cpu_primes(c.given), c.cpu);
    EXPECT_EQ(perftest_clamp_gpu_primes(c.given), c.gpu);
  }
}

// Numbers after a row label such as "Survivors:" or "removal rate", '%' signs dropped.
std::vector<double> row_values(const std::string &out, const std::string &label)
{
  std::vector<double> values;
  // The leading newline ties the label to the start of a line, and rfind takes its last
  // occurrence. A label that is not found gives an empty vector, so callers check the size before
  // indexing.
  size_t at = out.rfind("\n" + label);
  if (at == std::string::npos)
    return values;
  at += 1 + label.size();
  std::string line = out.substr(at, out.find('\n', at) - at);
  // Extraction into a double stops at the first character that is not part of a number, so a '%'
  // left in place would hide every value after it.
  for (char &ch : line)
    if (ch == '%')
      ch = ' ';
  std::istringstream in(line);
  double v;
  while (in >> v)
    values.push_back(v);
  return values;
}

class PerftestCpuSieve : public testing::Test {
protected:
  void SetUp() override
  {
    // mystuff is shared global state, so each test starts from the defaults and then sets only
    // what the phase needs.
    mystuff_set_defaults(&mystuff);
    dir = make_temp_dir("perftest");
    ASSERT_FALSE(dir.empty());
    ini = dir + "/t.ini";
    snprintf(mystuff.inifile, sizeof(mystuff.inifile), "%s", ini.c_str());
    // snprintf cuts a long path silently; comparing it here stops the test before the phase reads
    // some other file name.
    ASSERT_EQ(std::string(mystuff.inifile), ini) << "temporary path too long for inifile";
    mystuff.threads_per_grid = 2048;
    mystuff.quit = 0;
  }
  void TearDown() override
  {
    sieve_free();
    remove_tree(dir);
  }
  int run(const std::string &content, int repetitions, std::string *out, std::string *err)
  {
    write_file(ini, content);
    // -2 differs from both results the tests expect, 0 for a finished phase and -1 for a missing
    // list.
    int rc = -2;
    capture_output([&] { rc = perftest_cpu_sieve(&mystuff, repetitions); }, out, err);
    return rc;
  }
  std::string dir, ini;
};

TEST_F(PerftestCpuSieve, AtMostThreePasses)
{
  const struct {
    const char *sizes;
    // The number of listed sizes sets the number of passes up to three: two sizes give 2 passes,
    // five give 3. Each pass prints one 24 kiB row, which is what gets counted.
    size_t passes;
  } cases[] = {{"1,2", 2}, {"1,2,3,4,5", 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sizes);
    std::string out, err;
    ASSERT_EQ(
        run(std::string("TestSieveSizes=") + c.sizes + "\nTestSievePrimes=5000\n", 1, &out, &err),
        0)
        << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(count_of(out, "\n    24 kiB  "), c.passes) << out;
  }
}

TEST_F(PerftestCpuSieve, ClampsPrimeCountsAndFiguresUseThePassesRun)
{
  std::string out, err;
  ASSERT_EQ(run("TestSieveSizes=64,128\nTestSievePrimes=100,2000000\n", 1, &out, &err), 0) << err;
  // rfind with position 0 can match only at the very start, so a result of 0 means that the output
  // begins with this text.
  EXPECT_EQ(out.rfind("\n2. CPU-Sieve (output rate M/s)\nSieve size is fixed at compile time, "
                      "cannot test with variable sizes. Just running 3 fixed tests.\n\n"
                      "SievePrimes:     254 1000000\nSieveSizeLimit\n    24 kiB  ",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\n\nBest SieveSizeLimit for\nSievePrimes:     254 1000000\n"
                     "at kiB:           24      24\nmax M/s:    "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");

  // The same requests the phase makes, pass by pass, give the bit distances it sums.
  const unsigned primes[] = {254, 1000000};
  const unsigned count = mystuff.threads_per_grid;
  std::vector<unsigned> buffer(count);
  double offsets[2] = {0, 0};
  for (int pass = 1; pass <= 2; pass++) {
    // The sieve is rebuilt for every pass, the first time also dropping what the run above left
    // behind.
    sieve_free();
    sieve_init();
    sieve_init_class(66362159, 1000000ULL * pass, 1000000);
    for (int j = 0; j < 2; j++) {
      // The first prime count is requested twice and the second once. Each request overwrites the
      // buffer, so only the last entry of the final request is added to the sum.
      for (int c = 0; c < 2 - j; c++)
        sieve_next_candidates(buffer.data(), count, primes[j]);
      offsets[j] += buffer[count - 1];
    }
  }
  const std::vector<double> survivors = row_values(out, "Survivors:");
  const std::vector<double> best = row_values(out, "max M/s:");
  const std::vector<double> removal = row_values(out, "removal rate");
  ASSERT_EQ(survivors.size(), 2u) << out;
  ASSERT_EQ(best.size(), 2u) << out;
  ASSERT_EQ(removal.size(), 2u) << out;
  for (int j = 0; j < 2; j++) {
    SCOPED_TRACE(j);
    char expected[32];
    // Two passes of 2048 survivors make 4096 candidates; if the distances summed to 16384, the
    // figure would be 25.00 percent.
    snprintf(expected, sizeof(expected), "%6.2f", count * 100.0 * 2 / offsets[j]);
    char printed[32];
    snprintf(printed, sizeof(printed), "%6.2f", survivors[j]);
    EXPECT_STREQ(printed, expected);
    // The removal rate follows from the printed best rate with the same r = 2; the slack covers
    // the rounding of the printed rate.
    const double factor = offsets[j] / (count * 2.0) - 1.0;
    // The factor is the number of removed candidates per survivor: a distance sum of 16384 for
    // 4096 survivors gives 3, and a slack of 0.05 * 3 + 0.051 = 0.201.
    EXPECT_NEAR(removal[j], best[j] * factor, 0.05 * factor + 0.051);
  }
}

TEST_F(PerftestCpuSieve, MissingListsEndThePhase)
{
  // A key without a value is reported just like an absent key, and the sizes are reported first.
  // Only the heading reaches standard output.
  const struct {
    const char *content;
    const char *message;
  } cases[] = {
      {"TestSievePrimes=5000\n",
       "  Could not read TestSieveSizes from %s - not testing CPU Sieve\n"},
      {"TestSieveSizes=\nTestSievePrimes=5000\n",
       "  Could not read TestSieveSizes from %s - not testing CPU Sieve\n"},
      {"TestSieveSizes=1,2\n",
       "  Could not read TestSievePrimes from %s - not testing CPU Sieve\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    std::string out, err;
    EXPECT_EQ(run(c.content, 1, &out, &err), -1);
    char expected[256];
    snprintf(expected, sizeof(expected), c.message, ini.c_str());
    EXPECT_EQ(err, expected);
    EXPECT_EQ(out, "\n2. CPU-Sieve (output rate M/s)\n");
  }
}

TEST_F(PerftestCpuSieve, StopRequestEndsThePassesEarly)
{
  // The stop request is already set when the phase starts, yet one full pass still runs, the
  // summary is still printed and the result is 0.
  mystuff.quit = 1;
  std::string out, err;
  ASSERT_EQ(run("TestSieveSizes=1,2,3\nTestSievePrimes=5000\n", 1, &out, &err), 0);
  EXPECT_EQ(count_of(out, "\n    24 kiB  "), 1u) << out;
  EXPECT_NE(out.find("\nSurvivors:  "), std::string::npos);
  mystuff.quit = 0;
}

} // namespace
