// The kernel families: one row per family says which kernel ids belong to it,
// how its kernels take k_base and the start power, how they report a factor
// and which q they can carry. The launchers, the warm-up launches, the result
// decoding, the selftest's expected words and the kernel table's twin rule
// read it; its numbers come from the header the kernel file includes
// (kernels/tolvan_families.h), so host and kernels cannot disagree.
#pragma once

#include <cstdint>

#include "tolvan_families.h"

constexpr int FAMILY_NONE = 0;
constexpr int FAMILY_24 = 1;     // 3x24-bit k_base and result words
constexpr int FAMILY_B32 = 2;    // 3x32-bit k_base and result words
constexpr int FAMILY_B15 = 3;    // 5x15-bit k_base, 3x30-bit result words
constexpr int FAMILY_B32_GS = 4; // the GPU-sieve twins of the 32-bit family
constexpr int FAMILY_B15_GS = 5; // the GPU-sieve twins of the 15-bit family
constexpr int FAMILY_COUNT = 6;

// The most limbs any family's k_base or start power takes.
constexpr int K_BASE_LIMBS_MAX = 5;
constexpr int START_POWER_WORDS = 8;

struct kernel_family_info {
  int family;
  const char *name;
  // Kernel ids: first_id .. last_id, and other_id (0: none) outside that run.
  int first_id, last_id, other_id;
  // 1: the kernels test the GPU sieve's bit array (the _gs kernels, argument
  // layout of run_gs_kernel); 0: a candidate list from the CPU sieve.
  int gpu_sieve;
  // The GPU-sieve family whose kernels are the twins of first_id .. last_id
  // (id + KERNEL_GS_OFFSET), or FAMILY_NONE.
  int gpu_sieve_twins;
  // k_base: k_limbs limbs of k_limb_bits, least significant first.
  int k_limb_bits, k_limbs;
  // The start power 2^preinit, given as 2^(preinit - power_from_bit) in
  // power_words limbs of power_limb_bits, and the kernels' name of that
  // argument.
  int power_limb_bits, power_from_bit, power_words;
  const char *power_arg;
  // Result words: the format the kernels are built with and its bits a word.
  int result_format, result_word_bits;
  // q the family's kernels can test: above 2^q_min_bits, below 2^q_max_bits
  // (its widest GPU arithmetic within what its result words carry).
  int q_min_bits, q_max_bits;
};

extern const kernel_family_info kernel_families[FAMILY_COUNT];

// The family of a kernel id; FAMILY_NONE for ids that are no factoring kernel.
int kernel_family(int id);
const kernel_family_info &family_info(int family);

// The GPU-sieve twin of a CPU-sieve kernel id, or 0 when it has none.
int gpu_sieve_twin(int id);

// k in the family's k_base limbs; returns the number of limbs (out holds
// K_BASE_LIMBS_MAX, the unused ones 0).
int k_base_limbs(int family, uint64_t k, unsigned out[K_BASE_LIMBS_MAX]);
// 2^preinit in the family's start-power words (out holds START_POWER_WORDS; a
// bit beyond the family's words, or below its first bit, is not set).
void start_power_words(int family, unsigned preinit, unsigned out[START_POWER_WORDS]);

// q in the family's three result words, most significant first, and back.
void result_words(int family, unsigned __int128 q, unsigned out[3]);
unsigned __int128 result_words_value(int family, unsigned w0, unsigned w1, unsigned w2);
