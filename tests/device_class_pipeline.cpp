// The overlapped class run through the real assignment run and kernels: while
// one class's kernels run, the next classes are sieved (in spans of a class,
// by several threads) and started. Every class must still test exactly its
// survivors up to k_max and report exactly its own factors; the batches must
// not depend on the number of sieve threads; and a stop in the middle of a
// stage must leave a checkpoint naming only classes that finished, so that
// the resumed run neither skips nor repeats a class.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/assignment_run.h"
#include "engine/candidates.h"
#include "engine/class_pipeline.h"
#include "engine/class_run.h"
#include "sieve/cpu_sieve.h"
#include "support/device_fixture.h"
#include "support/survivor_reference.h"
#include "support/run_program.h"
#include "support/text_lines.h"

namespace {

// M60003157 has the factor 408562984931337799 (k = 3404512407, class 2067)
// between 2^58 and 2^59; a class there spans about 2.7 sieve segments, so at
// 8192 candidates per launch it is several jobs, each of several launches.
constexpr unsigned ONE_FACTOR_EXPONENT = 60003157u;
constexpr int FACTOR_CLASS = 2067;
const char *const ONE_FACTOR = "M60003157 has a factor: 408562984931337799";
// M1327712233 has two factors between 2^58 and 2^59, in classes 471 and 1436.
constexpr unsigned TWO_FACTOR_EXPONENT = 1327712233u;

struct class_record {
  int factors;
  unsigned launches;
  uint64_t candidates;
  uint64_t survivors;
};

// What the class runs returned, class by class, in the order run.
struct pipeline_log {
  std::vector<int> order;
  std::map<int, class_record> classes;
  int stop_after = -1; // request a stop after this many classes
  bool count_survivors = false;
} seen;

int recording_class_run(uint64_t k_min, uint64_t k_max, mystuff_t *ms, int kernel)
{
  const int r = tf_class(k_min, k_max, ms, kernel);
  const int c = (int)ms->class_number;
  seen.order.push_back(c);
  class_record rec{r, ms->grid_count, ms->class_candidates, 0};
  if (seen.count_survivors)
    rec.survivors = reference_survivors(ms->exponent, k_min, k_max, ms->sieve_primes);
  seen.classes[c] = rec;
  if (seen.stop_after > 0 && (int)seen.order.size() == seen.stop_after)
    ms->quit = 1;
  return r;
}

int run_stage(unsigned exponent, std::string *out)
{
  mystuff.exponent = exponent;
  mystuff.bit_min = 58;
  mystuff.bit_max_stage = mystuff.bit_max_assignment = 59;
  int r = 0;
  capture_output([&] { r = tf_with_class_runner(&mystuff, 0, 0, 0, recording_class_run); }, out);
  return r;
}

// Last finished class recorded in M<p>.ckp, -1 when there is none.
int checkpoint_class(unsigned exponent)
{
  int c = -1, found = 0;
  if (checkpoint_read(exponent, 58, 59, &c, &found, 0) != 1)
    return -1;
  return c;
}

class Pipeline : public DeviceSuite {
protected:
  static void SetUpTestSuite()
  {
    open_suite("device_class_pipeline", 8192);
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
    mystuff.checkpoints = 1;
    mystuff.checkpoint_delay = 100000; // only a stop request writes one
    mystuff.stop_after_factor = 0;
    mystuff.sieve_primes = 5000;
    mystuff.quit = 0;
    seen = pipeline_log();
    checkpoint_delete(ONE_FACTOR_EXPONENT);
    checkpoint_delete(TWO_FACTOR_EXPONENT);
    remove("results.txt");
  }
  void TearDown() override
  {
    mystuff.quit = 0;
    mystuff.sieve_primes = 25000;
    mystuff.checkpoints = 0;
    mystuff.mode = MODE_SELFTEST_ST;
    class_pipeline_sieve_threads(0);
  }
};

// Thirty classes around the factor's, from a checkpoint before them to a
// stop after them, once with one sieve thread and once with four.
TEST_F(Pipeline, FactorComesWithItsClassWhateverTheSieveThreads)
{
  std::map<int, class_record> runs[2];
  const unsigned threads[2] = {1, 4};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(testing::Message() << threads[i] << " sieve threads");
    class_pipeline_sieve_threads(threads[i]);
    seen = pipeline_log();
    seen.count_survivors = true;
    seen.stop_after = 30;
    mystuff.quit = 0;
    remove("results.txt");
    checkpoint_delete(ONE_FACTOR_EXPONENT);
    checkpoint_write(ONE_FACTOR_EXPONENT, 58, 59, FACTOR_CLASS - 100, 0);
    std::string out;
    EXPECT_EQ(run_stage(ONE_FACTOR_EXPONENT, &out), RET_QUIT);
    ASSERT_EQ(seen.order.size(), 30u);
    EXPECT_LT(seen.order.front(), FACTOR_CLASS);
    EXPECT_GT(seen.order.back(), FACTOR_CLASS);
    for (const auto &entry : seen.classes) {
      SCOPED_TRACE(testing::Message() << "class " << entry.first);
      EXPECT_EQ(entry.second.factors, entry.first == FACTOR_CLASS ? 1 : 0);
      EXPECT_EQ(entry.second.candidates, entry.second.survivors);
      EXPECT_GT(entry.second.launches, 3u); // several jobs and spills per class
    }
    EXPECT_EQ(lines_with(out, "has a factor"), std::vector<std::string>{ONE_FACTOR});
    EXPECT_EQ(lines_with(read_file("results.txt"), "has a factor").size(), 1u);
    EXPECT_EQ(checkpoint_class(ONE_FACTOR_EXPONENT), seen.order.back());
    runs[i] = seen.classes;
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (const auto &entry : runs[0]) {
    SCOPED_TRACE(testing::Message() << "class " << entry.first);
    const class_record &other = runs[1][entry.first];
    EXPECT_EQ(other.launches, entry.second.launches);
    EXPECT_EQ(other.candidates, entry.second.candidates);
  }
}

// Stops after a varying number of classes while later classes are already
// sieved and running; the resumed runs continue after the checkpoint. Over
// all runs every live class runs exactly once and both factors are reported
// once each.
TEST_F(Pipeline, StopsAndResumesNeitherSkipNorRepeatAClass)
{
  class_pipeline_sieve_threads(3);
  std::vector<int> all;
  std::string results_out;
  const int stops[] = {1, 150, 2, 400};
  for (int stop : stops) {
    seen = pipeline_log();
    seen.stop_after = stop;
    std::string out;
    EXPECT_EQ(run_stage(TWO_FACTOR_EXPONENT, &out), RET_QUIT);
    ASSERT_EQ(seen.order.size(), (size_t)stop);
    EXPECT_EQ(checkpoint_class(TWO_FACTOR_EXPONENT), seen.order.back());
    all.insert(all.end(), seen.order.begin(), seen.order.end());
    mystuff.quit = 0;
  }
  seen = pipeline_log();
  std::string out;
  EXPECT_EQ(run_stage(TWO_FACTOR_EXPONENT, &out), 2);
  all.insert(all.end(), seen.order.begin(), seen.order.end());
  std::vector<int> live;
  for (int c = 0; c < 4620; c++)
    if (class_is_live(c, TWO_FACTOR_EXPONENT, 0))
      live.push_back(c);
  EXPECT_EQ(all, live);
  const std::string results = read_file("results.txt");
  EXPECT_EQ(lines_with(results, "has a factor").size(), 2u) << results;
  EXPECT_EQ(lines_with(results, "found 2 factors").size(), 1u) << results;
}

} // namespace
