// The stage split and the sieve of each stage, through the main loop with a
// stand-in stage runner: every stage it hands out must be one the kernel
// choice of the current settings can run, with the GPU sieve where one of its
// kernels can and with the CPU sieve (4620 classes) below them; and the
// SievePrimes an assignment lowered or tuned must not reach the next one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/entry.h"
#include "driver/stages.h"
#include "engine/kernel_table.h"
#include "sieve/cpu_sieve.h"
#include "support/run_program.h"
#include "workfiles/locking.h"

namespace {

struct stage_seen {
  unsigned exponent;
  int bit_min, bit_max;
  int gpu_sieve;
  unsigned classes;
  unsigned sieve_primes;
  unsigned threads_per_grid;
  int kernel; // what the kernel choice gives for the stage
};

std::vector<stage_seen> seen;

// Records the stage and, like a real class run with SievePrimesAdjust=1,
// leaves a tuned SievePrimes behind.
int stand_in(mystuff_t *ms, unsigned, uint64_t, int)
{
  seen.push_back({ms->exponent, ms->bit_min, ms->bit_max_stage, ms->sieve_on_gpu, ms->num_classes,
                  ms->sieve_primes, ms->threads_per_grid, choose_kernel(ms)});
  ms->sieve_primes = 12345;
  return 0;
}

class Stages : public testing::Test {
protected:
  void SetUp() override
  {
    dir = make_temp_dir("stages");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(getcwd(saved_dir, sizeof(saved_dir)), saved_dir);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    forget_start_directory();
    mystuff_set_defaults(&mystuff);
    mystuff.verbosity = 0;
    mystuff.stages = 1;
    mystuff.stop_after_factor = 1;
    mystuff.gpu_type = GPU_CPU;
    mystuff.sieve_primes = mystuff.sieve_primes_max = 200000;
    mystuff.sieve_primes_min = 5000;
    strcpy(mystuff.work_file, "worktodo.txt");
    seen.clear();
  }
  void TearDown() override
  {
    ASSERT_EQ(chdir(saved_dir), 0);
    forget_start_directory();
    remove_tree(dir);
  }
  // The record as the start-up leaves it for the sieve chosen.
  void configure(int gpu_sieve, int more_classes = 1)
  {
    mystuff.sieve_on_gpu = gpu_sieve;
    mystuff.more_classes = gpu_sieve ? more_classes : 1;
    mystuff.num_classes = mystuff.more_classes ? 4620 : 420;
    mystuff.threads_per_grid = gpu_sieve ? 256 : 1048576;
    stage_sieve_init(&mystuff, 1048576);
  }
  int run_tf(unsigned exponent, int bit_min, int bit_max)
  {
    cmdline_locals locals;
    locals.use_worktodo = 0;
    locals.tf_exponent = exponent;
    locals.tf_bit_min = bit_min;
    locals.tf_bit_max = bit_max;
    return run(locals);
  }
  int run(const cmdline_locals &locals)
  {
    testing::internal::CaptureStdout();
    const int rc = main_loop(&mystuff, &locals, stand_in);
    out = testing::internal::GetCapturedStdout();
    return rc;
  }
  std::string dir, out;
  char saved_dir[4096];
};

// The kernel choice for a range given as arguments, which the split asks
// before the stage exists: the same answers as for the stage in the record.
TEST_F(Stages, KernelChoiceForARangeAnswersAsForTheStage)
{
  struct row {
    int gpu_type, gpu_sieve, bit_min, bit_max, expected;
  };
  const row rows[] = {
      {GPU_CPU, 0, 58, 59, KERNEL_MG62},
      {GPU_CPU, 1, 58, 59, 0},
      {GPU_CPU, 0, 63, 65, 0},
      {GPU_CPU, 1, 59, 61, 0},
      {GPU_GCN, 0, 68, 72, 7},
      {GPU_GCN, 1, 68, 72, 28},
      {GPU_GCN, 0, 58, 59, KERNEL_TOLVAN_CL_63},
      {GPU_GCN, 1, 71, 72, 32},
      {GPU_GCN, 0, 93, 94, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << r.gpu_type << " " << r.gpu_sieve << " " << r.bit_min << "-" << r.bit_max);
    mystuff.gpu_type = r.gpu_type;
    mystuff.sieve_on_gpu = r.gpu_sieve;
    mystuff.bit_min = r.bit_min;
    mystuff.bit_max_stage = r.bit_max;
    EXPECT_EQ(choose_kernel_for(&mystuff, r.gpu_sieve, r.bit_min, r.bit_max), r.expected);
    EXPECT_EQ(choose_kernel(&mystuff), r.expected);
    // The record's own sieve and range do not count, only the arguments.
    mystuff.sieve_on_gpu = !r.gpu_sieve;
    mystuff.bit_min = 70;
    mystuff.bit_max_stage = 90;
    EXPECT_EQ(choose_kernel_for(&mystuff, r.gpu_sieve, r.bit_min, r.bit_max), r.expected);
  }
}

struct plan_case {
  const char *what;
  int gpu_sieve, stages, gpu_type;
  unsigned exponent;
  int bit_min, bit_max;
  std::vector<std::vector<int>> expected; // {bit_min, bit_max, gpu sieve} per stage
};

// Each stage must have a kernel, use the GPU sieve exactly where one of its
// kernels runs the stage, and the stages must cover the assignment in order.
TEST_F(Stages, EveryStageHasAKernelOfItsSieve)
{
  const std::vector<plan_case> cases = {
      {"CPU sieve: no multi-level kernel crosses 2^64",
       0,
       1,
       GPU_CPU,
       4294967291u,
       63,
       65,
       {{63, 64, 0}, {64, 65, 0}}},
      {"CPU sieve, GCN order", 0, 1, GPU_GCN, 4294967291u, 60, 65, {{60, 64, 0}, {64, 65, 0}}},
      {"CPU sieve, Stages=0: 60-64 in one, then the rest in one",
       0,
       0,
       GPU_CPU,
       60003157u,
       60,
       75,
       {{60, 64, 0}, {64, 75, 0}}},
      {"GPU sieve: below 2^60 on the CPU sieve", 1, 1, GPU_CPU, 60003157u, 58, 59, {{58, 59, 0}}},
      {"GPU sieve: 59-61 falls back for its first level only",
       1,
       1,
       GPU_CPU,
       60003157u,
       59,
       61,
       {{59, 60, 0}, {60, 61, 1}}},
      {"GPU sieve, Stages=0: the CPU sieve up to 2^60, single levels to 2^64",
       1,
       0,
       GPU_CPU,
       60003157u,
       58,
       66,
       {{58, 60, 0}, {60, 61, 1}, {61, 62, 1}, {62, 63, 1}, {63, 64, 1}, {64, 66, 1}}},
      {"GPU sieve from 2^64 on: one stage as before",
       1,
       1,
       GPU_CPU,
       66362159u,
       64,
       67,
       {{64, 67, 1}}},
  };
  for (const plan_case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    configure(c.gpu_sieve);
    mystuff.stages = c.stages;
    mystuff.gpu_type = c.gpu_type;
    EXPECT_EQ(run_tf(c.exponent, c.bit_min, c.bit_max), 0) << out;
    ASSERT_EQ(seen.size(), c.expected.size()) << out;
    for (size_t i = 0; i < seen.size(); i++) {
      SCOPED_TRACE(testing::Message() << "stage " << i);
      EXPECT_EQ(seen[i].bit_min, c.expected[i][0]);
      EXPECT_EQ(seen[i].bit_max, c.expected[i][1]);
      EXPECT_EQ(seen[i].gpu_sieve, c.expected[i][2]);
      EXPECT_NE(seen[i].kernel, 0) << "no kernel for the stage";
      EXPECT_EQ(seen[i].classes, 4620u);
      EXPECT_EQ(seen[i].threads_per_grid, seen[i].gpu_sieve ? 256u : 1048576u);
    }
    // One line for each stage that falls back, none otherwise.
    size_t fallbacks = 0;
    for (const stage_seen &s : seen)
      fallbacks += (c.gpu_sieve && !s.gpu_sieve) ? 1 : 0;
    size_t lines = 0;
    for (size_t at = out.find("this stage sieves on the CPU"); at != std::string::npos;
         at = out.find("this stage sieves on the CPU", at + 1))
      lines++;
    EXPECT_EQ(lines, fallbacks) << out;
    // The record is back on the configured sieve after the run.
    EXPECT_EQ(mystuff.sieve_on_gpu, c.gpu_sieve);
    TearDown();
  }
}

// MoreClasses=0: the GPU sieve's stages use 420 classes, the stages below its
// kernels the CPU sieve's 4620, and the record returns to 420 after them.
TEST_F(Stages, FewerClassesGpuSieveFallsBackWith4620Classes)
{
  configure(1, 0);
  EXPECT_EQ(run_tf(60003157u, 59, 61), 0) << out;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].gpu_sieve, 0);
  EXPECT_EQ(seen[0].classes, 4620u);
  EXPECT_EQ(seen[1].gpu_sieve, 1);
  EXPECT_EQ(seen[1].classes, 420u);
  EXPECT_EQ(mystuff.num_classes, 420u);
  EXPECT_EQ(mystuff.more_classes, 0);
}

// SievePrimes=200000: M1000003 lowers it to the primes below the exponent,
// and the stand-in tunes it; the next assignment starts from 200000 again.
TEST_F(Stages, SievePrimesStartsFromTheConfiguredValueForEveryAssignment)
{
  sieve_init(); // the prime table that sets the limit
  for (int gpu = 0; gpu <= 1; gpu++) {
    SCOPED_TRACE(testing::Message() << "SieveOnGPU=" << gpu);
    SetUp();
    configure(gpu);
    write_file(dir + "/worktodo.txt", "Factor=N/A,1000003,58,59\nFactor=N/A,60003157,58,59\n"
                                      "Factor=N/A,1000003,58,59\n");
    cmdline_locals locals;
    locals.use_worktodo = 1;
    EXPECT_EQ(run(locals), 0) << out;
    ASSERT_EQ(seen.size(), 3u) << out;
    EXPECT_EQ(seen[0].sieve_primes, 78497u) << "the primes below 1000003";
    EXPECT_EQ(seen[1].sieve_primes, 200000u);
    EXPECT_EQ(seen[2].sieve_primes, 78497u);
    EXPECT_NE(out.find("lowering to 78497"), std::string::npos) << out;
    TearDown();
  }
  sieve_free();
}

} // namespace
