// --perftest: timings of the parts that decide the factoring speed, measured on
// the real code paths: the prime tables, the CPU sieve's class set-up and
// output rate, uploads to the device, and the GPU sieve (set-up, its three
// kernels, one GPU-sieve factoring kernel, sieve rates over sizes and primes).
#pragma once

#include "driver/mystuff.h"

// Runs every phase on device number `device` (-d) and releases the device
// layer and the CPU sieve. Returns 0, or 1 when a stop was requested between
// two phases (the exit code of the mode). The settings must have been read.
int perftest(int iterations, int device);

// The repetition count the phases use: 0 (none given) means 10.
int perftest_repetitions(int requested);

// Sieve-prime counts as the two sieves can take them: the CPU sieve within
// [254, 1000000], the GPU sieve within [54, 1075766].
unsigned perftest_clamp_cpu_primes(unsigned count);
unsigned perftest_clamp_gpu_primes(unsigned count);

// Phase 2 on its own (it needs no device): the CPU sieve's output rates for
// TestSievePrimes, one pass per TestSieveSizes entry up to three. Candidates
// go to ms->h_ktab[0] when it exists. 0, or -1 when a list is missing.
int perftest_cpu_sieve(mystuff_t *ms, int repetitions);
