// CPU sieve of factor candidates. Within one class (k = k_start + 4620*j) the
// candidates q = 2kp + 1 divisible by a prime r are exactly every r-th j, so a
// segment of j is a bit array in which each sieve prime clears an arithmetic
// progression. 13..23 repeat with a period dividing the segment length and are
// applied once per class; small primes step a fixed mask through words; large
// primes clear single bits. Survivors are read out a byte at a time.
#include "sieve/cpu_sieve.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/mystuff.h"

unsigned *prime_table = nullptr;

namespace {

constexpr unsigned SIEVE_WORDS = (SIEVE_SIZE + 31) / 32;
constexpr unsigned SIEVE_LAST_WORD_START = (SIEVE_SIZE / 32) * 32; // its word is partly spare
constexpr unsigned CLASS_STEP = NUM_CLASSES_MORE;
constexpr unsigned PATTERN_FIRST = 4; // 13, 17, 19, 23
constexpr unsigned PATTERN_LAST = 7;
constexpr unsigned WORD_STEP_FIRST = 7;

static_assert(SIEVE_WORDS == 6037, "segment word count");
static_assert(SIEVE_SIZE % (13 * 17 * 19 * 23) == 0, "pattern primes must tile the segment");
static_assert(SIEVE_SPLIT > WORD_STEP_FIRST, "word-stepped primes come before the split");
// Word stepping needs 32 phases of one prime to stay inside the first words
// of the segment: 32 * (largest word-stepped prime) must be below its length.
static_assert(32u * 1597u < SIEVE_SIZE, "word-stepped primes too large for the segment");
// The word path writes 8 entries per byte and runs only while 34 slots are free.
constexpr unsigned WORD_PATH_RESERVE = 33;

// Four lanes of 32 bits: the eight positions of a byte are written as two
// vector stores (plain scalar code where the target has no vector unit).
typedef uint32_t u32x4 __attribute__((vector_size(16)));

struct byte_bits {
  int32_t positions[8]; // set bits of the byte, ascending; unused entries 0
  int32_t count;
};

uint32_t *sieve_bits = nullptr;
uint32_t *sieve_pattern = nullptr;
uint32_t *prime_offset = nullptr;
int32_t sieve_position = SIEVE_SIZE;
uint32_t bit_mask[32];
uint32_t bit_clear_mask[32];
byte_bits byte_bit_list[256];
// Index of the first table prime above the segment length: from there on a
// prime hits a segment at most once.
unsigned first_large_prime = SIEVE_PRIME_TABLE_SIZE;

inline void clear_bit(uint32_t *array, unsigned j)
{
  array[j >> 5] &= bit_clear_mask[j & 31];
}

inline uint32_t test_bit(unsigned j)
{
  return sieve_bits[j >> 5] & bit_mask[j & 31];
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

// Sieve a fresh segment with every table prime below sieve_limit, and move
// each prime's offset on to its first multiple in the following segment.
void sieve_segment(unsigned sieve_limit)
{
  memcpy(sieve_bits, sieve_pattern, SIEVE_WORDS * sizeof(uint32_t));
  uint32_t *const bits = sieve_bits;

  for (unsigned i = WORD_STEP_FIRST; i < SIEVE_SPLIT; i++) {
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

  // Bit by bit, four multiples per round while they fit.
  const unsigned middle_end = sieve_limit < first_large_prime ? sieve_limit : first_large_prime;
  for (unsigned i = SIEVE_SPLIT; i < middle_end; i++) {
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

  // A prime above the segment length hits a segment once or not at all. (With
  // 200000 primes this loop streams 1.5 MB of offsets and primes per segment;
  // branch-free forms of it measured no faster.)
  for (unsigned i = first_large_prime; i < sieve_limit; i++) {
    const unsigned x = prime_offset[i];
    const bool hit = x < SIEVE_SIZE;
    if (hit)
      bits[x >> 5] &= bit_clear_mask[x & 31];
    prime_offset[i] = x + (hit ? prime_table[i] : 0u) - SIEVE_SIZE;
  }
}

unsigned clamp_sieve_limit(unsigned sieve_limit)
{
  if (sieve_limit < SIEVE_SPLIT)
    return SIEVE_SPLIT; // the word-stepped primes are always sieved
  if (sieve_limit > SIEVE_PRIME_TABLE_SIZE)
    return SIEVE_PRIME_TABLE_SIZE;
  return sieve_limit;
}

} // namespace

void sieve_init(void)
{
  for (unsigned i = 0; i < 32; i++) {
    bit_mask[i] = 1u << i;
    bit_clear_mask[i] = ~bit_mask[i];
  }

  if (sieve_bits == nullptr)
    sieve_bits = (uint32_t *)calloc(SIEVE_WORDS, sizeof(uint32_t));
  if (sieve_pattern == nullptr)
    sieve_pattern = (uint32_t *)calloc(SIEVE_WORDS, sizeof(uint32_t));
  if (prime_table == nullptr)
    prime_table = (unsigned *)calloc(SIEVE_PRIME_TABLE_SIZE, sizeof(unsigned));
  if (prime_offset == nullptr)
    prime_offset = (uint32_t *)calloc(SIEVE_PRIME_TABLE_SIZE, sizeof(uint32_t));
  if (sieve_bits == nullptr || sieve_pattern == nullptr || prime_table == nullptr ||
      prime_offset == nullptr) {
    fprintf(stderr, "ERROR: out of memory\n");
    exit(1);
  }

  build_prime_table();
  first_large_prime = SIEVE_PRIME_TABLE_SIZE;
  for (unsigned i = 0; i < SIEVE_PRIME_TABLE_SIZE; i++) {
    if (prime_table[i] > SIEVE_SIZE) {
      first_large_prime = i;
      break;
    }
  }

  for (unsigned b = 0; b < 256; b++) {
    byte_bits &entry = byte_bit_list[b];
    entry.count = 0;
    for (int i = 0; i < 8; i++)
      entry.positions[i] = 0;
    for (int i = 0; i < 8; i++)
      if (b & (1u << i))
        entry.positions[entry.count++] = i;
  }
  sieve_position = SIEVE_SIZE;
}

void sieve_init_class(unsigned exponent, uint64_t k_start, unsigned sieve_limit)
{
  sieve_limit = clamp_sieve_limit(sieve_limit);
  for (unsigned i = PATTERN_FIRST; i < sieve_limit; i++) {
    const uint64_t p = prime_table[i];
    // Bit x stands for k_start + 4620x, so p | 2*exponent*(k_start + 4620x) + 1
    // when 9240*exponent*x = -(2*exponent*k_start + 1) (mod p).
    const uint64_t r = (2 * (uint64_t)exponent * (k_start % p)) % p;
    const unsigned d = (unsigned)(p - 1 - r);
    const unsigned a = (unsigned)((2 * CLASS_STEP * (uint64_t)exponent) % p);
    prime_offset[i] = mod_solve(a, (unsigned)p, d);
  }

  for (unsigned w = 0; w < SIEVE_WORDS; w++)
    sieve_pattern[w] = 0xFFFFFFFFu;
  for (unsigned i = PATTERN_FIRST; i <= PATTERN_LAST; i++) {
    const unsigned p = prime_table[i];
    for (unsigned x = prime_offset[i]; x < SIEVE_SIZE; x += p)
      clear_bit(sieve_pattern, x);
  }
  sieve_position = SIEVE_SIZE;
}

void sieve_next_candidates(unsigned *out, unsigned count, unsigned sieve_limit)
{
  if (count == 0)
    return;
  sieve_limit = clamp_sieve_limit(sieve_limit);
  unsigned produced = 0;
  unsigned j;
  uint32_t bias; // turns a bit index of the current segment into an output value
  if (sieve_position < (int32_t)SIEVE_SIZE) {
    j = (unsigned)sieve_position;
    bias = 0u - j;
  } else {
    bias = 0;
    sieve_segment(sieve_limit);
    j = 0;
  }
  const unsigned word_path_end = count > WORD_PATH_RESERVE ? count - WORD_PATH_RESERVE : 0;

  for (;;) {
    // Up to the next word boundary one bit at a time.
    for (; (j & 31) != 0 && j < SIEVE_SIZE; j++) {
      if (test_bit(j)) {
        out[produced++] = bias + j;
        if (produced == count) {
          sieve_position = (int32_t)(j + 1);
          return;
        }
      }
    }

    // Whole words: every byte writes all eight of its table positions and
    // advances by its bit count; entries past the count are overwritten by
    // the next byte. The reserve keeps the widest write inside the buffer.
    while (j < SIEVE_LAST_WORD_START && produced < word_path_end) {
      uint32_t w = sieve_bits[j >> 5];
      uint32_t base = bias + j;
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
      j += 32;
    }

    // The tail of the buffer and the last, partly spare word bit by bit.
    for (; j < SIEVE_SIZE; j++) {
      if (test_bit(j)) {
        out[produced++] = bias + j;
        if (produced == count) {
          sieve_position = (int32_t)(j + 1);
          return;
        }
      }
    }

    bias += SIEVE_SIZE;
    sieve_segment(sieve_limit);
    j = 0;
  }
}

void sieve_free(void)
{
  if (sieve_bits != nullptr)
    free(sieve_bits);
  if (sieve_pattern != nullptr)
    free(sieve_pattern);
  if (prime_table != nullptr)
    free(prime_table);
  if (prime_offset != nullptr)
    free(prime_offset);
  sieve_bits = nullptr;
  sieve_pattern = nullptr;
  prime_table = nullptr;
  prime_offset = nullptr;
  sieve_position = SIEVE_SIZE;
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
