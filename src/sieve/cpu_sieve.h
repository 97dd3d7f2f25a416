// CPU sieve: for one class the ascending k whose q = 2kp+1 has no factor among
// the first sieve_limit odd primes (from 13 on), delivered as 32-bit offsets
// counted in steps of 4620 from where the previous request stopped.
#pragma once

#include <cstdint>

constexpr unsigned SIEVE_PRIME_TABLE_SIZE = 1000000;

extern unsigned *prime_table;   // the first 1,000,000 odd primes, from 3

void sieve_init(void);
void sieve_init_class(unsigned exponent, uint64_t k_start, unsigned sieve_limit);
void sieve_next_candidates(unsigned *out, unsigned count, unsigned sieve_limit);
void sieve_free(void);
unsigned mod_solve(unsigned a, unsigned n, unsigned d);
