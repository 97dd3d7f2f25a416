// The program itself on assignments whose bit range no single kernel can run:
// 2^63 to 2^65 with the CPU sieve (no multi-level kernel crosses 2^64), and
// with the GPU sieve from 2^58 and 2^59 (its kernels start at 2^60, so those
// levels run with the CPU sieve). Each must end with 0 and a result line per
// bit level; the known factor of M60003157 between 2^58 and 2^59 must be
// found, also with MoreClasses=0, where the GPU-sieve kernels count 420
// classes; a work file of such lines, with Stages=0, must end up done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/text_lines.h"

namespace {

const char *const FALLBACK_LINE = "this stage sieves on the CPU";

struct whole_run {
  const char *what;
  std::string ini;
  std::vector<std::string> args;
  std::string worktodo;
  std::vector<std::string> results; // the lines of results.txt, each as its start
  int fallbacks;                    // stages run with the CPU sieve under SieveOnGPU=1
};

TEST(StagesProgram, AssignmentsAcrossKernelLimitsRunToTheEnd)
{
  const std::string common = "Verbosity=1\nCheckpoints=1\nStopAfterFactor=1\nGPUSieveSize=4\n"
                             "SievePrimes=25000\nSievePrimesAdjust=0\nPrintMode=1\n";
  const std::vector<whole_run> runs = {
      {"CPU sieve, 2^63 to 2^65",
       common + "SieveOnGPU=0\nStages=1\n",
       {"-d", "11", "-tf", "4294967291", "63", "65"},
       "",
       {"no factor for M4294967291 from 2^63 to 2^64 [",
        "no factor for M4294967291 from 2^64 to 2^65 ["},
       0},
      {"GPU sieve, 2^59 to 2^61",
       common + "SieveOnGPU=1\nStages=1\n",
       {"-d", "11", "-tf", "60003157", "59", "61"},
       "",
       {"no factor for M60003157 from 2^59 to 2^60 [",
        "no factor for M60003157 from 2^60 to 2^61 ["},
       1},
      {"GPU sieve, work file with Stages=0",
       common + "SieveOnGPU=1\nStages=0\n",
       {"-d", "11"},
       "Factor=N/A,60003157,58,59\nFactor=N/A,4294967291,63,65\n",
       {"M60003157 has a factor: 408562984931337799 [TF:58:59:",
        "found 1 factor for M60003157 from 2^58 to 2^59 [",
        "no factor for M4294967291 from 2^63 to 2^64 [",
        "no factor for M4294967291 from 2^64 to 2^65 ["},
       1},
      {"GPU sieve with MoreClasses=0: the CPU-sieve kernels of their own build",
       common + "SieveOnGPU=1\nStages=1\nMoreClasses=0\n",
       {"-d", "11", "-tf", "60003157", "58", "59"},
       "",
       {"M60003157 has a factor: 408562984931337799 [TF:58:59:",
        "found 1 factor for M60003157 from 2^58 to 2^59 ["},
       1},
  };
  for (const whole_run &r : runs) {
    SCOPED_TRACE(r.what);
    const std::string dir = make_temp_dir("stages_program");
    copy_kernel_files(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl", dir);
    write_file(dir + "/tolvan.ini", r.ini);
    if (!r.worktodo.empty())
      write_file(dir + "/worktodo.txt", r.worktodo);
    const program_result run = run_program(TOLVAN_EXE, r.args, dir);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("No suitable kernel"), std::string::npos) << run.out;
    EXPECT_EQ(count_of(run.out, FALLBACK_LINE), (size_t)r.fallbacks) << run.out;

    const std::vector<std::string> lines = lines_of(read_file(dir + "/results.txt"));
    ASSERT_EQ(lines.size(), r.results.size()) << read_file(dir + "/results.txt");
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_EQ(lines[i].compare(0, r.results[i].size(), r.results[i]), 0) << lines[i];
      // A level below 2^60 is the CPU sieve's, with a CPU-sieve kernel.
      const bool below_60 = lines[i].find("2^59 to") != std::string::npos ||
                            lines[i].find("2^58 to") != std::string::npos ||
                            lines[i].find("TF:58:") != std::string::npos;
      if (r.fallbacks > 0) {
        EXPECT_EQ(lines[i].find("_gs_") == std::string::npos, below_60) << lines[i];
      }
    }
    if (!r.worktodo.empty()) {
      EXPECT_EQ(read_file(dir + "/worktodo.txt"), "") << "every assignment done";
    }
    remove_tree(dir);
  }
}

} // namespace
