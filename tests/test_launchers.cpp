// Host-side checks of the launch arithmetic and the device-layer decisions that
// need no device: the per-class launch values (shift count, start power, local
// memory), the k limb encodings, the choice of work-group
// size, the grid limit, the build options and the GPU type detection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/kernel_table.h"
#include "opencl/device.h"
#include "opencl/kernel_build.h"
#include "opencl/launchers.h"

namespace {

mystuff_t stage(unsigned exponent, int bit_max_stage)
{
  mystuff_t ms;
  memset(&ms, 0, sizeof(ms));
  ms.exponent = exponent;
  ms.bit_min = bit_max_stage - 1;
  ms.bit_max_stage = bit_max_stage;
  ms.gpu_sieve_primes = 82486;
  ms.gpu_sieve_processing_size = 16384;
  return ms;
}

// The factoring kernels compute their own start power; of the per-class values
// only the pre-init floor (below it the class fails) and the GPU sieve's local
// memory have an effect.
TEST(LaunchValues, StartPowerKeepsAtLeastTheFactorSize)
{
  mystuff_t ms = stage(66362159, 72);
  class_launch_values lv;
  ASSERT_EQ(compute_class_launch_values(&ms, &lv), 0);
  EXPECT_EQ(lv.shiftcount, 19u); // 20 would give 63 < 72
  EXPECT_EQ(lv.preinit, 126u);
  EXPECT_EQ(lv.smem, 7208u);
}

// The start power is never below 2^60: 1025 starts one shift higher than 1024
// (11 bits against 10), and the floor brings both to the same start.
TEST(LaunchValues, StartPowerHasAFloorOfSixtyBits)
{
  struct row {
    unsigned exponent;
    int bit_max;
    unsigned shiftcount;
    unsigned preinit;
  } const rows[] = {
      {1024, 32, 4, 64},
      {1025, 32, 4, 64},
      {60009109, 35, 19, 114},
      // Top six bits 59: the stage 58-59 used to stop at 2^59 < 2^60.
      {3960000001u, 59, 25, 118},
      {3960000001u, 60, 25, 118},
      {66362159, 59, 20, 63},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.exponent);
    mystuff_t ms = stage(r.exponent, r.bit_max);
    class_launch_values lv;
    ASSERT_EQ(compute_class_launch_values(&ms, &lv), 0);
    EXPECT_EQ(lv.shiftcount, r.shiftcount);
    EXPECT_EQ(lv.preinit, r.preinit);
  }
}

// Only an exponent below 60 leaves no way to reach 2^60.
TEST(LaunchValues, TooSmallStartPowerFailsTheClass)
{
  mystuff_t ms = stage(59, 35);
  class_launch_values lv;
  testing::internal::CaptureStderr();
  EXPECT_EQ(compute_class_launch_values(&ms, &lv), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pre-init (59) too small\n");
}

TEST(LaunchValues, SurvivorShareSteps)
{
  struct row {
    unsigned primes, expected;
  } const rows[] = {
      {53, 32768}, {54, 16384}, {82486, 7208}, {115252, 7208}, {115253, 6881}, {550453, 6225},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.primes);
    EXPECT_EQ(gpu_sieve_smem(r.primes, 16384), r.expected);
  }
}

// SegSieve's work-groups: one per block on a GPU; on a CPU device whole rounds of one work-group
// per compute unit, as few as keep every span within 32 blocks, and never more than the blocks.
TEST(SegSieveGroups, WholeRoundsOfSpansOfAtMostThirtyTwoBlocks)
{
  struct row {
    uint64_t blocks;
    int cpu_path;
    unsigned units;
    uint64_t groups;
  } rows[] = {
      {1024, 0, 15, 1024}, // a GPU: one block per work-group
      {7, 0, 1, 7},        //
      {1024, 1, 1, 32},    // one core: spans of 32 blocks
      {1024, 1, 12, 36},   // three rounds of 12, spans of 28.4 blocks
      {1024, 1, 15, 45},   // three rounds of 15
      {1024, 1, 64, 64},   // one round
      {459, 1, 12, 24},    // a class shorter than GPUSieveSize: two rounds
      {2048, 1, 15, 75},   // GPUSieveSize 128
      {385, 1, 12, 24},    // one block more than a round of full spans takes a second round
      {384, 1, 12, 12},    //
      {5, 1, 12, 5},       // fewer blocks than units: one each
      {1, 1, 1, 1},        // a single block
      {1024, 1, 0, 32},    // a device that reports no compute units counts as one
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.blocks << " blocks, cpu_path " << r.cpu_path << ", "
                                    << r.units << " units");
    const uint64_t groups = seg_sieve_groups(r.blocks, r.cpu_path, r.units);
    EXPECT_EQ(groups, r.groups);
    EXPECT_LE((r.blocks + groups - 1) / groups, SEG_SIEVE_MAX_SPAN_BLOCKS);
  }
}

TEST(KEncodings, TwoToTheSixtyPlusFive)
{
  const uint64_t k = (1ULL << 60) + 5;
  unsigned l15[K_BASE_LIMBS_MAX], l24[K_BASE_LIMBS_MAX], l32[K_BASE_LIMBS_MAX];
  EXPECT_EQ(k_base_limbs(FAMILY_B15, k, l15), 5);
  EXPECT_EQ(k_base_limbs(FAMILY_24, k, l24), 3);
  EXPECT_EQ(k_base_limbs(FAMILY_B32, k, l32), 3);
  EXPECT_EQ(std::vector<unsigned>(l15, l15 + 5), (std::vector<unsigned>{5, 0, 0, 0, 1}));
  EXPECT_EQ(std::vector<unsigned>(l24, l24 + 3), (std::vector<unsigned>{5, 0, 4096}));
  EXPECT_EQ(std::vector<unsigned>(l32, l32 + 3), (std::vector<unsigned>{5, 1u << 28, 0}));
}

TEST(KEncodings, LimbsRebuildTheValue)
{
  const uint64_t k = 0xFEDCBA9876543210ULL;
  unsigned l15[K_BASE_LIMBS_MAX], l24[K_BASE_LIMBS_MAX], l32[K_BASE_LIMBS_MAX];
  k_base_limbs(FAMILY_B15, k, l15);
  k_base_limbs(FAMILY_24, k, l24);
  k_base_limbs(FAMILY_B32, k, l32);
  uint64_t v15 = 0;
  for (int i = 4; i >= 0; i--) {
    EXPECT_LT(l15[i], 1u << 15);
    v15 = (v15 << 15) | l15[i];
  }
  EXPECT_EQ(v15, k);
  EXPECT_EQ(((uint64_t)l24[2] << 48) | ((uint64_t)l24[1] << 24) | l24[0], k);
  EXPECT_EQ(((uint64_t)l32[1] << 32) | l32[0], k);
}

TEST(LaunchLocalSize, DividesTheGridWithinBothLimits)
{
  struct row {
    size_t global, device_limit, kernel_limit, expected;
  } const rows[] = {
      {262144, 4096, 0, 4096},
      {262144, 4096, 1024, 1024}, // the kernel's own limit is smaller
      {262144, 4096, 8192, 4096},
      {1000, 4096, 0, 1000}, // small grid: one group
      {1000, 256, 0, 250},   // largest divisor below the limit
      {7, 4, 0, 1},
      {3072, 4096, 2000, 1536},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.global << " " << r.device_limit << " " << r.kernel_limit);
    size_t local = launch_local_size(r.global, r.device_limit, r.kernel_limit);
    EXPECT_EQ(local, r.expected);
    EXPECT_EQ(r.global % local, 0u);
  }
}

TEST(GridLimit, ProductIsFormedWideAndClamped)
{
  const unsigned pocl[10] = {4096, 4096, 4096};
  EXPECT_EQ(max_threads_per_grid_of(pocl, 3), 2147483647u);
  const unsigned small[10] = {1024, 1, 1};
  EXPECT_EQ(max_threads_per_grid_of(small, 3), 1024u);
  const unsigned with_zero[10] = {256, 0, 4};
  EXPECT_EQ(max_threads_per_grid_of(with_zero, 3), 1024u);
  const unsigned many[10] = {2, 2, 2, 2, 2, 2, 2};
  EXPECT_EQ(max_threads_per_grid_of(many, 7), 32u); // at most five dimensions count
  EXPECT_EQ(max_threads_per_grid_of(many, 1), 2u);
}

TEST(BuildOptions, FormedFromTheSettings)
{
  struct row {
    unsigned vector_size;
    int gpu_type, more_classes, sieve_on_gpu, small_exp, arithmetic;
    const char *override_options;
    const char *expected;
  } const rows[] = {
      {2, GPU_GCN, 1, 1, 0, ARITH_PORTABLE, "",
       "-I. -DVECTOR_SIZE=2 -O3 -DMORE_CLASSES -DCL_GPU_SIEVE"},
      {4, GPU_CPU, 1, 0, 0, ARITH_CPU, "", "-I. -DVECTOR_SIZE=4 -O3 -DMORE_CLASSES"},
      {4, GPU_CPU, 1, 0, 0, ARITH_CPU_IFMA, "",
       "-I. -DVECTOR_SIZE=4 -O3 -DMORE_CLASSES -DTOLVAN_IFMA"},
      {8, GPU_NVIDIA, 0, 0, 1, ARITH_PORTABLE, "", "-I. -DVECTOR_SIZE=8 -DSMALL_EXP"},
      // The setting adds to what the kernels need, after it.
      {4, GPU_CPU, 1, 0, 1, ARITH_CPU, "-cl-fast-relaxed-math -DX=1",
       "-I. -DVECTOR_SIZE=4 -O3 -DMORE_CLASSES -DSMALL_EXP -cl-fast-relaxed-math -DX=1"},
      {4, GPU_CPU, 1, 0, 1, ARITH_CPU_IFMA, "-cl-fast-relaxed-math",
       "-I. -DVECTOR_SIZE=4 -O3 -DMORE_CLASSES -DSMALL_EXP -DTOLVAN_IFMA -cl-fast-relaxed-math"},
      {16, GPU_GCN, 1, 1, 1, ARITH_PORTABLE,
       "-DLONGEST=1 "
       "-DPAD="
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       "-I. -DVECTOR_SIZE=16 -O3 -DMORE_CLASSES -DCL_GPU_SIEVE -DSMALL_EXP -DLONGEST=1 "
       "-DPAD="
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.expected);
    mystuff_t ms;
    memset(&ms, 0, sizeof(ms));
    ms.vector_size = r.vector_size;
    ms.gpu_type = r.gpu_type;
    ms.more_classes = r.more_classes;
    ms.sieve_on_gpu = r.sieve_on_gpu;
    ms.small_exp = r.small_exp;
    ms.kernel_arithmetic = r.arithmetic;
    snprintf(ms.ocl_compile_options, sizeof(ms.ocl_compile_options), "%s", r.override_options);
    char options[BUILD_OPTIONS_MAX + 1];
    make_build_options(&ms, options, sizeof(options));
    EXPECT_STREQ(options, r.expected);
  }
}

TEST(GpuTypeDetection, NamesAndVendors)
{
  struct row {
    const char *name, *vendor;
    int expected;
    bool warns;
  } const rows[] = {
      {"Tahiti", "Advanced Micro Devices, Inc.", GPU_GCN, false},
      {"AMD Mars (FireGL)", "Advanced Micro Devices, Inc.", GPU_GCN, false},
      {"Cayman", "Advanced Micro Devices, Inc.", GPU_VLIW4, false},
      {"Zacate", "Advanced Micro Devices, Inc.", GPU_APU, false},
      {"Barts", "Advanced Micro Devices, Inc.", GPU_VLIW5, false},
      {"cpu-haswell-AMD EPYC 7B13 64-Core Processor", "AuthenticAMD", GPU_CPU, false},
      {"Intel(R) Core(TM) i7 CPU", "GenuineIntel", GPU_CPU, false},
      {"GeForce GTX 580", "NVIDIA Corporation", GPU_NVIDIA, false},
      {"Intel(R) HD Graphics 4000", "Intel(R) Corporation", GPU_INTEL, false},
      // "Mars " needs its blank: a name ending in Mars is unknown.
      {"AMD Mars", "Advanced Micro Devices, Inc.", GPU_GCN, true},
  };
  mystuff_t ms;
  memset(&ms, 0, sizeof(ms));
  snprintf(ms.inifile, sizeof(ms.inifile), "tolvan.ini");
  ms.vector_size = 2;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gpu_type_from_name(&ms, r.name, r.vendor), r.expected);
    std::string out = testing::internal::GetCapturedStdout();
    if (r.warns)
      EXPECT_EQ(out, std::string("WARNING: Unknown GPU name, assuming GCN. Please post the device "
                                 "name \"") +
                         r.name + " (" + r.vendor +
                         ")\" to " TOLVAN_SUPPORT_URL
                         " to have it added to tolvan. Set GPUType in tolvan.ini to select a GPU "
                         "type yourself to avoid this warning.\n");
    else
      EXPECT_EQ(out, "");
  }
}

TEST(GpuTypeDetection, OldVliw5HalvesComputeElementsAndHintsVectorSize)
{
  const int saved = gpu_types[GPU_VLIW5].ce_per_cu;
  mystuff_t ms;
  memset(&ms, 0, sizeof(ms));
  snprintf(ms.inifile, sizeof(ms.inifile), "my.ini");
  ms.vector_size = 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(gpu_type_from_name(&ms, "ATI RV770", "Advanced Micro Devices, Inc."), GPU_VLIW5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: Your device may perform better with a vector size of 2. Please test if "
            "changing to VectorSize=2 in my.ini and restarting tolvan is faster.\n\n");
  EXPECT_EQ(gpu_types[GPU_VLIW5].ce_per_cu, 40);
  gpu_types[GPU_VLIW5].ce_per_cu = saved;
}

TEST(GpuTypeDetection, WarningsAfterDetection)
{
  mystuff_t ms;
  memset(&ms, 0, sizeof(ms));
  snprintf(ms.inifile, sizeof(ms.inifile), "tolvan.ini");
  snprintf(device_info.name, sizeof(device_info.name), "Tahiti");
  snprintf(device_info.vendor, sizeof(device_info.vendor), "Advanced Micro Devices, Inc.");

  ms.vector_size = 1;
  testing::internal::CaptureStdout();
  detect_gpu_type(&ms);
  EXPECT_EQ(ms.gpu_type, GPU_GCN);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: VectorSize=1 is known to fail on AMD H/W and drivers. If the selftest fails, "
            "please increase VectorSize to 2 at least. See " TOLVAN_SUPPORT_URL
            " for latest news about this issue.");

  // An explicit NVIDIA type is kept and gets no VectorSize=1 warning.
  ms.gpu_type = GPU_NVIDIA;
  testing::internal::CaptureStdout();
  detect_gpu_type(&ms);
  EXPECT_EQ(ms.gpu_type, GPU_NVIDIA);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ms.gpu_type = GPU_GCN;
  ms.vector_size = 4;
  testing::internal::CaptureStdout();
  print_gcn_vector_warning(&ms);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "\nWARNING: Your GPU was detected as GCN (Graphics Core Next). These chips perform very "
      "slow with vector sizes of 4 or higher. Please change to VectorSize=2 in tolvan.ini "
      "and restart tolvan for optimal performance.\n\n");
  ms.vector_size = 2;
  testing::internal::CaptureStdout();
  print_gcn_vector_warning(&ms);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
