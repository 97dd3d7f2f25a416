// The table of kernel families and the encodings it implies. Each format is a
// cut into limbs of one width, so one routine per kind of value serves every
// family: the widths are the table's, and the table's are the kernel file's.
#include "engine/kernel_families.h"

#include "engine/kernel_table.h"

// clang-format off
const kernel_family_info kernel_families[FAMILY_COUNT] = {
  // family, name, ids first .. last and other, gpu_sieve, GPU-sieve twins,
  //   k_base limb bits and count, start power limb bits, first bit, words and argument,
  //   result format and word bits, q bit limits
  // Ids of no family (test_k, the unused rows) read their words as 32-bit ones.
  { FAMILY_NONE, "none", 0, -1, 0, 0, FAMILY_NONE,
    0, 0, 0, 0, 0, "", RESULT_32, RESULT_32_WORD_BITS, 0, 0 },
  { FAMILY_24, "24-bit", KERNEL_24_FIRST, KERNEL_24_LAST, 0, 0, FAMILY_NONE,
    K24_LIMB_BITS, K24_LIMBS, K24_LIMB_BITS, 0, 6, "b_preinit", RESULT_24, RESULT_24_WORD_BITS,
    GPU_Q_MIN_BITS, GPU_ARITH_3x24R_MAX_BITS },
  { FAMILY_B32, "barrett32", KERNEL_B32_FIRST, KERNEL_B32_LAST, KERNEL_MG62, 0, FAMILY_B32_GS,
    K32_LIMB_BITS, K32_LIMBS, K32_LIMB_BITS, 0, 6, "b_preinit", RESULT_32, RESULT_32_WORD_BITS,
    GPU_Q_MIN_BITS, GPU_ARITH_4x25_MAX_BITS },
  { FAMILY_B15, "barrett15", KERNEL_B15_FIRST, KERNEL_B15_LAST, KERNEL_MG88, 0, FAMILY_B15_GS,
    K15_LIMB_BITS, K15_LIMBS, K15_LIMB_BITS, 60, 8, "b_in", RESULT_30, RESULT_30_WORD_BITS,
    GPU_Q_MIN_BITS, GPU_ARITH_4x23M_MAX_BITS },
  { FAMILY_B32_GS, "barrett32_gs", KERNEL_GS_FIRST, KERNEL_GS_B15_FIRST - 1, 0, 1, FAMILY_NONE,
    K32_LIMB_BITS, K32_LIMBS, K32_LIMB_BITS, 0, 6, "b_in", RESULT_32, RESULT_32_WORD_BITS,
    GPU_Q_MIN_BITS, GPU_ARITH_4x25_MAX_BITS },
  { FAMILY_B15_GS, "barrett15_gs", KERNEL_GS_B15_FIRST, KERNEL_GS_LAST, 0, 1, FAMILY_NONE,
    K15_LIMB_BITS, K15_LIMBS, K15_LIMB_BITS, 60, 8, "b_in", RESULT_30, RESULT_30_WORD_BITS,
    GPU_Q_MIN_BITS, GPU_ARITH_4x23M_MAX_BITS },
};
// clang-format on

static_assert(K24_LIMB_BITS * K24_LIMBS >= 64 && K32_LIMB_BITS * (K32_LIMBS - 1) >= 64 &&
                  K15_LIMB_BITS * K15_LIMBS >= 64,
              "every k_base format holds a 64-bit k");
static_assert(K24_LIMBS <= K_BASE_LIMBS_MAX && K32_LIMBS <= K_BASE_LIMBS_MAX &&
                  K15_LIMBS <= K_BASE_LIMBS_MAX,
              "k_base limbs fit the launchers' buffer");
static_assert(GPU_ARITH_3x24R_MAX_BITS <= 3 * RESULT_24_WORD_BITS &&
                  GPU_ARITH_4x23M_MAX_BITS <= 3 * RESULT_30_WORD_BITS &&
                  GPU_ARITH_4x25_MAX_BITS <= 3 * RESULT_32_WORD_BITS,
              "a family's widest arithmetic fits its result words");

int kernel_family(int id)
{
  for (const kernel_family_info &f : kernel_families)
    if (f.family != FAMILY_NONE &&
        ((id >= f.first_id && id <= f.last_id) || (f.other_id != 0 && id == f.other_id)))
      return f.family;
  return FAMILY_NONE;
}

const kernel_family_info &family_info(int family)
{
  if (family < 0 || family >= FAMILY_COUNT)
    family = FAMILY_NONE;
  return kernel_families[family];
}

int gpu_sieve_twin(int id)
{
  for (const kernel_family_info &f : kernel_families)
    if (f.gpu_sieve_twins != FAMILY_NONE && id >= f.first_id && id <= f.last_id)
      return id + KERNEL_GS_OFFSET;
  return 0;
}

// Bits from..from+width-1 of a 128-bit value; a width of 32 or more takes
// the low 32 bits from there.
static unsigned bits_of(unsigned __int128 v, int from, int width)
{
  const unsigned __int128 part = from < 128 ? v >> from : 0;
  return width >= 32 ? (unsigned)part : (unsigned)part & ((1u << width) - 1u);
}

int k_base_limbs(int family, uint64_t k, unsigned out[K_BASE_LIMBS_MAX])
{
  const kernel_family_info &f = family_info(family);
  for (int i = 0; i < K_BASE_LIMBS_MAX; i++) {
    // The top limb takes the rest of k, as the kernels shift it into place.
    const int width = i == f.k_limbs - 1 ? 32 : f.k_limb_bits;
    out[i] = i < f.k_limbs ? bits_of(k, i * f.k_limb_bits, width) : 0;
  }
  return f.k_limbs;
}

void start_power_words(int family, unsigned preinit, unsigned out[START_POWER_WORDS])
{
  const kernel_family_info &f = family_info(family);
  for (int i = 0; i < START_POWER_WORDS; i++)
    out[i] = 0;
  if (f.power_limb_bits == 0 || (int)preinit < f.power_from_bit)
    return;
  const unsigned bit = preinit - (unsigned)f.power_from_bit;
  const unsigned word = bit / (unsigned)f.power_limb_bits;
  if (word < (unsigned)f.power_words)
    out[word] = 1u << (bit - word * (unsigned)f.power_limb_bits);
}

void result_words(int family, unsigned __int128 q, unsigned out[3])
{
  const int b = family_info(family).result_word_bits;
  out[0] = bits_of(q, 2 * b, 32); // the top word takes the rest, as the kernels write it
  out[1] = bits_of(q, b, b);
  out[2] = bits_of(q, 0, b);
}

unsigned __int128 result_words_value(int family, unsigned w0, unsigned w1, unsigned w2)
{
  const int b = family_info(family).result_word_bits;
  return ((unsigned __int128)w0 << (2 * b)) + ((unsigned __int128)w1 << b) + w2;
}
