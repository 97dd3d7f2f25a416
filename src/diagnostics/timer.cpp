// tolvan's one clock: the system's monotonic clock (os_monotonic_ns) read as a
// performance counter of 1e9 counts per second, split into whole seconds and microseconds. A
// monotonic clock is essential: class times, ETAs and the SievePrimes tuning divide by measured
// durations, and a wall clock that steps backwards (NTP, DST) would make them negative. Also the
// millisecond sleep and the two clock self-checks.
#include "diagnostics/timer.h"

#include <climits>
#include <cstdio>

#include "platform/platform.h"

namespace {

uint64_t counter_frequency = 0; // counts per second, read once
bool frequency_known = false;

uint64_t read_counter(void)
{
  return os_monotonic_ns();
}

} // namespace

int my_gettime(my_timeval *tv)
{
  if (!frequency_known) {
    // The monotonic clock counts nanoseconds; its resolution (CLOCK_MONOTONIC,
    // QueryPerformanceCounter) is finer than the microseconds we keep.
    counter_frequency = 1000000000u;
    frequency_known = true;
  }
  if (tv != nullptr) {
    uint64_t c = read_counter();
    tv->tv_sec = (int32_t)(c / counter_frequency);
    tv->tv_usec = (int32_t)((double)(c % counter_frequency) / ((double)counter_frequency * 1e-6));
  }
  return 0;
}

void timer_init(my_timeval *tv)
{
  my_gettime(tv);
}

int64_t timer_diff_between(const my_timeval *start, const my_timeval *end)
{
  return ((int64_t)end->tv_sec - start->tv_sec) * 1000000 - start->tv_usec + end->tv_usec;
}

int64_t timer_diff(const my_timeval *start)
{
  my_timeval now;
  my_gettime(&now);
  return timer_diff_between(start, &now);
}

void my_usleep(unsigned long usec)
{
  unsigned long ms = usec / 1000;
  if (ms == 0)
    return;
  os_sleep_ms(ms);
}

void timer_test(void)
{
  printf("checking timer functions\n");
  my_timeval start;
  timer_init(&start);
  // unsigned long long throughout: the report prints them with %llu.
  unsigned long long previous = 0, smallest = 1000000, biggest = 0;
  unsigned long long measurements = 0, negative = 0, zero = 0, positive = 0;
  unsigned long long elapsed;
  do {
    measurements++;
    elapsed = (unsigned long long)timer_diff(&start);
    if (elapsed == previous) {
      zero++;
    } else if (elapsed < previous) {
      negative++;
    } else {
      positive++;
      unsigned long long step = elapsed - previous;
      if (step < smallest)
        smallest = step;
      if (step > biggest)
        biggest = step;
    }
    previous = elapsed;
  } while (elapsed < 10000000);

  printf("  %llu time measurements within ten seconds\n", measurements);
  printf("  negative steps: %llu\n", negative);
  printf("  zero steps:     %llu\n", zero);
  printf("  positive steps: %llu\n", positive);
  if (negative > 0)
    printf("WARNING: %8llu negative timesteps\n", negative);
  printf("  smallest (non-zero) time step: %lluusec\n", smallest);
  printf("  biggest time step:             %lluusec\n", biggest);
}

void sleep_test(void)
{
  for (unsigned t = 1000; t < 256000; t *= 2) {
    unsigned n = 1000000 / t;
    unsigned long long smallest = ULLONG_MAX, biggest = 0, sum = 0;
    for (unsigned i = 0; i < n; i++) {
      my_timeval stamp;
      timer_init(&stamp);
      my_usleep(t);
      unsigned long long slept = (unsigned long long)timer_diff(&stamp);
      if (slept < smallest)
        smallest = slept;
      if (slept > biggest)
        biggest = slept;
      sum += slept;
    }
    printf("my_usleep(%6u): t_min = %6lluus, t_max = %6lluus, t_avg = %6lluus\n",
           t, smallest, biggest, sum / n);
  }
}
