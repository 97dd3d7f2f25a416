// One class of one stage through the device: batches of sieved candidates in
// up to num_streams streams, then the result buffer, statistics, progress line,
// SievePrimes tuning and factor lines. Returns the number of factors or RET_ERROR.
// A class of a stage announced to the class pipeline runs through it, with
// the classes after it prepared meanwhile.
#pragma once

#include <cstdint>

#include "driver/mystuff.h"

int tf_class(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel);

// With the GPU sieve a class of a stage queues the stage's next class (named
// by gpu_sieve_next_class before it runs; 0: none) behind its own kernels and
// returns once its own result is back. gpu_sieve_class_begin queues a class's
// CalcBitToClear unless the class before queued it already;
// gpu_sieve_drop_ahead forgets a class queued ahead when the stage ends.
int gpu_sieve_class_begin(mystuff_t *ms, uint64_t k_min, uint64_t k_max);
void gpu_sieve_next_class(mystuff_t *ms, uint64_t k_next);
int gpu_sieve_drop_ahead(mystuff_t *ms);

// Fills tab with the class's next survivors from the CPU sieve, `piece` at a
// time, up to `batch` of them or up to the first piece that reaches past
// k_max. tab[i] counts steps of 4620 from k_min. Returns how many of them lie
// at or below k_max; *next_k is the k after the last one sieved.
unsigned fill_batch(unsigned *tab, unsigned batch, unsigned piece, uint64_t k_min, uint64_t k_max,
                    unsigned sieve_primes, uint64_t *next_k);
// An offset t below 30 for which q = 2p(k_base + 4620t) + 1 has a small prime
// factor that no Mersenne number with an odd exponent has: a filler that is
// never reported.
unsigned pad_offset(unsigned exponent, uint64_t k_base);
// Fills tab[n ..] with pad_offset up to the next multiple of granule, the
// size of the launch, which it returns.
unsigned pad_batch(unsigned *tab, unsigned n, unsigned granule, unsigned exponent, uint64_t k_base);

// The decimal text of a factor reported as result words w0 (most significant),
// w1, w2 in the layout of the kernel's family (24, 30 or 32 bits per word).
// text must hold 59 bytes.
void factor_to_decimal(int kernel, unsigned w0, unsigned w1, unsigned w2, char *text);

// Reports the factors in h_RES after a class: neighbouring duplicates and the
// value 1 are removed (h_RES and its count word are updated), every other
// entry gets its factor line. Returns the remaining count.
int collect_factors(mystuff_t *ms, int kernel);
