// The progress line: every percent code against a fixed record, the value
// boundaries where a code changes its format, line ends per mode, header
// repetition in full and compact mode, the 250-character template limit, "%%"
// and unknown codes, and the silent start-up selftest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>

#include "output/progress.h"
#include "support/posix_compat.h"

namespace {

const char *const default_header =
    "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait";
const char *const default_format = "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%";

class ProgressLine : public testing::Test {
protected:
  std::unique_ptr<mystuff_t> ms{new mystuff_t()};

  void SetUp() override
  {
    ms->mode = MODE_NORMAL;
    ms->more_classes = 1;
    ms->num_classes = 4620;
    ms->print_mode = 0;
    ms->output_counter = 20; // header already printed
    ms->exponent = 66362159;
    ms->bit_min = 69;
    ms->bit_max_stage = 70;
    ms->class_number = 17;
    ms->class_counter = 480;
    ms->grid_count = 100;
    ms->class_candidates = 100ULL * 1048576;
    ms->class_time = 1234;
    ms->cpu_wait_time = 5000;
    ms->cpu_wait = 12.5f;
    ms->ghz_days = 1.5;
    ms->sieve_primes = 25000;
    ms->gpu_sieve_primes = 82486;
    ms->gpu_sieve_processing_size = 16384;
    ms->threads_per_grid = 1048576;
    strcpy(ms->v5_user_id, "user");
    strcpy(ms->computer_id, "box");
    strcpy(ms->progress_header, default_header);
  }

  // Output of one call with the given template.
  std::string line(const char *format)
  {
    snprintf(ms->progress_format, sizeof(ms->progress_format), "%s", format);
    testing::internal::CaptureStdout();
    print_status_line(ms.get());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(ProgressLine, EveryCode)
{
  const struct {
    const char *format;
    const char *expected;
  } cases[] = {
      {"%C", "  17"},
      {"%c", "480"},
      {"%p", " 50.0"},
      {"%g", " 109.40"},
      {"%t", " 1.234"},
      {"%e", " 9m52s"},   // (480 * 1234 + 500) / 1000 = 592 s
      {"%n", "104.86M"},  // 1048576 * 100 candidates
      {"%r", " 84.97"},
      {"%s", "  25000"},
      {"%w", "    50"},
      {"%W", " 12.50"},
      {"%U", "user"},
      {"%H", "box"},
      {"%M", "66362159  "},
      {"%l", "69"},
      {"%u", "70"},
      {"%%", "%"},
      {"plain text", "plain text"},
      {"", ""},
      {"M%M|%l-%u|%c", "M66362159  |69-70|480"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(line(c.format), std::string(c.expected) + "\n");
  }
}

TEST_F(ProgressLine, PercentSignsAndUnknownCodes)
{
  EXPECT_EQ(line("100%% done %x"), "100% done %x\n");
  EXPECT_EQ(line("50%"), "50%\n");           // a lone percent sign at the end
  EXPECT_EQ(line("%%%M"), "%66362159  \n");  // "%%" first, then a code
  EXPECT_EQ(line("%-%l"), "%-69\n");         // unknown code, then a real one
}

TEST_F(ProgressLine, TimeLeftBoundaries)
{
  ms->class_counter = 959; // one class left
  const struct {
    uint64_t class_time;
    const char *expected;
  } cases[] = {
      {3599000, "59m59s"}, {3599499, "59m59s"}, {3599500, " 1h00m"}, {3600000, " 1h00m"},
      {86399000, "23h59m"}, {86400000, " 1d00h"}, {90000000, " 1d01h"}, {400, " 0m00s"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.class_time);
    ms->class_time = c.class_time;
    EXPECT_EQ(line("%e"), std::string(c.expected) + "\n");
  }
}

TEST_F(ProgressLine, ClassTimeBoundaries)
{
  const struct {
    uint64_t class_time;
    const char *expected;
  } cases[] = {
      {1, " 0.001"},   {99999, "99.999"},  {100000, "100.00"},  {999999, "1000.00"},
      {1000000, "1000.0"}, {9999999, "10000.0"}, {10000000, " 10000"}, {12345678, " 12346"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.class_time);
    ms->class_time = c.class_time;
    EXPECT_EQ(line("%t"), std::string(c.expected) + "\n");
  }
}

TEST_F(ProgressLine, CandidateCountAndRateBoundaries)
{
  // With the CPU sieve the count is the class's candidates inside the stage,
  // whatever the launches held; with the GPU sieve it is blocks of candidates.
  const struct {
    int sieve_on_gpu;
    unsigned grid_count;
    uint64_t candidates, class_time;
    const char *expected; // "%n %r"
  } cases[] = {
      {0, 1, 999999999, 1000000, "1000.00M   1.00"},
      {0, 1, 1000000000, 1000000, "  1.00G   1.00"},
      {0, 65536, 4294967296ULL, 1000, "  4.29G 4295.0"}, // beyond 32 bits
      {0, 1, 999989, 1, "  1.00M 999.99"},              // rate 999.989: still two decimals
      {0, 1, 999990, 1, "  1.00M 1000.0"},              // rate 999.99 is above the float 999.99
      {0, 1, 350000, 10, "  0.35M  35.00"},             // one launch of 2^20, 350000 in range
      {1, 61035, 0, 1000, "1000.00M 1000.0"},           // GPU sieve: blocks of 16384 candidates
      {1, 61036, 0, 1000, "  1.00G 1000.0"},
      {1, 10, 0, 1000, "  0.16M   0.16"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    ms->sieve_on_gpu = c.sieve_on_gpu;
    ms->threads_per_grid = 1048576;
    ms->grid_count = c.grid_count;
    ms->class_candidates = c.candidates;
    ms->class_time = c.class_time;
    EXPECT_EQ(line("%n %r"), std::string(c.expected) + "\n");
  }
}

TEST_F(ProgressLine, SieveWaitAndModeDependentCodes)
{
  ms->sieve_on_gpu = 1;
  EXPECT_EQ(line("%s"), "  82485\n"); // GPU sieve: primes minus one
  ms->cpu_wait = -1.0f;
  EXPECT_EQ(line("%W"), "  n.a.\n");
  ms->cpu_wait = 0.0f;
  EXPECT_EQ(line("%W"), "  0.00\n");
  ms->more_classes = 0; // 96 classes
  ms->class_counter = 48;
  EXPECT_EQ(line("%p"), " 50.0\n");

  ms->mode = MODE_SELFTEST_ST;
  EXPECT_EQ(line("%g|%e|%c"), "   n.a.|  n.a.| 48\n");
}

TEST_F(ProgressLine, LineEndsByModeAndPrintMode)
{
  const struct {
    int mode, print_mode;
    const char *expected;
  } cases[] = {
      {MODE_NORMAL, 0, "x\n"},
      {MODE_NORMAL, 1, "x\r"},
      {MODE_SELFTEST_ST, 0, "x\n"},
      {MODE_SELFTEST_ST, 1, "x"},
      {MODE_SELFTEST_ST2, 0, "x\n"},
      {MODE_SELFTEST_ST2, 1, "x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << "/" << c.print_mode);
    ms->mode = c.mode;
    ms->print_mode = c.print_mode;
    EXPECT_EQ(line("x"), c.expected);
  }
}

TEST_F(ProgressLine, StartupSelftestPrintsNothing)
{
  ms->mode = MODE_SELFTEST_SIMPLE;
  ms->output_counter = 0;
  EXPECT_EQ(line(default_format), "");
  EXPECT_EQ(ms->output_counter, 0);
}

TEST_F(ProgressLine, HeaderEveryTwentyLinesInFullMode)
{
  ms->output_counter = 0;
  std::string expected;
  std::string got;
  for (int i = 0; i < 45; i++) {
    if (i % 20 == 0)
      expected += std::string(default_header) + "\n";
    expected += "L\n";
    got += line("L");
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(ms->output_counter, 15);
}

TEST_F(ProgressLine, HeaderOncePerStageInCompactMode)
{
  ms->print_mode = 1;
  ms->output_counter = 0;
  std::string got;
  for (int i = 0; i < 45; i++)
    got += line("L");
  std::string expected = std::string(default_header) + "\n";
  for (int i = 0; i < 45; i++)
    expected += "L\r";
  EXPECT_EQ(got, expected);
  EXPECT_EQ(ms->output_counter, 20);
}

TEST_F(ProgressLine, OnlyTheFirst250TemplateCharactersCount)
{
  std::string long_format = std::string(200, 'a') + "%M" + std::string(48, 'b') + "%lT";
  ASSERT_EQ(long_format.size(), 253u);
  // Index 250 starts "%l": cut; the expansion of %M in the middle passes the
  // 200-character flush point and must come out whole.
  EXPECT_EQ(line(long_format.c_str()),
            std::string(200, 'a') + "66362159  " + std::string(48, 'b') + "\n");
  std::string exact = std::string(250, 'c');
  EXPECT_EQ(line(exact.c_str()), exact + "\n");
}

TEST_F(ProgressLine, DateAndTimeInUtc)
{
  const char *old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();

  auto expect_now = [](const char *format) {
    char text[16];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(text, sizeof(text), format, &tm);
    return std::string(text);
  };
  std::string before = expect_now("%b %d|%H:%M");
  std::string got = line("%d|%T");
  std::string after = expect_now("%b %d|%H:%M");
  EXPECT_TRUE(got == before + "\n" || got == after + "\n") << got;
  EXPECT_TRUE(std::regex_match(got, std::regex("[A-Z][a-z]{2} [0-9]{2}\\|[0-2][0-9]:[0-5][0-9]\n")))
      << got;
  // The default template lines up with the header.
  std::string full = line(default_format);
  EXPECT_TRUE(std::regex_match(
      full, std::regex("[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}   50\\.0  9m52s \\| 66362159   69-70 "
                       "\\|    109\\.40    25000   12\\.50%\n")))
      << full;

  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

} // namespace
