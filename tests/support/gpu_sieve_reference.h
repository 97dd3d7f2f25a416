// A host reference for the GPU sieve: the survivors of a block of k = k_min + classes * i among
// the sieve primes, from 128-bit arithmetic and Fermat inverses (nothing shared with the
// kernels), and a trial-division spot check of that reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Survivor flags of bits 0 .. bits-1: primes[first .. count-1] are the sieve primes.
std::vector<char> gpu_sieve_reference(const std::vector<unsigned> &primes, unsigned first,
                                      uint32_t exponent, uint64_t k_min, uint64_t classes,
                                      size_t bits);

// Index of the smallest of primes[first ..] dividing 2 * exponent * k + 1, or -1.
long gpu_sieve_smallest_divisor(const std::vector<unsigned> &primes, unsigned first,
                                uint32_t exponent, uint64_t k);

// Trial division of a few random bits against the first `limit` primes; returns the number of
// bits where the reference disagrees (a cleared bit must be divisible; with limit covering every
// prime, a kept bit must not be).
int gpu_sieve_reference_spot_check(const std::vector<unsigned> &primes, unsigned first,
                                   unsigned limit, uint32_t exponent, uint64_t k_min,
                                   uint64_t classes, const std::vector<char> &alive);
