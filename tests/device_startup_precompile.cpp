// The real program's start-up on an empty PoCL kernel cache, where the
// selftest's kernels are compiled ahead of it in helper processes: the
// start-up selftest still runs every test of every kernel it runs without
// them and passes, also once the cache is warm; and a kernel that finds
// nothing still fails it, since the helpers only compile what the program
// then runs itself.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/selftest.h"
#include "driver/stages.h"
#include "engine/kernel_table.h"
#include "platform/platform.h"
#include "support/run_program.h"

namespace {

std::map<int, int> tests_per_kernel;

int count_test(mystuff_t *, unsigned, uint64_t, int kernel)
{
  tests_per_kernel[kernel]++;
  return 0;
}

// The start-up selftest's tests, kernel by kernel, as the selftest itself
// chooses them with the sieve given and 4620 classes (the ini file below):
// with the GPU sieve, the rows below its kernels take the CPU sieve's.
std::map<int, int> expected_tests(int sieve_on_gpu)
{
  mystuff_set_defaults(&mystuff);
  mystuff.sieve_on_gpu = sieve_on_gpu;
  mystuff.more_classes = 1;
  mystuff.num_classes = 4620;
  mystuff.sieve_primes = mystuff.sieve_primes_max = mystuff.sieve_primes_min = 5000;
  stage_sieve_init(&mystuff, 1u << 20);
  tests_per_kernel.clear();
  testing::internal::CaptureStdout();
  run_selftest_with(&mystuff, MODE_SELFTEST_SIMPLE, count_test);
  testing::internal::GetCapturedStdout();
  return tests_per_kernel;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
  size_t at = text.find(from);
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

class StartUpPrecompile : public testing::Test {
protected:
  void SetUp() override
  {
    dir = make_temp_dir("startup_precompile");
    copy_kernel_files(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl", dir);
    kernels = read_file(dir + "/tolvan_Kernels.cl");
    write_ini(0);
  }
  void TearDown() override
  {
    remove_tree(dir);
  }
  // Verbosity 2 names the helpers' work; no work file, so the program ends
  // right after the start-up selftest.
  void write_ini(int sieve_on_gpu)
  {
    std::string ini = read_file(TOLVAN_BINARY_DIR "/tolvan.ini");
    ASSERT_NE(ini.find("\nMoreClasses=1\n"), std::string::npos);
    ini = replaced(ini, "\nVerbosity=1\n", "\nVerbosity=2\n");
    ini = replaced(ini, "\nSieveOnGPU=1\n", "\nSieveOnGPU=0\n");
    if (sieve_on_gpu)
      ini = replaced(ini, "\nSieveOnGPU=0\n", "\nSieveOnGPU=1\n");
    write_file(dir + "/tolvan.ini", ini);
  }
  program_result run(void)
  {
    return run_program(TOLVAN_EXE, {"-d", "11"}, dir, {"POCL_CACHE_DIR=" + dir + "/pocl-cache"});
  }
  std::string dir;
  std::string kernels;
};

std::string statistics_line(const char *label, int count)
{
  char line[80];
  snprintf(line, sizeof(line), "  %-26s%d\n", label, count);
  return line;
}

TEST_F(StartUpPrecompile, ColdCacheRunsEveryTestOfEveryKernelAndPasses)
{
  for (int sieve_on_gpu = 0; sieve_on_gpu <= 1; sieve_on_gpu++) {
    SCOPED_TRACE(sieve_on_gpu ? "GPU sieve" : "CPU sieve");
    write_ini(sieve_on_gpu);
    remove_tree(dir + "/pocl-cache");
    const std::map<int, int> expected = expected_tests(sieve_on_gpu);
    int tests = 0;
    for (const auto &k : expected)
      tests += k.second;
    // CPU sieve: every kernel from tolvan_cl_63 to cl_mg62; GPU sieve: its 13
    // and the two CPU-sieve kernels of the rows at 2^58.
    ASSERT_EQ(expected.size(), sieve_on_gpu ? 15u : 16u);

    for (const char *cache : {"cold", "warm"}) {
      SCOPED_TRACE(std::string(cache) + " PoCL cache");
      program_result r = run();
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find(statistics_line("number of tests", tests) +
                           statistics_line("successful tests", tests) + "\nselftest PASSED!\n"),
                std::string::npos)
          << r.out;
      // The helpers ran, so the selftest above found their work.
      if (std::string(cache) == "cold" && os_cpus_of_this_thread() >= 2) {
        EXPECT_NE(r.out.find("Compiled " + std::to_string(expected.size()) + " kernels in "),
                  std::string::npos)
            << r.out;
      }
    }
  }
}

TEST_F(StartUpPrecompile, KernelThatFindsNothingStillFailsTheSelftestOnAColdCache)
{
  const std::string real = "BARRETT32_KERNEL(cl_barrett32_77)\n";
  ASSERT_NE(kernels.find(real), std::string::npos) << "the kernel file's layout changed";
  write_file(dir + "/tolvan_Kernels.cl",
             replaced(kernels, real,
                      "__kernel void cl_barrett32_77(uint exp, k3_arg k_base, __global const uint "
                      "*k_tab, uint shiftcount, b8_arg b_preinit, __global uint *RES, int "
                      "bit_max65 RESIDUE_PARAM)\n{\n}\n"));
  const std::map<int, int> expected = expected_tests(0);
  int tests = 0;
  for (const auto &k : expected)
    tests += k.second;
  int id = 0;
  while (std::string(kernel_table[id].name) != "cl_barrett32_77")
    id++;
  const int broken = expected.at(id);
  ASSERT_GT(broken, 0);

  program_result r = run();
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_NE(r.out.find(statistics_line("number of tests", tests) +
                       statistics_line("successful tests", tests - broken) +
                       statistics_line("no factor found", broken) + "\nselftest FAILED!\n"),
            std::string::npos)
      << r.out;
}

// A helper launches what its list names, the first stage's kernel in the
// stage's shape too, and leaves every file of the folder to the process that
// started it: no lock file, no results, no binary kernel file.
TEST_F(StartUpPrecompile, HelperLaunchesItsListAndTouchesNoFileOfTheFolder)
{
  write_file(dir + "/tolvan.ini", read_file(dir + "/tolvan.ini") + "\nUseBinfile=kernels.bin\n");
  const std::string before = run_program("/bin/ls", {"-A", dir}, dir).out;
  ASSERT_NE(before.find("tolvan_Kernels.cl\n"), std::string::npos) << before;
  ASSERT_EQ(before.find("pocl-cache"), std::string::npos) << before;
  const std::string cache = "POCL_CACHE_DIR=" + dir + "/pocl-cache";
  const struct {
    const char *list;
    int exit_code;
  } cases[] = {
      {"6,12,stage:66362159:64:65", 0},
      {"stage:4294967291:71:72", 0},
      {"6,x", 1},
      {"6,,12", 1},
      {"2", 0},
      {"26", 0},
      {"25", 1},
      {"stage:66362159:64", 1},
      {"stage:66362159:65:64", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    program_result r = run_program(TOLVAN_EXE, {"-d", "11", "-tf", "66362159", "64", "65"}, dir,
                                   {cache, std::string("TOLVAN_PRECOMPILE=") + c.list});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  }
  program_result listing = run_program("/bin/ls", {"-A", dir}, dir);
  EXPECT_EQ(listing.out, "pocl-cache\n" + before);
}

} // namespace
