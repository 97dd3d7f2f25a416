// Independent host reference for the kernel tests: 2^p mod q by plain binary powering, with
// unsigned __int128 products for q below 2^64 and with GMP for every q. The two never share code
// with the kernels, so agreement is evidence that the kernels' Montgomery arithmetic is right.
#pragma once

#include <cstdint>
#include <string>

typedef unsigned __int128 u128;

// q = 2kp + 1, exact (k < 2^64, p < 2^32 gives q < 2^97, which fits).
u128 candidate_q(uint64_t k, uint32_t p);

// 2^p mod q for 1 < q < 2^64, by left-to-right squaring with 128-bit products.
uint64_t pow2_mod_u64(uint32_t p, uint64_t q);

// 2^p mod q for 1 < q < 2^128 with GMP's mpz_powm.
u128 pow2_mod_gmp(uint32_t p, u128 q);

// Deterministic primality for 32-bit numbers (Miller-Rabin with bases 2, 7, 61).
bool is_prime_u32(uint32_t n);

// Number of significant bits of q (0 for q = 0).
int bit_length(u128 q);

// The decimal text of v, digit by digit.
std::string u128_decimal(u128 v);
