// The kernel choice as a stage sees it: which kernel a stage gets on each
// device type and sieve, the bounds each kernel accepts (probed through
// kernel_can_run over every stage, never read from the table's fields), and
// the GPU sieve's twins.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/mystuff.h"
#include "engine/kernel_table.h"

namespace {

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

bool can_run(int id, int sieve_on_gpu, int bit_min, int bit_max)
{
  const mystuff_t ms = stage(GPU_GCN, sieve_on_gpu, bit_min, bit_max);
  return kernel_can_run(id, &ms) != 0;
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
        choice_case{"NVIDIA 62-63: past mg62, the first that starts at 60", GPU_NVIDIA, 0, 62, 63, 12},
        choice_case{"CPU 60-64 multi-level: only tolvan_cl_63", GPU_CPU, 0, 60, 64, 3},
        choice_case{"93-94: nothing fits", GPU_GCN, 0, 93, 94, 0},
        choice_case{"93-94 GPU sieve", GPU_NVIDIA, 1, 93, 94, 0},
        choice_case{"58-59 GPU sieve: nothing starts that low", GPU_GCN, 1, 58, 59, 0},
        choice_case{"CPU 61-62: mg62", GPU_CPU, 0, 61, 62, 18},
        choice_case{"CPU 64-65: barrett32_77", GPU_CPU, 0, 64, 65, 6},
        choice_case{"CPU 88-89: barrett32_92", GPU_CPU, 0, 88, 89, 8},
        choice_case{"APU 66-67: barrett15_70 first", GPU_APU, 0, 66, 67, 13},
        choice_case{"VLIW5 58-62: mg62 with stages", GPU_VLIW5, 0, 58, 62, 18},
        choice_case{"AUTO like GCN", GPU_AUTO, 0, 65, 66, 12},
        choice_case{"INTEL like CPU", GPU_INTEL, 0, 61, 62, 18},
        choice_case{"UNKNOWN like GCN", GPU_UNKNOWN, 0, 71, 72, 11},
        choice_case{"unset bit levels", GPU_GCN, 0, -1, -1, 0},
        choice_case{"unset GPU type", -1, 0, 65, 66, 0}));

// The bounds each kernel accepts, as kernel_can_run answers for every stage
// with the CPU sieve: lowest bit_min, highest bit_max, and whether a stage of
// several levels may run. { 0, 0, 0 }: no stage at all.
struct accepted_bounds {
  int id, bit_min, bit_max, multi_level;
};

const accepted_bounds kAccepted[] = {
    {0, 0, 0, 0},   {1, 0, 0, 0},   {2, 61, 71, 1},  {3, 58, 64, 1},  {4, 64, 70, 0},
    {5, 64, 79, 1}, {6, 64, 77, 1}, {7, 64, 76, 1},  {8, 65, 92, 0},  {9, 65, 88, 0},
    {10, 65, 87, 0}, {11, 60, 73, 0}, {12, 60, 69, 0}, {13, 60, 69, 0}, {14, 60, 70, 0},
    {15, 60, 88, 0}, {16, 60, 83, 0}, {17, 60, 82, 0}, {18, 58, 62, 1}, {19, 0, 0, 0},
};

TEST(KernelBounds, EachKernelAcceptsExactlyItsStages)
{
  for (const accepted_bounds &b : kAccepted) {
    SCOPED_TRACE(std::string(kernel_table[b.id].name));
    for (int lo = 0; lo <= 96; lo++)
      for (int hi = lo + 1; hi <= 97; hi++) {
        const bool want = b.bit_max != 0 && lo >= b.bit_min && hi <= b.bit_max &&
                          (b.multi_level || hi - lo == 1);
        ASSERT_EQ(can_run(b.id, 0, lo, hi), want) << "stage " << lo << "-" << hi;
      }
  }
}

// With the GPU sieve a CPU-sieve id stands for its twin, which accepts the
// same stages; ids without a twin and everything outside 26..38 accept none.
TEST(KernelBounds, GpuSieveRunsOnlyTwinsOverTheSameStages)
{
  for (int id = -1; id <= KERNEL_TABLE_ROWS; id++) {
    SCOPED_TRACE(id);
    const bool twin = id >= 5 && id <= 17;
    const bool gs = id >= 26 && id <= 38;
    for (int lo = 55; lo <= 94; lo++)
      for (int hi = lo + 1; hi <= 95; hi++) {
        bool want = false;
        if (twin)
          want = can_run(id, 0, lo, hi);
        else if (gs)
          want = can_run(id - KERNEL_GS_OFFSET, 0, lo, hi);
        ASSERT_EQ(can_run(id, 1, lo, hi), want) << "stage " << lo << "-" << hi;
      }
  }
}

// choose_kernel is the first entry of the device's list that can run the stage
// (judged by kernel_can_run itself); a stage that some listed kernel can run
// always gets one, and the chosen id is one the assignment run accepts.
TEST(KernelChoice, FirstFittingPreferenceForEveryStage)
{
  for (int sieve_on_gpu = 0; sieve_on_gpu <= 1; sieve_on_gpu++)
    for (int gpu_type = 0; gpu_type < GPU_TYPE_COUNT; gpu_type++)
      for (int bit_min = 1; bit_min <= 95; bit_min++)
        for (int bit_max = bit_min + 1; bit_max <= 96; bit_max++) {
          const mystuff_t ms = stage(gpu_type, sieve_on_gpu, bit_min, bit_max);
          int expected = 0;
          for (int i = 0; i < KERNEL_PREFERENCE_MAX && kernel_preference[gpu_type][i] < KERNEL_END_MARKER; i++) {
            const int id = kernel_preference[gpu_type][i];
            if (kernel_can_run(id, &ms)) {
              expected = id + (sieve_on_gpu ? KERNEL_GS_OFFSET : 0);
              break;
            }
          }
          bool any = false;
          for (int id = 3; id <= 18; id++)
            any = any || kernel_can_run(id, &ms);
          const int chosen = choose_kernel(&ms);
          ASSERT_EQ(chosen, expected) << "type " << gpu_type << " gpu sieve " << sieve_on_gpu
                                      << " stage " << bit_min << "-" << bit_max;
          // Every kernel but tolvan_cl_71 (2) and cl_mg88 (19) is in every list.
          ASSERT_EQ(chosen != 0, any) << "type " << gpu_type << " gpu sieve " << sieve_on_gpu
                                      << " stage " << bit_min << "-" << bit_max;
          if (chosen != 0) {
            if (sieve_on_gpu)
              ASSERT_TRUE(chosen >= 26 && chosen <= 38) << chosen;
            else
              ASSERT_TRUE(chosen >= 3 && chosen <= 18) << chosen;
          }
        }
}

} // namespace
