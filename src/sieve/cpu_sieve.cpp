// CPU sieve of factor candidates. Within one class (k = k_start + 4620*j) the
// candidates q = 2kp + 1 divisible by a prime r are exactly every r-th j, so a
// segment of j is a bit array in which each sieve prime clears an arithmetic
// progression. Each kind of prime gets the method that costs least per cleared
// bit: the smallest are copied in as precomputed patterns, small ones step a
// fixed mask through words, medium ones clear single bits, and those above the
// segment length wait in buckets for the segment they hit. Survivors are read
// out a byte at a time.
#include "sieve/cpu_sieve.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/mystuff.h"

unsigned *prime_table = nullptr;

namespace {

constexpr unsigned SIEVE_WORDS = (SIEVE_SIZE + 31) / 32;
constexpr unsigned SIEVE_LAST_WORD_START = (SIEVE_SIZE / 32) * 32; // its word is partly spare
// Whole-word passes run over a multiple of 8 words; the words past the
// segment hold only spare bits, which scanning never reads.
constexpr unsigned SIEVE_WORDS_PADDED = (SIEVE_WORDS + 7) / 8 * 8;
constexpr unsigned CLASS_STEP = NUM_CLASSES_MORE;
constexpr unsigned LARGEST_TABLE_PRIME = 15485867;

static_assert(SIEVE_WORDS == 6037, "segment word count");
static_assert(SIEVE_SIZE % (13 * 17 * 19 * 23) == 0, "pattern primes must tile the segment");

// Pattern primes: the table primes from 13 on, in pairs of neighbours. A pair
// (r, s) clears a bit pattern with period r*s bits, which in 32-bit words
// repeats every r*s words (r*s is odd). Its pattern for offsets (0, 0) is
// built once per process, r*s words plus one segment long; any class's
// offsets are the same pattern read from another start word, and a segment
// starts SIEVE_SIZE bits later, that is a fixed number of words further on.
// 13*17 and 19*23 divide the segment length: they form the per-class pattern
// that every segment starts from. The pairs after them (29*31 .. 113*127) are
// ANDed in per segment, an L2-resident stream of whole words instead of some
// 70000 single-bit clears.
constexpr unsigned PATTERN_FIRST = 4;  // table index of 13
constexpr unsigned SEGMENT_PAIRS = 2;  // 13*17, 19*23
constexpr unsigned PATTERN_PAIRS = 13; // ... up to 113*127
constexpr unsigned ROLLING_PAIRS = PATTERN_PAIRS - SEGMENT_PAIRS;
constexpr unsigned WORD_STEP_FIRST = PATTERN_FIRST + 2 * PATTERN_PAIRS; // 131
// From 673 on a prime's 32 phases have at most 9 words each: their loop
// exits mispredict more than the single bits cost (measured 3% on the whole
// sieve at SievePrimes 5000 and 25000 against stepping up to 1597).
constexpr unsigned WORD_STEP_END = 120; // table index of 673
static_assert(WORD_STEP_FIRST < WORD_STEP_END && WORD_STEP_END <= SIEVE_SPLIT,
              "the pattern and word-stepped primes are always sieved");
static_assert(SIEVE_SIZE % (13 * 17) == 0 && SIEVE_SIZE % (19 * 23) == 0,
              "the first two pairs must repeat with every segment");
// Word stepping needs 32 phases of one prime to stay inside the first words
// of the segment: 32 * (largest word-stepped prime) must be below its length.
static_assert(32u * 661u < SIEVE_SIZE, "word-stepped primes too large for the segment");
// The word path writes 8 entries per byte and runs only while 34 slots are free.
constexpr unsigned WORD_PATH_RESERVE = 33;

// Primes above the segment length hit a segment at most once. Each waits in
// the bucket of the segment it hits next (a ring of buckets, indexed by
// segment number), as a pair (prime, bit in that segment); sieving a segment
// empties its bucket and moves every entry on to the bucket of its next hit.
// Buckets are lists of fixed blocks from one pool, so the work per segment is
// proportional to its hits, not to the number of primes.
constexpr unsigned BUCKET_RING = 128;
constexpr unsigned BUCKET_BLOCK = 1024; // entries per block (8 KiB)
constexpr uint32_t NO_BLOCK = 0xFFFFFFFFu;
static_assert((BUCKET_RING & (BUCKET_RING - 1)) == 0, "the ring index is masked");
// A hit lies at most (SIEVE_SIZE - 1 + prime) bits after the start of the
// current segment: it must land in a bucket other than the current one.
static_assert((SIEVE_SIZE - 1 + LARGEST_TABLE_PRIME) / SIEVE_SIZE < BUCKET_RING,
              "bucket ring too short for the largest table prime");

struct bucket_entry {
  uint32_t prime;
  uint32_t bit; // in the bucket's segment
};

struct bucket_list {
  bucket_entry *write; // next free entry of the top block
  bucket_entry *end;   // end of the top block; write == end means a new block is needed
  uint32_t top;        // top block, NO_BLOCK when empty; full blocks below it
};

// Four lanes of 32 bits: the eight positions of a byte are written as two
// vector stores (plain scalar code where the target has no vector unit).
typedef uint32_t u32x4 __attribute__((vector_size(16)));

struct byte_bits {
  int32_t positions[8]; // set bits of the byte, ascending; unused entries 0
  int32_t count;
};

uint32_t bit_mask[32];
uint32_t bit_clear_mask[32];
byte_bits byte_bit_list[256];

// Writes the values base + i of the set bits i of one sieve word at
// out[produced...] and returns the new count. Every byte stores all eight of
// its table positions and advances by its bit count, so the stores need no
// branch; the caller keeps 31 entries of room beyond the count.
static inline unsigned gather_word(uint32_t w, uint32_t base, unsigned *out, unsigned produced)
{
  for (int t = 0; t < 4; t++) {
    const byte_bits &entry = byte_bit_list[w & 0xFF];
    u32x4 low, high;
    memcpy(&low, &entry.positions[0], sizeof(low));
    memcpy(&high, &entry.positions[4], sizeof(high));
    low += base;
    high += base;
    memcpy(out + produced, &low, sizeof(low));
    memcpy(out + produced + 4, &high, sizeof(high));
    produced += (unsigned)entry.count;
    base += 8;
    w >>= 8;
  }
  return produced;
}
// Index of the first table prime above the segment length: from there on a
// prime hits a segment at most once and lives in the buckets.
unsigned first_large_prime = SIEVE_PRIME_TABLE_SIZE;
// few_hits_first[n]: index of the first table prime above SIEVE_SIZE/(n+1),
// so few_hits_first[0] = first_large_prime.
constexpr unsigned FEW_HITS_MAX = 16;
unsigned few_hits_first[FEW_HITS_MAX + 1];
static_assert(SIEVE_SIZE / (FEW_HITS_MAX + 1) > 661,
              "the fixed-hit primes follow the bit-by-bit ones");

uint32_t *pattern_storage = nullptr;
uint32_t *pair_pattern[PATTERN_PAIRS]; // period + SIEVE_WORDS_PADDED words each
unsigned pair_period[PATTERN_PAIRS];   // r*s, in bits and in words
unsigned pair_step[PATTERN_PAIRS];     // start-word advance from one segment to the next
unsigned bucket_blocks = 0;            // blocks in each context's pool

} // namespace

// What one sieve works on: its segment, the class's pattern, every prime's
// next hit and the buckets. The tables above are shared and only read, so
// sieves of several threads can run side by side, each in its own context.
struct sieve_context {
  uint32_t *bits = nullptr;
  uint32_t *pattern = nullptr;
  uint32_t *prime_offset = nullptr; // per table prime below first_large_prime
  int32_t position = SIEVE_SIZE;
  unsigned pair_start[PATTERN_PAIRS] = {}; // start word for the next segment
  bucket_entry *bucket_pool = nullptr;
  uint32_t *block_next = nullptr; // per block: the block below it, or the next free one
  uint32_t free_block = NO_BLOCK;
  bucket_list bucket[BUCKET_RING] = {};
  unsigned current_bucket = 0; // the bucket of the next segment
  unsigned class_sieve_limit = SIEVE_SPLIT;
};

namespace {

// The context of sieve_init_class and sieve_next_candidates.
sieve_context main_context;
bool main_context_allocated = false;

// Inverses for the first multiple of each prime in a class, so that a class
// start costs two multiplications per prime instead of an extended Euclid:
// 4620^-1 mod p for every exponent, (9240 * exponent)^-1 mod p for one
// exponent. Filled as far as the largest sieve limit asked for so far.
uint32_t *inverse_4620 = nullptr;
uint32_t *inverse_9240_exponent = nullptr;
unsigned inverse_4620_count = 0;
unsigned inverse_exponent_count = 0;
unsigned inverse_exponent = 0;

inline void clear_bit(uint32_t *array, unsigned j)
{
  array[j >> 5] &= bit_clear_mask[j & 31];
}

inline uint32_t test_bit(const uint32_t *bits, unsigned j)
{
  return bits[j >> 5] & bit_mask[j & 31];
}

// Odd d has an inverse modulo 2^32 (Newton's iteration doubles the correct
// low bits: 3, 6, 12, 24, 48). c is a multiple of d exactly when c * d^-1 mod
// 2^32 lands in [0, (2^32 - 1) / d], the images of 0, d, 2d, ...: a division
// test at the cost of one multiply.
uint32_t inverse_mod_2_32(uint32_t d)
{
  uint32_t x = d;
  for (int i = 0; i < 4; i++)
    x *= 2 - d * x;
  return x;
}

// Trial divisors needed for candidates up to the last table prime: those up to
// sqrt(15485867) < 3936, far fewer than this.
constexpr unsigned TRIAL_DIVISORS = 1024;

void build_prime_table(void)
{
  // Trial division by the table's own earlier entries: an odd c is prime when
  // no odd prime d with d*d <= c divides it.
  static uint32_t divisor_inverse[TRIAL_DIVISORS];
  static uint32_t divisor_quotient_max[TRIAL_DIVISORS];
  unsigned entry = 0;
  unsigned divisors = 0; // entries d with d*d <= c
  for (unsigned c = 3; entry < SIEVE_PRIME_TABLE_SIZE; c += 2) {
    while (divisors < entry && prime_table[divisors] * prime_table[divisors] <= c)
      divisors++;
    bool composite = false;
    for (unsigned i = 0; i < divisors; i++) {
      if (c * divisor_inverse[i] <= divisor_quotient_max[i]) {
        composite = true;
        break;
      }
    }
    if (composite)
      continue;
    prime_table[entry] = c;
    if (entry < TRIAL_DIVISORS) {
      divisor_inverse[entry] = inverse_mod_2_32(c);
      divisor_quotient_max[entry] = 0xFFFFFFFFu / c;
    }
    entry++;
  }
}

unsigned pair_words(unsigned g)
{
  return pair_period[g] + SIEVE_WORDS_PADDED;
}

// The pattern of pair g for offsets (0, 0): bit y is clear when r | y or s | y.
void build_pair_pattern(unsigned g)
{
  uint32_t *pattern = pair_pattern[g];
  const unsigned bits = 32 * pair_words(g);
  for (unsigned w = 0; w < pair_words(g); w++)
    pattern[w] = 0xFFFFFFFFu;
  for (unsigned i = PATTERN_FIRST + 2 * g; i < PATTERN_FIRST + 2 * g + 2; i++)
    for (unsigned y = 0; y < bits; y += prime_table[i])
      clear_bit(pattern, y);
}

// 32^-1 mod m for odd m: 2^-1 is (m + 1) / 2.
unsigned inverse_of_32(unsigned m)
{
  uint64_t inverse = 1;
  for (int i = 0; i < 5; i++)
    inverse = inverse * ((m + 1) / 2) % m;
  return (unsigned)inverse;
}

// Start word of pair g for the class's first segment, from the class's
// offsets x_r, x_s: class bit t is clear when t = x_r (mod r) or t = x_s
// (mod s), that is when t - X is a multiple of r or s for the X with
// X = x_r (mod r), X = x_s (mod s); so segment word w is pattern word u + w
// for the u with 32u = -X (mod r*s).
unsigned pair_first_word(const sieve_context &c, unsigned g)
{
  const unsigned i = PATTERN_FIRST + 2 * g;
  const unsigned r = prime_table[i], s = prime_table[i + 1], m = pair_period[g];
  const unsigned x_r = c.prime_offset[i], x_s = c.prime_offset[i + 1];
  const unsigned t = mod_solve(r % s, s, (x_s + s - x_r % s) % s); // X = x_r + r*t
  const unsigned X = x_r + r * t;
  return (unsigned)((uint64_t)((m - X) % m) * inverse_of_32(m) % m);
}

void extend_inverses(unsigned exponent, unsigned sieve_limit)
{
  if (exponent != inverse_exponent) {
    inverse_exponent = exponent;
    inverse_exponent_count = 0;
  }
  for (unsigned i = inverse_4620_count; i < sieve_limit; i++)
    inverse_4620[i] = mod_solve(CLASS_STEP % prime_table[i], prime_table[i], 1);
  for (unsigned i = inverse_exponent_count; i < sieve_limit; i++) {
    const unsigned p = prime_table[i];
    inverse_9240_exponent[i] = mod_solve((unsigned)(2 * CLASS_STEP * (uint64_t)exponent % p), p, 1);
  }
  if (inverse_4620_count < sieve_limit)
    inverse_4620_count = sieve_limit;
  if (inverse_exponent_count < sieve_limit)
    inverse_exponent_count = sieve_limit;
}

void reset_buckets(sieve_context &c)
{
  for (unsigned b = 0; b < bucket_blocks; b++)
    c.block_next[b] = b + 1 < bucket_blocks ? b + 1 : NO_BLOCK;
  c.free_block = bucket_blocks > 0 ? 0 : NO_BLOCK;
  for (unsigned s = 0; s < BUCKET_RING; s++)
    c.bucket[s] = bucket_list{nullptr, nullptr, NO_BLOCK};
  c.current_bucket = 0;
}

inline void bucket_push(sieve_context &c, unsigned s, uint32_t prime, uint32_t bit)
{
  bucket_list &list = c.bucket[s];
  if (list.write == list.end) {
    // The pool holds a block for every BUCKET_BLOCK primes plus one per
    // bucket and two spare (see sieve_init), so it never runs dry.
    const uint32_t b = c.free_block;
    c.free_block = c.block_next[b];
    c.block_next[b] = list.top;
    list.top = b;
    list.write = c.bucket_pool + (size_t)b * BUCKET_BLOCK;
    list.end = list.write + BUCKET_BLOCK;
  }
  list.write->prime = prime;
  list.write->bit = bit;
  list.write++;
}

// Clears the hits of the current bucket's primes and moves each on to the
// bucket of its next hit. With every_prime false, primes from `limit_prime`
// on (left out by a lowered sieve limit) are carried but clear nothing.
template <bool every_prime>
void sieve_bucket(sieve_context &c, uint32_t *bits, uint32_t limit_prime)
{
  bucket_list &list = c.bucket[c.current_bucket];
  uint32_t b = list.top;
  const bucket_entry *top_end = list.write;
  list = bucket_list{nullptr, nullptr, NO_BLOCK};
  const unsigned here = c.current_bucket;
  for (bool top = true; b != NO_BLOCK; top = false) {
    const bucket_entry *e = c.bucket_pool + (size_t)b * BUCKET_BLOCK;
    const bucket_entry *end = top ? top_end : e + BUCKET_BLOCK;
    for (; e < end; e++) {
      const uint32_t p = e->prime, x = e->bit;
      if (every_prime || p < limit_prime)
        bits[x >> 5] &= ~(1u << (x & 31));
      const uint32_t next = x + p; // at least SIEVE_SIZE: the next hit is in a later segment
      const uint32_t ahead = next / SIEVE_SIZE;
      bucket_push(c, (here + ahead) & (BUCKET_RING - 1), p, next - ahead * SIEVE_SIZE);
    }
    const uint32_t below = c.block_next[b];
    c.block_next[b] = c.free_block;
    c.free_block = b;
    b = below;
  }
  c.current_bucket = (here + 1) & (BUCKET_RING - 1);
}

// A prime p with SIEVE_SIZE/(n+1) < p <= SIEVE_SIZE/n hits every segment n
// or n+1 times. Its n sure hits go unrolled and the last one, when it misses,
// clears the spare bit SIEVE_SIZE instead: no branch whose outcome varies from
// prime to prime, which a loop over 1 to 17 hits would mispredict for most of
// them. Runs for n, then for n-1 down to 1 (ascending primes).
template <unsigned n>
void sieve_few_hits(uint32_t *bits, uint32_t *prime_offset, unsigned sieve_limit)
{
  const unsigned end = few_hits_first[n - 1] < sieve_limit ? few_hits_first[n - 1] : sieve_limit;
  for (unsigned i = few_hits_first[n]; i < end; i++) {
    const unsigned p = prime_table[i];
    unsigned x = prime_offset[i];
    for (unsigned h = 0; h < n; h++, x += p)
      bits[x >> 5] &= bit_clear_mask[x & 31];
    const bool hit = x < SIEVE_SIZE;
    const unsigned y = hit ? x : SIEVE_SIZE;
    bits[y >> 5] &= bit_clear_mask[y & 31];
    prime_offset[i] = x + (hit ? p : 0u) - SIEVE_SIZE;
  }
  if constexpr (n > 1)
    sieve_few_hits<n - 1>(bits, prime_offset, sieve_limit);
}

// Sieve a fresh segment with every table prime below sieve_limit, and move
// each prime's offset on to its first multiple in the following segment.
void sieve_segment(sieve_context &c, unsigned sieve_limit)
{
  uint32_t *const bits = c.bits;
  uint32_t *const prime_offset = c.prime_offset;
  {
    const uint32_t *rolling[ROLLING_PAIRS];
    for (unsigned g = SEGMENT_PAIRS; g < PATTERN_PAIRS; g++) {
      rolling[g - SEGMENT_PAIRS] = pair_pattern[g] + c.pair_start[g];
      c.pair_start[g] += pair_step[g];
      if (c.pair_start[g] >= pair_period[g])
        c.pair_start[g] -= pair_period[g];
    }
    const uint32_t *const pattern = c.pattern;
    for (unsigned w = 0; w < SIEVE_WORDS_PADDED; w += 4) {
      u32x4 v, r;
      memcpy(&v, pattern + w, sizeof(v));
      for (unsigned g = 0; g < ROLLING_PAIRS; g++) {
        memcpy(&r, rolling[g] + w, sizeof(r));
        v &= r;
      }
      memcpy(bits + w, &v, sizeof(v));
    }
  }

  for (unsigned i = WORD_STEP_FIRST; i < WORD_STEP_END; i++) {
    const unsigned p = prime_table[i];
    const unsigned x = prime_offset[i];
    // Bits x + t*p + 32*p*m share the mask of phase t and are p words apart;
    // four such words per round keep the loop overhead off the stores.
    for (unsigned t = 0; t < 32; t++) {
      const unsigned s = x + t * p;
      const uint32_t mask = bit_clear_mask[s & 31];
      unsigned w = s >> 5;
      for (; w + 3 * p < SIEVE_WORDS; w += 4 * p) {
        bits[w] &= mask;
        bits[w + p] &= mask;
        bits[w + 2 * p] &= mask;
        bits[w + 3 * p] &= mask;
      }
      for (; w < SIEVE_WORDS; w += p)
        bits[w] &= mask;
    }
    // The next segment starts SIEVE_SIZE bits on: its first multiple is at
    // (x - SIEVE_SIZE) mod p.
    prime_offset[i] = (x + p - SIEVE_SIZE % p) % p;
  }

  // Bit by bit, four multiples per round while they fit; the primes with
  // few hits per segment follow with their hit count fixed.
  const unsigned middle_end =
      sieve_limit < few_hits_first[FEW_HITS_MAX] ? sieve_limit : few_hits_first[FEW_HITS_MAX];
  for (unsigned i = WORD_STEP_END; i < middle_end; i++) {
    const unsigned p = prime_table[i];
    unsigned x = prime_offset[i];
    for (; x + 3 * p < SIEVE_SIZE; x += 4 * p) {
      bits[x >> 5] &= bit_clear_mask[x & 31];
      bits[(x + p) >> 5] &= bit_clear_mask[(x + p) & 31];
      bits[(x + 2 * p) >> 5] &= bit_clear_mask[(x + 2 * p) & 31];
      bits[(x + 3 * p) >> 5] &= bit_clear_mask[(x + 3 * p) & 31];
    }
    for (; x < SIEVE_SIZE; x += p)
      bits[x >> 5] &= bit_clear_mask[x & 31];
    prime_offset[i] = x - SIEVE_SIZE;
  }
  sieve_few_hits<FEW_HITS_MAX>(bits, prime_offset, sieve_limit);

  if (sieve_limit >= c.class_sieve_limit)
    sieve_bucket<true>(c, bits, 0);
  else
    sieve_bucket<false>(c, bits, prime_table[sieve_limit]);
}

unsigned clamp_sieve_limit(unsigned sieve_limit)
{
  if (sieve_limit < SIEVE_SPLIT)
    return SIEVE_SPLIT; // never fewer primes than the settings allow
  if (sieve_limit > SIEVE_PRIME_TABLE_SIZE)
    return SIEVE_PRIME_TABLE_SIZE;
  return sieve_limit;
}

// A context's own blocks; false when one of them could not be allocated.
bool allocate_context(sieve_context &c)
{
  if (c.bits == nullptr)
    c.bits = (uint32_t *)calloc(SIEVE_WORDS_PADDED, sizeof(uint32_t));
  if (c.pattern == nullptr)
    c.pattern = (uint32_t *)calloc(SIEVE_WORDS_PADDED, sizeof(uint32_t));
  if (c.prime_offset == nullptr)
    c.prime_offset = (uint32_t *)calloc(first_large_prime, sizeof(uint32_t));
  // Blocks are touched only when a class needs them: the resident part grows
  // with SievePrimes.
  if (c.bucket_pool == nullptr)
    c.bucket_pool =
        (bucket_entry *)malloc((size_t)bucket_blocks * BUCKET_BLOCK * sizeof(bucket_entry));
  if (c.block_next == nullptr)
    c.block_next = (uint32_t *)malloc(bucket_blocks * sizeof(uint32_t));
  if (c.bits == nullptr || c.pattern == nullptr || c.prime_offset == nullptr ||
      c.bucket_pool == nullptr || c.block_next == nullptr)
    return false;
  reset_buckets(c);
  c.position = SIEVE_SIZE;
  return true;
}

void release_context(sieve_context &c)
{
  free(c.bits);
  free(c.pattern);
  free(c.prime_offset);
  free(c.bucket_pool);
  free(c.block_next);
  c = sieve_context{};
}

// The first hit of every sieve prime for a class (or part of one) starting
// at k_start, and the pattern its segments start from. The inverses must
// reach sieve_limit already (extend_inverses).
void start_class(sieve_context &c, uint64_t k_start, unsigned sieve_limit)
{
  c.class_sieve_limit = sieve_limit;
  reset_buckets(c);
  for (unsigned i = PATTERN_FIRST; i < sieve_limit; i++) {
    // Bit x stands for k_start + 4620x, so p | 2*exponent*(k_start + 4620x) + 1
    // when x = -k_start/4620 - 1/(9240*exponent) (mod p).
    const uint32_t p = prime_table[i];
    const uint32_t k_term = (uint32_t)((k_start % p) * inverse_4620[i] % p);
    uint32_t t = k_term + inverse_9240_exponent[i]; // below 2p
    if (t >= p)
      t -= p;
    uint32_t x = t == 0 ? 0 : p - t;
    if (inverse_9240_exponent[i] == 0)
      x = 0; // p divides the exponent: no solution, and the same answer as mod_solve
    if (i < first_large_prime)
      c.prime_offset[i] = x;
    else
      bucket_push(c, x / SIEVE_SIZE, p, x % SIEVE_SIZE);
  }

  for (unsigned g = 0; g < PATTERN_PAIRS; g++)
    c.pair_start[g] = pair_first_word(c, g);
  const uint32_t *first = pair_pattern[0] + c.pair_start[0];
  const uint32_t *second = pair_pattern[1] + c.pair_start[1];
  for (unsigned w = 0; w < SIEVE_WORDS_PADDED; w++)
    c.pattern[w] = first[w] & second[w];
  c.position = SIEVE_SIZE;
}

} // namespace

void sieve_init(void)
{
  for (unsigned i = 0; i < 32; i++) {
    bit_mask[i] = 1u << i;
    bit_clear_mask[i] = ~bit_mask[i];
  }

  if (prime_table == nullptr)
    prime_table = (unsigned *)calloc(SIEVE_PRIME_TABLE_SIZE, sizeof(unsigned));
  if (prime_table == nullptr) {
    fprintf(stderr, "ERROR: out of memory\n");
    exit(1);
  }
  build_prime_table();
  for (unsigned n = 0; n <= FEW_HITS_MAX; n++) {
    unsigned i = 0;
    while (i < SIEVE_PRIME_TABLE_SIZE && prime_table[i] <= SIEVE_SIZE / (n + 1))
      i++;
    few_hits_first[n] = i;
  }
  first_large_prime = few_hits_first[0];

  size_t pattern_words = 0;
  for (unsigned g = 0; g < PATTERN_PAIRS; g++) {
    pair_period[g] = prime_table[PATTERN_FIRST + 2 * g] * prime_table[PATTERN_FIRST + 2 * g + 1];
    pattern_words += pair_words(g);
  }
  // Every bucket holds at most one partly filled block; while a bucket is
  // emptied, the block being read is counted twice at most.
  bucket_blocks = (SIEVE_PRIME_TABLE_SIZE - first_large_prime + BUCKET_BLOCK - 1) / BUCKET_BLOCK +
                  BUCKET_RING + 2;

  if (pattern_storage == nullptr)
    pattern_storage = (uint32_t *)malloc(pattern_words * sizeof(uint32_t));
  if (inverse_4620 == nullptr)
    inverse_4620 = (uint32_t *)malloc(SIEVE_PRIME_TABLE_SIZE * sizeof(uint32_t));
  if (inverse_9240_exponent == nullptr)
    inverse_9240_exponent = (uint32_t *)malloc(SIEVE_PRIME_TABLE_SIZE * sizeof(uint32_t));
  main_context_allocated = allocate_context(main_context);
  if (!main_context_allocated || pattern_storage == nullptr || inverse_4620 == nullptr ||
      inverse_9240_exponent == nullptr) {
    fprintf(stderr, "ERROR: out of memory\n");
    exit(1);
  }

  uint32_t *next_pattern = pattern_storage;
  for (unsigned g = 0; g < PATTERN_PAIRS; g++) {
    pair_pattern[g] = next_pattern;
    next_pattern += pair_words(g);
    build_pair_pattern(g);
    pair_step[g] = (unsigned)((uint64_t)(SIEVE_SIZE % pair_period[g]) *
                              inverse_of_32(pair_period[g]) % pair_period[g]);
  }
  inverse_4620_count = 0;
  inverse_exponent_count = 0;
  inverse_exponent = 0;

  for (unsigned b = 0; b < 256; b++) {
    byte_bits &entry = byte_bit_list[b];
    entry.count = 0;
    for (int i = 0; i < 8; i++)
      entry.positions[i] = 0;
    for (int i = 0; i < 8; i++)
      if (b & (1u << i))
        entry.positions[entry.count++] = i;
  }
}

void sieve_init_class(unsigned exponent, uint64_t k_start, unsigned sieve_limit)
{
  sieve_limit = clamp_sieve_limit(sieve_limit);
  extend_inverses(exponent, sieve_limit);
  start_class(main_context, k_start, sieve_limit);
}

void sieve_next_candidates(unsigned *out, unsigned count, unsigned sieve_limit)
{
  if (count == 0)
    return;
  sieve_context &c = main_context;
  sieve_limit = clamp_sieve_limit(sieve_limit);
  const uint32_t *const bits = c.bits;
  unsigned produced = 0;
  unsigned j;
  uint32_t bias; // turns a bit index of the current segment into an output value
  if (c.position < (int32_t)SIEVE_SIZE) {
    j = (unsigned)c.position;
    bias = 0u - j;
  } else {
    bias = 0;
    sieve_segment(c, sieve_limit);
    j = 0;
  }
  const unsigned word_path_end = count > WORD_PATH_RESERVE ? count - WORD_PATH_RESERVE : 0;

  for (;;) {
    // Up to the next word boundary one bit at a time.
    for (; (j & 31) != 0 && j < SIEVE_SIZE; j++) {
      if (test_bit(bits, j)) {
        out[produced++] = bias + j;
        if (produced == count) {
          c.position = (int32_t)(j + 1);
          return;
        }
      }
    }

    // Whole words: every byte writes all eight of its table positions and
    // advances by its bit count; entries past the count are overwritten by
    // the next byte. The reserve keeps the widest write inside the buffer.
    while (j < SIEVE_LAST_WORD_START && produced < word_path_end) {
      produced = gather_word(bits[j >> 5], bias + j, out, produced);
      j += 32;
    }

    // The tail of the buffer and the last, partly spare word bit by bit.
    for (; j < SIEVE_SIZE; j++) {
      if (test_bit(bits, j)) {
        out[produced++] = bias + j;
        if (produced == count) {
          c.position = (int32_t)(j + 1);
          return;
        }
      }
    }

    bias += SIEVE_SIZE;
    sieve_segment(c, sieve_limit);
    j = 0;
  }
}

void sieve_prepare(unsigned exponent, unsigned sieve_limit)
{
  extend_inverses(exponent, clamp_sieve_limit(sieve_limit));
}

sieve_context *sieve_context_create(void)
{
  sieve_context *c = new sieve_context;
  if (!allocate_context(*c)) {
    release_context(*c);
    delete c;
    return nullptr;
  }
  return c;
}

void sieve_context_free(sieve_context *c)
{
  if (c == nullptr)
    return;
  release_context(*c);
  delete c;
}

unsigned sieve_range(sieve_context *c, uint64_t k_start, unsigned sieve_limit, uint32_t bits,
                     unsigned *out, unsigned capacity, std::vector<unsigned> *spill)
{
  sieve_limit = clamp_sieve_limit(sieve_limit);
  start_class(*c, k_start, sieve_limit);
  const uint32_t *const seg = c->bits;
  unsigned produced = 0;
  for (uint32_t first = 0; first < bits; first += SIEVE_SIZE) {
    sieve_segment(*c, sieve_limit);
    const unsigned end = bits - first < SIEVE_SIZE ? bits - first : SIEVE_SIZE;
    // Whole words below the end through the byte table while 32 entries
    // fit (the widest write of a word reaches 31 past its start), the rest
    // bit by bit, into the spill once the buffer is full.
    unsigned j = 0;
    for (; j + 32 <= end && produced + 32 <= capacity; j += 32) {
      produced = gather_word(seg[j >> 5], first + j, out, produced);
    }
    for (; j < end; j++) {
      if (!test_bit(seg, j))
        continue;
      if (produced < capacity)
        out[produced++] = first + j;
      else
        spill->push_back(first + j);
    }
  }
  return produced;
}

double sieve_survivor_share(unsigned sieve_limit)
{
  sieve_limit = clamp_sieve_limit(sieve_limit);
  double share = 1.0;
  for (unsigned i = PATTERN_FIRST; i < sieve_limit; i++)
    share *= 1.0 - 1.0 / prime_table[i];
  return share;
}

void sieve_free(void)
{
  release_context(main_context);
  main_context_allocated = false;
  free(prime_table);
  free(pattern_storage);
  free(inverse_4620);
  free(inverse_9240_exponent);
  prime_table = nullptr;
  pattern_storage = nullptr;
  inverse_4620 = nullptr;
  inverse_9240_exponent = nullptr;
  inverse_4620_count = 0;
  inverse_exponent_count = 0;
  bucket_blocks = 0;
}

unsigned mod_solve(unsigned a, unsigned n, unsigned d)
{
  if (d == 0)
    return 0;
  if (a == 1)
    return d;
  if (a == 0 || a >= n)
    return 0; // no unique solution; callers never ask

  const unsigned q = n / a;
  if (n - q * a == 1) // a * (-q) = 1 (mod n)
    return n - (unsigned)(((uint64_t)d * q) % n);

  // Extended Euclid on (n, a), carrying each remainder's multiplier of a
  // times d, reduced mod n: remainder r_i = s_i * a gives t_i = s_i * d, so
  // the t that belongs to remainder 1 solves a * x = d.
  unsigned r_prev = n, r_cur = a;
  uint64_t t_prev = 0, t_cur = d;
  while (r_cur > 1) {
    const unsigned quotient = r_prev / r_cur;
    const unsigned r_next = r_prev - quotient * r_cur;
    const uint64_t t_next = (t_prev + n - ((uint64_t)quotient * t_cur) % n) % n;
    r_prev = r_cur;
    r_cur = r_next;
    t_prev = t_cur;
    t_cur = t_next;
  }
  return r_cur == 1 ? (unsigned)t_cur : 0;
}
