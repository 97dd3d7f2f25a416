// Host side of the GPU sieve: the list of sieve primes, the bit array, and the
// two tables the sieve kernels read. Primes from index 54 on sit in rows of 256
// (16-bit rows, then full rows anchoring sections of 7-bit delta words), so the
// device table stays near 4 bytes per prime; `rowinfo` says where each row is
// and carries one 8-byte record per prime for the per-exponent inverses. The
// tables' layout is kernels/tolvan_gpu_sieve_layout.h, which the kernels
// include too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/mystuff.h"
#include "engine/kernel_table.h"
#include "tolvan_gpu_sieve_layout.h"

// Rows start at prime index 54 (257); the primes before it are either settled
// by the class choice or small enough to be sieved by every work-item itself.
constexpr unsigned GPU_SIEVE_ROW_BASE = GS_ROW_BASE;
constexpr unsigned GPU_SIEVE_ROW_PRIMES = GS_ROW_ENTRIES;
constexpr unsigned GPU_SIEVE_MIN_PRIMES = GS_ROW_BASE;
constexpr unsigned GPU_SIEVE_MAX_PRIMES = 1075766;
// Row bounds of the sections: below 2^16 (16-bit rows), one full row, then
// the 2^17, 2^20 and larger sections, each a full row plus delta rows.
constexpr unsigned GPU_SIEVE_16BIT_ROWS = GS_ROWS_16BIT;
constexpr unsigned GPU_SIEVE_SECTION1_ROW = GS_SECTION1_ROW;
constexpr unsigned GPU_SIEVE_SECTION2_ROW = GS_SECTION2_ROW;
constexpr unsigned GPU_SIEVE_SECTION3_ROW = GS_SECTION3_ROW;
// rowinfo: four columns of this many entries, then the per-prime records.
constexpr unsigned GPU_SIEVE_ROWINFO_ROWS = GS_ROWINFO_ROWS;
constexpr unsigned GPU_SIEVE_ROWINFO_HEADER_BYTES = 4 * GS_RECORDS; // 67584
constexpr unsigned GPU_SIEVE_PINFO_HEADER_BYTES = 4 * GS_PINFO_HEADER_WORDS;
// Word indices of the rowinfo columns and of the first per-prime record.
constexpr unsigned ROWINFO_OFFSET = GS_ROWINFO_OFFSET;
constexpr unsigned ROWINFO_FIRST_PRIME = GS_ROWINFO_FIRST_PRIME;
constexpr unsigned ROWINFO_STRIDE = GS_ROWINFO_STRIDE;
constexpr unsigned ROWINFO_MASK = GS_ROWINFO_MASK;
constexpr unsigned ROWINFO_RECORDS = GS_RECORDS;
static_assert((GPU_SIEVE_MAX_PRIMES - GPU_SIEVE_ROW_BASE) / GPU_SIEVE_ROW_PRIMES <
                  GPU_SIEVE_ROWINFO_ROWS,
              "every row needs an entry in each rowinfo column");

// Rows of the three sieve kernels in the kernel table.
constexpr int KERNEL_CALC_BIT_TO_CLEAR = KERNEL_GS_SETUP_FIRST;
constexpr int KERNEL_CALC_MODULAR_INVERSES = KERNEL_GS_SETUP_FIRST + 1;
constexpr int KERNEL_SEG_SIEVE = KERNEL_GS_SETUP_FIRST + 2;

extern int gpu_sieve_initialized;
extern unsigned gpu_sieve_prime_groups; // rows of 256 primes

// The first n primes (2, 3, 5, ...) into out[0 .. n-1], 54 <= n <= 1075766.
// Ends the process with 1 after "error allocating tiny_soe flags" when out of
// memory.
void tiny_soe(unsigned n, unsigned *out);

// Primes the class choice removes (5 with 4620 classes, 4 with 420) and the
// remaining primes below 256.
unsigned gpusieve_class_prime_count(int more_classes);
unsigned gpusieve_small_prime_count(int more_classes);

// The prime count lowered to whole rows and then raised until every section
// holds one full row plus whole delta groups; *rows receives the row count.
unsigned gpusieve_adjust_primes(unsigned requested, unsigned *rows);

// Bytes of pinfo for the given row count.
size_t gpusieve_pinfo_bytes(unsigned rows);
// Bytes of rowinfo for the given prime count.
size_t gpusieve_rowinfo_bytes(unsigned primes);

// Fills pinfo (gpusieve_pinfo_bytes(rows), zeroed by the caller) and rowinfo
// (gpusieve_rowinfo_bytes(count), zeroed) from the first count primes, count
// being an adjusted count with that many rows. Prints "Bad compress" for a
// delta beyond its field and stores it all the same. Returns the pinfo bytes
// written.
size_t gpusieve_fill_tables(const unsigned *primes, unsigned count, unsigned rows, int more_classes,
                            uint32_t *pinfo, uint32_t *rowinfo);

// Once per process (again only after gpusieve_free): adjusts gpu_sieve_primes,
// makes the bit array, the tables and their device buffers on the global
// context and queue. 0 on success or when already set up; 1 when the bit array
// cannot be allocated or a buffer cannot be created; RET_ERROR when an upload
// fails. Allocation failures of the tables end the process with 1.
int gpusieve_init(mystuff_t *ms);

// Releases what gpusieve_init made and resets the launch state, which
// describes arguments naming these buffers and the inverses held in them.
// 0 on success or when not set up, 1 when a release failed (stops there).
int gpusieve_free(mystuff_t *ms);

// Binds the sieve buffers to the three sieve kernels of the kernel table
// (stream set-up does this once after gpusieve_init). 0, or 1 after
// "Setting kernel argument. (<buffer>)".
int gpusieve_set_buffer_args(mystuff_t *ms);

// Local memory of the GPU-sieve kernels against the device's, at start-up: a
// launch that asks for more fails on the device instead of being refused.
// kernel_bytes is what a kernel declares itself, survivor_bytes its local
// argument for the survivor offsets of a block (0 for SegSieve).
struct gs_local_need {
  const char *kernel;
  uint64_t kernel_bytes;
  uint64_t survivor_bytes;
};
// 0 when every kernel fits device_local_mem; else 1 after a message naming
// the settings that lower the need.
int gpusieve_local_memory_check(const mystuff_t *ms, uint64_t device_local_mem,
                                const gs_local_need *needs, int count);
// The same for the kernels of the kernel table on the selected device.
int gpusieve_check_device_local_memory(const mystuff_t *ms);
