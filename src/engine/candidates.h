// Candidate arithmetic: which classes of k can hold factors q = 2kp+1, the k
// bound of a bit level, the credit of a range in GHz-days, and how many sieve
// primes an exponent allows. Pure functions; class_is_live reads more_classes.
#pragma once

#include <cstdint>

int class_is_live(int c, unsigned p, uint64_t k_base);
uint64_t k_for_bit_level(int b, unsigned p);
double ghzdays_credit(unsigned p, int bit_min, int bit_max);
unsigned sieve_primes_limit(unsigned n, unsigned p);
