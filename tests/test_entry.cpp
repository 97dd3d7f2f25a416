// The command line (every option, message and exit code), the help text, and
// the main loop driven by a stand-in for the stage run: stage split, work-file
// updates, StopAfterFactor, stop requests and errors.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "driver/entry.h"
#include "engine/candidates.h"
#include "opencl/device.h"
#include "support/run_program.h"
#include "workfiles/locking.h"

namespace {

// Outcome of one parse_commandline() call. The two streams are kept apart because the tests also
// check which of them a message goes to.
struct parsed {
  int code;
  cmdline_locals locals;
  std::string out;
  std::string err;
};

// Runs parse_commandline() as main would, with "tolvan" as argv[0]. The global mystuff is reset
// first, so a call sees no option of an earlier one, and the settings that land there rather than
// in locals can be read until the next call.
parsed parse(std::vector<std::string> args)
{
  args.insert(args.begin(), "tolvan");
  std::vector<char *> argv;
  // The pointers are taken only after the insert above, which moves the strings. They point into
  // args, so args must stay unchanged until the parser has returned.
  for (std::string &a : args)
    argv.push_back(&a[0]);
  // The list ends with a null pointer as a real argv does; args.size() leaves it out of the count.
  argv.push_back(nullptr);
  mystuff_set_defaults(&mystuff);
  parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.code = parse_commandline((int)args.size(), argv.data(), &mystuff, &p.locals);
  fflush(stdout);
  fflush(stderr);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

// Compared character by character with the program's output. The name after "Usage: " is the one
// passed as argv[0], which is "tolvan" in parse() and the path of the executable in the Program
// tests.
const char *const help_text =
    "Usage: tolvan [options]\n"
    "  -h|--help              display this help and exit\n"
    "  -d <xy>                specify to use OpenCL platform number x and\n"
    "                         device number y in this program\n"
    "  -d c                   force using all CPUs\n"
    "  -d g                   force using the first GPU\n"
    "  -v <n>                 verbosity level: 0=terse, 1=normal, 2=verbose, 3=debug\n"
    "  -tf <exp> <min> <max>  trial factor M<exp> from 2^<min> to 2^<max> and exit\n"
    "                         instead of parsing the worktodo file\n"
    "  -i|--inifile <file>    load <file> as inifile (default: tolvan.ini)\n"
    "  -st                    run builtin selftest (1500 testcases) and exit\n"
    "  -st2                   run builtin selftest (33000 testcases) and exit\n"
    "\n"
    "options for debugging purposes\n"
    "  --timertest            run test of timer functions and exit\n"
    "  --sleeptest            run test of sleep functions and exit\n"
    "  --perftest             run performance test of the sieve and other parts, then exit\n"
    "  --CLtest               run test of some OpenCL functions and exit\n"
    "                         specify -d before --CLtest to test the specified device\n";

// The bit count comes from the pointer size of the test binary, 8 bytes giving "64bit", so the
// tests that run the real program need it built for the same width.
std::string banner()
{
  return std::string("tolvan 0.14zuz4-Win (") + std::to_string(sizeof(void *) * 8) +
         "bit build)\n\n";
}

// Had the scan gone on after -h, "-bogus" would have given exit code 1 and a message on standard
// error.
TEST(CommandLine, HelpPrintsBannerAndTextAndStopsLooking)
{
  parsed p = parse({"-h", "-bogus"});
  EXPECT_EQ(p.locals.action, CMD_EXIT);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.out, banner() + help_text);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(parse({"--help"}).out, banner() + help_text);
}

// Both texts are the complete output of their stream, so a message on the wrong stream fails
// twice.
struct error_case {
  std::vector<std::string> args;
  const char *out;
  const char *err;
};

TEST(CommandLine, ErrorsEndWithOneAndTheirMessage)
{
  // The first error ends the scan: "-x" wins over the "-h" behind it, so no help appears. Only the
  // unknown option is reported on standard error. The twenty-digit numbers are too large even for
  // 64 bits, and 99999999999 is too large for a 32-bit exponent; both must be refused instead of
  // wrapping to some other value.
  const error_case cases[] = {
      {{"-x", "-h"}, "", "ERROR: unknown option '-x'\n"},
      {{"-v"}, "ERROR: no verbosity level specified for option \"-v\"\n", ""},
      {{"-v", "2x"}, "ERROR: can't parse verbosity level for option \"-v\"\n", ""},
      {{"-v", "99999999999999999999"},
       "ERROR: can't parse verbosity level for option \"-v\"\n",
       ""},
      {{"-v", " "}, "ERROR: can't parse verbosity level for option \"-v\"\n", ""},
      {{"-d", " "}, "ERROR: can't parse <device number> for option \"-d\"\n", ""},
      {{"-d"}, "ERROR: no device number specified for option \"-d\"\n", ""},
      {{"-d", "2x"}, "ERROR: can't parse <device number> for option \"-d\"\n", ""},
      {{"-d", "99999999999999999999"},
       "ERROR: can't parse <device number> for option \"-d\"\n",
       ""},
      {{"-tf", "66362159", "64"}, "ERROR: missing parameters for option \"-tf\"\n", ""},
      {{"-tf", "66362159x", "64", "65"},
       "ERROR: can't parse parameter <exp> for option \"-tf\"\n",
       ""},
      {{"-tf", "99999999999", "64", "65"},
       "ERROR: can't parse parameter <exp> for option \"-tf\"\n",
       ""},
      {{"-tf", "66362159", "6 4", "65"},
       "ERROR: can't parse parameter <min> for option \"-tf\"\n",
       ""},
      {{"-tf", "66362159", "64", "65."},
       "ERROR: can't parse parameter <max> for option \"-tf\"\n",
       ""},
      {{"-v", ""}, "ERROR: can't parse verbosity level for option \"-v\"\n", ""},
      {{"-d", ""}, "ERROR: can't parse <device number> for option \"-d\"\n", ""},
      {{"-i"}, "ERROR: no file specified for option \"-i\"\n", ""},
      {{"-st", "--inifile"}, "ERROR: no file specified for option \"--inifile\"\n", ""},
  };
  for (const error_case &c : cases) {
    // Cases such as {"-v"} have a single argument, so the second is read only if it is there.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    parsed p = parse(c.args);
    EXPECT_EQ(p.locals.action, CMD_EXIT);
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
  }
}

// args needs exactly three entries, because the test reads all three for its trace without looking
// at the size. Standard error must stay empty in each case.
struct tf_case {
  std::vector<std::string> args; // after -tf
  std::string out;               // everything printed
};

// Builds the two warning lines for numbers that parse but make no valid assignment. The warning
// must bring its own newline, and numbers is the text from the exponent up to the upper power, as
// in "999999 from 2^64 to 2^65".
std::string tf_refused(const char *warning, const char *numbers)
{
  return std::string(warning) + "         Ignoring TF M" + numbers + "!\n";
}

// A -tf assignment that cannot run ends with 1 and always says why, before
// and after -v alike: the verbosity is not known until the settings are read.
TEST(CommandLine, TfArgumentsThatCannotRunSayWhy)
{
  const char *const cannot = "ERROR: cannot run -tf ";
  // The first six rows parse and are then refused by a check of the values; the others fail in
  // parsing and print one line. A minus sign shows the difference: "-1" as <min> is a number below
  // 1, while "-66362159" is no exponent at all. 4294967296 is 2^32, one more than 32 bits hold,
  // and 4294967360 is 2^32 + 64, which would pass as a plausible 64 if it were cut to 32 bits.
  const tf_case cases[] = {
      {{"4293000521", "59", "58"},
       tf_refused("WARNING: bit_min >= bit_max doesn't make sense!\n",
                  "4293000521 from 2^59 to 2^58") +
           cannot + "4293000521 59 58, see the warning above\n"},
      {{"66362159", "58", "96"},
       tf_refused("WARNING: bit_max > 95 is not supported!\n", "66362159 from 2^58 to 2^96") +
           cannot + "66362159 58 96, see the warning above\n"},
      {{"66362159", "0", "1"},
       tf_refused("WARNING: bit_min < 1 doesn't make sense!\n", "66362159 from 2^0 to 2^1") +
           cannot + "66362159 0 1, see the warning above\n"},
      {{"66362159", "-1", "61"},
       tf_refused("WARNING: bit_min < 1 doesn't make sense!\n", "66362159 from 2^-1 to 2^61") +
           cannot + "66362159 -1 61, see the warning above\n"},
      {{"66362158", "64", "65"},
       tf_refused("WARNING: exponent is not prime!\n", "66362158 from 2^64 to 2^65") + cannot +
           "66362158 64 65, see the warning above\n"},
      {{"999999", "64", "65"},
       tf_refused("WARNING: exponents < 1000000 are not supported!\n", "999999 from 2^64 to 2^65") +
           cannot + "999999 64 65, see the warning above\n"},
      {{"", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n"},
      {{"66362159", "", "65"}, "ERROR: can't parse parameter <min> for option \"-tf\"\n"},
      {{"66362159", "64", ""}, "ERROR: can't parse parameter <max> for option \"-tf\"\n"},
      {{"-66362159", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n"},
      {{"+66362159", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n"},
      {{" 66362159", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n"},
      {{"4294967296", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n"},
      {{"66362159", "4294967360", "65"}, "ERROR: can't parse parameter <min> for option \"-tf\"\n"},
      {{"66362159", "64", "6.5e1"}, "ERROR: can't parse parameter <max> for option \"-tf\"\n"},
  };
  for (const tf_case &c : cases) {
    for (bool verbose_first : {false, true}) {
      std::vector<std::string> args = {"-tf"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (verbose_first)
        args.insert(args.begin(), {"-v", "0"});
      SCOPED_TRACE("-tf '" + c.args[0] + "' '" + c.args[1] + "' '" + c.args[2] + "'" +
                   (verbose_first ? " after -v 0" : ""));
      parsed p = parse(args);
      EXPECT_EQ(p.locals.action, CMD_EXIT);
      EXPECT_EQ(p.code, 1);
      EXPECT_EQ(p.out, c.out);
      EXPECT_EQ(p.err, "");
    }
  }
}

TEST(CommandLine, OptionsSetTheirValues)
{
  // A negative level is no error: it is raised to 0 with a warning and the program still runs.
  parsed p = parse({"-v", "-3"});
  EXPECT_EQ(p.locals.action, CMD_RUN);
  EXPECT_EQ(p.out, "WARNING: minumum verbosity level is 0\n");
  EXPECT_EQ(mystuff.verbosity, 0);

  EXPECT_EQ(parse({"-d", "c"}).locals.device_number, DEVICE_NUMBER_CPU);
  EXPECT_EQ(parse({"-d", "cpu"}).locals.device_number, DEVICE_NUMBER_CPU);
  EXPECT_EQ(parse({"-d", "g"}).locals.device_number, DEVICE_NUMBER_FIRST_GPU);
  EXPECT_EQ(parse({"-d", "12"}).locals.device_number, 12);
  // A repeated option overwrites the earlier value, so the last one counts.
  EXPECT_EQ(parse({"-d", "12", "-d", "11"}).locals.device_number, 11);

  // An empty argument is no number (it used to give device 0 or verbosity 0).
  p = parse({"-d", "12", "-d", ""});
  EXPECT_EQ(p.locals.action, CMD_EXIT);
  EXPECT_EQ(p.code, 1);
  p = parse({"-v", "2", "-v", ""});
  EXPECT_EQ(p.locals.action, CMD_EXIT);
  EXPECT_EQ(p.code, 1);

  // The three numbers switch the work file off, and a valid assignment prints nothing at this
  // point.
  p = parse({"-tf", "66362159", "64", "68"});
  EXPECT_EQ(p.locals.action, CMD_RUN);
  EXPECT_EQ(p.locals.use_worktodo, 0);
  EXPECT_EQ(p.locals.tf_exponent, 66362159u);
  EXPECT_EQ(p.locals.tf_bit_min, 64);
  EXPECT_EQ(p.locals.tf_bit_max, 68);
  EXPECT_EQ(p.out, "");

  parse({"-st"});
  EXPECT_EQ(mystuff.mode, MODE_SELFTEST_ST);
  // The later selftest option replaces the earlier one, as with -d.
  parse({"-st", "-st2"});
  EXPECT_EQ(mystuff.mode, MODE_SELFTEST_ST2);
  // With no options the values are those of mystuff_set_defaults(), called by parse(); without
  // that reset the selftest mode of the line before would still be set.
  parse({});
  EXPECT_EQ(mystuff.mode, MODE_NORMAL);
  EXPECT_STREQ(mystuff.inifile, "tolvan.ini");

  // A long name is taken whole (it was cut to 50 characters); one beyond
  // NAME_SETTING_MAX is refused, never cut.
  const std::string long_name(NAME_SETTING_MAX, 'a');
  // The longest name allowed has exactly NAME_SETTING_MAX characters, so the field must have room
  // for one more byte, the terminator. The next call is one character over and must fail.
  p = parse({"-i", long_name});
  EXPECT_EQ(p.locals.action, CMD_RUN);
  EXPECT_EQ(std::string(mystuff.inifile), long_name);
  p = parse({"-i", long_name + "b"});
  EXPECT_EQ(p.locals.action, CMD_EXIT);
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.out, "ERROR: file name for option \"-i\" is longer than " +
                       std::to_string(NAME_SETTING_MAX) + " characters\n");
  parse({"--inifile", "other.ini"});
  EXPECT_STREQ(mystuff.inifile, "other.ini");
}

TEST(CommandLine, DiagnosticModesStopTheScan)
{
  // The mode option ends the scan, so "-bogus" is never looked at and gives no error.
  EXPECT_EQ(parse({"--timertest", "-bogus"}).locals.action, CMD_TIMERTEST);
  EXPECT_EQ(parse({"--sleeptest"}).locals.action, CMD_SLEEPTEST);
  EXPECT_EQ(parse({"--CLtest"}).locals.action, CMD_CLTEST);
  // Only what stands before the mode option takes effect: device 1 is kept and the later "-d 2" is
  // ignored. A device for a test therefore has to come first.
  parsed p = parse({"-d", "1", "--gpusievetest", "-d", "2"});
  EXPECT_EQ(p.locals.action, CMD_GPUSIEVETEST);
  EXPECT_EQ(p.locals.device_number, 1);
  // The number after --perftest is optional; without it the type is 0, as the last check shows.
  p = parse({"--perftest", "5", "-bogus"});
  EXPECT_EQ(p.locals.action, CMD_PERFTEST);
  EXPECT_EQ(p.locals.perftest_type, 5);
  EXPECT_EQ(parse({"--perftest"}).locals.perftest_type, 0);
}

// The launch size with each sieve, and the device too small for the GPU
// sieve: exit code 3 with the device's figure in the message.
TEST(StartUp, ThreadsPerGrid)
{
  // The first four members are the inputs, the rest the expected outcome. With the GPU sieve the
  // launch size is 256 whatever the configured maximum; a device limit of 256 is just enough and
  // 255 is refused. With the CPU sieve the smaller of the maximum and the device limit counts,
  // rounded down: 1000000 becomes 999424 = 976 * 1024, and 100000 with blocks of 256 becomes 99840
  // = 390 * 256.
  struct row {
    int sieve_on_gpu;
    unsigned threads_per_grid_max, device_grid, device_block, vector_size;
    int rc;
    unsigned threads;
    const char *message;
  } const rows[] = {
      {1, 1u << 20, 1u << 30, 1024, 4, 0, 256, ""},
      {1, 1u << 20, 256, 1024, 4, 0, 256, ""},
      {1, 1u << 20, 255, 1024, 4, 3, 256,
       "ERROR: device only supports 255 threads per grid. A minimum of 256 is required for GPU "
       "sieving.\n"},
      {0, 1u << 20, 1u << 30, 1024, 4, 0, 1u << 20, ""},
      {0, 1000000, 1u << 30, 1024, 4, 0, 999424, ""},
      {0, 1u << 20, 100000, 256, 2, 0, 99840, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "gpu sieve " << r.sieve_on_gpu << " device grid "
                                    << r.device_grid);
    // A fresh record for each row keeps the threads_per_grid of the row before from passing as
    // this row's result.
    mystuff_set_defaults(&mystuff);
    mystuff.sieve_on_gpu = r.sieve_on_gpu;
    mystuff.threads_per_grid_max = r.threads_per_grid_max;
    mystuff.vector_size = r.vector_size;
    testing::internal::CaptureStdout();
    const int rc = set_threads_per_grid(&mystuff, r.device_grid, r.device_block);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.message);
    EXPECT_EQ(rc, r.rc);
    // Checked for the refused row too: the field is expected to hold 256 although the call
    // returned 3.
    EXPECT_EQ(mystuff.threads_per_grid, r.threads);
  }
}

// ---- main loop against a stand-in stage runner ----

struct stage_call {
  // The values are copied at the moment of the call, because the loop uses the same record for the
  // stages that follow.
  unsigned exponent;
  int bit_min;
  int bit_max_stage;
  std::string worktodo;  // the work file as the stage saw it
};

// The stage runner is a plain function that cannot reach the fixture, so its record, its script
// and its directory live at namespace scope. SetUp() clears the first two and sets the third anew
// for each test.
std::vector<stage_call> calls;
std::vector<int> results;  // what the stand-in returns, call by call (0 after the list)
std::string work_dir;

// Takes the place of the real stage run: it notes what the loop asked for and returns the scripted
// result without any factoring. The settings chosen in SetUp() should always lead to kernel 0.
int stand_in(mystuff_t *ms, unsigned, uint64_t, int kernel)
{
  EXPECT_EQ(kernel, 0);
  // The file is read at the start of the stage, so it shows the updates the loop made after the
  // stages before it.
  calls.push_back({ms->exponent, ms->bit_min, ms->bit_max_stage,
                   read_file(work_dir + "/worktodo.txt")});
  // The call has already been recorded, so calls.size() is its number counted from one. With
  // results = {1} the first call returns results[0], which is 1, and the second returns 0.
  int r = calls.size() <= results.size() ? results[calls.size() - 1] : 0;
  // A stop shows in two places, the return value and the quit flag of the record, and both are set
  // here.
  if (r == RET_QUIT)
    ms->quit = 1;
  return r;
}

class MainLoop : public testing::Test {
protected:
  void SetUp() override
  {
    work_dir = make_temp_dir("mainloop");
    ASSERT_FALSE(work_dir.empty());
    // getcwd() returns its buffer on success and null on failure, so this comparison also checks
    // that the call worked.
    ASSERT_EQ(getcwd(saved_dir, sizeof(saved_dir)), saved_dir);
    ASSERT_EQ(chdir(work_dir.c_str()), 0);
    // The lock layer keeps every file operation in the directory it first saw;
    // each test works in a directory of its own.
    forget_start_directory();
    // The defaults must come first, since they would overwrite the settings below. Tests that need
    // other values change them after SetUp().
    mystuff_set_defaults(&mystuff);
    mystuff.verbosity = 0;
    mystuff.more_classes = 1;
    mystuff.num_classes = 4620;
    mystuff.stages = 1;
    mystuff.stop_after_factor = 1;
    mystuff.sieve_on_gpu = 1;  // keeps the sieve-prime table out of these tests
    strcpy(mystuff.work_file, "worktodo.txt");
    calls.clear();
    results.clear();
  }
  // Leaves the directory before deleting it, and drops the remembered start directory so that
  // later file operations do not refer to one that is gone.
  void TearDown() override
  {
    ASSERT_EQ(chdir(saved_dir), 0);
    forget_start_directory();
    remove_tree(work_dir);
  }
  int run(const cmdline_locals &locals)
  {
    testing::internal::CaptureStdout();
    int rc = main_loop(&mystuff, &locals, stand_in);
    out = testing::internal::GetCapturedStdout();
    return rc;
  }
  char saved_dir[4096];
  std::string out;
};

TEST_F(MainLoop, CommandLineAssignmentIsSplitIntoStagesWithoutWorkFile)
{
  cmdline_locals locals;
  locals.use_worktodo = 0;
  locals.tf_exponent = 66362159;
  locals.tf_bit_min = 64;
  locals.tf_bit_max = 68;
  EXPECT_EQ(run(locals), 0);
  // k span 64..68 exceeds 4620 * 250000000; 64..67 does not.
  ASSERT_EQ(calls.size(), 2u);
  // Candidates have the form 2 * k * 66362159 + 1. From 2^64 to 2^68 that is about 2.08e12 values
  // of k, above the limit of 1.155e12, while up to 2^67 it is about 0.97e12. The first stage
  // therefore ends at 67 and the second does the remaining bit.
  EXPECT_EQ(calls[0].bit_min, 64);
  EXPECT_EQ(calls[0].bit_max_stage, 67);
  EXPECT_EQ(calls[1].bit_min, 67);
  EXPECT_EQ(calls[1].bit_max_stage, 68);
  // An assignment from the command line must not create a work file either.
  EXPECT_FALSE(std::ifstream(work_dir + "/worktodo.txt").good());
}

TEST_F(MainLoop, StagesOffRunsTheWholeRangeAtOnce)
{
  // The range below is far over the limit that splits 64 to 68 in the test above, so a single call
  // shows that the limit is not applied.
  mystuff.stages = 0;
  cmdline_locals locals;
  locals.use_worktodo = 0;
  locals.tf_exponent = 66362159;
  locals.tf_bit_min = 64;
  locals.tf_bit_max = 72;
  EXPECT_EQ(run(locals), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bit_max_stage, 72);
}

TEST_F(MainLoop, WorkFileIsRewrittenAfterEveryStageAndEmptiedAtTheEnd)
{
  write_file(work_dir + "/worktodo.txt",
             "# my queue\n"
             "Factor=N/A,66362159,64,68\n"
             "Factor=key2,60003157,58,59\n");
  cmdline_locals locals;
  EXPECT_EQ(run(locals), 0);
  // The first assignment takes two stages, 64 to 67 and 67 to 68; the second fits into one.
  ASSERT_EQ(calls.size(), 3u);
  // After the first stage only the lower bound in the line has moved, from 64 to 67. The user's
  // comment, the key and the other assignment are as they were.
  EXPECT_EQ(calls[1].worktodo, "# my queue\nFactor=N/A,66362159,67,68\nFactor=key2,60003157,58,59\n");
  EXPECT_EQ(calls[2].exponent, 60003157u);
  // The finished line is gone before the next assignment starts, so a run ended here would not
  // repeat it.
  EXPECT_EQ(calls[2].worktodo, "# my queue\nFactor=key2,60003157,58,59\n");
  // Running out of work is the normal end of the loop: it prints this message but still returns 0.
  EXPECT_NE(out.find("ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"),
            std::string::npos);
  EXPECT_EQ(read_file(work_dir + "/worktodo.txt").find("Factor="), std::string::npos);
}

TEST_F(MainLoop, FactorWithStopAfterFactorRemovesTheWholeAssignment)
{
  write_file(work_dir + "/worktodo.txt", "Factor=66362159,64,68\n");
  // One factor is reported by the first stage, 64 to 67. The stage from 67 to 68 must then not
  // run, and the line is removed instead of being moved on to 67.
  results = {1};
  cmdline_locals locals;
  EXPECT_EQ(run(locals), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(read_file(work_dir + "/worktodo.txt"), "");
}

TEST_F(MainLoop, FactorWithoutStopAfterFactorGoesOn)
{
  mystuff.stop_after_factor = 0;
  write_file(work_dir + "/worktodo.txt", "Factor=66362159,64,68\n");
  results = {1};
  cmdline_locals locals;
  EXPECT_EQ(run(locals), 0);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(MainLoop, StopRequestLeavesTheWorkFileAlone)
{
  const std::string content = "Factor=66362159,64,68\nFactor=60003157,58,59\n";
  write_file(work_dir + "/worktodo.txt", content);
  // A stage that was stopped is not finished, so its line must stay unchanged for the next start
  // to take up again. The stop itself counts as a regular end, with 0.
  results = {RET_QUIT};
  cmdline_locals locals;
  EXPECT_EQ(run(locals), 0);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(read_file(work_dir + "/worktodo.txt"), content);
}

TEST_F(MainLoop, StageErrorEndsWithFive)
{
  write_file(work_dir + "/worktodo.txt", "Factor=66362159,64,65\n");
  // An error ends the whole run with 5. The assignment stays in the file because its stage gave no
  // result.
  results = {RET_ERROR};
  cmdline_locals locals;
  EXPECT_EQ(run(locals), 5);
  EXPECT_EQ(read_file(work_dir + "/worktodo.txt"), "Factor=66362159,64,65\n");
}

std::vector<std::string> seen_keys; // assignment keys the stages saw

// The key of the work line reaches the stage (for the JSON line); the
// checkpoint of a finished stage goes only once the work file no longer asks
// for the stage, and stays when the update failed.
TEST_F(MainLoop, KeyReachesTheStageAndCheckpointGoesAfterTheUpdate)
{
  write_file(work_dir + "/worktodo.txt",
             "Factor=0123456789ABCDEF0123456789ABCDEF,66362159,64,65\nFactor=N/A,60003157,58,59\n");
  mystuff.checkpoints = 1;
  // Acts as a stage that leaves its checkpoint file behind, which stand_in() does not do; without
  // the file there would be nothing for the loop to delete. A member function of a local class
  // cannot use the test's variables, hence the global seen_keys.
  struct checkpointing {
    static int run(mystuff_t *ms, unsigned a, uint64_t b, int c)
    {
      seen_keys.push_back(ms->assignment_key);
      write_file(work_dir + "/M" + std::to_string(ms->exponent) + ".ckp", "finished\n");
      return stand_in(ms, a, b, c);
    }
  };
  seen_keys.clear();
  cmdline_locals locals;
  testing::internal::CaptureStdout();
  EXPECT_EQ(main_loop(&mystuff, &locals, checkpointing::run), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen_keys,
            (std::vector<std::string>{"0123456789ABCDEF0123456789ABCDEF", "N/A"}));
  // Both updates succeeded, so both checkpoints must be gone.
  EXPECT_NE(access((work_dir + "/M66362159.ckp").c_str(), F_OK), 0);
  EXPECT_NE(access((work_dir + "/M60003157.ckp").c_str(), F_OK), 0);

  // Another process took the line away: the update fails, the checkpoint stays.
  write_file(work_dir + "/worktodo.txt", "Factor=66362159,64,65\n");
  // Empties the work file while the stage is running, so that the loop finds no line to update
  // afterwards.
  struct remover {
    static int run(mystuff_t *ms, unsigned a, uint64_t b, int c)
    {
      write_file(work_dir + "/worktodo.txt", "");
      return checkpointing::run(ms, a, b, c);
    }
  };
  testing::internal::CaptureStdout();
  // A line that has disappeared ends the run with 0, unlike a work file that cannot be written,
  // which ends it with 5.
  EXPECT_EQ(main_loop(&mystuff, &locals, remover::run), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(access((work_dir + "/M66362159.ckp").c_str(), F_OK), 0);
}

TEST_F(MainLoop, MissingWorkFileEndsWithZero)
{
  cmdline_locals locals;
  EXPECT_EQ(run(locals), 0);
  EXPECT_TRUE(calls.empty());
  // The message goes to standard output, the only stream run() captures, and the missing file is
  // not treated as a failure.
  EXPECT_NE(out.find("ERROR: get_next_assignment(): can't open \"worktodo.txt\"\n"),
            std::string::npos);
}

TEST_F(MainLoop, AssignmentRemovedByAnotherProcessEndsAfterTheCurrentOne)
{
  write_file(work_dir + "/worktodo.txt", "Factor=66362159,64,65\nFactor=60003157,58,59\n");
  struct remover {
    static int run(mystuff_t *ms, unsigned a, uint64_t b, int c)
    {
      // Takes away the line being worked on and leaves the other one, as a second program editing
      // the file could do.
      write_file(work_dir + "/worktodo.txt", "Factor=60003157,58,59\n");
      return stand_in(ms, a, b, c);
    }
  };
  cmdline_locals locals;
  testing::internal::CaptureStdout();
  EXPECT_EQ(main_loop(&mystuff, &locals, remover::run), 0);
  out = testing::internal::GetCapturedStdout();
  // The loop stops at the failed update and does not go on to 60003157, although that line is
  // still valid.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_NE(out.find("ERROR: clear_assignment() / modify_assignment(): assignment not found in "
                     "\"worktodo.txt\"\n"),
            std::string::npos);
}

// A finished stage that cannot be recorded would be repeated at every start:
// the run goes on with the assignment's stages, then ends with 5 and says why
// on standard error.
TEST_F(MainLoop, WorkFileThatCannotBeUpdatedEndsWithFive)
{
  write_file(work_dir + "/worktodo.txt", "Factor=66362159,64,65\nFactor=60003157,58,59\n");
  // A directory with the name of the temporary file makes opening it for writing fail, even for
  // root, whom permission bits would not stop.
  ASSERT_EQ(mkdir((work_dir + "/__worktodo__.tmp").c_str(), 0700), 0);
  cmdline_locals locals;
  // Captured here because run() only takes standard output, and this message has to appear on
  // standard error.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(locals), 5);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(err,
            "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n");
  // The rewrite failed before it touched the work file, so both lines are still complete.
  EXPECT_EQ(read_file(work_dir + "/worktodo.txt"),
            "Factor=66362159,64,65\nFactor=60003157,58,59\n");
}

// A stop request that comes while the loop waits for a lock held by another
// program (AutoPrimeNet holds its locks for seconds) ends the wait and the
// run with 0: nothing is touched, no error is claimed, and after a finished
// stage the user learns that the next start updates the work file. Each case
// runs in a child, since a stop is for the life of a process.
TEST_F(MainLoop, StopWhileWaitingForALockEndsCleanly)
{
  struct stop_case {
    const char *what;
    const char *lock; // held empty, as another program holds it
    bool stop_in_stage; // else the stop came before the loop
    unsigned stages_run;
    const char *err;
  };
  const stop_case cases[] = {
      {"fetching the assignment", "worktodo.txt.lck", false, 0,
       "Stop requested while waiting for worktodo.txt.lck: worktodo.txt was not opened.\n"},
      {"updating the work file", "__worktodo__.tmp.lck", true, 1,
       "Stop requested while waiting for __worktodo__.tmp.lck: __worktodo__.tmp was not "
       "opened.\nThe work file \"worktodo.txt\" was not updated after the finished stage; the "
       "next start updates it.\n"},
  };
  const std::string content = "Factor=66362159,64,65\n";
  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Written again for each case, so that neither depends on what the other left.
    write_file(work_dir + "/worktodo.txt", content);
    write_file(work_dir + "/" + c.lock, "");
    // Text still in the buffer would be copied by fork() and could be written a second time by the
    // child.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      // Relative names work because SetUp() changed into work_dir, where the parent reads both
      // files afterwards.
      if (freopen("out.txt", "w", stdout) == nullptr || freopen("err.txt", "w", stderr) == nullptr)
        _exit(100);
      struct stopping {
        static int run(mystuff_t *ms, unsigned a, uint64_t b, int k)
        {
          stand_in(ms, a, b, k);
          // Returning 0 with the flag set means that the stage finished although a stop was
          // requested. The loop still has to record it and meets the held lock while doing so;
          // with RET_QUIT it would not try to update the file.
          ms->quit = 1; // during the stage's last class
          return 0;
        }
      };
      if (!c.stop_in_stage)
        mystuff.quit = 1;
      cmdline_locals locals;
      int rc = main_loop(&mystuff, &locals, stopping::run);
      // _exit() does not flush the streams, so without these two calls the files could be empty
      // when the parent reads them.
      fflush(stdout);
      fflush(stderr);
      // The child's record of calls is lost with its memory, so the exit status carries both
      // numbers: 1 is a return value of 0 after one stage, while 51 would be an error 5 after one
      // stage. _exit() also keeps the child from running the test program's own exit handlers.
      _exit(rc * 10 + (int)calls.size());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), (int)c.stages_run); // rc 0
    EXPECT_EQ(read_file(work_dir + "/err.txt"), c.err);
    EXPECT_EQ(read_file(work_dir + "/out.txt").find("ERROR"), std::string::npos)
        << read_file(work_dir + "/out.txt");
    EXPECT_EQ(read_file(work_dir + "/out.txt").find("Can't open"), std::string::npos)
        << read_file(work_dir + "/out.txt");
    // Even after the finished stage the line is unchanged; the next start has to bring it up to
    // date.
    EXPECT_EQ(read_file(work_dir + "/worktodo.txt"), content);
    EXPECT_EQ(read_file(work_dir + "/" + c.lock), "");
    // The lock stands for another program's, so the test has to remove it. Left in place, the
    // first case's lock would block the second case at fetching, before any stage ran.
    unlink((work_dir + "/" + c.lock).c_str());
  }
}

TEST_F(MainLoop, VerboseLoopAnnouncesTheAssignmentWithItsCredit)
{
  // Replaces the 0 from SetUp(), which keeps the other tests' output short.
  mystuff.verbosity = 1;
  cmdline_locals locals;
  locals.use_worktodo = 0;
  locals.tf_exponent = 66362159;
  locals.tf_bit_min = 64;
  locals.tf_bit_max = 65;
  run(locals);
  char expected[128];
  // The credit comes from the program's own function, so this test checks the wording and the two
  // decimals, not the formula.
  snprintf(expected, sizeof(expected), "got assignment: exp=66362159 bit_min=64 bit_max=65 (%.2f GHz-days)\n",
           ghzdays_credit(66362159, 64, 65));
  // rfind() with position 0 can match only at the very start, so this checks that the output
  // begins with the line; whatever follows is ignored.
  EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
}

// ---- the real program ----

TEST(Program, HelpAndUnknownOptionExitCodes)
{
  const std::string dir = make_temp_dir("prog");
  program_result r = run_program(TOLVAN_EXE, {"-h"}, dir);
  EXPECT_EQ(r.exit_code, 0);
  // "Usage: " has seven characters and "tolvan" six, so replace(7, 6, ...) swaps just the name for
  // the path the program was started with.
  EXPECT_EQ(r.out, banner() + std::string(help_text).replace(7, 6, TOLVAN_EXE));
  r = run_program(TOLVAN_EXE, {"--bogus"}, dir);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ERROR: unknown option '--bogus'\n");
  remove_tree(dir);
}

TEST(Program, TfAssignmentThatCannotRunEndsWithOneAndSaysWhy)
{
  const std::string dir = make_temp_dir("prog");
  program_result r = run_program(TOLVAN_EXE, {"-tf", "4293000521", "59", "58"}, dir);
  EXPECT_EQ(r.exit_code, 1);
  // The comparison covers the whole output, so it also shows that the program ends before it
  // prints its banner.
  EXPECT_EQ(r.out, "WARNING: bit_min >= bit_max doesn't make sense!\n"
                   "         Ignoring TF M4293000521 from 2^59 to 2^58!\n"
                   "ERROR: cannot run -tf 4293000521 59 58, see the warning above\n");
  remove_tree(dir);
}

TEST(Program, FailedDeviceSetUpEndsWithTwoAfterBannerAndSettings)
{
  // Without the kernel file beside it, the program cannot build its kernels.
  const std::string dir = make_temp_dir("prog");
  program_result r = run_program(TOLVAN_EXE, {"-v", "-3", "-tf", "66362159", "64", "65"}, dir);
  EXPECT_EQ(r.exit_code, 2);
  // The warning comes from reading the options and the banner only after that, so their order is
  // fixed. Settings and device messages follow, which is why only the beginning is compared.
  EXPECT_EQ(r.out.rfind("WARNING: minumum verbosity level is 0\n" + banner(), 0), 0u) << r.out;
  EXPECT_NE(r.out.find("ERROR: init_CL(3, 0) failed\n"), std::string::npos) << r.out;
  EXPECT_FALSE(std::ifstream(dir + "/worktodo.txt").good());
  remove_tree(dir);
}

}  // namespace
