// Output rate of the CPU sieve on one thread: candidates per second for
// M66362159 at bit level 69 with SievePrimes 5000, 25000 and 200000, each after
// a warm-up, measured for a fixed time five times (median, min, max), and the
// time to set up a class (the first one, and the median of the next nine). A plain
// byte-per-candidate sieve is measured in the same run as the reference, and
// the ratio shows what the bit packing and word stepping buy.
//   usage: sieve_rate [seconds per repeat, default 1.0]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/mystuff.h"
#include "engine/candidates.h"
#include "sieve/cpu_sieve.h"

namespace {

typedef std::chrono::steady_clock bench_clock;

constexpr unsigned EXPONENT = 66362159;
constexpr int BIT_LEVEL = 69;
constexpr unsigned REQUEST = 1u << 20; // candidates per request, a typical stream buffer
constexpr int REPEATS = 5;
constexpr double WARM_UP_SECONDS = 0.5;

double seconds_since(bench_clock::time_point start)
{
  return std::chrono::duration<double>(bench_clock::now() - start).count();
}

// The straightforward sieve: one byte per candidate, every prime cleared
// byte by byte, survivors found by testing each byte.
struct plain_sieve {
  std::vector<unsigned> offset;
  std::vector<unsigned char> segment;
  unsigned limit = 0;
  unsigned position = SIEVE_SIZE;

  void init_class(unsigned p, uint64_t k_start, unsigned sieve_limit)
  {
    limit = sieve_limit;
    offset.assign(sieve_limit, 0);
    segment.assign(SIEVE_SIZE, 0);
    for (unsigned i = 4; i < sieve_limit; i++) {
      const unsigned r = prime_table[i];
      const uint64_t d = r - 1 - (2 * (uint64_t)p * (k_start % r)) % r;
      offset[i] = mod_solve((unsigned)(2 * NUM_CLASSES_MORE * (uint64_t)p % r), r, (unsigned)d);
    }
    position = SIEVE_SIZE;
  }

  void next(unsigned *out, unsigned count)
  {
    unsigned produced = 0;
    uint32_t bias = 0u - position;
    for (;;) {
      if (position == SIEVE_SIZE) {
        std::fill(segment.begin(), segment.end(), 1);
        for (unsigned i = 4; i < limit; i++) {
          const unsigned r = prime_table[i];
          unsigned x = offset[i];
          for (; x < SIEVE_SIZE; x += r)
            segment[x] = 0;
          offset[i] = x - SIEVE_SIZE;
        }
        position = 0;
      }
      for (; position < SIEVE_SIZE; position++) {
        if (segment[position]) {
          out[produced++] = bias + position;
          if (produced == count) {
            position++;
            return;
          }
        }
      }
      bias += SIEVE_SIZE;
    }
  }
};

plain_sieve reference;

struct measurement {
  double median, low, high; // candidates per second
  double first_init_ms;     // the first class set-up (may fill per-exponent tables)
  double init_ms;           // median set-up of the following classes
};

constexpr int INIT_REPEATS = 9;

template <typename Init, typename Next>
measurement measure(Init init_class, Next next_request, double seconds)
{
  std::vector<unsigned> out(REQUEST + 1);
  const uint64_t k_min = k_for_bit_level(BIT_LEVEL, EXPONENT);
  const uint64_t k_base = k_min - k_min % NUM_CLASSES_MORE;
  int c = 0;
  while (!class_is_live(c, EXPONENT, k_base))
    c++;

  measurement m;
  bench_clock::time_point start = bench_clock::now();
  init_class(k_base + (uint64_t)c);
  m.first_init_ms = seconds_since(start) * 1e3;
  // Set-up of the next live classes, then back to the first for the rate.
  std::vector<double> inits;
  for (int next = c + 1; (int)inits.size() < INIT_REPEATS; next++) {
    if (!class_is_live(next, EXPONENT, k_base))
      continue;
    start = bench_clock::now();
    init_class(k_base + (uint64_t)next);
    inits.push_back(seconds_since(start) * 1e3);
  }
  std::sort(inits.begin(), inits.end());
  m.init_ms = inits[INIT_REPEATS / 2];
  init_class(k_base + (uint64_t)c);

  start = bench_clock::now();
  while (seconds_since(start) < WARM_UP_SECONDS)
    next_request(out.data());

  std::vector<double> rates;
  for (int r = 0; r < REPEATS; r++) {
    uint64_t candidates = 0;
    start = bench_clock::now();
    double elapsed;
    do {
      next_request(out.data());
      candidates += REQUEST;
      elapsed = seconds_since(start);
    } while (elapsed < seconds);
    rates.push_back((double)candidates / elapsed);
  }
  std::sort(rates.begin(), rates.end());
  m.median = rates[REPEATS / 2];
  m.low = rates.front();
  m.high = rates.back();
  return m;
}

} // namespace

int main(int argc, char **argv)
{
  const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
  if (seconds <= 0) {
    fprintf(stderr, "usage: %s [seconds per repeat]\n", argv[0]);
    return 1;
  }
  mystuff.more_classes = 1;

  bench_clock::time_point start = bench_clock::now();
  sieve_init();
  printf("sieve_init (1000000 primes): %.3f s\n", seconds_since(start));
  printf(
      "M%u from 2^%d, requests of %u candidates, %d x %.1f s after %.1f s warm-up, one thread\n\n",
      EXPONENT, BIT_LEVEL, REQUEST, REPEATS, seconds, WARM_UP_SECONDS);
  printf("%11s  %10s  %17s  %7s  %13s  %13s  %9s  %5s\n", "SievePrimes", "median M/s",
         "(min - max)", "ns/cand", "1st class ms", "class init ms", "plain M/s", "ratio");
  for (unsigned limit : {5000u, 25000u, 200000u}) {
    const measurement fast =
        measure([limit](uint64_t k_start) { sieve_init_class(EXPONENT, k_start, limit); },
                [limit](unsigned *out) { sieve_next_candidates(out, REQUEST, limit); }, seconds);
    const measurement plain =
        measure([limit](uint64_t k_start) { reference.init_class(EXPONENT, k_start, limit); },
                [](unsigned *out) { reference.next(out, REQUEST); }, seconds);
    printf("%11u  %10.1f  (%6.1f - %6.1f)  %7.2f  %13.2f  %13.2f  %9.1f  %4.1fx\n", limit,
           fast.median / 1e6, fast.low / 1e6, fast.high / 1e6, 1e9 / fast.median,
           fast.first_init_ms, fast.init_ms, plain.median / 1e6, fast.median / plain.median);
  }
  sieve_free();
  return 0;
}
