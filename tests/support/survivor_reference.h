// An independent count of what the CPU sieve must let through, for checking
// class runs: the plain sieve of one class written from the definition.
#pragma once

#include <cstdint>

// Survivors k = k_first + 4620 t <= k_last whose q = 2kp + 1 has no factor
// among prime_table[4 .. sieve_primes-1] (0 when k_last < k_first). Needs the
// CPU sieve's prime table (sieve_init).
uint64_t reference_survivors(unsigned p, uint64_t k_first, uint64_t k_last, unsigned sieve_primes);
