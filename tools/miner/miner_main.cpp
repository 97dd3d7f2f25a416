// tolvan_miner: finds factors of Mersenne numbers 2^p - 1 for the selftest table, on all cores.
// Work is cut into units (p, b) = every k with 2^b <= 2kp + 1 < 2^(b+1). Each verified factor is
// appended at once to mined-factors.csv ("p,bit_min,k", one write and fsync per line) and each
// finished unit to mined-units.txt, so a kill at any moment loses only the units in progress; a
// restart skips the finished units. The exponent of unit i of level b is derived from the seed, so
// a restart walks the same plan. --selfcheck compares the fast arithmetic with GMP.
#include <fcntl.h>
#include <gmp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "factor_check.h"
#include "k_search.h"
#include "pow2mod.h"
#if defined(__AVX2__)
#include "pow2mod_avx2.h"
#endif

using namespace miner;

namespace {

// Filled in by main before the first thread starts and not changed afterwards, so workers read it
// without g_lock. A negative max_units, or a seconds value that is not positive, means no limit.
struct options {
  int threads = 13;
  std::string data_dir = "tools/selftest-data";
  uint64_t seed = 20261222;
  uint32_t p_min = 3300000000u;
  uint32_t p_max = 4294967291u; // largest prime below 2^32
  // Level to weight: pick_unit divides the time spent on a level by its weight, so a level of
  // weight 2 is given about twice the time of one of weight 1.
  std::map<int, double> bulk = {{58, 1.0}};
  // These have no effect while target_threads is 0, because pick_unit looks at them only while
  // fewer than target_threads threads are busy on target levels.
  std::map<int, int> targets;   // level -> rows wanted in known + mined rows
  int target_threads = 0;       // at most this many threads on target levels at once
  long max_units = -1;
  double seconds = -1;
  bool selfcheck = false;
};

// Key of one unit of work. The order by p, then b, exists so that std::set can tell units apart;
// it does not set the order in which they are mined.
struct unit_key {
  uint32_t p;
  int b;
  bool operator<(const unit_key &o) const
  {
    return p != o.p ? p < o.p : b < o.b;
  }
};

// shared state, guarded by g_lock
std::mutex g_lock;
options g_opt;
// A unit enters g_running when it is picked and moves to g_finished once its line is on disk.
// pick_unit consults both sets, so no unit is handed out twice.
std::set<unit_key> g_finished, g_running;
// The level is not part of the key, since p and k alone fix q = 2kp + 1. A factor listed in both
// csv files therefore counts once.
std::set<std::pair<uint32_t, uint64_t>> g_rows;   // (p, k) already known or mined
std::map<int, int> g_rows_per_level;
std::map<int, uint64_t> g_next_index;             // per level: next unit index of the plan
std::map<int, double> g_seconds_per_level;        // core-seconds spent this run
int g_target_threads_busy = 0;
int g_factors_fd = -1, g_units_fd = -1;
// Atomic so that worker and the reporter can read them without taking g_lock.
std::atomic<uint64_t> g_units_done{0}, g_candidates{0}, g_rows_new{0};
std::atomic<bool> g_stop{false};

// Each step (adding a constant, xor with a right shift, multiplying by an odd number) can be
// undone modulo 2^64, so different inputs give different outputs.
uint64_t splitmix64(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Exponent of unit `index` of level b: a prime from a seeded point in [p_min, p_max].
uint32_t plan_exponent(int b, uint64_t index)
{
  // The level sits above bit 47 and the index below it, so each pair of level and index (below
  // 2^48) gives its own inner hash. The result depends on nothing but the seed, b, index, p_min
  // and p_max, which is what lets a restart walk the same plan; changing one of these options
  // changes the plan.
  uint64_t h = splitmix64(g_opt.seed ^ splitmix64(((uint64_t)b << 48) ^ index));
  // main insists on p_max > p_min, so the modulus below is not zero.
  uint32_t span = g_opt.p_max - g_opt.p_min;
  uint32_t x = g_opt.p_min + (uint32_t)(h % span);
  x |= 1;
  // Searches upwards over odd numbers first. The test y >= x ends the loop if y + 2 wraps past
  // 2^32, which can happen when p_max is close to that limit.
  for (uint32_t y = x; y <= g_opt.p_max && y >= x; y += 2)
    if (is_prime_u32(y))
      return y;
  // Reached when no prime lies between x and p_max. Counting down cannot wrap below zero, because
  // main refuses a p_min under 1000.
  for (uint32_t y = x; y >= g_opt.p_min; y -= 2)
    if (is_prime_u32(y))
      return y;
  return g_opt.p_max;
}

// One write per line on an O_APPEND descriptor, then fsync: a line is either whole in the file or
// (after a kill inside write) cut, and cut lines never pass the reader's checks.
int append_line(int fd, const char *line)
{
  // Callers hold g_lock, so lines from two threads cannot mix. A short write counts as a failure,
  // just like an error from write or fsync.
  size_t n = strlen(line);
  ssize_t w = write(fd, line, n);
  if (w != (ssize_t)n)
    return 1;
  return fsync(fd) == 0 ? 0 : 1;
}

// Chooses a level, then the next unused unit of that level's plan. Target levels come first while
// their thread quota has room; otherwise the bulk level that is furthest behind its weight is
// taken. It returns false only when there is no level to choose.
bool pick_unit(unit_key *unit, bool *is_target)
{
  std::lock_guard<std::mutex> guard(g_lock);
  int level = -1;
  *is_target = false;
  if (g_target_threads_busy < g_opt.target_threads) {
    // Any value above 1 would do as a start, since a level still short of its target has a share
    // below 1. With 4 of 10 rows on one level (0.4) and 1 of 5 on another (0.2), the second is
    // chosen.
    double best = 2.0;
    for (auto &t : g_opt.targets) {
      int have = g_rows_per_level[t.first];
      // This also keeps a target of 0 rows away from the division below.
      if (have >= t.second)
        continue;
      double share = (double)have / t.second;
      if (share < best) {
        best = share;
        level = t.first;
      }
    }
    if (level >= 0)
      *is_target = true;
  }
  if (level < 0) {
    // Takes the smallest time per weight: 100 s at weight 1 gives 100 and 240 s at weight 3 gives
    // 80, so the second level is next. Time is booked when a unit ends, so threads that start
    // together see equal values and all take the lowest level.
    double best = 1e300;
    for (auto &w : g_opt.bulk) {
      double v = g_seconds_per_level[w.first] / w.second;
      if (v < best) {
        best = v;
        level = w.first;
      }
    }
  }
  if (level < 0)
    return false;
  for (;;) {
    // The index is used up even when its unit is skipped. After a restart the count begins at 0
    // again, and the loop runs past the finished units to the first open one. Two indices can also
    // lead to the same prime, hence the look into g_running.
    uint64_t index = g_next_index[level]++;
    unit_key u = {plan_exponent(level, index), level};
    if (g_finished.count(u) || g_running.count(u) || !start_power_fits(u.p, u.b))
      continue;
    g_running.insert(u);
    if (*is_target)
      g_target_threads_busy++;
    *unit = u;
    return true;
  }
}

// Searches one unit without the lock, then takes g_lock to check, store and book the results. The
// GMP checks and the fsync calls thus run one thread at a time, which suits the few hits a unit
// yields compared with its candidates.
void mine_unit(const unit_key &u, bool is_target)
{
  auto t0 = std::chrono::steady_clock::now();
  uint64_t k_lo, k_hi;
  std::vector<uint64_t> hits;
  search_stats stats;
  // When k_range_of_level reports no usable range, the search is skipped and the unit is still
  // recorded as finished, with no hits.
  if (k_range_of_level(u.p, u.b, &k_lo, &k_hi) == 0)
    search_k_range(u.p, k_lo, k_hi, 0, &hits, &stats);
  // Taken before the lock, so waiting for other threads is not charged to the level.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::lock_guard<std::mutex> guard(g_lock);
  for (uint64_t k : hits) {
    factor_row row = {u.p, u.b, k};
    std::string why;
    if (check_factor_row(row, &why) != 0) {
      // expected for a composite q that is a product of smaller factors of 2^p - 1
      fprintf(stderr, "rejected hit p=%u b=%d k=%" PRIu64 ": %s\n", u.p, u.b, k, why.c_str());
      continue;
    }
    char line[96];
    snprintf(line, sizeof line, "%u,%d,%" PRIu64 "\n", u.p, u.b, k);
    // The row goes to disk before the unit's own line further down. A kill between the two leaves
    // the unit open, so it is searched again and its rows may be appended twice; load_state counts
    // such repeats once. In the opposite order a factor could be lost for good.
    if (append_line(g_factors_fd, line) != 0) {
      fprintf(stderr, "cannot append to mined-factors.csv: %s\n", strerror(errno));
      exit(1);
    }
    // The insert decides the counters only; a factor that was already known has been written to
    // the file all the same.
    if (g_rows.insert({u.p, k}).second) {
      g_rows_per_level[u.b]++;
      g_rows_new++;
    }
  }
  char line[64];
  snprintf(line, sizeof line, "%u,%d\n", u.p, u.b);
  if (append_line(g_units_fd, line) != 0) {
    fprintf(stderr, "cannot append to mined-units.txt: %s\n", strerror(errno));
    exit(1);
  }
  // From here to the end of the function the bookkeeping of pick_unit is undone under the same
  // lock, so another thread never sees the unit in neither set.
  g_running.erase(u);
  g_finished.insert(u);
  if (is_target)
    g_target_threads_busy--;
  g_seconds_per_level[u.b] += secs;
  g_candidates += stats.candidates;
  g_units_done++;
}

// Both limits are looked at between units, so a unit that has begun is completed. With 4 threads
// and max_units 10, three others may still be running when the tenth unit ends, for a total of up
// to 13.
void worker()
{
  while (!g_stop) {
    if (g_opt.max_units >= 0 && (long)g_units_done.load() >= g_opt.max_units)
      break;
    unit_key u;
    bool is_target;
    if (!pick_unit(&u, &is_target))
      break;
    mine_unit(u, is_target);
  }
}

// Parses "LEVEL:VALUE,..." such as "58:1,60:2.5" and returns 1 on a bad item or an empty list. The
// old content of *out is dropped first, so --bulk replaces the default level instead of adding to
// it. If a level is repeated, its last value wins. Levels are held to 2..126, the range
// k_range_of_level accepts.
int parse_level_list(const char *text, std::map<int, double> *out)
{
  out->clear();
  std::string s(text);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    int level;
    double value;
    if (sscanf(item.c_str(), "%d:%lf", &level, &value) != 2 || level < 2 || level > 126 ||
        value <= 0)
      return 1;
    (*out)[level] = value;
    if (comma == std::string::npos)
      break;
    pos = comma + 1;
  }
  return out->empty();
}

// Rebuilds the sets and the row counts from the data directory. It runs before the threads exist
// and so takes no lock. A file that is absent, as on a first run, simply adds nothing.
void load_state()
{
  std::vector<factor_row> rows;
  read_factor_rows((g_opt.data_dir + "/known-factors.csv").c_str(), &rows, nullptr);
  read_factor_rows((g_opt.data_dir + "/mined-factors.csv").c_str(), &rows, nullptr);
  for (auto &r : rows)
    if (g_rows.insert({r.p, r.k}).second)
      g_rows_per_level[r.bit_min]++;
  FILE *f = fopen((g_opt.data_dir + "/mined-units.txt").c_str(), "r");
  if (f) {
    unsigned p;
    int b;
    char line[128];
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "%u,%d", &p, &b) == 2)
        g_finished.insert({p, b});
    fclose(f);
  }
}

// ---- self check: the fast arithmetic and the range search against GMP ----

uint64_t gmp_pow2_mod_u64(uint32_t p, uint64_t q)
{
  // mpz_import and mpz_export move the value as one 64-bit word, because the _ui functions take an
  // unsigned long, which has 32 bits on some platforms.
  mpz_t m, r, two;
  mpz_inits(m, r, two, NULL);
  mpz_set_ui(two, 2);
  mpz_import(m, 1, -1, sizeof q, 0, 0, &q);
  mpz_powm_ui(r, two, p, m);
  uint64_t v = 0;
  mpz_export(&v, nullptr, -1, sizeof v, 0, 0, r);
  mpz_clears(m, r, two, NULL);
  return v;
}

u128 gmp_pow2_mod_u128(uint32_t p, u128 q)
{
  mpz_t m, r, two;
  mpz_inits(m, r, two, NULL);
  mpz_set_ui(two, 2);
  uint64_t w[2] = {(uint64_t)q, (uint64_t)(q >> 64)};
  mpz_import(m, 2, -1, sizeof w[0], 0, 0, w);
  mpz_powm_ui(r, two, p, m);
  // Must start at zero: mpz_export writes only as many words as the result needs, so for a result
  // of 1 the high word is left untouched.
  uint64_t v[2] = {0, 0};
  mpz_export(v, nullptr, -1, sizeof v[0], 0, 0, r);
  mpz_clears(m, r, two, NULL);
  return ((u128)v[1] << 64) | v[0];
}

// Runs each fast power routine against GMP, then the row check and the range search. Returns 0 if
// nothing differed. In conditions of the form "differs && failures++ < 5" every difference is
// counted but a message is printed only while fewer than five failures have been counted, so the
// comparison has to stay on the left.
int selfcheck()
{
  int failures = 0;
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(12345);
  // 1. batches of random odd q against GMP: the lazy one-word form (q < 2^61), the full one-word
  //    form (q < 2^64) and the two-word form (2^64 <= q < 2^125), random 32-bit p
  for (int i = 0; i < 40000; i++) {
    // The shift binds tighter than the |, so one of the top eight bits is set and p is at least
    // 2^24. It need not be prime, as GMP computes the same power for any exponent.
    uint32_t p = (uint32_t)rng() | 0x80000000u >> (rng() % 8);
    int top = (i % 2) ? LAZY_64_MAX_BITS : 64;
    uint64_t q[LANES], got[LANES];
    int floor_bits = 64;
    for (int l = 0; l < LANES; l++) {
      // Gives lengths from 40 to top bits. The next line sets the highest bit to make the length
      // exact and the lowest to make q odd, and treats 64 apart because shifting a 64-bit value by
      // 64 is undefined.
      int bits = 40 + (int)(rng() % (top - 39));
      q[l] = (bits == 64 ? rng() : (rng() & ((1ull << bits) - 1))) | (1ull << (bits - 1)) | 1;
      // The batch takes a single floor_bits, so it is that of the smallest q: lengths of 41 and 60
      // bits give 40. search_k_range likewise derives it from the low end of its range.
      floor_bits = std::min(floor_bits, 63 - __builtin_clzll(q[l]));
    }
    if (top == 64)
      pow2_mod_batch_64(p, q, floor_bits, got);
    else
      pow2_mod_batch_lazy_64(p, q, floor_bits, got);
    for (int l = 0; l < LANES; l++) {
      uint64_t want = gmp_pow2_mod_u64(p, q[l]);
      if (got[l] != want && failures++ < 5)
        fprintf(stderr, "pow2 (%d bits) p=%u q=%" PRIu64 ": %" PRIu64 " != %" PRIu64 "\n", top, p,
                q[l], got[l], want);
    }
    if (pow2_mod_64(p, q[0], 63 - __builtin_clzll(q[0])) != gmp_pow2_mod_u64(p, q[0]) &&
        failures++ < 5)
      fprintf(stderr, "pow2_mod_64 p=%u q=%" PRIu64 " wrong\n", p, q[0]);
  }
#if defined(__AVX2__)
  for (int i = 0; i < 20000; i++) {
    uint32_t p = (uint32_t)rng() | 0x80000000u >> (rng() % 8);
    uint64_t q[HYBRID_LANES], got[HYBRID_LANES];
    int floor_bits = 64;
    for (int l = 0; l < HYBRID_LANES; l++) {
      int bits = 34 + (int)(rng() % (AVX2_MAX_BITS - 33));
      q[l] = (rng() & ((1ull << bits) - 1)) | (1ull << (bits - 1)) | 1;
      // Random values seldom come near the limit, so every seventh round uses odd numbers just
      // below 2^AVX2_MAX_BITS. As 7 is odd, these rounds alternate between the two routines chosen
      // by i % 2.
      if (i % 7 == 0)
        q[l] = ((1ull << AVX2_MAX_BITS) - 1) - 2 * (rng() % 1000); // the top of the range
      floor_bits = std::min(floor_bits, 63 - __builtin_clzll(q[l]));
    }
    int lanes = i % 2 ? AVX2_LANES : HYBRID_LANES;
    if (lanes == AVX2_LANES)
      pow2_mod_batch_avx2(p, q, floor_bits, got);
    else
      pow2_mod_batch_hybrid(p, q, floor_bits, got);
    for (int l = 0; l < lanes; l++) {
      uint64_t want = gmp_pow2_mod_u64(p, q[l]);
      if (got[l] != want && failures++ < 5)
        fprintf(stderr, "pow2 avx2 p=%u q=%" PRIu64 ": %" PRIu64 " != %" PRIu64 "\n", p, q[l],
                got[l], want);
    }
  }
  for (int i = 0; i < 20000; i++) {
    uint32_t p = (uint32_t)rng() | 0x80000000u >> (rng() % 8);
    wide q[AVX2_LANES], got[AVX2_LANES];
    for (int l = 0; l < AVX2_LANES; l++) {
      // At least 65 bits, so the high word is never zero; test_batch_128 asks for the same before
      // it uses this routine.
      int bits = 65 + (int)(rng() % (AVX2_WIDE_MAX_BITS - 64));
      u128 v = ((u128)rng() << 64) | rng();
      v &= ((u128)1 << bits) - 1;
      v |= ((u128)1 << (bits - 1)) | 1;
      if (i % 7 == 0)
        v = (((u128)1 << AVX2_WIDE_MAX_BITS) - 1) - 2 * (rng() % 1000); // the top of the range
      q[l] = {(uint64_t)v, (uint64_t)(v >> 64)};
    }
    pow2_mod_batch_avx2_wide(p, q, got);
    for (int l = 0; l < AVX2_LANES; l++) {
      u128 v = ((u128)q[l].hi << 64) | q[l].lo;
      u128 g = ((u128)got[l].hi << 64) | got[l].lo;
      if (g != gmp_pow2_mod_u128(p, v) && failures++ < 5)
        fprintf(stderr, "pow2 avx2 wide p=%u wrong\n", p);
    }
  }
#endif
  for (int i = 0; i < 20000; i++) {
    uint32_t p = (uint32_t)rng() | 0x80000000u >> (rng() % 8);
    wide q[LANES], got[LANES];
    for (int l = 0; l < LANES; l++) {
      int bits = 65 + (int)(rng() % (LAZY_128_MAX_BITS - 64));
      u128 v = ((u128)rng() << 64) | rng();
      v &= ((u128)1 << bits) - 1;
      v |= ((u128)1 << (bits - 1)) | 1;
      q[l] = {(uint64_t)v, (uint64_t)(v >> 64)};
    }
    pow2_mod_batch_128(p, q, got);
    for (int l = 0; l < LANES; l++) {
      u128 v = ((u128)q[l].hi << 64) | q[l].lo;
      u128 g = ((u128)got[l].hi << 64) | got[l].lo;
      if (g != gmp_pow2_mod_u128(p, v) && failures++ < 5)
        fprintf(stderr, "pow2_mod_batch_128 p=%u wrong\n", p);
    }
  }
  // 3. batches on known factors (must say 1) mixed with their neighbours k+1 (compared with GMP)
  std::vector<factor_row> rows;
  // Without this file rows stays empty: the loop below and the windows built from rows drop out,
  // and the closing line then shows 0 batch rows.
  read_factor_rows((g_opt.data_dir + "/known-factors.csv").c_str(), &rows, nullptr);
  int batch_checked = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    const factor_row &r = rows[i];
    uint64_t ks[LANES];
    // Even lanes hold the row's own k. Odd lanes hold k + 4620, k + 9240 and so on, which stay in
    // the same class of k.
    for (int l = 0; l < LANES; l++)
      ks[l] = r.k + (l % 2 ? (uint64_t)(l / 2 + 1) * NUM_CLASSES : 0);
    u128 q0 = 2 * (u128)r.p * r.k + 1;
    unsigned mask = 0;
    // Rows of level 63 go to the two-word branch because the larger k of the odd lanes could push
    // q past 2^64. Below that there is room: 9240 more in k adds less than 2^47 to q.
    if ((q0 >> 64) == 0 && r.bit_min < 63) {
      uint64_t q[LANES], res[LANES];
      for (int l = 0; l < LANES; l++)
        q[l] = 2 * (uint64_t)r.p * ks[l] + 1;
      if (r.bit_min + 1 <= LAZY_64_MAX_BITS)
        pow2_mod_batch_lazy_64(r.p, q, r.bit_min, res);
      else
        pow2_mod_batch_64(r.p, q, r.bit_min, res);
      for (int l = 0; l < LANES; l++) {
        mask |= (unsigned)(res[l] == 1) << l;
        if (res[l] != gmp_pow2_mod_u64(r.p, q[l]) && failures++ < 5)
          fprintf(stderr, "batch64 row %zu lane %d wrong\n", i, l);
      }
    } else {
      wide q[LANES], res[LANES];
      for (int l = 0; l < LANES; l++) {
        u128 v = 2 * (u128)r.p * ks[l] + 1;
        q[l] = {(uint64_t)v, (uint64_t)(v >> 64)};
      }
      pow2_mod_batch_128(r.p, q, res);
      for (int l = 0; l < LANES; l++) {
        u128 v = ((u128)q[l].hi << 64) | q[l].lo;
        u128 g = ((u128)res[l].hi << 64) | res[l].lo;
        mask |= (unsigned)(g == 1) << l;
        if (g != gmp_pow2_mod_u128(r.p, v) && failures++ < 5)
          fprintf(stderr, "batch128 row %zu lane %d wrong\n", i, l);
      }
    }
    // Lane 0 is the known factor itself, so it has to give 1 whatever the comparison with GMP
    // said.
    if (!(mask & 1) && failures++ < 5)
      fprintf(stderr, "known factor row %zu not found by batch\n", i);
    batch_checked++;
  }
  // 4. a composite divisor: q = (2p+1)(24p+1) divides 2^p - 1 for p = 304088159 but is no factor row
  {
    uint32_t p = 304088159;
    // The product is 48p^2 + 26p + 1, so k = 24p + 13 = 7298115829, and q is about 4.44e18,
    // between 2^61 and 2^62.
    u128 q = (u128)(2ull * p + 1) * (24ull * p + 1);
    uint64_t k = (uint64_t)((q - 1) / (2 * (u128)p));
    uint64_t q64 = (uint64_t)q;
    if (pow2_mod_64(p, q64, 61) != 1 && failures++ < 5)
      fprintf(stderr, "composite divisor: 2^p mod q is not 1\n");
    factor_row row = {p, 61, k};
    std::string why;
    // The reason is compared too. Compositeness is tested last in check_factor_row, so this text
    // shows that the row passed all the other checks first.
    if (check_factor_row(row, &why) == 0 || why != "q is composite") {
      failures++;
      fprintf(stderr, "composite divisor passed the row check (%s)\n", why.c_str());
    }
    std::vector<uint64_t> hits;
    // The search has to report this k. Prime factors of 2^p - 1 for a prime p are at least 2p + 1
    // = 608176319, far above SIEVE_LIMIT_MAX, so the sieve has no prime that strikes it out.
    search_k_range(p, k - 50000, k + 50000, 0, &hits, nullptr);
    bool seen = false;
    for (uint64_t h : hits)
      seen |= h == k;
    if (!seen) {
      failures++;
      fprintf(stderr, "range search missed the composite divisor's k\n");
    }
  }
  // 5. range searches against a plain GMP scan of every k (one-word and two-word q)
  struct window {
    uint32_t p;
    uint64_t k_lo, k_hi;
  };
  std::vector<window> windows = {{1000003, 1, 600000}, {60009109, 1, 400000}};
  // The step spreads at most six windows over the table: 100 rows give a step of 17 and rows 0,
  // 17, ..., 85. The lower end is held at 1 because k is unsigned.
  for (size_t i = 0; i < rows.size(); i += rows.size() / 6 + 1)
    windows.push_back({rows[i].p, rows[i].k > 200000 ? rows[i].k - 200000 : 1, rows[i].k + 200000});
  for (auto &r : rows)
    if (r.bit_min >= 64) {
      // No clamp is needed here: with q at or above 2^64 and p below 2^32, k is about 2^31 or
      // more. Windows are added until there are 13 in all.
      windows.push_back({r.p, r.k - 150000, r.k + 150000});
      if (windows.size() > 12)
        break;
    }
  for (auto &w : windows) {
    std::vector<uint64_t> fast, slow;
    search_k_range(w.p, w.k_lo, w.k_hi, 0, &fast, nullptr);
    for (uint64_t k = w.k_lo; k <= w.k_hi; k++) {
      u128 q = 2 * (u128)w.p * k + 1;
      bool one = (q >> 64) ? gmp_pow2_mod_u128(w.p, q) == 1 : gmp_pow2_mod_u64(w.p, (uint64_t)q) == 1;
      if (one)
        slow.push_back(k);
    }
    // the sieve drops q with a prime factor up to its limit; such a q is never a prime factor,
    // so the fast list may miss only composite q: compare the prime ones
    auto primes_only = [&](const std::vector<uint64_t> &v) {
      std::set<uint64_t> s;
      for (uint64_t k : v) {
        u128 q = 2 * (u128)w.p * k + 1;
        mpz_t m;
        mpz_init(m);
        uint64_t limbs[2] = {(uint64_t)q, (uint64_t)(q >> 64)};
        mpz_import(m, 2, -1, 8, 0, 0, limbs);
        if (mpz_probab_prime_p(m, 30))
          s.insert(k);
        mpz_clear(m);
      }
      return s;
    };
    std::set<uint64_t> a = primes_only(fast), b = primes_only(slow);
    if (a != b) {
      failures++;
      fprintf(stderr, "range p=%u k %" PRIu64 "..%" PRIu64 ": %zu fast vs %zu plain factors\n", w.p,
              w.k_lo, w.k_hi, a.size(), b.size());
    }
    printf("range p=%u k %" PRIu64 "..%" PRIu64 ": %zu prime factors, %zu hits\n", w.p, w.k_lo,
           w.k_hi, b.size(), fast.size());
  }
  printf("selfcheck: %d batch rows, %zu windows, %d failures\n", batch_checked, windows.size(),
         failures);
  return failures == 0 ? 0 : 1;
}

void usage()
{
  printf("usage: tolvan_miner [--threads N] [--data-dir DIR] [--seed S] [--pmin P] [--pmax P]\n"
         "                    [--bulk LEVEL:WEIGHT,...] [--targets LEVEL:ROWS,...]\n"
         "                    [--target-threads N] [--max-units N] [--seconds T] [--selfcheck]\n");
}

} // namespace

int main(int argc, char **argv)
{
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option that lacks its value at the end of the line matches no branch and ends in the
    // usage text.
    bool has_value = i + 1 < argc;
    if (a == "--selfcheck")
      g_opt.selfcheck = true;
    else if (a == "--threads" && has_value)
      g_opt.threads = atoi(argv[++i]);
    else if (a == "--data-dir" && has_value)
      g_opt.data_dir = argv[++i];
    else if (a == "--seed" && has_value)
      g_opt.seed = strtoull(argv[++i], nullptr, 10);
    else if (a == "--pmin" && has_value)
      g_opt.p_min = (uint32_t)strtoul(argv[++i], nullptr, 10);
    else if (a == "--pmax" && has_value)
      g_opt.p_max = (uint32_t)strtoul(argv[++i], nullptr, 10);
    else if (a == "--bulk" && has_value) {
      if (parse_level_list(argv[++i], &g_opt.bulk)) {
        usage();
        return 1;
      }
    } else if (a == "--targets" && has_value) {
      std::map<int, double> t;
      if (parse_level_list(argv[++i], &t)) {
        usage();
        return 1;
      }
      // Fractions are cut off, so 2.9 becomes 2 rows. Unlike --bulk, a second --targets adds to
      // the levels given before.
      for (auto &x : t)
        g_opt.targets[x.first] = (int)x.second;
    } else if (a == "--target-threads" && has_value)
      g_opt.target_threads = atoi(argv[++i]);
    else if (a == "--max-units" && has_value)
      g_opt.max_units = atol(argv[++i]);
    else if (a == "--seconds" && has_value)
      g_opt.seconds = atof(argv[++i]);
    else {
      usage();
      return 1;
    }
  }
  // plan_exponent relies on both bounds on p: a non-empty span for its modulus and a p_min well
  // above zero for its downward search.
  if (g_opt.threads < 1 || g_opt.p_min < 1000 || g_opt.p_max <= g_opt.p_min) {
    usage();
    return 1;
  }
  // Has to come before the pool starts. The table is built without a lock, and the call inside
  // search_k_range returns at once when it finds the table filled.
  init_sieve_primes();
  if (g_opt.selfcheck)
    return selfcheck();

  load_state();
  std::string factors = g_opt.data_dir + "/mined-factors.csv";
  std::string units = g_opt.data_dir + "/mined-units.txt";
  g_factors_fd = open(factors.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  g_units_fd = open(units.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (g_factors_fd < 0 || g_units_fd < 0) {
    fprintf(stderr, "cannot open %s or %s\n", factors.c_str(), units.c_str());
    return 1;
  }
  fprintf(stderr, "miner: %zu rows known, %zu units finished, %d threads\n", g_rows.size(),
          g_finished.size(), g_opt.threads);

  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < g_opt.threads; i++)
    pool.emplace_back(worker);
  // Prints a report about once a minute and enforces --seconds. The time limit is compared only
  // after a report, so 90 takes effect at about 120 s, and the workers then finish their current
  // units.
  std::thread reporter([&] {
    uint64_t last_rows = 0;
    auto last = t0;
    while (!g_stop) {
      // Sleeps in steps of one second so that the end of the run is noticed quickly.
      for (int s = 0; s < 60 && !g_stop; s++)
        std::this_thread::sleep_for(std::chrono::seconds(1));
      auto now = std::chrono::steady_clock::now();
      double total = std::chrono::duration<double>(now - t0).count();
      double span = std::chrono::duration<double>(now - last).count();
      uint64_t rows = g_rows_new;
      std::string levels;
      {
        std::lock_guard<std::mutex> guard(g_lock);
        for (auto &l : g_rows_per_level)
          levels += " " + std::to_string(l.first) + ":" + std::to_string(l.second);
      }
      fprintf(stderr,
              "[%.0f s] units %" PRIu64 ", new rows %" PRIu64 " (%.1f/min now, %.1f/min avg), "
              "%.2f M tests/s per thread; rows per level:%s\n",
              total, g_units_done.load(), rows, (rows - last_rows) * 60.0 / span,
              rows * 60.0 / total, g_candidates.load() / total / g_opt.threads / 1e6,
              levels.c_str());
      last_rows = rows;
      last = now;
      if (g_opt.seconds > 0 && total >= g_opt.seconds)
        g_stop = true;
    }
  });
  for (auto &t : pool)
    t.join();
  // When the workers leave because of max_units, nobody has set g_stop yet; without this store the
  // reporter would loop on and the join below would never return.
  g_stop = true;
  reporter.join();
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fprintf(stderr, "miner: done, %" PRIu64 " units, %" PRIu64 " new rows, %" PRIu64
                  " candidates in %.1f s\n",
          g_units_done.load(), g_rows_new.load(), g_candidates.load(), total);
  return 0;
}
