// SievePrimes tuning by the measured time per class. Waiting alone cannot
// tell whether more sieving pays: when the host and the kernels share the
// same cores (a CPU device), the host waits whatever SievePrimes is, and
// raising it because of that wait only slows the stage; and classes with few
// batches never show a wait at all. The time per class can: every class of a
// stage spans the same range of k, so the value with the shortest classes is
// the fastest. The wait share only picks which direction is tried first.
#include "engine/sieve_tuning.h"

#include <algorithm>
#include <cmath>

// Phases of the tuning within a stage.
constexpr int TUNE_START = 0;   // the stage's first class: launch and cache warm-up, not measured
constexpr int TUNE_BASE = 1;    // measuring the best value (first the one the stage started with)
constexpr int TUNE_TRIAL = 2;   // measuring a step away from the best value
constexpr int TUNE_SETTLED = 3; // no step pays; SievePrimes stays for the rest of the stage

// A measurement window spans whole classes until it holds more than
// 2 * NumStreams launches (so the pipeline was full for most of it) and at
// least this long: 2^60 classes take about 10 ms each, and on a machine
// shared with other work single classes of 0.1 s differ by several percent;
// windows of 0.2 s keep the search from following that noise far.
constexpr int64_t WINDOW_MIN_US = 200000;
// A step whose classes are this much faster than the best so far is a clear
// gain, and the next step is doubled.
constexpr double STEP_GAIN = 0.01;
// A step is kept only if its classes are faster than the best value's by more
// than this share and by more than KEEP_SIGMAS standard errors of the two
// means. On many cores a class of 2^64 takes some 40 ms and, with other work
// on the machine, single classes differ by 5-30% and whole windows by 10-25%,
// while a step of 1/8 in SievePrimes changes the time by 1-3%: keeping every
// step that looked faster followed that noise away from a default that was
// as good.
constexpr double KEEP_GAIN = 0.005;
constexpr double KEEP_SIGMAS = 2.0;
// A step that looks faster but not beyond the noise is measured again, the
// best value and the step alternating window by window (so that the load of
// the machine coming and going falls on both alike), up to this many windows
// each; a step that looks slower ends its comparison at once, so the repeats
// cost little.
constexpr unsigned MAX_WINDOWS = 4;
// Waiting shares (percent) that point the first trial up or down; in between
// the sieve and the device are balanced and the value stays.
constexpr double WAIT_RAISE_PERCENT = 6.0;
constexpr double WAIT_LOWER_PERCENT = 2.0;

// The value one step from `primes` in `direction`, within the limits; the
// steps of 9/8 and 7/8 are small enough to stay near a flat optimum.
static unsigned step_primes(const mystuff_t *ms, unsigned primes, int direction)
{
  if (direction > 0) {
    unsigned raised = primes * 9 / 8;
    return raised < ms->sieve_primes_upper_limit ? raised : ms->sieve_primes_upper_limit;
  }
  unsigned lowered = primes * 7 / 8;
  return lowered > ms->sieve_primes_min ? lowered : ms->sieve_primes_min;
}

// Starts a trial `steps` steps from `from` in `direction`. Settles on the
// best value when the limits leave no room.
static void try_step(mystuff_t *ms, sieve_tuning_t *t, unsigned from, int direction, int steps)
{
  t->direction = direction;
  unsigned next = from;
  for (int i = 0; i < steps; i++)
    next = step_primes(ms, next, direction);
  if (next == from) {
    ms->sieve_primes = t->best_primes;
    t->phase = TUNE_SETTLED;
    return;
  }
  ms->sieve_primes = t->trial_primes = next;
  t->trial = tuning_side_t{};
  t->phase = TUNE_TRIAL;
}

static void add_window(tuning_side_t *side, double mean_us, double variance)
{
  side->windows++;
  side->sum_us += mean_us;
  side->square_us += mean_us * mean_us;
  side->window_variance = std::max(side->window_variance, variance);
}

static double side_mean(const tuning_side_t &side)
{
  return side.sum_us / side.windows;
}

// The variance of a value's mean over its windows: from the spread between
// the windows once there are several (that sees the machine's load drifting),
// never below what the spread of the classes within a window shows.
static double side_variance(const tuning_side_t &side)
{
  const unsigned n = side.windows;
  const double within = side.window_variance / n;
  if (n < 2)
    return within;
  const double mean = side_mean(side);
  const double between = std::max(0.0, (side.square_us / n - mean * mean) / (n - 1));
  return std::max(within, between);
}

// The direction the host's waiting points to: the device is the bottleneck
// above 6%, the sieve below 2%.
static int wait_hint(double wait_percent)
{
  if (wait_percent > WAIT_RAISE_PERCENT)
    return +1;
  if (wait_percent < WAIT_LOWER_PERCENT)
    return -1;
  return 0;
}

void tune_sieve_primes(mystuff_t *ms, int64_t class_us, unsigned batches, int64_t wait_us)
{
  sieve_tuning_t *t = &ms->tuning;
  const bool new_stage = t->exponent != ms->exponent || t->bit_min != ms->bit_min ||
                         t->bit_max != ms->bit_max_stage || ms->class_counter <= t->class_counter;
  if (new_stage) {
    *t = sieve_tuning_t{};
    t->exponent = ms->exponent;
    t->bit_min = ms->bit_min;
    t->bit_max = ms->bit_max_stage;
    t->phase = TUNE_START;
  }
  t->class_counter = ms->class_counter;
  if (t->phase == TUNE_START) {
    t->phase = TUNE_BASE;
    return;
  }
  if (t->phase == TUNE_SETTLED)
    return;

  t->window_us += class_us;
  t->window_square_us += (double)class_us * (double)class_us;
  t->window_wait_us += wait_us;
  t->window_batches += batches;
  t->window_classes += 1;
  if (t->window_batches <= 2 * ms->num_streams || t->window_us < WINDOW_MIN_US)
    return;
  const double cost = (double)t->window_us / t->window_classes;
  // The variance of the window's mean from the spread of its classes; a
  // window of a single class shows none, and only KEEP_GAIN guards it.
  const unsigned n = t->window_classes;
  const double noise =
      n > 1 ? std::max(0.0, (t->window_square_us / n - cost * cost) / (n - 1)) : 0.0;
  const int hint = wait_hint(100.0 * (double)t->window_wait_us / (double)t->window_us);
  t->window_us = t->window_wait_us = 0;
  t->window_square_us = 0;
  t->window_batches = t->window_classes = 0;

  if (t->phase == TUNE_BASE) {
    add_window(&t->best, cost, noise);
    if (t->trial_primes != 0) { // a comparison goes on: the step again
      ms->sieve_primes = t->trial_primes;
      t->phase = TUNE_TRIAL;
      return;
    }
    t->best_primes = ms->sieve_primes;
    if (hint == 0) {
      t->phase = TUNE_SETTLED; // balanced
      return;
    }
    try_step(ms, t, t->best_primes, hint, 1);
    if (t->phase == TUNE_SETTLED) { // already at that limit: the other way may pay
      t->reversed = 1;
      try_step(ms, t, t->best_primes, -hint, 1);
    }
    return;
  }

  // A trial. A step that makes the classes faster beyond the noise is kept
  // and followed by another; with a clear gain the next step is doubled, so
  // that a far optimum (small classes on many cores want far fewer primes) is
  // reached in a few windows. A step that looks faster within the noise is
  // measured again beside the best value; one that looks slower, or still
  // within the noise after MAX_WINDOWS, ends the search in this direction on
  // the best value.
  add_window(&t->trial, cost, noise);
  const double best_cost = side_mean(t->best);
  const double trial_cost = side_mean(t->trial);
  const double margin =
      std::max(KEEP_GAIN * best_cost,
               KEEP_SIGMAS * std::sqrt(side_variance(t->best) + side_variance(t->trial)));
  if (trial_cost < best_cost - margin) {
    const bool gain = trial_cost < best_cost * (1.0 - STEP_GAIN) - margin;
    t->best = t->trial;
    t->best_primes = t->trial_primes;
    t->accepted++;
    const int steps = gain ? 1 << (t->accepted < 3 ? t->accepted : 3) : 1;
    try_step(ms, t, t->best_primes, t->direction, steps);
    return;
  }
  ms->sieve_primes = t->best_primes;
  if (trial_cost < best_cost && t->trial.windows < MAX_WINDOWS) {
    t->phase = TUNE_BASE;
    return;
  }
  if (t->accepted == 0 && !t->reversed) {
    t->reversed = 1;
    try_step(ms, t, t->best_primes, -t->direction, 1);
  } else {
    t->phase = TUNE_SETTLED;
  }
}
