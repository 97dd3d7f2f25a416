// --perftest run as the program itself on the CPU device, once with short test lists and one
// repetition, once with an ini file without them: the order of the phases and their headers, the
// prime counts as each sieve takes them, the missing-list messages, the closing lines and the
// exit code. The timings are printed by the program but never looked at here.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "diagnostics/perftest.h"
#include "opencl/device.h"

#include "support/device_fixture.h"
#include "support/run_program.h"
#include "support/text_lines.h"

namespace {

// Checks what a performance test prints, by two routes. The fixture gives a test its own folder
// with the kernel files; run() writes the ini text there, starts the program and hands back its
// captured streams and exit code. The texts then go through expect_in_order, which tolerates
// anything between the expected pieces, so the timings can vary. The stop test calls perftest()
// inside the test process instead, so it has to set up the shared mystuff first and clear its stop
// count afterwards.
class PerftestProgram : public ::testing::Test {
protected:
  void SetUp() override
  {
    dir = make_temp_dir("device_perftest");
    ASSERT_FALSE(dir.empty());
    copy_kernel_files(kernel_source_path(), dir);
  }
  void TearDown() override
  {
    remove_tree(dir);
  }
  program_result run(const std::string &ini, const std::vector<std::string> &args)
  {
    // Written before the start, since the ini text decides which phases have lists to work
    // through.
    write_file(dir + "/tolvan.ini", ini);
    return run_program(TOLVAN_EXE, args, dir);
  }
  std::string dir;
};

// Each text must follow the one before it.
void expect_in_order(const std::string &out, const std::vector<std::string> &texts)
{
  size_t at = 0;
  for (const std::string &t : texts) {
    size_t found = out.find(t, at);
    // A fatal assertion in a void helper leaves only the helper: the first missing text ends this
    // search, and the calling test goes on with its other checks.
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": \"" << t << "\"\n"
                                        << out;
    // Moving past the match means two expected texts cannot share characters, and a text listed
    // twice needs two separate occurrences, as with the two 24 kiB rows.
    at = found + t.size();
  }
}

// Compared with the exact end of the output, so a change of title or spacing in these phases fails
// both tests that run the program.
const char *const closing = "5. tolvan_cl_71 kernel\n  soon\n6. barrett_79 kernel\n  soon\n"
                            "7. barrett_92 kernel\n  soon\n";

TEST_F(PerftestProgram, AllPhasesWithShortLists)
{
  // The list values lie outside what the sieves take, which the expected headers show: 100 and
  // 2000000 become 254 and 1000000 for the CPU sieve, while the GPU sieve caps the larger one at
  // 1075766 and lists the smaller as 100 in the rate table but 54 in the summary.
  program_result r = run("GridSize=0\nTestSieveSizes=1,2\nTestSievePrimes=100,2000000\n"
                         "TestGPUSieveSizes=4\n",
                         {"-d", "11", "--perftest", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_in_order(r.out, {
                             "\n\nPerftest\n\n",
                             "Generate list of the first 1000000 primes: ",
                             " ms\n\nGenerate list of the first 1075766 primes for GPU sieving: ",
                             "1. CPU-Sieve-Init (once per class, 960 times per test, avg. for 1 "
                             "iterations)\n\tInit_class(sieveprimes=   5000):    ",
                             "\tInit_class(sieveprimes=1000000):    ",
                             "\n2. CPU-Sieve (output rate M/s)\n",
                             "SievePrimes:     254 1000000\nSieveSizeLimit\n    24 kiB  ",
                             "\n    24 kiB  ",
                             "\n\nBest SieveSizeLimit for\nSievePrimes:     254 1000000\n",
                             "\n3. Memory copy to GPU (blocks of 524288 bytes)\n",
                             "\n  Standard copy, standard queue:\n       5 MB in ",
                             "\n  Standard copy, profiled queue:\n       5 MB in ",
                             " (profiled data)\n       0 MB in ",
                             " (profiled data, peak)\n",
                             "\n  Standard copy, two queues:\n       5 MB in ",
                             "\nReinitializing with gpu_sieving enabled.\n",
                             "\n4. GPU sieve, 1 iterations each\n\n gpusieve_init: ",
                             " ms (CPU work)\n gpusieve_init_exponent: ",
                             " ms (CalcModularInverses)\n gpusieve_init_class: ",
                             " ms (CalcBitToClear)\n gpusieve: ",
                             " ms (SegSieve)\n ",
                             "GPU sieve raw rate (input rate M/s)\nSievePrimes:     100 1075766\n"
                             "GPUSieveSize  \n     4 MBit  ",
                             "\n\nBest GPUSieveSize for\nSievePrimes:      54 1075766\n"
                             "at MiB:            4       4\nmax M/s:    ",
                             "\nSurvivors:  ",
                             "\nremoval rate\n  average:  ",
                             "\n  incremental:   n/a ",
                             std::string("\n\n") + closing,
                         });
  // The ordered check proves at least two rows; this rules out a third. Sizes 1 and 2 both end up
  // as a 24 kiB row.
  EXPECT_EQ(count_of(r.out, "\n    24 kiB  "), 2u);
  EXPECT_EQ(r.out.substr(r.out.size() - std::string(closing).size()), closing);
  // The raw rate of the GPU-sieve factoring kernel is measured.
  EXPECT_NE(r.out.find(" ms = "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" M/s (raw rate, cl_barrett15_69_gs)\n\n "), std::string::npos) << r.out;
}

TEST_F(PerftestProgram, WithoutTestListsThePhasesThatNeedThemStop)
{
  // No repetition count is given here, so the headers below must show the default of 10.
  program_result r = run("GridSize=0\n", {"-d", "11", "--perftest"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_in_order(r.err,
                  {"  Could not read TestSieveSizes from tolvan.ini - not testing CPU Sieve\n",
                   "  Could not read TestGPUSieveSizes from tolvan.ini - not testing GPU "
                   "Sieve\n"});
  // The header of phase 3 comes directly after that of phase 2, so no table was printed between
  // them. Phase 4 still runs its single timings up to SegSieve; only its rate table is left out,
  // as the next check confirms.
  expect_in_order(r.out, {"avg. for 10 iterations)\n", "\n2. CPU-Sieve (output rate M/s)\n\n3. ",
                          "\n4. GPU sieve, 10 iterations each\n", " ms (SegSieve)\n "});
  EXPECT_EQ(r.out.find("GPU sieve raw rate"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - std::string(closing).size()), closing) << r.out;
}

// A stop request already counted when the test starts ends it after the first preamble step, with
// the device layer released and without the closing lines.
TEST(PerftestStop, RequestEndsTheTestAtTheNextPointWithOne)
{
  const std::string kernel_dir = enter_kernel_dir("device_perftest_stop");
  device_test_settings(&mystuff);
  snprintf(mystuff.inifile, sizeof(mystuff.inifile), "absent.ini");
  mystuff.quit = 1;
  // Differs from the expected 1, so the check below passes only on a value perftest returned.
  int rc = -1;
  std::string out;
  capture_output([&] { rc = perftest(1, 11); }, &out);
  // Back to the default actions, so that no handler set during the call stays active for later
  // tests in this process.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // The count is global: left at 1, it would look like a pending stop request to whatever runs
  // next.
  mystuff.quit = 0;
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("\n\nPerftest\n\nGenerate list of the first 1000000 primes: "),
            std::string::npos)
      << out;
  // These five characters end the first timing, so nothing may be printed after the first prime
  // list.
  EXPECT_EQ(out.substr(out.size() - 5), " ms\n\n") << out;
  EXPECT_EQ(out.find("for GPU sieving"), std::string::npos) << out;
  EXPECT_EQ(context, nullptr);
  leave_kernel_dir(kernel_dir);
}

} // namespace
