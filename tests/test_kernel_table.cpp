// The kernel, GPU type and preference tables and the kernel choice: the
// documented choices for typical stages and devices, and for every stage, GPU
// type and sieve mode the first preference that fits according to this test's
// own copy of the bit ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/mystuff.h"
#include "engine/kernel_table.h"

namespace {

struct expected_row {
  const char *name;
  int bit_min, bit_max, stages;
};

// The bit ranges every kernel's arithmetic was written for.
const expected_row expected_rows[KERNEL_TABLE_ROWS] = {
    {"auto", 0, 0, 0},
    {"test_k", 0, 0, 0},
    {"tolvan_cl_71", 61, 71, 1},
    {"tolvan_cl_63", 58, 64, 1},
    {"cl_barrett24_70", 64, 70, 0},
    {"cl_barrett32_79", 64, 79, 1},
    {"cl_barrett32_77", 64, 77, 1},
    {"cl_barrett32_76", 64, 76, 1},
    {"cl_barrett32_92", 65, 92, 0},
    {"cl_barrett32_88", 65, 88, 0},
    {"cl_barrett32_87", 65, 87, 0},
    {"cl_barrett15_73", 60, 73, 0},
    {"cl_barrett15_69", 60, 69, 0},
    {"cl_barrett15_70", 60, 69, 0},
    {"cl_barrett15_71", 60, 70, 0},
    {"cl_barrett15_88", 60, 88, 0},
    {"cl_barrett15_83", 60, 83, 0},
    {"cl_barrett15_82", 60, 82, 0},
    {"cl_mg62", 58, 62, 1},
    {"cl_mg88", 58, 10, 1},
    {"UNKNOWN kernel", 0, 0, 0},
    {"tolvan_cl_64", 0, 64, 0},
    {"cl_barrett32_92", 64, 92, 0},
    {"CalcBitToClear", 0, 0, 0},
    {"CalcModularInverses", 0, 0, 0},
    {"SegSieve", 0, 0, 0},
    {"cl_barrett32_79_gs", 64, 79, 1},
    {"cl_barrett32_77_gs", 64, 77, 1},
    {"cl_barrett32_76_gs", 64, 76, 1},
    {"cl_barrett32_92_gs", 65, 92, 0},
    {"cl_barrett32_88_gs", 65, 88, 0},
    {"cl_barrett32_87_gs", 65, 87, 0},
    {"cl_barrett15_73_gs", 60, 73, 0},
    {"cl_barrett15_69_gs", 60, 69, 0},
    {"cl_barrett15_70_gs", 60, 69, 0},
    {"cl_barrett15_71_gs", 60, 70, 0},
    {"cl_barrett15_88_gs", 60, 88, 0},
    {"cl_barrett15_83_gs", 60, 83, 0},
    {"cl_barrett15_82_gs", 60, 82, 0},
};

mystuff_t stage(int gpu_type, int sieve_on_gpu, int bit_min, int bit_max)
{
  mystuff_t ms;
  memset(&ms, 0, sizeof(ms));
  ms.gpu_type = gpu_type;
  ms.sieve_on_gpu = sieve_on_gpu;
  ms.bit_min = bit_min;
  ms.bit_max_stage = bit_max;
  ms.bit_max_assignment = bit_max;
  return ms;
}

// The rule stated independently: which kernel actually runs the stage, and
// does its range and stage support cover it.
bool fits(int id, int sieve_on_gpu, int bit_min, int bit_max)
{
  if (sieve_on_gpu) {
    if (id < 5 || id > 17)
      return false;
    id += 21;
  }
  const expected_row &row = expected_rows[id];
  return bit_min >= row.bit_min && bit_max <= row.bit_max &&
         (row.stages == 1 || bit_max - bit_min <= 1);
}

TEST(KernelTable, RowsMatchTheirKernels)
{
  for (int id = 0; id < KERNEL_TABLE_ROWS; id++) {
    SCOPED_TRACE(id);
    EXPECT_EQ(kernel_table[id].id, id);
    EXPECT_STREQ(kernel_table[id].name, expected_rows[id].name);
    EXPECT_EQ(kernel_table[id].bit_min, expected_rows[id].bit_min);
    EXPECT_EQ(kernel_table[id].bit_max, expected_rows[id].bit_max);
    EXPECT_EQ(kernel_table[id].stages, expected_rows[id].stages);
  }
  // A GPU-sieve twin is its CPU-sieve kernel with the suffix "_gs".
  for (int id = 5; id <= 17; id++) {
    SCOPED_TRACE(id);
    const kernel_info &twin = kernel_table[id + KERNEL_GS_OFFSET];
    EXPECT_EQ(std::string(kernel_table[id].name) + "_gs", twin.name);
    EXPECT_EQ(kernel_table[id].bit_min, twin.bit_min);
    EXPECT_EQ(kernel_table[id].bit_max, twin.bit_max);
    EXPECT_EQ(kernel_table[id].stages, twin.stages);
  }
}

TEST(KernelTable, FamiliesByResultFormat)
{
  const int expected[KERNEL_TABLE_ROWS] = {
      FAMILY_NONE,   FAMILY_NONE,   FAMILY_24,     FAMILY_24,     FAMILY_24,     FAMILY_B32,
      FAMILY_B32,    FAMILY_B32,    FAMILY_B32,    FAMILY_B32,    FAMILY_B32,    FAMILY_B15,
      FAMILY_B15,    FAMILY_B15,    FAMILY_B15,    FAMILY_B15,    FAMILY_B15,    FAMILY_B15,
      FAMILY_B32,    FAMILY_B15,    FAMILY_NONE,   FAMILY_NONE,   FAMILY_NONE,   FAMILY_NONE,
      FAMILY_NONE,   FAMILY_NONE,   FAMILY_B32_GS, FAMILY_B32_GS, FAMILY_B32_GS, FAMILY_B32_GS,
      FAMILY_B32_GS, FAMILY_B32_GS, FAMILY_B15_GS, FAMILY_B15_GS, FAMILY_B15_GS, FAMILY_B15_GS,
      FAMILY_B15_GS, FAMILY_B15_GS, FAMILY_B15_GS};
  for (int id = 0; id < KERNEL_TABLE_ROWS; id++)
    EXPECT_EQ(kernel_family(id), expected[id]) << id;
  EXPECT_EQ(kernel_family(-1), FAMILY_NONE);
  EXPECT_EQ(kernel_family(KERNEL_TABLE_ROWS), FAMILY_NONE);
}

TEST(KernelTable, GpuTypes)
{
  const char *names[GPU_TYPE_COUNT] = {"AUTO", "VLIW4", "VLIW5", "GCN",    "CPU",
                                       "APU",  "NVIDIA", "INTEL", "UNKNOWN"};
  const int ce_per_cu[GPU_TYPE_COUNT] = {0, 64, 80, 64, 1, 80, 8, 1, 0};
  for (int t = 0; t < GPU_TYPE_COUNT; t++) {
    SCOPED_TRACE(t);
    EXPECT_EQ(gpu_types[t].gpu_type, t);
    EXPECT_STREQ(gpu_types[t].name, names[t]);
    EXPECT_EQ(gpu_types[t].ce_per_cu, ce_per_cu[t]);
  }
}

TEST(KernelTable, PreferenceRows)
{
  const int gcn[16] = {12, 13, 14, 11, 17, 7, 6, 16, 10, 5, 15, 9, 4, 8, 3, 18};
  const int vliw4[16] = {12, 13, 14, 11, 17, 16, 15, 6, 7, 18, 10, 9, 5, 3, 4, 8};
  const int vliw5[16] = {12, 13, 14, 18, 6, 7, 11, 9, 10, 4, 17, 16, 5, 15, 8, 3};
  const int cpu[16] = {18, 6, 7, 9, 5, 10, 12, 13, 8, 14, 4, 11, 17, 16, 3, 15};
  const int apu[16] = {13, 12, 14, 18, 6, 11, 7, 17, 4, 9, 16, 10, 5, 15, 8, 3};
  const int nvidia[16] = {18, 6, 7, 5, 10, 8, 9, 12, 13, 14, 4, 11, 3, 17, 16, 15};
  const int *rows[GPU_TYPE_COUNT] = {gcn, vliw4, vliw5, gcn, cpu, apu, nvidia, cpu, gcn};
  for (int t = 0; t < GPU_TYPE_COUNT; t++) {
    SCOPED_TRACE(gpu_types[t].name);
    bool seen[KERNEL_TABLE_ROWS] = {};
    for (int i = 0; i < 16; i++) {
      const int id = kernel_preference[t][i];
      EXPECT_EQ(id, rows[t][i]) << "entry " << i;
      EXPECT_TRUE(id >= 3 && id <= 18) << "entry " << i;
      EXPECT_FALSE(seen[id]) << "kernel " << id << " twice";
      seen[id] = true;
    }
    for (int i = 16; i < 20; i++)
      EXPECT_EQ(kernel_preference[t][i], KERNEL_END_MARKER);
  }
}

struct choice_case {
  const char *what;
  int gpu_type, sieve_on_gpu, bit_min, bit_max;
  int expected;
};

class KernelChoice : public testing::TestWithParam<choice_case> {};

TEST_P(KernelChoice, PicksTheDocumentedKernel)
{
  const choice_case c = GetParam();
  const mystuff_t ms = stage(c.gpu_type, c.sieve_on_gpu, c.bit_min, c.bit_max);
  EXPECT_EQ(choose_kernel(&ms), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelChoice,
    testing::Values(
        choice_case{"GCN 65-66: barrett15_69", GPU_GCN, 0, 65, 66, 12},
        choice_case{"GCN 71-72: barrett15_73", GPU_GCN, 0, 71, 72, 11},
        choice_case{"GCN 71-72 GPU sieve: its twin", GPU_GCN, 1, 71, 72, 32},
        choice_case{"GCN 58-59: only tolvan_cl_63 reaches down", GPU_GCN, 0, 58, 59, 3},
        choice_case{"GCN 68-72 multi-level: first with stages", GPU_GCN, 0, 68, 72, 7},
        choice_case{"GCN 68-72 GPU sieve", GPU_GCN, 1, 68, 72, 28},
        choice_case{"NVIDIA 70-71: mg62 too small", GPU_NVIDIA, 0, 70, 71, 6},
        choice_case{"NVIDIA 60-61: mg62", GPU_NVIDIA, 0, 60, 61, 18},
        choice_case{"NVIDIA 60-61 GPU sieve: mg62 has no twin", GPU_NVIDIA, 1, 60, 61, 33},
        choice_case{"93-94: nothing fits", GPU_GCN, 0, 93, 94, 0},
        choice_case{"93-94 GPU sieve", GPU_NVIDIA, 1, 93, 94, 0},
        choice_case{"58-59 GPU sieve: nothing starts that low", GPU_GCN, 1, 58, 59, 0},
        choice_case{"CPU 64-65: barrett32_77", GPU_CPU, 0, 64, 65, 6},
        choice_case{"CPU 88-89: barrett32_92", GPU_CPU, 0, 88, 89, 8},
        choice_case{"APU 66-67: barrett15_70 first", GPU_APU, 0, 66, 67, 13},
        choice_case{"VLIW5 58-62: mg62 with stages", GPU_VLIW5, 0, 58, 62, 18},
        choice_case{"AUTO like GCN", GPU_AUTO, 0, 65, 66, 12},
        choice_case{"UNKNOWN like GCN", GPU_UNKNOWN, 0, 71, 72, 11},
        choice_case{"unset bit levels", GPU_GCN, 0, -1, -1, 0}));

TEST(KernelCanRun, GpuSieveAcceptsOnlyTwinsAndGsKernels)
{
  const mystuff_t cpu = stage(GPU_GCN, 0, 65, 66);
  const mystuff_t gpu = stage(GPU_GCN, 1, 65, 66);
  const mystuff_t gpu_70 = stage(GPU_GCN, 1, 70, 71);
  const mystuff_t gpu_60 = stage(GPU_GCN, 1, 60, 61);
  const mystuff_t cpu_58 = stage(GPU_GCN, 0, 58, 59);
  EXPECT_TRUE(kernel_can_run(12, &cpu));
  EXPECT_TRUE(kernel_can_run(12, &gpu)); // stands for its twin 33
  EXPECT_TRUE(kernel_can_run(33, &gpu));
  EXPECT_FALSE(kernel_can_run(12, &gpu_70)); // the twin stops at 69 too
  EXPECT_FALSE(kernel_can_run(12, &cpu_58)); // starts at 60
  const mystuff_t cpu_60 = stage(GPU_GCN, 0, 60, 61);
  EXPECT_TRUE(kernel_can_run(3, &cpu_60));
  EXPECT_FALSE(kernel_can_run(3, &gpu_60)); // in range, but without a twin
  EXPECT_FALSE(kernel_can_run(18, &gpu_60));
  EXPECT_FALSE(kernel_can_run(19, &cpu_58)); // bit_max 10
  EXPECT_FALSE(kernel_can_run(-3, &cpu));
  EXPECT_FALSE(kernel_can_run(KERNEL_TABLE_ROWS, &cpu));
}

TEST(KernelChoice, FirstFittingPreferenceForEveryStage)
{
  for (int sieve_on_gpu = 0; sieve_on_gpu <= 1; sieve_on_gpu++)
    for (int gpu_type = 0; gpu_type < GPU_TYPE_COUNT; gpu_type++)
      for (int bit_min = 1; bit_min <= 95; bit_min++)
        for (int bit_max = bit_min + 1; bit_max <= 96; bit_max++) {
          const mystuff_t ms = stage(gpu_type, sieve_on_gpu, bit_min, bit_max);
          int expected = 0;
          for (int i = 0; i < 16 && expected == 0; i++) {
            const int id = kernel_preference[gpu_type][i];
            EXPECT_EQ(kernel_can_run(id, &ms) != 0, fits(id, sieve_on_gpu, bit_min, bit_max))
                << "kernel " << id << " stage " << bit_min << "-" << bit_max;
            if (fits(id, sieve_on_gpu, bit_min, bit_max))
              expected = id + (sieve_on_gpu ? 21 : 0);
          }
          const int chosen = choose_kernel(&ms);
          ASSERT_EQ(chosen, expected) << "type " << gpu_type << " gpu sieve " << sieve_on_gpu
                                      << " stage " << bit_min << "-" << bit_max;
          if (chosen != 0) {
            if (sieve_on_gpu)
              ASSERT_TRUE(chosen >= 26 && chosen <= 38) << chosen;
            else
              ASSERT_TRUE(chosen >= 2 && chosen <= 19) << chosen;
          }
        }
}

} // namespace
