// Class sieve and candidate tests of one k range; see k_search.h.
// In class c every k is c + 4620 j. A prime r divides q = 2kp + 1 exactly when k == -(2p)^-1 (mod r),
// that is j == (k_r - c) * 4620^-1 (mod r): the first struck index of class c + 1 is that of class c
// minus 4620^-1 (mod r), so walking the classes in order costs one subtraction per prime and class
// (a loop the compiler vectorises) instead of a division.
#include "k_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pow2mod.h"
#if defined(__AVX2__)
#include "pow2mod_avx2.h"
#endif

namespace miner {

static std::vector<uint32_t> g_primes;     // 13, 17, 19, ... <= SIEVE_LIMIT_MAX
static std::vector<uint32_t> g_inv_class;  // 4620^-1 mod prime

static uint32_t inverse_mod(uint64_t a, uint32_t m)
{
  // extended Euclid on (a mod m, m); m prime and a not a multiple of m
  int64_t t = 0, new_t = 1;
  int64_t r = m, new_r = (int64_t)(a % m);
  while (new_r != 0) {
    int64_t quot = r / new_r;
    int64_t tmp = t - quot * new_t;
    t = new_t;
    new_t = tmp;
    tmp = r - quot * new_r;
    r = new_r;
    new_r = tmp;
  }
  if (t < 0)
    t += m;
  return (uint32_t)t;
}

void init_sieve_primes()
{
  if (!g_primes.empty())
    return;
  std::vector<uint8_t> composite(SIEVE_LIMIT_MAX + 1, 0);
  for (uint32_t i = 2; (uint64_t)i * i <= SIEVE_LIMIT_MAX; i++)
    if (!composite[i])
      for (uint32_t j = i * i; j <= SIEVE_LIMIT_MAX; j += i)
        composite[j] = 1;
  for (uint32_t i = 13; i <= SIEVE_LIMIT_MAX; i++)
    if (!composite[i]) {
      g_primes.push_back(i);
      g_inv_class.push_back(inverse_mod(NUM_CLASSES, i));
    }
}

int k_range_of_level(uint32_t p, int b, uint64_t *k_lo, uint64_t *k_hi)
{
  if (b < 2 || b > 126 || p < 3)
    return 1;
  // 2kp + 1 >= 2^b  <=>  k >= (2^b - 1) / 2p;   2kp + 1 < 2^(b+1)  <=>  k <= (2^b - 1) / p
  u128 top = ((u128)1 << b) - 1;
  u128 lo = (top + 2 * (u128)p - 1) / (2 * (u128)p);
  u128 hi = top / p;
  if (hi >> 64)
    return 1;
  if (lo == 0)
    lo = 1;
  *k_lo = (uint64_t)lo;
  *k_hi = (uint64_t)hi;
  return lo > hi;
}

// Class c can hold a factor only if q = 2cp + 1 (mod 4620 arithmetic suffices) is 1 or 7 mod 8
// and prime to 3, 5, 7 and 11.
static bool class_can_hold_factor(uint32_t c, uint32_t p)
{
  uint64_t q = 2 * (uint64_t)c * (p % NUM_CLASSES) + 1;
  uint64_t q8 = (2 * (uint64_t)c * (p % 8) + 1) % 8;
  if (q8 != 1 && q8 != 7)
    return false;
  return q % 3 != 0 && q % 5 != 0 && q % 7 != 0 && q % 11 != 0;
}

// Segment of one class in bytes: large enough that a big prime's per-segment visit is rare, small
// enough to stay in the second-level cache.
constexpr uint32_t SEGMENT = 1u << 17;

// Sieve limit L from a cost balance: each prime costs about one visit per segment, each survivor
// one modular power; survivors fall like 1 / ln L. Minimising visits * a + survivors * t gives
// L ln L = (t / a) * 2.70 * (indices per segment); t / a is about 14 for one-word q and
// about 50 for two-word q (estimated from unit timings).
static uint32_t choose_sieve_limit(uint64_t len, bool wide_q, uint32_t p)
{
  double per_segment = (double)std::min<uint64_t>(len, SEGMENT);
  double target = (wide_q ? 135.0 : 38.0) * per_segment;
  double L = SIEVE_LIMIT_MIN;
  while (L < SIEVE_LIMIT_MAX && L * std::log(L) < target)
    L *= 1.1;
  uint32_t limit = (uint32_t)std::min<double>(L, SIEVE_LIMIT_MAX);
  if (limit >= p)
    limit = p - 1;
  return limit;
}

static void test_batch_64(uint32_t p, int floor_bits, bool lazy, const std::vector<uint64_t> &ks,
                          std::vector<uint64_t> *hits)
{
  size_t n = ks.size();
#if defined(__AVX2__)
  if (lazy && (((2 * (u128)p * ks.back() + 1) >> AVX2_MAX_BITS) == 0)) {
    for (size_t i = 0; i < n; i += HYBRID_LANES) {
      uint64_t q[HYBRID_LANES], r[HYBRID_LANES];
      for (int l = 0; l < HYBRID_LANES; l++)
        q[l] = 2 * (uint64_t)p * ks[std::min(i + l, n - 1)] + 1;
      pow2_mod_batch_hybrid(p, q, floor_bits, r);
      for (int l = 0; l < HYBRID_LANES && i + l < n; l++)
        if (r[l] == 1)
          hits->push_back(ks[i + l]);
    }
    return;
  }
#endif
  for (size_t i = 0; i < n; i += LANES) {
    uint64_t q[LANES], r[LANES];
    for (int l = 0; l < LANES; l++) {
      uint64_t k = ks[std::min(i + l, n - 1)]; // pad the tail with the last candidate
      q[l] = 2 * (uint64_t)p * k + 1;
    }
    if (lazy)
      pow2_mod_batch_lazy_64(p, q, floor_bits, r);
    else
      pow2_mod_batch_64(p, q, floor_bits, r);
    unsigned mask = 0;
    for (int l = 0; l < LANES; l++)
      mask |= (unsigned)(r[l] == 1) << l;
    if (mask)
      for (int l = 0; l < LANES && i + l < n; l++)
        if (mask >> l & 1)
          hits->push_back(ks[i + l]);
  }
}

static void test_batch_128(uint32_t p, const std::vector<uint64_t> &ks, std::vector<uint64_t> *hits)
{
  size_t n = ks.size();
#if defined(__AVX2__)
  if (((2 * (u128)p * ks.back() + 1) >> AVX2_WIDE_MAX_BITS) == 0 &&
      ((2 * (u128)p * ks.front() + 1) >> 64) != 0) {
    for (size_t i = 0; i < n; i += AVX2_LANES) {
      wide q[AVX2_LANES], r[AVX2_LANES];
      for (int l = 0; l < AVX2_LANES; l++) {
        u128 v = 2 * (u128)p * ks[std::min(i + l, n - 1)] + 1;
        q[l].lo = (uint64_t)v;
        q[l].hi = (uint64_t)(v >> 64);
      }
      pow2_mod_batch_avx2_wide(p, q, r);
      for (int l = 0; l < AVX2_LANES && i + l < n; l++)
        if (r[l].hi == 0 && r[l].lo == 1)
          hits->push_back(ks[i + l]);
    }
    return;
  }
#endif
  for (size_t i = 0; i < n; i += LANES) {
    wide q[LANES], r[LANES];
    for (int l = 0; l < LANES; l++) {
      uint64_t k = ks[std::min(i + l, n - 1)];
      u128 v = 2 * (u128)p * k + 1;
      q[l].lo = (uint64_t)v;
      q[l].hi = (uint64_t)(v >> 64);
    }
    pow2_mod_batch_128(p, q, r);
    for (int l = 0; l < LANES && i + l < n; l++)
      if (r[l].hi == 0 && r[l].lo == 1)
        hits->push_back(ks[i + l]);
  }
}

void search_k_range(uint32_t p, uint64_t k_lo, uint64_t k_hi, uint32_t sieve_limit,
                    std::vector<uint64_t> *hits, search_stats *stats)
{
  init_sieve_primes();
  if (k_lo == 0)
    k_lo = 1;
  if (k_hi < k_lo)
    return;
  u128 q_lo = 2 * (u128)p * k_lo + 1;
  u128 q_hi = 2 * (u128)p * k_hi + 1;
  bool wide_q = (q_hi >> 64) != 0;
  bool lazy = (q_hi >> LAZY_64_MAX_BITS) == 0;
  if ((q_hi >> LAZY_128_MAX_BITS) != 0)
    return; // beyond every bit level the table can use
  int floor_bits = 0;
  while (floor_bits < 127 && (q_lo >> (floor_bits + 1)) != 0)
    floor_bits++;

  uint64_t j_first = k_lo / NUM_CLASSES, j_last = k_hi / NUM_CLASSES;
  uint64_t len = j_last - j_first + 1;
  if (sieve_limit == 0)
    sieve_limit = choose_sieve_limit(len, wide_q, p);
  sieve_limit = std::min(std::max(sieve_limit, 13u), SIEVE_LIMIT_MAX);
  if (sieve_limit >= p)
    sieve_limit = p - 1;
  size_t np = std::upper_bound(g_primes.begin(), g_primes.end(), sieve_limit) - g_primes.begin();

  // start[i]: index (relative to j_first) of the first multiple of prime i in the current class
  std::vector<int32_t> start(np), inv(np), prime(np), next(np);
  for (size_t i = 0; i < np; i++) {
    uint32_t r = g_primes[i];
    prime[i] = (int32_t)r;
    inv[i] = (int32_t)g_inv_class[i];
    uint32_t k_r = (r - inverse_mod(2 * (uint64_t)p, r)) % r; // k == -(2p)^-1 (mod r)
    uint64_t s = ((uint64_t)k_r * g_inv_class[i]) % r;
    s = (s + r - j_first % r) % r;
    start[i] = (int32_t)s;
  }

  std::vector<uint8_t> seg(std::min<uint64_t>(len, SEGMENT));
  std::vector<uint32_t> survivors(seg.size() + 1);
  std::vector<uint64_t> ks;
  ks.reserve(seg.size());
  for (uint32_t c = 0; c < NUM_CLASSES; c++) {
    if (c > 0) {
      int32_t *__restrict st = start.data();
      const int32_t *__restrict iv = inv.data();
      const int32_t *__restrict pr = prime.data();
      for (size_t i = 0; i < np; i++) {
        int32_t s = st[i] - iv[i];
        st[i] = s + ((s >> 31) & pr[i]);
      }
    }
    if (!class_can_hold_factor(c, p))
      continue;
    std::copy(start.begin(), start.end(), next.begin());
    for (uint64_t off = 0; off < len; off += SEGMENT) {
      uint32_t n = (uint32_t)std::min<uint64_t>(SEGMENT, len - off);
      uint8_t *s = seg.data();
      memset(s, 1, n);
      for (size_t i = 0; i < np; i++) {
        uint32_t x = (uint32_t)next[i], r = (uint32_t)prime[i];
        for (; x < n; x += r)
          s[x] = 0;
        next[i] = (int32_t)(x - n);
      }
      // survivors without a data-dependent branch: write every index, advance by the flag
      uint32_t *idx = survivors.data(), count = 0;
      for (uint32_t x = 0; x < n; x++) {
        idx[count] = x;
        count += s[x];
      }
      ks.clear();
      uint64_t k_base = c + NUM_CLASSES * (j_first + off);
      for (uint32_t i = 0; i < count; i++) {
        uint64_t k = k_base + (uint64_t)NUM_CLASSES * idx[i];
        if (k >= k_lo && k <= k_hi)
          ks.push_back(k);
      }
      if (stats)
        stats->candidates += ks.size();
      if (ks.empty())
        continue;
      if (wide_q)
        test_batch_128(p, ks, hits);
      else
        test_batch_64(p, floor_bits, lazy, ks, hits);
    }
  }
  if (stats)
    stats->sieve_limit = sieve_limit;
}

} // namespace miner
