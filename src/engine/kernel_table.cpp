// The kernel table, the GPU type table and the per-device kernel preference
// lists, and the choice of kernel for a stage. Each kernel can test factors
// only within its bit range (its limbs and reduction need headroom), and those
// without multi-level support only stages of one bit level. Nothing in the
// order of a preference list was timed on a GPU; what it rests on is stated
// above the lists.
#include "engine/kernel_table.h"

// clang-format off
kernel_info kernel_table[KERNEL_TABLE_ROWS] = {
  // id  name                  bit_min bit_max stages
  {  0, "auto",                     0,  0, 0, nullptr }, // automatic choice, never created
  {  1, "test_k",                   0,  0, 0, nullptr }, // used only by the OpenCL test
  {  2, "tolvan_cl_71",            61, 71, 1, nullptr },
  {  3, "tolvan_cl_63",            58, 64, 1, nullptr },
  {  4, "cl_barrett24_70",         64, 70, 0, nullptr },
  {  5, "cl_barrett32_79",         64, 79, 1, nullptr },
  {  6, "cl_barrett32_77",         64, 77, 1, nullptr },
  {  7, "cl_barrett32_76",         64, 76, 1, nullptr },
  {  8, "cl_barrett32_92",         65, 92, 0, nullptr },
  {  9, "cl_barrett32_88",         65, 88, 0, nullptr },
  { 10, "cl_barrett32_87",         65, 87, 0, nullptr },
  { 11, "cl_barrett15_73",         60, 73, 0, nullptr },
  { 12, "cl_barrett15_69",         60, 69, 0, nullptr },
  { 13, "cl_barrett15_70",         60, 69, 0, nullptr }, // one level below its name
  { 14, "cl_barrett15_71",         60, 70, 0, nullptr }, // one level below its name
  { 15, "cl_barrett15_88",         60, 88, 0, nullptr },
  { 16, "cl_barrett15_83",         60, 83, 0, nullptr },
  { 17, "cl_barrett15_82",         60, 82, 0, nullptr },
  { 18, "cl_mg62",                 58, 62, 1, nullptr },
  { 19, "cl_mg88",                 58, 10, 1, nullptr }, // bit_max 10: created, never runs
  { 20, "UNKNOWN kernel",           0,  0, 0, nullptr }, // end of a preference list
  { 21, "tolvan_cl_64",             0, 64, 0, nullptr },
  { 22, "cl_barrett32_92",         64, 92, 0, nullptr },
  { 23, "CalcBitToClear",           0,  0, 0, nullptr }, // GPU-sieve set-up kernels
  { 24, "CalcModularInverses",      0,  0, 0, nullptr },
  { 25, "SegSieve",                 0,  0, 0, nullptr },
  { 26, "cl_barrett32_79_gs",      64, 79, 1, nullptr }, // GPU-sieve twins of 5..17
  { 27, "cl_barrett32_77_gs",      64, 77, 1, nullptr },
  { 28, "cl_barrett32_76_gs",      64, 76, 1, nullptr },
  { 29, "cl_barrett32_92_gs",      65, 92, 0, nullptr },
  { 30, "cl_barrett32_88_gs",      65, 88, 0, nullptr },
  { 31, "cl_barrett32_87_gs",      65, 87, 0, nullptr },
  { 32, "cl_barrett15_73_gs",      60, 73, 0, nullptr },
  { 33, "cl_barrett15_69_gs",      60, 69, 0, nullptr },
  { 34, "cl_barrett15_70_gs",      60, 69, 0, nullptr },
  { 35, "cl_barrett15_71_gs",      60, 70, 0, nullptr },
  { 36, "cl_barrett15_88_gs",      60, 88, 0, nullptr },
  { 37, "cl_barrett15_83_gs",      60, 83, 0, nullptr },
  { 38, "cl_barrett15_82_gs",      60, 82, 0, nullptr },
};

// ce_per_cu only feeds the device summary; device detection lowers VLIW5 to
// 40 for the smaller chips of that family.
gpu_type_info gpu_types[GPU_TYPE_COUNT] = {
  { GPU_AUTO,     0, "AUTO" },
  { GPU_VLIW4,   64, "VLIW4" },
  { GPU_VLIW5,   80, "VLIW5" },
  { GPU_GCN,     64, "GCN" },
  { GPU_CPU,      1, "CPU" },
  { GPU_APU,     80, "APU" },
  { GPU_NVIDIA,   8, "NVIDIA" },
  { GPU_INTEL,    1, "INTEL" },
  { GPU_UNKNOWN,  0, "UNKNOWN" },
};

// Preferred first; every row ends with the end marker 20. Devices of unknown
// type use the GCN order. What the order rests on is the GPU arithmetic of each
// family and its static cost per squaring step (the hottest loop,
// scripts/gpu-isa-counts, tables in kernels/README.md): instructions on gfx1030
// and gfx906, and on GCN the issue cycles, where a 32-bit multiply takes 4 and
// every other instruction, 24-bit multiplies included, 1:
//                                                     gfx1030 gfx906 GCN cycles
//   cl_mg62              two 32-bit words, q < 2^62        33     33    63
//   tolvan_cl_63         two 32-bit words, q < 2^64        49     45    75
//   cl_barrett32 76..87  three 30-bit limbs                46     46   100
//   cl_barrett32 88, 92  four 25-bit limbs                 68     68   158
//   cl_barrett15_69, _70 three 24-bit limbs, q < 2^69      80     80    80
//   tolvan_cl_71, cl_barrett24_70, cl_barrett15_71
//                        the same kept below q, q < 2^71   92     92    92
//   other 15-bit kernels four 23-bit limbs, q < 2^89      132    132   132
// The 15- and 24-bit kernels use 24-bit multipliers only. NVIDIA, CPU and INTEL
// lists mostly follow the instruction counts: cl_mg62 first, then the 32-bit
// family, the 24-bit-multiplier kernels after it; one exception is a single
// level from 62 to 64 bits, which goes to cl_barrett15_69 (80) before
// tolvan_cl_63 (49). The GCN, VLIW and APU lists put the 15-bit family first:
// on GCN's cycles that is right below 2^71 (80 and 92 against 100) and above
// 2^87 (132 against 158), while from 2^71 to 2^87 the three 30-bit limbs (100)
// beat four 23-bit ones (132), which these lists still prefer there. For the
// VLIW and APU lists the same rates are assumed (24-bit multiplies at full
// rate, 32-bit ones at a quarter); no VLIW code was generated or counted.
const int kernel_preference[GPU_TYPE_COUNT][KERNEL_PREFERENCE_MAX] = {
  /* AUTO    */ { 12, 13, 14, 11, 17,  7,  6, 16, 10,  5, 15,  9,  4,  8,  3, 18, 20, 20, 20, 20 },
  /* VLIW4   */ { 12, 13, 14, 11, 17, 16, 15,  6,  7, 18, 10,  9,  5,  3,  4,  8, 20, 20, 20, 20 },
  /* VLIW5   */ { 12, 13, 14, 18,  6,  7, 11,  9, 10,  4, 17, 16,  5, 15,  8,  3, 20, 20, 20, 20 },
  /* GCN     */ { 12, 13, 14, 11, 17,  7,  6, 16, 10,  5, 15,  9,  4,  8,  3, 18, 20, 20, 20, 20 },
  /* CPU     */ { 18,  6,  7,  9,  5, 10, 12, 13,  8, 14,  4, 11, 17, 16,  3, 15, 20, 20, 20, 20 },
  /* APU     */ { 13, 12, 14, 18,  6, 11,  7, 17,  4,  9, 16, 10,  5, 15,  8,  3, 20, 20, 20, 20 },
  /* NVIDIA  */ { 18,  6,  7,  5, 10,  8,  9, 12, 13, 14,  4, 11,  3, 17, 16, 15, 20, 20, 20, 20 },
  /* INTEL   */ { 18,  6,  7,  9,  5, 10, 12, 13,  8, 14,  4, 11, 17, 16,  3, 15, 20, 20, 20, 20 },
  /* UNKNOWN */ { 12, 13, 14, 11, 17,  7,  6, 16, 10,  5, 15,  9,  4,  8,  3, 18, 20, 20, 20, 20 },
};
// clang-format on

int kernel_can_run_range(int id, int sieve_on_gpu, int bit_min, int bit_max)
{
  int ok = 1;
  if (sieve_on_gpu) {
    // The GPU sieve feeds only the _gs kernels; a CPU-sieve id stands for its twin.
    if (gpu_sieve_twin(id) != 0)
      id = gpu_sieve_twin(id);
    if (id < KERNEL_GS_FIRST || id > KERNEL_GS_LAST)
      ok = 0;
  }
  if (id < 0 || id >= KERNEL_TABLE_ROWS)
    return 0;

  const kernel_info &row = kernel_table[id];
  // Unsigned compares: an unset (negative) bit level never passes.
  if ((unsigned)bit_min < (unsigned)row.bit_min)
    return 0;
  if ((unsigned)bit_max > (unsigned)row.bit_max)
    return 0;
  if (row.stages == 0 && (unsigned)(bit_max - bit_min) > 1)
    return 0;
  return ok;
}

int kernel_can_run(int id, const mystuff_t *ms)
{
  return kernel_can_run_range(id, ms->sieve_on_gpu, ms->bit_min, ms->bit_max_stage);
}

int choose_kernel_for(const mystuff_t *ms, int sieve_on_gpu, int bit_min, int bit_max)
{
  if (ms->gpu_type < 0 || ms->gpu_type >= GPU_TYPE_COUNT)
    return 0;
  const int *preference = kernel_preference[ms->gpu_type];
  const int offset = sieve_on_gpu ? KERNEL_GS_OFFSET : 0;
  for (int i = 0; i < KERNEL_PREFERENCE_MAX; i++) {
    const int id = preference[i];
    if (id >= KERNEL_END_MARKER)
      return 0;
    if (kernel_can_run_range(id, sieve_on_gpu, bit_min, bit_max))
      return id + offset;
  }
  return 0;
}

int choose_kernel(const mystuff_t *ms)
{
  return choose_kernel_for(ms, ms->sieve_on_gpu, ms->bit_min, ms->bit_max_stage);
}
