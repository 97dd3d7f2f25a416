// The class run on the device. With stand-in kernels: the arguments every
// kernel family receives (echoed back through the result buffer), the
// duplicate and overflow handling of a scripted result buffer, and the stream
// pipeline draining completely. With the real kernels: every CPU-sieve kernel
// finds known factors in a window of their class, and the number of streams
// changes neither the batches nor the factors. At the end of a class nothing
// past k_max is tested or reported, and the candidates tested are exactly the
// sieve's survivors up to k_max, counted by an independent host sieve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/assignment_run.h"
#include "engine/candidates.h"
#include "engine/class_run.h"
#include "engine/kernel_table.h"
#include "opencl/device.h"
#include "opencl/launchers.h"
#include "sieve/cpu_sieve.h"
#include "support/device_fixture.h"
#include "support/survivor_reference.h"
#include "support/text_lines.h"

namespace {

constexpr unsigned TEST_THREADS_PER_GRID = 16384;

std::string decimal(unsigned __int128 v)
{
  std::string s;
  do {
    s.insert(s.begin(), char('0' + (int)(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// The first live class at or after c.
unsigned live_class_from(unsigned c, unsigned exponent)
{
  while (!class_is_live((int)c, exponent, 0))
    c++;
  return c;
}

struct class_result {
  int factors;
  unsigned grid_count;
  uint64_t candidates;
  std::string out, err;
};

// One class run over k_first, k_first + 4620, ... up to k_last.
class_result run_one_class(unsigned exponent, int bit_min, int bit_max, uint64_t k_first,
                           uint64_t k_last, int kernel)
{
  mystuff_t *ms = &mystuff;
  ms->exponent = exponent;
  ms->bit_min = bit_min;
  ms->bit_max_stage = bit_max;
  ms->bit_max_assignment = bit_max;
  class_result r;
  capture_output(
      [&] {
        sieve_init_class(exponent, k_first, ms->sieve_primes);
        r.factors = tf_class(k_first, k_last, ms, kernel);
      },
      &r.out, &r.err);
  r.grid_count = ms->grid_count;
  r.candidates = ms->class_candidates;
  return r;
}

class FakeClassRun : public DeviceSuite {
protected:
  static void SetUpTestSuite()
  {
    open_suite("device_class_run_fake", TEST_THREADS_PER_GRID, fake_kernel_path());
  }
  static void TearDownTestSuite()
  {
    close_suite();
  }
  void SetUp() override
  {
    ASSERT_TRUE(opened);
    mystuff.num_streams = 3;
    mystuff.mode = MODE_SELFTEST_ST;
    mystuff.verbosity = 0;
  }
};

// 66362159 % 4 == 3: the stand-in kernels echo their arguments. A hundred
// steps of the class hold a few survivors: one launch, of one work-group.
TEST_F(FakeClassRun, EveryFamilyGetsItsArguments)
{
  const unsigned exponent = 66362159;
  const uint64_t k_base = k_for_bit_level(68, exponent) / 4620 * 4620;
  const uint64_t k = k_base + live_class_from(1000, exponent);
  struct row {
    int kernel;
    unsigned power_word, power_value, arg6;
    unsigned limbs[5];
  } rows[] = {
      {KERNEL_TOLVAN_CL_63, 5, 1u << 6, 0xFFFFFFFFu, {}}, // 24-bit, no argument 6
      {KERNEL_BARRETT24_70, 5, 1u << 6, 68 - 63, {}},     // 24-bit, bit_min - 63
      {6, 3, 1u << 30, 72 - 65, {}},                      // barrett32, bit_max - 65
      {KERNEL_MG62, 3, 1u << 30, 72 - 65, {}},
      {12, 4, 1u << 6, 72 - 65, {}}, // barrett15
      {KERNEL_MG88, 4, 1u << 6, 72 - 65, {}},
  };
  for (row &r : rows) {
    SCOPED_TRACE(kernel_table[r.kernel].name);
    const int limbs = k_base_limbs(kernel_family(r.kernel), k, r.limbs);

    class_result c = run_one_class(exponent, 68, 72, k, k + 4620 * 100, r.kernel);
    EXPECT_EQ(c.factors, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.grid_count, 1u);
    EXPECT_EQ(mystuff.cpu_wait, -1.0f); // too few launches to measure
    EXPECT_GE(mystuff.class_time, 1u);
    const unsigned *res = mystuff.h_RES;
    EXPECT_EQ(res[1], exponent);
    EXPECT_EQ(res[2], 19u); // shiftcount for 72 bits
    for (unsigned w = 0; w < 8; w++)
      EXPECT_EQ(res[3 + w], w == r.power_word ? r.power_value : 0u) << "power word " << w;
    EXPECT_EQ(res[11], r.arg6);
    for (int w = 0; w < limbs; w++)
      EXPECT_EQ(res[12 + w], r.limbs[w]) << "k_base limb " << w;
    EXPECT_EQ(res[17], mystuff.h_ktab[0][0]);
    EXPECT_EQ(res[18], launch_granule(r.kernel) / mystuff.vector_size);
    EXPECT_EQ(res[19], res[18]); // the work-group size of a full grid
  }
}

// 66362157 % 4 == 1: twelve reported entries, one a repeat of its neighbour
// and one the value 1.
TEST_F(FakeClassRun, ScriptedDuplicatesAndOverflow)
{
  const unsigned exponent = 66362157;
  const uint64_t k = k_for_bit_level(68, exponent) / 4620 * 4620 + live_class_from(1, exponent);
  class_result c = run_one_class(exponent, 68, 69, k, k + 4620 * 100, 6);
  EXPECT_EQ(c.factors, 10);
  std::vector<std::string> expected = {"M66362157 has a factor: 1000"};
  expected.push_back("M66362157 has a factor: 1002");
  for (int v = 1004; v <= 1009; v++)
    expected.push_back("M66362157 has a factor: " + std::to_string(v));
  EXPECT_EQ(lines_with(c.out, "has a factor"), expected);
  EXPECT_EQ(lines_with(c.out, "additional"),
            std::vector<std::string>{"M66362157: 0 additional factors not shown"});
}

// Many batches through 1, 3 and 10 streams: every stream retires, and the
// batches are the same whatever the number of streams.
TEST_F(FakeClassRun, PipelineDrainsForAnyStreamCount)
{
  const unsigned exponent = 66362156; // % 4 == 0: no factor
  const uint64_t k = k_for_bit_level(68, exponent) / 4620 * 4620 + live_class_from(7, exponent);
  const uint64_t k_last = k + 4620ULL * 400000;
  unsigned grids[3];
  const unsigned streams[3] = {1, 3, 10};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(streams[i]);
    mystuff.num_streams = streams[i];
    class_result c = run_one_class(exponent, 68, 69, k, k_last, 6);
    EXPECT_EQ(c.factors, 0);
    EXPECT_EQ(c.err, "");
    grids[i] = c.grid_count;
    for (unsigned s = 0; s < streams[i]; s++)
      EXPECT_EQ(mystuff.stream_status[s], STREAM_FREE);
  }
  EXPECT_GT(grids[0], 3u);
  EXPECT_EQ(grids[1], grids[0]);
  EXPECT_EQ(grids[2], grids[0]);
}

// Known factors q = 2kp+1, each with the bit level of q.
struct known_factor {
  unsigned exponent;
  int bit_min;
  uint64_t k;
};
const known_factor known_factors[] = {
    {1327712233u, 58, 115750916ULL},          {60004333u, 63, 136606426127ULL},
    {3055985539u, 64, 4815205605ULL},         {3459102077u, 65, 7843311723ULL},
    {50804297u, 67, 1777608657747ULL},        {50863909u, 69, 9428548724480ULL},
    {47644171u, 70, 24735972078953ULL},       {51038681u, 71, 40470748619263ULL},
    {50752613u, 72, 48930580734708ULL},       {53123843u, 74, 341136139967028ULL},
    {3321928703u, 90, 216815004777177520ULL},
    {192214511u, 59, 1946560120ULL}, {139642247u, 62, 26011792320ULL},
};

class ClassRun : public DeviceSuite {
protected:
  static void SetUpTestSuite()
  {
    open_suite("device_class_run", TEST_THREADS_PER_GRID);
  }
  static void TearDownTestSuite()
  {
    close_suite();
  }
  void SetUp() override
  {
    ASSERT_TRUE(opened);
    mystuff.num_streams = 3;
    mystuff.mode = MODE_SELFTEST_ST;
    mystuff.verbosity = 0;
  }
};

// A window of about 2*W class steps around the factor, inside its class.
class_result run_known_factor(const known_factor &f, int kernel, uint64_t W)
{
  if (f.k / 4620 <= W)
    W = f.k / 4620 - 1;
  const uint64_t first = f.k - 4620 * W, last = f.k + 4620 * W;
  return run_one_class(f.exponent, f.bit_min, f.bit_min + 1, first, last, kernel);
}

TEST_F(ClassRun, EveryKernelFindsKnownFactors)
{
  int runs_per_kernel[KERNEL_TABLE_ROWS] = {0};
  for (const known_factor &f : known_factors) {
    mystuff.bit_min = f.bit_min;
    mystuff.bit_max_stage = f.bit_min + 1;
    const std::string line = "M" + std::to_string(f.exponent) + " has a factor: " +
                             decimal((unsigned __int128)f.k * 2 * f.exponent + 1);
    for (int kernel = KERNEL_TOLVAN_CL_71; kernel <= KERNEL_MG88; kernel++) {
      mystuff.bit_min = f.bit_min;
      mystuff.bit_max_stage = f.bit_min + 1;
      if (!kernel_can_run(kernel, &mystuff))
        continue;
      SCOPED_TRACE(testing::Message()
                   << kernel_table[kernel].name << " M" << f.exponent << " bit " << f.bit_min);
      class_result c = run_known_factor(f, kernel, 30000);
      EXPECT_EQ(c.factors, 1);
      EXPECT_EQ(lines_with(c.out, "has a factor"), std::vector<std::string>{line});
      EXPECT_EQ(c.err, "");
      runs_per_kernel[kernel]++;
    }
  }
  // Every kernel a stage can choose was exercised at least once.
  for (int kernel = KERNEL_TOLVAN_CL_71; kernel <= KERNEL_MG62; kernel++)
    EXPECT_GT(runs_per_kernel[kernel], 0) << kernel_table[kernel].name;
}

TEST_F(ClassRun, StreamCountChangesNeitherBatchesNorFactors)
{
  const known_factor &f = known_factors[9]; // 75 bits
  const unsigned streams[3] = {1, 3, 10};
  class_result c[3];
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(streams[i]);
    mystuff.num_streams = streams[i];
    c[i] = run_known_factor(f, 5, 2000000);
    EXPECT_EQ(c[i].factors, 1);
    EXPECT_EQ(c[i].err, "");
  }
  EXPECT_GT(c[0].grid_count, 2 * 10u);
  for (int i = 1; i < 3; i++) {
    EXPECT_EQ(c[i].grid_count, c[0].grid_count);
    EXPECT_EQ(lines_with(c[i].out, "has a factor"), lines_with(c[0].out, "has a factor"));
  }
  // Enough launches for a wait measurement.
  EXPECT_GE(mystuff.cpu_wait, 0.0f);
}

// The class's last batch ends at k_max: a factor one step past it is neither
// tested nor reported, and the candidates tested are the survivors up to
// k_max. The window puts the factor well inside a launch of 16384.
TEST_F(ClassRun, NothingPastKmaxIsTestedOrReported)
{
  for (const known_factor &f : known_factors) {
    for (int kernel = KERNEL_TOLVAN_CL_71; kernel <= KERNEL_MG88; kernel++) {
      mystuff.bit_min = f.bit_min;
      mystuff.bit_max_stage = f.bit_min + 1;
      if (!kernel_can_run(kernel, &mystuff))
        continue;
      SCOPED_TRACE(testing::Message()
                   << kernel_table[kernel].name << " M" << f.exponent << " bit " << f.bit_min);
      const uint64_t first = f.k - 4620 * 20000;
      for (uint64_t last : {f.k - 1, f.k, f.k + 4620 * 30000}) {
        class_result c = run_one_class(f.exponent, f.bit_min, f.bit_min + 1, first, last, kernel);
        EXPECT_EQ(c.factors, last >= f.k ? 1 : 0) << "k_max " << last;
        EXPECT_EQ(c.candidates,
                  reference_survivors(f.exponent, first, last, mystuff.sieve_primes))
            << "k_max " << last;
        EXPECT_EQ(c.err, "");
      }
    }
  }
}

// Whole stages through the real assignment run with the program's own launch
// sizes: every class's tested candidates are its survivors up to k_max.
class StageRun : public DeviceSuite {
protected:
  static void SetUpTestSuite()
  {
    open_suite("device_stage_run", 1u << 20); // GridSize=3
  }
  static void TearDownTestSuite()
  {
    close_suite();
  }
  void SetUp() override
  {
    ASSERT_TRUE(opened);
    mystuff.num_streams = 3;
    mystuff.mode = MODE_NORMAL;
    mystuff.verbosity = 0;
    mystuff.checkpoints = 0;
    mystuff.stop_after_factor = 0;
    mystuff.sieve_primes = 5000; // the reference sieve's cost; the cut does not depend on it
    saved_grid = mystuff.threads_per_grid;
  }
  void TearDown() override
  {
    mystuff.threads_per_grid = saved_grid;
    mystuff.sieve_primes = 25000;
    mystuff.mode = MODE_SELFTEST_ST;
  }
  unsigned saved_grid = 0;
};

// What the counting class runner saw.
struct stage_count {
  int only_class = -1; // run just this class (-1: all)
  uint64_t tested = 0, survivors = 0;
  int classes = 0;
} counted;

int counting_class_run(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel)
{
  if (counted.only_class >= 0 && (int)ms->class_number != counted.only_class)
    return 0;
  const int r = tf_class(k_min, k_max, ms, kernel);
  counted.tested += ms->class_candidates;
  counted.survivors += reference_survivors(ms->exponent, k_min, k_max, ms->sieve_primes);
  counted.classes++;
  return r;
}

int run_stage(unsigned exponent, int bit_min, int bit_max, int only_class, std::string *out)
{
  mystuff.exponent = exponent;
  mystuff.bit_min = bit_min;
  mystuff.bit_max_stage = bit_max;
  mystuff.bit_max_assignment = bit_max;
  counted = stage_count{};
  counted.only_class = only_class;
  int r = 0;
  capture_output([&] { r = tf_with_class_runner(&mystuff, 0, 0, 0, counting_class_run); }, out);
  return r;
}

// tolvan -tf 192214511 58 59 with GridSize=0 reported 748314203195802641, a
// q above 2^59 from the last launch of class 1660.
TEST_F(StageRun, GridSize0Stage58To59ReportsNothingAbove)
{
  mystuff.threads_per_grid = 131072;
  std::string out;
  EXPECT_EQ(run_stage(192214511u, 58, 59, -1, &out), 0);
  EXPECT_EQ(out.find("748314203195802641"), std::string::npos);
  EXPECT_EQ(counted.classes, 960);
  EXPECT_EQ(counted.tested, counted.survivors);
}

// A 60-61 run of M139642247 reported 7264690256124286081 (63 bits, class
// 360) beside its own factor 1174418943362776567 (class 2709).
TEST_F(StageRun, Stage60To61ReportsOnlyItsOwnFactor)
{
  std::string out;
  EXPECT_EQ(run_stage(139642247u, 60, 61, 360, &out), 0);
  EXPECT_EQ(out.find("7264690256124286081"), std::string::npos);
  EXPECT_EQ(counted.tested, counted.survivors);
  EXPECT_EQ(run_stage(139642247u, 60, 61, 2709, &out), 1);
  EXPECT_EQ(lines_with(out, "has a factor"),
            std::vector<std::string>{"M139642247 has a factor: 1174418943362776567"});
  EXPECT_EQ(counted.tested, counted.survivors);
}

// A selftest runs only the window of its class around the known factor:
// 16384 steps on each side, cut at the stage's bounds.
uint64_t window_first, window_last;
int recording_class_run(uint64_t k_min, uint64_t k_max, mystuff_t *, int)
{
  window_first = k_min;
  window_last = k_max;
  return 0;
}

TEST_F(StageRun, SelftestRunsAWindowAroundTheFactor)
{
  const struct row {
    unsigned exponent;
    int bit_min;
    uint64_t k;
  } rows[] = {
      {60003157u, 58, 3404512407ULL},
      {3321928703u, 90, 216815004777177520ULL},
      {1327712233u, 58, 115750916ULL}, // near the stage's first k
      {139642247u, 60, 8256224529ULL}, // class 2709, 5 steps below the stage's last k
  };
  for (int mode : {MODE_SELFTEST_SIMPLE, MODE_SELFTEST_ST2}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << "M" << r.exponent << " mode " << mode);
      mystuff.mode = mode;
      mystuff.exponent = r.exponent;
      mystuff.bit_min = r.bit_min;
      mystuff.bit_max_stage = mystuff.bit_max_assignment = r.bit_min + 1;
      std::string out;
      capture_output([&] { tf_with_class_runner(&mystuff, (unsigned)(r.k % 4620), r.k,
                                                KERNEL_MG88, recording_class_run); },
                     &out);
      const uint64_t stage_first = k_for_bit_level(r.bit_min, r.exponent) / 4620 * 4620;
      const uint64_t stage_last = k_for_bit_level(r.bit_min + 1, r.exponent);
      const uint64_t half = 16384ULL * 4620;
      EXPECT_EQ(window_first % 4620, r.k % 4620);
      EXPECT_EQ((r.k - window_first) % 4620, 0u);
      EXPECT_EQ(window_first, std::max(stage_first + r.k % 4620, r.k - half));
      EXPECT_EQ(window_last, std::min(stage_last, r.k + half));
    }
  }
}

} // namespace
