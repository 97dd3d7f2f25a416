// SievePrimes tuning between the classes of a stage: more primes make fewer
// candidates for the kernels but cost the host more sieving. The tuning tries
// a step up or down (first towards what the host's waiting suggests), keeps
// it while the measured time per class falls beyond the noise (windows of the
// step and of the best value alternate until it is clear), and settles for
// the stage once a step in either direction no longer pays.
#pragma once

#include <cstdint>

#include "driver/mystuff.h"

// After every class with SievePrimesAdjust=1 and the CPU sieve: class_us is
// the class's time, batches its launches, wait_us the host's waiting with two
// or more batches in flight. May change ms->sieve_primes for the next class.
void tune_sieve_primes(mystuff_t *ms, int64_t class_us, unsigned batches, int64_t wait_us);
