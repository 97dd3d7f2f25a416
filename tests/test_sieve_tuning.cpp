// SievePrimes tuning against a model of a stage: the time of a class is the
// kernels' share (fewer candidates with more primes) plus the sieve's share
// (slower with more primes) plus a set-up per prime, with a little noise.
// The tuning must settle within the first classes, also with one launch per
// class, and end no slower than the value it started from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/sieve_tuning.h"

namespace {

// A stage whose classes each cover `positions` steps of k (millions).
struct stage_model {
  double positions;      // millions of k per class
  double kernel_rate;    // M candidates/s
  double sieve_rate;     // M candidates/s at 25000 primes
  double wait_percent;   // what the host's waiting shows, whatever the value
  unsigned batches;      // launches per class
  double shared_core;    // 1: sieve and kernels add up; 0: the slower of the two
};

double survivors(unsigned primes)
{
  // Mertens: the share left after sieving with primes up to about S ln S.
  const double x = primes * std::log((double)primes);
  return 2.35 / std::log(x);
}

// Seconds per class.
double class_seconds(const stage_model &m, unsigned primes)
{
  const double n = m.positions * survivors(primes);
  const double kernel = n / m.kernel_rate;
  const double sieve = n / (m.sieve_rate * std::pow(25000.0 / primes, 0.62));
  const double setup = primes * 80e-9; // one modular inverse per prime and class
  const double both = m.shared_core > 0 ? kernel + sieve : std::max(kernel, sieve);
  return both + setup;
}

class SieveTuning : public ::testing::Test {
protected:
  void SetUp() override
  {
    ms.reset(new mystuff_t);
    memset(ms.get(), 0, sizeof(mystuff_t));
    ms->num_streams = 3;
    ms->sieve_primes = 25000;
    ms->sieve_primes_min = 5000;
    ms->sieve_primes_max = 200000;
    ms->sieve_primes_upper_limit = 200000;
    ms->exponent = 66362159;
    ms->bit_min = 64;
    ms->bit_max_stage = 65;
  }

  // Runs `classes` classes of the model with noise of +-`spread`/2 per class
  // and a slow swing of +-`drift` (other work on the machine coming and
  // going); returns the number of classes after which the value last changed.
  int run(const stage_model &m, int classes, double spread = 0.01, double drift = 0.0,
          unsigned seed = 12345)
  {
    int last_change = 0;
    for (int c = 1; c <= classes; c++) {
      ms->class_counter = (unsigned)c;
      seed = seed * 1103515245u + 12345u;
      const double noise = 1.0 + spread * (((seed >> 16) & 0x7FFF) / 32767.0 - 0.5) +
                           drift * std::sin(c / 7.0 + seed % 7);
      const double s = class_seconds(m, ms->sieve_primes) * noise;
      const unsigned before = ms->sieve_primes;
      tune_sieve_primes(ms.get(), (int64_t)(s * 1e6), m.batches,
                        (int64_t)(s * 1e6 * m.wait_percent / 100));
      if (ms->sieve_primes != before)
        last_change = c;
    }
    return last_change;
  }

  std::unique_ptr<mystuff_t> ms;
};

TEST_F(SieveTuning, SettlesEarlyAndNeverEndsSlower)
{
  const struct row {
    const char *name;
    stage_model m;
    int settle_by; // classes; windows of 0.2 s span dozens of classes of a few ms
  } rows[] = {
      // One core: the host always waits for the kernels sharing its core.
      {"64-65 one core", {30, 42, 225, 40, 7, 1}, 20},
      {"71-72 one core", {60000, 42, 225, 40, 900, 1}, 12},
      {"60-61 one core, one launch per class", {1.9, 73, 225, 40, 1, 1}, 150},
      {"60-61 all cores, sieve-bound", {1.9, 600, 225, 1, 1, 0}, 350},
      {"64-65 all cores, sieve-bound", {30, 500, 225, 1, 3, 0}, 60},
      {"device-bound GPU", {30, 40, 225, 30, 7, 0}, 60},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ms->sieve_primes = 25000;
    ms->bit_min++; // a new stage each time
    const int settled = run(r.m, 960);
    EXPECT_LE(settled, r.settle_by);
    const double start = class_seconds(r.m, 25000);
    const double end = class_seconds(r.m, ms->sieve_primes);
    EXPECT_LE(end, start * 1.005) << "ended at " << ms->sieve_primes;
    // Near the best value of the model: steps that gain less than 1% are
    // not taken.
    double best = start;
    for (unsigned p = 5000; p <= 200000; p += 500)
      best = std::min(best, class_seconds(r.m, p));
    EXPECT_LE(end, best * 1.05) << "ended at " << ms->sieve_primes << ", best " << best << " start " << start;
    EXPECT_GE(ms->sieve_primes, ms->sieve_primes_min);
    EXPECT_LE(ms->sieve_primes, ms->sieve_primes_upper_limit);
  }
}

// The host's wait share once drove SievePrimes to its maximum on one core
// (the kernels share the core, so the host always waits) and made the stage
// slower: the tuning now steps only while the classes get faster.
TEST_F(SieveTuning, WaitingOnASharedCoreDoesNotClimb)
{
  stage_model m = {60000, 42, 225, 40, 900, 1};
  run(m, 50);
  EXPECT_LE(ms->sieve_primes, 25000u * 9 / 8 * 9 / 8);
}

TEST_F(SieveTuning, BalancedWaitKeepsTheValue)
{
  stage_model m = {30, 42, 225, 4, 7, 0};
  EXPECT_EQ(run(m, 100), 0);
  EXPECT_EQ(ms->sieve_primes, 25000u);
}

// Many cores at 2^64 on a machine shared with other work: classes of 40 ms
// vary by +-15% and the load swings by +-5% over a few windows, while the
// cost curve near 25000 is flatter than that. Steps that only looked faster
// were once kept and ended the stage up to a few steps away, slower; now the
// tuning keeps the default unless a step pays beyond the noise, in every
// one of many such stages.
TEST_F(SieveTuning, NoiseOnABusyMachineKeepsTheDefault)
{
  // Device-bound by a hair at 25000, so the waiting points up, but 28125
  // makes the sieve the bottleneck and costs 3%; 21875 costs 0.2%.
  const stage_model m = {30, 217, 225, 10, 5, 0};
  const double start = class_seconds(m, 25000);
  int moved = 0;
  for (unsigned seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    ms->sieve_primes = 25000;
    ms->bit_min++;
    run(m, 130, 0.30, 0.05, seed * 7919u);
    const double end = class_seconds(m, ms->sieve_primes);
    EXPECT_LE(end, start * 1.01) << "ended at " << ms->sieve_primes;
    moved += ms->sieve_primes != 25000u;
  }
  EXPECT_LE(moved, 4);
}

// Noise does not hide a real gain: at 2^60 on one core far fewer primes pay
// by much more than classes of +-5% differ, and the tuning still finds them.
TEST_F(SieveTuning, NoiseDoesNotHideAClearGain)
{
  const stage_model m = {1.9, 73, 225, 40, 1, 1};
  for (unsigned seed = 1; seed <= 10; seed++) {
    SCOPED_TRACE(seed);
    ms->sieve_primes = 25000;
    ms->bit_min++;
    run(m, 960, 0.10, 0.0, seed * 7919u);
    EXPECT_LE(class_seconds(m, ms->sieve_primes), class_seconds(m, 25000) * 0.97)
        << "ended at " << ms->sieve_primes;
  }
}

// At a limit the first trial goes the other way.
TEST_F(SieveTuning, AtTheUpperLimitTriesFewer)
{
  ms->sieve_primes = ms->sieve_primes_upper_limit = 30000;
  stage_model m = {1.9, 73, 225, 40, 1, 1}; // fewer primes pay here
  run(m, 400);
  EXPECT_LT(ms->sieve_primes, 30000u);
}

// Every stage starts afresh from the value the previous one left, and its
// first class is not measured.
TEST_F(SieveTuning, NewStageStartsAgain)
{
  stage_model m = {1.9, 73, 225, 40, 1, 1};
  run(m, 960);
  const unsigned settled = ms->sieve_primes;
  EXPECT_LT(settled, 25000u);
  ms->bit_min = 61;
  ms->bit_max_stage = 62;
  ms->class_counter = 1;
  tune_sieve_primes(ms.get(), 1000000, 100, 500000); // the first class: ignored
  EXPECT_EQ(ms->sieve_primes, settled);
  EXPECT_EQ(ms->tuning.bit_min, 61);
  ms->class_counter = 2;
  tune_sieve_primes(ms.get(), 1000000, 100, 500000); // a full window with a high wait
  EXPECT_EQ(ms->sieve_primes, settled * 9 / 8);
}

// Many cores, the one sieving thread the bottleneck: each step of 7/8 pays
// about 7%, yet single classes differ by +-15% and the load swings by +-4%,
// so one window against the next often shows no gain or a loss. Windows of
// the step and of the best value alternating until the difference stands out
// of the noise find it in most stages (one window against one: 5 of 20).
TEST_F(SieveTuning, AlternatingWindowsFindAGainHiddenInNoise)
{
  const stage_model m = {30, 260, 225, 1, 3, 0};
  const double start = class_seconds(m, 25000);
  ASSERT_LT(class_seconds(m, 21875), start * 0.94);
  int faster = 0;
  for (unsigned seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    ms->sieve_primes = 25000;
    ms->bit_min++;
    run(m, 960, 0.30, 0.04, seed * 7919u);
    const double end = class_seconds(m, ms->sieve_primes);
    EXPECT_LE(end, start * 1.01) << "ended at " << ms->sieve_primes;
    faster += end < start * 0.97;
  }
  EXPECT_GE(faster, 12);
}
} // namespace
