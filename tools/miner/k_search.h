// Search of one range of k for factors q = 2kp + 1 of 2^p - 1: classes of k modulo 4620, a sieve of
// each live class by small primes, then 2^p mod q for every survivor. The result is the list of k for
// which 2^p mod q == 1; q may still be composite (a product of factors of 2^p - 1), so the caller
// checks every hit before it uses it.
#pragma once

#include <cstdint>
#include <vector>

namespace miner {

constexpr uint32_t NUM_CLASSES = 4620; // 4 * 3 * 5 * 7 * 11
constexpr uint32_t SIEVE_LIMIT_MAX = 1u << 22;
constexpr uint32_t SIEVE_LIMIT_MIN = 1u << 10;

// Builds the table of sieve primes 13 ... SIEVE_LIMIT_MAX once, before any thread searches.
void init_sieve_primes();

struct search_stats {
  uint64_t candidates = 0; // survivors of the sieve, each tested by a modular power
  uint32_t sieve_limit = 0;
};

// sieve_limit 0 chooses the limit from the range size; otherwise it is used as given (clamped).
// Appends to *hits every k in [k_lo, k_hi] with 2^p mod (2kp + 1) == 1, in class order.
void search_k_range(uint32_t p, uint64_t k_lo, uint64_t k_hi, uint32_t sieve_limit,
                    std::vector<uint64_t> *hits, search_stats *stats);

// The k range of bit level b: 2^b <= 2kp + 1 < 2^(b+1). Returns 1 when k does not fit in 64 bits.
int k_range_of_level(uint32_t p, int b, uint64_t *k_lo, uint64_t *k_hi);

} // namespace miner
