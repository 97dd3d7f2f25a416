// CPU sieve: for one class the ascending k whose q = 2kp+1 has no factor among
// the first sieve_limit odd primes (from 13 on), delivered as 32-bit offsets
// counted in steps of 4620 from where the previous request stopped.
#pragma once

#include <cstdint>
#include <vector>

constexpr unsigned SIEVE_PRIME_TABLE_SIZE = 1000000;

extern unsigned *prime_table;   // the first 1,000,000 odd primes, from 3

// Once per process: the prime table and the working buffers. On allocation
// failure prints "ERROR: out of memory" and ends the process with 1.
void sieve_init(void);
// Start a class whose first candidate is k_start (k_start = class mod 4620),
// sieving with prime_table[4 .. sieve_limit-1]; every such prime must be below
// the exponent. 250 <= sieve_limit <= 1,000,000.
void sieve_init_class(unsigned exponent, uint64_t k_start, unsigned sieve_limit);
// The next `count` survivors: out[i] is the distance in steps of 4620 from the
// bit after the previous request's last candidate (from k_start for the first
// request). sieve_limit must not exceed the class's. Writes only out[0..count-1].
void sieve_next_candidates(unsigned *out, unsigned count, unsigned sieve_limit);

// Sieves that run side by side, one per thread: each context holds its own
// segment, offsets and buckets and reads the shared tables of sieve_init.
struct sieve_context;
// nullptr when memory is short. After sieve_init.
sieve_context *sieve_context_create(void);
void sieve_context_free(sieve_context *c);
// Makes the shared per-exponent tables reach sieve_limit; called on one
// thread before contexts sieve with that exponent and limit, never while a
// context sieves with another exponent.
void sieve_prepare(unsigned exponent, unsigned sieve_limit);
// Every survivor among the `bits` candidates k_start + 4620*j (j < bits) of
// a class: j goes into out while `capacity` entries fit, the rest onto
// spill. Returns the number written to out. Writes out[0 .. capacity-1] only.
unsigned sieve_range(sieve_context *c, uint64_t k_start, unsigned sieve_limit, uint32_t bits,
                     unsigned *out, unsigned capacity, std::vector<unsigned> *spill);
// The share of a class's candidates that survive sieve_limit primes:
// the product of 1 - 1/r over the sieved primes r.
double sieve_survivor_share(unsigned sieve_limit);
// Frees what sieve_init made (not the contexts); harmless when nothing is allocated.
void sieve_free(void);
// The x in [0, n) with a*x = d (mod n), for prime n and 1 <= a < n.
unsigned mod_solve(unsigned a, unsigned n, unsigned d);
