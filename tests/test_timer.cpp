// The microsecond clock, its difference across second boundaries, the
// millisecond sleep (lower bounds only: an upper bound would be a timing
// assertion) and the exact report formats of --timertest and --sleeptest.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "diagnostics/timer.h"

namespace {

TEST(Timer, DifferenceOfStamps)
{
  const struct {
    my_timeval start, end;
    int64_t expected;
  } cases[] = {
      {{5, 999990}, {6, 10}, 20},               // across a seconds boundary
      {{5, 10}, {5, 10}, 0},
      {{0, 0}, {10, 0}, 10000000},
      {{6, 10}, {5, 999990}, -20},              // signed result
      {{0, 999999}, {2147483647, 0}, 2147483646000001LL}, // no 32-bit overflow
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(timer_diff_between(&c.start, &c.end), c.expected);
  }
}

TEST(Timer, StampsAreWellFormedAndNeverGoBack)
{
  EXPECT_EQ(my_gettime(nullptr), 0);
  my_timeval previous;
  ASSERT_EQ(my_gettime(&previous), 0);
  for (int i = 0; i < 100000; i++) {
    my_timeval now;
    my_gettime(&now);
    ASSERT_GE(now.tv_usec, 0);
    ASSERT_LE(now.tv_usec, 999999);
    ASSERT_GE(timer_diff_between(&previous, &now), 0);
    previous = now;
  }
}

TEST(Timer, SleepLastsAtLeastTheWholeMilliseconds)
{
  const struct {
    unsigned long usec;
    int64_t at_least;
  } cases[] = {{1500, 1000}, {2000, 2000}, {20999, 20000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.usec);
    my_timeval start;
    timer_init(&start);
    my_usleep(c.usec);
    EXPECT_GE(timer_diff(&start), c.at_least);
  }
}

TEST(Timer, TimerTestReport)
{
  testing::internal::CaptureStdout();
  timer_test();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // A monotonic clock: no negative steps and no warning line.
  std::regex report("checking timer functions\n"
                    "  [0-9]+ time measurements within ten seconds\n"
                    "  negative steps: 0\n"
                    "  zero steps:     [0-9]+\n"
                    "  positive steps: [1-9][0-9]*\n"
                    "  smallest \\(non-zero\\) time step: [0-9]+usec\n"
                    "  biggest time step:             [0-9]+usec\n");
  EXPECT_TRUE(std::regex_match(out, report)) << out;
}

TEST(Timer, SleepTestReport)
{
  testing::internal::CaptureStdout();
  sleep_test();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string pattern;
  for (unsigned t = 1000; t < 256000; t *= 2) {
    char head[32];
    snprintf(head, sizeof(head), "my_usleep\\(%6u\\)", t);
    pattern += head;
    pattern += ": t_min = [ 0-9]{6,}us, t_max = [ 0-9]{6,}us, t_avg = [ 0-9]{6,}us\n";
  }
  EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << out;
  // Every minimum respects the requested sleep.
  std::regex row("my_usleep\\( *([0-9]+)\\): t_min = *([0-9]+)us");
  int rows = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it, rows++)
    EXPECT_GE(std::stoull((*it)[2]), std::stoull((*it)[1])) << it->str();
  EXPECT_EQ(rows, 8);
}

} // namespace
