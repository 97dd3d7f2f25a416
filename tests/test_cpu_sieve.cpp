// The CPU sieve against slow references: a plain sieve whose first multiples
// come from Fermat inverses (not from mod_solve), itself checked by trial
// division of q = 2kp + 1. Whole segments, segment boundaries, the spare bits
// of the last word, split requests and the prime table are all compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "driver/mystuff.h"
#include "engine/candidates.h"
#include "sieve/cpu_sieve.h"

namespace {

constexpr uint64_t CLASS_STEP = 4620;

uint64_t pow_mod(uint64_t base, uint64_t e, uint64_t m)
{
  uint64_t result = 1 % m;
  base %= m;
  while (e) {
    if (e & 1)
      result = result * base % m;
    base = base * base % m;
    e >>= 1;
  }
  return result;
}

// True when q = 2kp + 1 has a factor among prime_table[4 .. limit-1].
bool has_sieve_factor(uint64_t k, unsigned p, unsigned limit)
{
  for (unsigned i = 4; i < limit; i++) {
    const uint64_t r = prime_table[i];
    if ((2 * (p % r) * (k % r) + 1) % r == 0)
      return true;
  }
  return false;
}

// Survivor flags of bits 0 .. bits-1 of a class starting at k_start.
std::vector<char> reference_sieve(unsigned p, uint64_t k_start, unsigned limit, size_t bits)
{
  std::vector<char> alive(bits, 1);
  for (unsigned i = 4; i < limit; i++) {
    const uint64_t r = prime_table[i];
    const uint64_t step = 2 * (p % r) * CLASS_STEP % r;        // q grows by this per bit
    const uint64_t q0 = (2 * (p % r) * (k_start % r) + 1) % r; // q of bit 0
    const uint64_t first = (r - q0) % r * pow_mod(step, r - 2, r) % r;
    for (size_t x = first; x < bits; x += r)
      alive[x] = 0;
  }
  return alive;
}

// Runs the requests in order and returns the bit index (k - k_start) / 4620
// of every candidate, carrying the start of each call forward as a caller must.
std::vector<uint64_t> run_requests(unsigned p, uint64_t k_start, unsigned limit,
                                   const std::vector<unsigned> &counts)
{
  sieve_init_class(p, k_start, limit);
  std::vector<uint64_t> bits_out;
  uint64_t call_start = 0;
  for (unsigned count : counts) {
    std::vector<unsigned> out(count + 1, 0xDEADBEEFu);
    sieve_next_candidates(out.data(), count, limit);
    EXPECT_EQ(out[count], 0xDEADBEEFu) << "wrote past the requested count";
    for (unsigned i = 0; i < count; i++) {
      if (i > 0) {
        EXPECT_GT(out[i], out[i - 1]) << "values must increase, entry " << i;
      }
      bits_out.push_back(call_start + out[i]);
    }
    call_start += (uint64_t)out[count - 1] + 1;
  }
  return bits_out;
}

// Every delivered bit survives, every bit between them that is not delivered
// is cleared in the reference.
void expect_matches_reference(const std::vector<uint64_t> &got, const std::vector<char> &alive)
{
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.back(), alive.size()) << "reference too short";
  size_t n = 0;
  for (uint64_t bit = 0; bit <= got.back(); bit++) {
    if (!alive[bit])
      continue;
    ASSERT_LT(n, got.size());
    ASSERT_EQ(got[n], bit) << "candidate " << n;
    n++;
  }
  EXPECT_EQ(n, got.size());
}

uint64_t first_live_k_start(unsigned p, uint64_t k_min, int from_class)
{
  const uint64_t k_base = k_min - k_min % CLASS_STEP;
  for (int c = from_class; c < (int)CLASS_STEP; c++)
    if (class_is_live(c, p, k_base))
      return k_base + (uint64_t)c;
  return k_base;
}

class CpuSieve : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    mystuff.more_classes = 1;
    sieve_init();
  }
  static void TearDownTestSuite()
  {
    sieve_free();
  }
};

TEST_F(CpuSieve, PrimeTableHoldsTheFirstMillionOddPrimes)
{
  EXPECT_EQ(prime_table[0], 3u);
  EXPECT_EQ(prime_table[4], 13u);
  EXPECT_EQ(prime_table[7], 23u);
  EXPECT_EQ(prime_table[249], 1597u);
  EXPECT_EQ(prime_table[250], 1601u);
  EXPECT_EQ(prime_table[999999], 15485867u);

  const unsigned top = 15485867;
  std::vector<char> composite(top + 1, 0);
  for (unsigned i = 3; (uint64_t)i * i <= top; i += 2)
    if (!composite[i])
      for (unsigned m = i * i; m <= top; m += 2 * i)
        composite[m] = 1;
  unsigned n = 0;
  for (unsigned c = 3; c <= top; c += 2) {
    if (composite[c])
      continue;
    ASSERT_LT(n, SIEVE_PRIME_TABLE_SIZE);
    ASSERT_EQ(prime_table[n], c) << "entry " << n;
    n++;
  }
  EXPECT_EQ(n, SIEVE_PRIME_TABLE_SIZE);
}

TEST_F(CpuSieve, ModSolveKnownAnswers)
{
  EXPECT_EQ(mod_solve(7, 101, 5), 44u);
  EXPECT_EQ(mod_solve(1, 101, 57), 57u);
  EXPECT_EQ(mod_solve(35, 101, 0), 0u);
  EXPECT_EQ(mod_solve(10, 101, 3), 101u - (3u * 10u) % 101u); // 101 = 10*10 + 1
  EXPECT_EQ(mod_solve(100, 101, 1), 100u);                    // -1 is its own inverse
  EXPECT_EQ(mod_solve(2, 15485867, 1), 7742934u);
}

TEST_F(CpuSieve, ModSolveSolvesTheCongruence)
{
  std::mt19937 rng(12345);
  for (int n = 0; n < 20000; n++) {
    const unsigned i = 4 + rng() % (n < 10000 ? 300 : SIEVE_PRIME_TABLE_SIZE - 4);
    const unsigned prime = n % 1000 == 0 ? 4294967291u : prime_table[i];
    const unsigned a = 1 + rng() % (prime - 1);
    const unsigned d = rng() % prime;
    const unsigned x = mod_solve(a, prime, d);
    ASSERT_LT(x, prime);
    ASSERT_EQ((uint64_t)a * x % prime, d) << "a=" << a << " n=" << prime << " d=" << d;
  }
}

TEST_F(CpuSieve, ReferenceSieveAgreesWithTrialDivision)
{
  // The reference is only a reference if its first multiples are right.
  const unsigned p = 66362159;
  const uint64_t k_start = first_live_k_start(p, 1ull << 40, 17);
  const std::vector<char> alive = reference_sieve(p, k_start, 2000, 50000);
  for (size_t bit = 0; bit < alive.size(); bit++)
    ASSERT_EQ(alive[bit] != 0, !has_sieve_factor(k_start + CLASS_STEP * bit, p, 2000)) << bit;
}

struct sieve_case {
  unsigned p;
  uint64_t k_min; // rounded down to a class boundary, then the first live class from `from`
  int from;
  unsigned limit;
  std::vector<unsigned> counts;
};

std::ostream &operator<<(std::ostream &os, const sieve_case &c)
{
  return os << "p=" << c.p << " k_min=" << c.k_min << " limit=" << c.limit;
}

class SieveAgainstReference : public CpuSieve, public testing::WithParamInterface<sieve_case> {};

TEST_P(SieveAgainstReference, DeliversExactlyTheSurvivors)
{
  const sieve_case sc = GetParam();
  ASSERT_EQ(sieve_primes_limit(sc.limit, sc.p), sc.limit) << "a sieve prime reaches p";
  const uint64_t k_start = first_live_k_start(sc.p, sc.k_min, sc.from);
  const std::vector<uint64_t> got = run_requests(sc.p, k_start, sc.limit, sc.counts);
  const std::vector<char> alive = reference_sieve(sc.p, k_start, sc.limit, 12 * SIEVE_SIZE);
  expect_matches_reference(got, alive);
  EXPECT_GT(got.back(), 2u * SIEVE_SIZE) << "the case should cross segment boundaries";

  // Trial division of a sample: delivered k have no sieve factor, and the
  // k right after a delivered one, when not delivered, has one.
  std::mt19937 rng(sc.limit);
  const size_t samples = sc.limit <= 5000 ? 400 : sc.limit <= 200000 ? 60 : 20;
  for (size_t s = 0; s < samples; s++) {
    const size_t n = rng() % (got.size() - 1);
    ASSERT_FALSE(has_sieve_factor(k_start + CLASS_STEP * got[n], sc.p, sc.limit)) << got[n];
    if (got[n + 1] != got[n] + 1) {
      ASSERT_TRUE(has_sieve_factor(k_start + CLASS_STEP * (got[n] + 1), sc.p, sc.limit));
    }
  }
}

const std::vector<unsigned> mixed_counts = {33, 1000, 40000, 34, 35, 77777, 4096, 123, 65536};
const std::vector<unsigned> big_counts = {150000, 100000};

INSTANTIATE_TEST_SUITE_P(
    Cases, SieveAgainstReference,
    testing::Values(
        sieve_case{66362159, 0, 0, 250, mixed_counts},
        sieve_case{66362159, 1ull << 43, 1, 300, mixed_counts},
        sieve_case{66362159, 8895066394068ull, 0, 5000, mixed_counts},
        sieve_case{66362159, 8895066394068ull, 2000, 25000, big_counts},
        sieve_case{66362159, 1ull << 46, 4000, 200000, mixed_counts},
        sieve_case{4294967291u, 1ull << 60, 0, 300, big_counts},
        sieve_case{4294967291u, (1ull << 62) + 12345, 100, 25000, mixed_counts},
        sieve_case{4294967291u, 1ull << 50, 3000, 200000, big_counts},
        sieve_case{3321928703u, 710786850814ull, 0, 1000000, {80000, 33, 33, 33, 80000}},
        sieve_case{1000003, 1ull << 30, 4500, 5000, mixed_counts},
        sieve_case{1000003, 1ull << 30, 2, 78497, big_counts}, // all primes below p
        // k up to the last few segments below 2^64
        sieve_case{4294967291u, 0ull - CLASS_STEP * 13 * SIEVE_SIZE, 7, 200000, big_counts},
        sieve_case{3321928703u, 0ull - CLASS_STEP * 13 * SIEVE_SIZE, 4000, 1000000, big_counts}));

TEST_F(CpuSieve, SplitRequestsGiveTheSameCandidatesAsOne)
{
  const unsigned p = 66362159;
  const uint64_t k_start = first_live_k_start(p, 8895066394068ull, 300);
  const unsigned limit = 25000;
  for (unsigned n : {33u, 4096u, 40000u, 99999u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(run_requests(p, k_start, limit, {n, n}), run_requests(p, k_start, limit, {2 * n}));
  }

  std::mt19937 rng(99);
  std::vector<unsigned> counts;
  unsigned total = 0;
  while (total < 400000) {
    const unsigned n = 33 + rng() % (rng() % 2 ? 100 : 60000);
    counts.push_back(n);
    total += n;
  }
  EXPECT_EQ(run_requests(p, k_start, limit, counts), run_requests(p, k_start, limit, {total}));
}

TEST_F(CpuSieve, FirstValueIsZeroExactlyWhenKStartSurvives)
{
  const unsigned p = 66362159;
  unsigned zeros = 0, nonzeros = 0;
  for (uint64_t k_min : {0ull, 1ull << 40, 8895066394068ull, 1ull << 60}) {
    const uint64_t k_base = k_min - k_min % CLASS_STEP;
    for (int c = 0; c < (int)CLASS_STEP; c += 23) {
      if (!class_is_live(c, p, k_base))
        continue;
      const uint64_t k_start = k_base + (uint64_t)c;
      for (unsigned limit : {300u, 25000u}) {
        sieve_init_class(p, k_start, limit);
        unsigned out[64];
        sieve_next_candidates(out, 64, limit);
        const bool survives = !has_sieve_factor(k_start, p, limit);
        ASSERT_EQ(out[0] == 0, survives) << "k_start=" << k_start << " limit=" << limit;
        (survives ? zeros : nonzeros)++;
      }
    }
  }
  EXPECT_GT(zeros, 10u);
  EXPECT_GT(nonzeros, 10u);
}

TEST_F(CpuSieve, RequestsEndingAnywhereNearTheSegmentEnd)
{
  // Requests that end in the last words of a segment (where the spare bits
  // lie) or exactly on its last bit, each followed by one more request.
  const unsigned p = 66362159;
  const unsigned limit = 300;
  bool saw_last_bit_alive = false;
  for (int from = 0; from < 4620 && !saw_last_bit_alive; from++) {
    const uint64_t k_start = first_live_k_start(p, 1ull << 44, from);
    from = (int)(k_start % CLASS_STEP);
    const std::vector<char> alive = reference_sieve(p, k_start, limit, 3 * SIEVE_SIZE);
    saw_last_bit_alive = alive[SIEVE_SIZE - 1] != 0;
    const unsigned in_segment =
        (unsigned)std::count(alive.begin(), alive.begin() + SIEVE_SIZE, (char)1);
    for (unsigned n = in_segment - 40; n <= in_segment + 2; n++) {
      SCOPED_TRACE(testing::Message() << "class " << from << " first request " << n);
      const std::vector<uint64_t> got = run_requests(p, k_start, limit, {n, 64});
      expect_matches_reference(got, alive);
    }
    if (saw_last_bit_alive) {
      // Ending on the segment's last bit: the next request starts a new segment
      // and counts from its bit 0.
      sieve_init_class(p, k_start, limit);
      std::vector<unsigned> out(in_segment);
      sieve_next_candidates(out.data(), in_segment, limit);
      EXPECT_EQ(out.back(), SIEVE_SIZE - 1);
      unsigned next[40];
      sieve_next_candidates(next, 40, limit);
      const unsigned first_next =
          (unsigned)(std::find(alive.begin() + SIEVE_SIZE, alive.end(), (char)1) - alive.begin());
      EXPECT_EQ(next[0], first_next - SIEVE_SIZE);
    }
  }
  EXPECT_TRUE(saw_last_bit_alive);
}

TEST_F(CpuSieve, OneRequestLargerThanASegment)
{
  const unsigned p = 4294967291u;
  const uint64_t k_start = first_live_k_start(p, 1ull << 55, 0);
  const unsigned count = 200000; // about five segments at this limit
  std::vector<unsigned> out(count);
  sieve_init_class(p, k_start, 5000);
  sieve_next_candidates(out.data(), count, 5000);
  EXPECT_GT(out.back(), 4 * SIEVE_SIZE);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(std::adjacent_find(out.begin(), out.end()), out.end());
  const std::vector<char> alive = reference_sieve(p, k_start, 5000, out.back() + 1);
  expect_matches_reference(std::vector<uint64_t>(out.begin(), out.end()), alive);
}

TEST_F(CpuSieve, FreeTwiceIsHarmless)
{
  sieve_free();
  EXPECT_EQ(prime_table, nullptr);
  sieve_free();
  EXPECT_EQ(prime_table, nullptr);
  sieve_init();
  ASSERT_NE(prime_table, nullptr);
  EXPECT_EQ(prime_table[999999], 15485867u);
  // The sieve works again after the re-initialisation.
  const unsigned p = 66362159;
  const uint64_t k_start = first_live_k_start(p, 1ull << 40, 0);
  expect_matches_reference(run_requests(p, k_start, 300, {5000}),
                           reference_sieve(p, k_start, 300, SIEVE_SIZE));
}

// Requests of varied sizes until the candidates reach past bit `bits`.
std::vector<uint64_t> run_past(unsigned p, uint64_t k_start, unsigned limit, uint64_t bits)
{
  sieve_init_class(p, k_start, limit);
  std::vector<uint64_t> got;
  std::vector<unsigned> out(300000);
  uint64_t call_start = 0;
  for (unsigned n = 0; got.empty() || got.back() <= bits; n++) {
    const unsigned count = n % 3 == 0 ? 299999 : n % 3 == 1 ? 33 : 70001;
    sieve_next_candidates(out.data(), count, limit);
    for (unsigned i = 0; i < count; i++)
      got.push_back(call_start + out[i]);
    call_start += (uint64_t)out[count - 1] + 1;
  }
  return got;
}

unsigned first_index_above(unsigned v)
{
  unsigned i = 0;
  while (prime_table[i] <= v)
    i++;
  return i;
}

// The class of k_min's first live class from `from`, moved on by a multiple of
// 4620 (same class, still live) so that prime_table[index] divides the
// candidate at `bit`.
uint64_t k_start_with_hit(unsigned p, uint64_t k_min, int from, unsigned index, uint64_t bit)
{
  const uint64_t k_start = first_live_k_start(p, k_min, from);
  const uint64_t r = prime_table[index];
  const uint64_t step = 2 * (p % r) * CLASS_STEP % r;
  const uint64_t q0 = (2 * (p % r) * (k_start % r) + 1) % r;
  const uint64_t first = (r - q0) % r * pow_mod(step, r - 2, r) % r; // first hit from k_start
  return k_start + CLASS_STEP * ((first + r - bit % r) % r);
}

// Which prime a case places, resolved once the prime table exists.
enum prime_choice { PRIME_EQUAL, FIRST_ABOVE, LAST_AT_OR_BELOW, TABLE_INDEX };

struct hit_case {
  const char *what;
  unsigned limit;
  prime_choice choice;
  unsigned value;
  uint64_t bit; // bit of the class that the prime must clear
};

std::ostream &operator<<(std::ostream &os, const hit_case &c)
{
  return os << c.what;
}

unsigned table_index(prime_choice choice, unsigned value)
{
  switch (choice) {
  case PRIME_EQUAL:
    return first_index_above(value - 1);
  case FIRST_ABOVE:
    return first_index_above(value);
  case LAST_AT_OR_BELOW:
    return first_index_above(value) - 1;
  case TABLE_INDEX:
    break;
  }
  return value;
}

class PrimeHitsAtAnEdge : public CpuSieve, public testing::WithParamInterface<hit_case> {};

// Each sieving method has its own segment-end arithmetic: a prime placed so
// that its hit falls on the last bit of a segment, on the first bit of the
// next, or several segments ahead must clear exactly that bit.
TEST_P(PrimeHitsAtAnEdge, ClearsExactlyTheSurvivorsAroundIt)
{
  const hit_case hc = GetParam();
  const unsigned p = 3321928703u;
  const unsigned index = table_index(hc.choice, hc.value);
  ASSERT_LT(index, hc.limit);
  ASSERT_EQ(sieve_primes_limit(hc.limit, p), hc.limit);
  for (int from : {0, 2500}) {
    SCOPED_TRACE(testing::Message() << "class from " << from << ", prime " << prime_table[index]);
    const uint64_t k_start = k_start_with_hit(p, 1ull << 52, from, index, hc.bit);
    const uint64_t bits = hc.bit + 2 * SIEVE_SIZE;
    const std::vector<char> alive = reference_sieve(p, k_start, hc.limit, bits + 1);
    ASSERT_EQ(alive[hc.bit], 0) << "the case is not set up as meant";
    std::vector<uint64_t> got = run_past(p, k_start, hc.limit, bits);
    while (got.back() > bits)
      got.pop_back();
    expect_matches_reference(got, alive);
  }
}

constexpr unsigned S = SIEVE_SIZE;

INSTANTIATE_TEST_SUITE_P(
    Cases, PrimeHitsAtAnEdge,
    testing::Values(
        hit_case{"13 on the segment's last bit", 300, PRIME_EQUAL, 13, S - 1},
        hit_case{"29 on the first bit of segment 1", 300, PRIME_EQUAL, 29, S},
        hit_case{"127 on the last bit of segment 2", 300, PRIME_EQUAL, 127, 3 * S - 1},
        hit_case{"131 on the segment's last bit", 300, PRIME_EQUAL, 131, S - 1},
        hit_case{"661 on the first bit of segment 1", 300, PRIME_EQUAL, 661, S},
        hit_case{"673 on the segment's last bit", 300, PRIME_EQUAL, 673, S - 1},
        hit_case{"1601 on the first bit of segment 1", 300, PRIME_EQUAL, 1601, S},
        hit_case{"the last prime with 17 or more hits, on the last bit", 25000, LAST_AT_OR_BELOW,
                 S / 17, S - 1},
        hit_case{"the first prime with at most 17 hits, on the last bit", 25000, FIRST_ABOVE,
                 S / 17, S - 1},
        hit_case{"the same, one past the segment", 25000, FIRST_ABOVE, S / 17, S},
        hit_case{"a prime above S/2, second hit on the last bit", 25000, FIRST_ABOVE, S / 2, S - 1},
        hit_case{"a prime above S/2, second hit one past the segment", 25000, FIRST_ABOVE, S / 2,
                 S},
        hit_case{"the largest prime below the segment length at its end", 25000, LAST_AT_OR_BELOW,
                 S, S - 1},
        hit_case{"the first prime above the segment length on bit 0 of segment 1", 25000,
                 FIRST_ABOVE, S, S},
        hit_case{"the first prime above the segment length on the last bit", 25000, FIRST_ABOVE, S,
                 S - 1},
        hit_case{"the last sieve prime of 200000, far ahead", 200000, TABLE_INDEX, 199999, 2750000},
        hit_case{"the last table prime, its second hit after the bucket ring wrapped", 1000000,
                 TABLE_INDEX, 999999, 2ull * 15485867 - 1}));

// Each class starts from a clean state whatever the previous one left (a
// half-used segment, full buckets, another SievePrimes), as when the tuning
// changes SievePrimes between classes.
TEST_F(CpuSieve, ClassesInARowWithChangingSievePrimes)
{
  struct step {
    unsigned p;
    uint64_t k_min;
    int from;
    unsigned limit;
    uint64_t bits; // how far the class is run
  };
  const std::vector<step> steps = {
      {3321928703u, 1ull << 50, 0, 1000000, 3 * SIEVE_SIZE + 77},
      {66362159, 1ull << 44, 10, 5000, 2 * SIEVE_SIZE},
      {66362159, 1ull << 44, 10, 200000, 4 * SIEVE_SIZE + 1},
      {66362159, 1ull << 44, 10, 25000, SIEVE_SIZE / 3},
      {66362159, 1ull << 44, 11, 30000, 3 * SIEVE_SIZE},
      {66362159, 1ull << 44, 10, 250, 2 * SIEVE_SIZE},
      {3321928703u, 1ull << 50, 0, 1000000, 3 * SIEVE_SIZE + 77},
  };
  for (const step &st : steps) {
    SCOPED_TRACE(testing::Message() << "p=" << st.p << " limit=" << st.limit);
    const uint64_t k_start = first_live_k_start(st.p, st.k_min, st.from);
    std::vector<uint64_t> got = run_past(st.p, k_start, st.limit, st.bits);
    while (got.size() > 1 && got.back() > st.bits)
      got.pop_back();
    expect_matches_reference(got, reference_sieve(st.p, k_start, st.limit, st.bits + 1));
  }
}

// The class limit may be lowered between requests: each segment is sieved
// with the primes below the limit of the request that builds it.
TEST_F(CpuSieve, LowerLimitForLaterSegments)
{
  const unsigned p = 66362159;
  const unsigned limits[] = {200000, 25000, 5000, 250};
  // The first prime left out at 25000 (above the segment length) hits a bit
  // of segment 1 that no smaller prime clears.
  const unsigned bit = SIEVE_SIZE + 1000;
  uint64_t k_start = 0;
  for (int from = 0; from < (int)CLASS_STEP; from++) {
    k_start = k_start_with_hit(p, 1ull << 46, from, limits[1], bit);
    from = (int)(k_start % CLASS_STEP);
    if (reference_sieve(p, k_start, limits[1], bit + 1)[bit])
      break;
  }
  std::vector<std::vector<char>> alive;
  for (unsigned limit : limits)
    alive.push_back(reference_sieve(p, k_start, limit, 4 * SIEVE_SIZE));
  // Request s takes exactly the survivors of segment s, under limits[s]; its
  // values count from the bit after the previous request's last candidate.
  sieve_init_class(p, k_start, limits[0]);
  unsigned call_start = 0;
  for (unsigned s = 0; s < 4; s++) {
    SCOPED_TRACE(limits[s]);
    std::vector<unsigned> expected;
    for (unsigned bit = s * SIEVE_SIZE; bit < (s + 1) * SIEVE_SIZE; bit++)
      if (alive[s][bit])
        expected.push_back(bit - call_start);
    std::vector<unsigned> out(expected.size());
    sieve_next_candidates(out.data(), (unsigned)out.size(), limits[s]);
    ASSERT_EQ(out, expected);
    call_start += out.back() + 1;
  }
}

// AddressSanitizer reserves far more address space than any limit set here.
#if defined(__SANITIZE_ADDRESS__)
#define TOLVAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVAN_ASAN 1
#endif
#endif

// Windows has no address-space limit to set.
#if !defined(TOLVAN_ASAN) && !defined(_WIN32)
void init_with_little_memory()
{
  sieve_free();
  // Leave room for small blocks but not for the 4 MB tables.
  unsigned long pages = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1)
    _exit(3);
  fclose(statm);
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = pages * 4096 + (1u << 20);
  setrlimit(RLIMIT_AS, &limit);
  // Use up what the heap already holds, so that the tables cannot come from
  // memory freed earlier in this process.
  // (The volatile count keeps the compiler from dropping the loop.)
  static volatile unsigned long blocks_taken = 0;
  while (malloc(1u << 16) != nullptr)
    blocks_taken = blocks_taken + 1;
  sieve_init();
}

TEST_F(CpuSieve, OutOfMemoryEndsTheProcess)
{
  EXPECT_EXIT(init_with_little_memory(), testing::ExitedWithCode(1), "^ERROR: out of memory\n$");
}
#endif

} // namespace
