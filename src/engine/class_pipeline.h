// Classes that overlap, with the CPU sieve: while the kernels of one class
// run, sieve threads already sieve the next batches, of this class or of the
// classes after it, so that neither the device waits for the sieve nor the
// sieve for a class's result. Each class reports into its own result buffer,
// read once its last kernel has finished, so factors and checkpoints stay
// per class.
#pragma once

#include <cstdint>

#include "driver/mystuff.h"
#include "opencl/launchers.h"

// The assignment run announces the live classes first_class .. last_class of
// a stage (k of class c: k_base + c) that it is about to run with `kernel`.
// Nothing starts before the first class run asks for one of them.
void class_pipeline_begin(const mystuff_t *ms, int kernel, uint64_t k_base, uint64_t k_max,
                          int first_class, int last_class);
// Waits for the work still in flight and drops it (classes that were sieved
// or started ahead and never asked for), stops the sieve threads and frees
// the buffers. Harmless when nothing was begun.
void class_pipeline_end(void);
// True while a stage is announced: the assignment run leaves the sieving to
// the pipeline then.
bool class_pipeline_active(void);
// True when the class run of (k_min, k_max, kernel) is one of the announced
// classes, at or after the last one run.
bool class_pipeline_covers(const mystuff_t *ms, uint64_t k_min, uint64_t k_max, int kernel);

// What the pipeline did for one class.
struct pipeline_class_stats {
  unsigned launches;     // kernel launches of the class
  uint64_t candidates;   // candidates tested (survivors up to k_max)
  int64_t wait_us;       // host time waiting while the device was the bottleneck
  unsigned sieve_primes; // SievePrimes the class was sieved with
};

// Runs the class at k_min (covered, see above) to its end while the next
// ones are prepared, and leaves its result words in ms->h_RES. Returns 0, or
// RET_ERROR after a message.
int class_pipeline_run(mystuff_t *ms, uint64_t k_min, const class_launch_values *lv,
                       pipeline_class_stats *stats);

// Sieve threads for a thread allowed to run on `cpus` CPUs: half of them
// (the kernels need the rest), at least one, at most eight.
unsigned sieve_thread_count(unsigned cpus);
// Tests fix the number of sieve threads of the next stages; 0 returns to
// sieve_thread_count of the CPUs the calling thread may use.
void class_pipeline_sieve_threads(unsigned n);
