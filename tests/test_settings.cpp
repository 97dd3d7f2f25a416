// read_settings over ini files written for each case: every key missing,
// valid, at and beyond its limits, with the exact warning and summary texts;
// the complete output for a missing ini file; verbosity from the command line
// against the Verbosity key; the GPU-sieve group with its block-size rules;
// and the shipped tolvan.ini, which must hold exactly the defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "engine/kernel_table.h"
#include "support/run_program.h"

namespace {

// Every setting at its default value, in the order they are read.
const std::vector<std::pair<std::string, std::string>> default_keys = {
    {"Verbosity", "1"},
    {"SieveOnGPU", "0"},
    {"SievePrimesMin", "5000"},
    {"SievePrimesMax", "200000"},
    {"SievePrimes", "25000"},
    {"SievePrimesAdjust", "0"},
    {"NumStreams", "3"},
    {"GridSize", "3"},
    {"SieveCPUMask", "0"},
    {"MoreClasses", "1"},
    {"GPUSievePrimes", "82486"},
    {"GPUSieveProcessSize", "16"},
    {"GPUSieveSize", "64"},
    {"FlushInterval", "0"},
    {"WorkFile", "worktodo.txt"},
    {"ResultsFile", "results.txt"},
    {"JSONResultsFile", "results.json.txt"},
    {"Checkpoints", "1"},
    {"CheckpointDelay", "300"},
    {"Stages", "1"},
    {"StopAfterFactor", "1"},
    {"PrintMode", "0"},
    {"ProgressHeader",
     "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait"},
    {"ProgressFormat", "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%"},
    {"TimeStampInResults", "0"},
    {"VectorSize", "4"},
    {"GPUType", "AUTO"},
    {"SmallExp", "0"},
    {"UseIFMA", "1"},
};

// A key to set (value) or to leave out (nullptr).
struct override_t {
  // Both pointers are borrowed, not copied, so the text they point to must live until ini_text has
  // run. Literals do so by nature; a name built in a std::string has to stay in scope until the
  // table that uses it has been worked through.
  const char *key;
  // An empty string differs from nullptr here: it writes the line "Key=" with nothing after the
  // sign, while nullptr leaves the whole line out. The tables use both, because read_settings does
  // not treat the two alike for JSONResultsFile.
  const char *value;
};

// Starts from a copy of default_keys, applies the overrides to it and writes one "key=value" line
// for each entry left. Replaced values keep their place in the file, while keys outside the
// defaults go to the end. For example {"NumStreams", "7"} and {"V5UserID", "bob"} change the
// seventh setting line and add one line after UseIFMA.
std::string ini_text(const std::vector<override_t> &overrides)
{
  // Added keys go into this same copy, so a later override of the same key finds the entry and
  // replaces its value. That way one call does not write a key twice.
  std::vector<std::pair<std::string, std::string>> keys = default_keys;
  std::vector<std::string> removed;
  // Overrides are applied in the order given, so the last value for a key wins. A removal is
  // final, however: it is noted by name in the second list, and a later value for the same key
  // does not bring the line back.
  for (const override_t &o : overrides) {
    bool known = false;
    for (auto &k : keys)
      if (k.first == o.key) {
        known = true;
        // The test for nullptr has to come before the assignment, since a std::string must not be
        // assigned from a null pointer. The removed entry stays in the list with its default value
        // and is left out only when the text is written.
        if (o.value)
          k.second = o.value;
        else
          removed.push_back(o.key);
      }
    // Reached for keys such as V5UserID, ComputerID, OCLCompileOptions and UseBinfile, which have
    // no line in the default file. Asking to leave out one of these needs no work, because it was
    // not going to be written anyway.
    if (!known && o.value)
      keys.emplace_back(o.key, o.value);
  }
  // This line does not have the shape of a setting, so each generated file also shows that a
  // comment at its top disturbs nothing.
  std::string text = "# written by test_settings\n";
  for (const auto &k : keys) {
    bool skip = false;
    for (const std::string &r : removed)
      skip = skip || r == k.first;
    if (!skip)
      text += k.first + "=" + k.second + "\n";
  }
  // The result ends with a line feed, so callers may append further lines directly, and a caller
  // may also put text in front of it.
  return text;
}

// All settings fields, one per line, for comparing whole records.
std::string describe(const mystuff_t &ms)
{
  // The record is compared as text so that a failing test shows the differing field by name. A
  // field added to mystuff_t is compared only once it is printed here too, and the expected text
  // in the missing-file test then has to grow in the same place. The inifile path is not part of
  // the output.
  std::ostringstream out;
  out << "verbosity " << ms.verbosity << "\nsieve_on_gpu " << ms.sieve_on_gpu << "\nmore_classes "
      << ms.more_classes << "\nnum_classes " << ms.num_classes << "\ngpu_sieve_primes "
      << ms.gpu_sieve_primes << "\ngpu_sieve_processing_size " << ms.gpu_sieve_processing_size
      << "\ngpu_sieve_size " << ms.gpu_sieve_size << "\nflush_interval " << ms.flush_interval
      << "\nsieve_primes_min " << ms.sieve_primes_min << "\nsieve_primes_max "
      << ms.sieve_primes_max << "\nsieve_primes " << ms.sieve_primes << "\nsieve_primes_adjust "
      << ms.sieve_primes_adjust << "\nsieve_size " << ms.sieve_size << "\nnum_streams "
      << ms.num_streams << "\nthreads_per_grid_max " << ms.threads_per_grid_max
      << "\nsieve_cpu_mask " << ms.sieve_cpu_mask << "\nwork_file " << ms.work_file
      << "\nresults_file " << ms.results_file << "\njson_results_file " << ms.json_results_file
      << "\ncheckpoints " << ms.checkpoints
      << "\ncheckpoint_delay " << ms.checkpoint_delay << "\nstages " << ms.stages
      << "\nstop_after_factor " << ms.stop_after_factor << "\nprint_mode " << ms.print_mode
      << "\nv5_user_id " << ms.v5_user_id << "\ncomputer_id " << ms.computer_id
      << "\nprogress_header " << ms.progress_header << "\nprogress_format " << ms.progress_format
      << "\ntime_stamp_in_results " << ms.time_stamp_in_results << "\nvector_size "
      << ms.vector_size << "\ngpu_type " << ms.gpu_type << "\nsmall_exp " << ms.small_exp
      << "\nuse_ifma " << ms.use_ifma << "\nocl_compile_options " << ms.ocl_compile_options
      << "\nuse_binfile " << ms.use_binfile << "\n";
  return out.str();
}

// The lines that are not part of the summary block: warnings and their
// continuation lines (summary lines are indented by exactly two blanks).
std::string warnings_of(const std::string &output)
{
  // Lines beginning with "ERROR" pass the filter as well as warnings, which the test for refused
  // names relies on. A blank line and the heading "Runtime options" are dropped, so the result is
  // empty when only the summary was printed.
  std::istringstream in(output);
  std::string line, result;
  while (std::getline(in, line)) {
    // The size check comes first because line[2] is read afterwards. The third character tells a
    // summary line from a continuation line: "  GridSize ..." has a letter there and is dropped,
    // while "         --> changed GPUSieveProcessSize to 16" has a further blank and is kept with
    // its warning.
    bool summary_line = line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ';
    if (!line.empty() && !summary_line && line != "Runtime options")
      result += line + "\n";
  }
  return result;
}

// The counterpart of warnings_of: it keeps the summary together with its blank first line, so a
// run with missing keys can be compared with a run that has them all. It removes lines that begin
// with "WARNING" and nothing else, so it suits outputs whose warnings take one line each, such as
// those for missing keys.
std::string without_warnings(const std::string &output)
{
  std::istringstream in(output);
  std::string line, result;
  // Searching backwards from position 0 can match only at the very start of the line, so the word
  // elsewhere in a line does not remove it. Both forms, "WARNING:" and "WARNING,", begin this way.
  while (std::getline(in, line))
    if (line.rfind("WARNING", 0) != 0)
      result += line + "\n";
  return result;
}

// Gives each test its own directory, ini path and settings record. A test calls read_with to write
// a file and read it, or read alone to use whatever is at the path, which is nothing at first.
// Both return the printed text and leave the resulting fields in ms, where the next call
// overwrites them.
class Settings : public testing::Test {
protected:
  // A failed ASSERT here ends the set-up, and googletest then does not run the test body, so the
  // tests can rely on a usable directory and record without checking again.
  void SetUp() override
  {
    // The GPU-sieve group is read as it will be once the GPU sieve exists;
    // the test of its absence switches this off for itself.
    gpu_sieve_available = 1;
    // The directory is new for each test, so no tolvan.ini is in it until read_with writes one.
    // The missing-file cases depend on that.
    dir = make_temp_dir("settings");
    ASSERT_FALSE(dir.empty());
    path = dir + "/tolvan.ini";
    // The length must be strictly below the array size to leave room for the terminating zero,
    // because read copies the path with strcpy, which checks nothing itself.
    ASSERT_LT(path.size(), sizeof(mystuff_t::inifile));
    // The parentheses value-initialise the record before mystuff_set_defaults sees it for the
    // first time.
    ms.reset(new mystuff_t());
  }
  void TearDown() override
  {
    // Removes the ini file along with its directory, as path lies inside dir.
    remove_tree(dir);
  }

  // Runs read_settings with the driver's defaults and the given verbosity
  // (-1: none from the command line) and returns what it printed.
  std::string read(int verbosity = -1)
  {
    // Called before each reading so that nothing from an earlier call in the same test shows
    // through. The path and the verbosity are set after it, because they would otherwise be open
    // to being overwritten by the defaults.
    mystuff_set_defaults(ms.get());
    std::strcpy(ms->inifile, path.c_str());
    // With -1 the Verbosity key of the file decides. Any other value used by the tests, 0
    // included, counts as given on the command line, and the key is then not looked up.
    ms->verbosity = verbosity;
    // Capturing starts only here, so the returned text holds the output of read_settings alone.
    // googletest allows one capture of stdout at a time, so each start needs its matching
    // GetCapturedStdout before the next one.
    testing::internal::CaptureStdout();
    int result = read_settings(ms.get());
    // Pushes text still held in the stdio buffer to the capture before it is fetched.
    fflush(stdout);
    std::string output = testing::internal::GetCapturedStdout();
    // Checked after the capture has ended, so that a failure message is not swallowed by it. The
    // helper is therefore only for files that read_settings accepts; a test that expects a refusal
    // has to go through the steps itself.
    EXPECT_EQ(result, 0);
    return output;
  }
  // The content is written exactly as given, without the other defaults, so keys it does not name
  // count as missing and bring their warnings. Wrap the overrides in ini_text where only the keys
  // under test should be able to warn.
  std::string read_with(const std::string &content, int verbosity = -1)
  {
    write_file(path, content);
    return read(verbosity);
  }

  // Root of what the test writes; an empty string means that no directory could be made, and SetUp
  // stops on it.
  std::string dir;
  // Also appears in the expected summaries, which print the inifile as it was given.
  std::string path;
  // Holds the outcome of the latest read only. A test that compares two readings has to save the
  // first with describe before it starts the second.
  std::unique_ptr<mystuff_t> ms;
};

// Calls read without writing a file first, so the whole output can be pinned, including the order
// in which keys are read. JSONResultsFile, V5UserID, ComputerID, TimeStampInResults, UseIFMA and
// UseBinfile take their defaults without a warning, and at verbosity 1 the two progress texts warn
// but show no summary line.
TEST_F(Settings, MissingFileGivesEveryDefaultWithItsWarning)
{
  const std::string output = read();
  // The Verbosity warning stands before the heading because that key decides whether there is a
  // summary at all. The other warnings come directly before the summary line of their key, so
  // moving a key in the reading order changes this text.
  EXPECT_EQ(output,
            "WARNING: Cannot read Verbosity from inifile, set to 1 by default\n"
            "\n"
            "Runtime options\n"
            "  Inifile                   " +
                path +
                "\n"
                "  Verbosity                 1\n"
                "WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n"
                "  SieveOnGPU                no\n"
                "  MoreClasses               yes (due to CPU-sieving)\n"
                "WARNING: Cannot read SievePrimesMin from inifile, using default value (5000)\n"
                "  SievePrimesMin            5000\n"
                "WARNING: Cannot read SievePrimesMax from inifile, using default value (200000)\n"
                "  SievePrimesMax            200000\n"
                "WARNING: Cannot read SievePrimes from inifile, using default value (25000)\n"
                "  SievePrimes               25000\n"
                "WARNING: Cannot read SievePrimesAdjust from inifile, using default value (0)\n"
                "  SievePrimesAdjust         0\n"
                "WARNING: Cannot read NumStreams from inifile, using default value (3)\n"
                "  NumStreams                3\n"
                "WARNING: Cannot read GridSize from inifile, using default value (3)\n"
                "  GridSize                  3\n"
                "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n"
                "  SieveCPUMask              0\n"
                "WARNING: Cannot read WorkFile from inifile, using default (worktodo.txt)\n"
                "  WorkFile                  worktodo.txt\n"
                "WARNING: Cannot read ResultsFile from inifile, using default (results.txt)\n"
                "  ResultsFile               results.txt\n"
                "  JSONResultsFile           results.json.txt\n"
                "WARNING: Cannot read Checkpoints from inifile, enabled by default\n"
                "  Checkpoints               enabled\n"
                "WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n"
                "  CheckpointDelay           300s\n"
                "WARNING: Cannot read Stages from inifile, enabled by default\n"
                "  Stages                    enabled\n"
                "WARNING: Cannot read StopAfterFactor from inifile, set to 1 by default\n"
                "  StopAfterFactor           bitlevel\n"
                "WARNING: Cannot read PrintMode from inifile, set to 0 by default\n"
                "  PrintMode                 full\n"
                "  V5UserID                  none\n"
                "  ComputerID                none\n"
                "WARNING, no ProgressHeader specified in inifile, using default\n"
                "WARNING, no ProgressFormat specified in inifile, using default\n"
                "  TimeStampInResults        no\n"
                "WARNING: Cannot read VectorSize from inifile, set to 4 by default\n"
                "  VectorSize                4\n"
                "WARNING: Cannot read GPUType from inifile, using default (AUTO)\n"
                "  GPUType                   AUTO\n"
                "WARNING: Cannot read SmallExp from inifile, set to 0 by default\n"
                "  SmallExp                  no\n"
                "  UseIFMA                   yes\n"
                "  UseBinfile                \n");
  // Some fields differ from the printed values. The summary shows SievePrimesMax 200000, but with
  // SievePrimesAdjust 0 the field ends as the count in use, 25000. Sizes are stored in full units:
  // 16 becomes 16 * 1024 = 16384, 64 becomes 64 * 1048576 = 67108864, and GridSize 3 becomes
  // 131072 * 8 = 1048576.
  EXPECT_EQ(describe(*ms),
            "verbosity 1\nsieve_on_gpu 0\nmore_classes 1\nnum_classes 4620\n"
            "gpu_sieve_primes 82486\ngpu_sieve_processing_size 16384\n"
            "gpu_sieve_size 67108864\nflush_interval 0\nsieve_primes_min 5000\n"
            "sieve_primes_max 25000\nsieve_primes 25000\nsieve_primes_adjust 0\n"
            "sieve_size 193154\nnum_streams 3\nthreads_per_grid_max 1048576\n"
            "sieve_cpu_mask 0\nwork_file worktodo.txt\nresults_file results.txt\n"
            "json_results_file results.json.txt\n"
            "checkpoints 1\ncheckpoint_delay 300\nstages 1\nstop_after_factor 1\n"
            "print_mode 0\nv5_user_id \ncomputer_id \n"
            "progress_header Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    "
            "Sieve     Wait\n"
            "progress_format %d %T  %p %e | %M %l-%u |   %g  %s  %W%%\n"
            "time_stamp_in_results 0\nvector_size 4\ngpu_type 0\nsmall_exp 0\nuse_ifma 1\n"
            "ocl_compile_options \nuse_binfile \n");
}

// Without the GPU sieve in the build, SieveOnGPU=1 says so at every verbosity
// and the run goes on with the CPU sieve and its own settings.
TEST_F(Settings, GpuSieveNotAvailableFallsBackToTheCpuSieve)
{
  // The flag is shared by the whole program, not part of the record, so it has to be changed
  // before read_settings runs and it applies to both readings below.
  gpu_sieve_available = 0;
  // MoreClasses=0 is in the file to show that the CPU sieve's rule is applied after the fallback:
  // the class count must still be 4620. SievePrimes=30000 lies within the default bounds, so it
  // must arrive unchanged, which shows that the CPU group was really read.
  const std::string output = read_with("SieveOnGPU=1\nSievePrimes=30000\nMoreClasses=0\n", 0);
  EXPECT_EQ(ms->sieve_on_gpu, 0);
  EXPECT_EQ(ms->sieve_primes, 30000u);
  EXPECT_EQ(ms->num_classes, 4620);
  // Position 0 means that the message is the first thing printed. Nothing can come before it here,
  // because verbosity 0 was given from outside and so neither the Verbosity warning nor the
  // summary heading appears.
  EXPECT_EQ(output.find("WARNING: SieveOnGPU=1: the GPU sieve is not available in this build; "
                        "sieving on the CPU instead (as SieveOnGPU=0).\n"),
            0u)
      << output;
  // At verbosity 1 the message has to appear again and the summary must report the sieve really
  // used, "no", rather than the value in the file.
  const std::string verbose = read_with("SieveOnGPU=1\n", 1);
  EXPECT_NE(verbose.find("not available in this build"), std::string::npos);
  EXPECT_NE(verbose.find("  SieveOnGPU                no\n"), std::string::npos) << verbose;
  // Puts the shared flag back for code outside this fixture. The checks above are EXPECTs, which
  // do not leave the test early, so a failure among them does not skip this line.
  gpu_sieve_available = 1;
}

// No verbosity is passed, so the 2 comes from the file and the output starts with the blank line,
// without a Verbosity warning. Compared with the CPU case, the GPU-sieve keys take the place of
// the prime, stream, grid and mask lines, and the two progress texts are now shown in quotes.
TEST_F(Settings, GpuSieveDefaultsAtVerbosityTwo)
{
  const std::string output = read_with("SieveOnGPU=1\nVerbosity=2\n");
  EXPECT_EQ(output,
            "\n"
            "Runtime options\n"
            "  Inifile                   " +
                path +
                "\n"
                "  Verbosity                 2\n"
                "  SieveOnGPU                yes\n"
                "WARNING: Cannot read MoreClasses from inifile, set to 1 by default\n"
                "  MoreClasses               yes\n"
                "WARNING: Cannot read GPUSievePrimes from inifile, using default value (82486)\n"
                "  GPUSievePrimes            82486\n"
                "WARNING: Cannot read GPUSieveProcessSize from inifile, using default value (16)\n"
                "  GPUSieveProcessSize       16Ki bits\n"
                "WARNING: Cannot read GPUSieveSize from inifile, using default value (64)\n"
                "  GPUSieveSize              64Mi bits\n"
                "WARNING: Cannot read FlushInterval from inifile, using default value 0\n"
                "  FlushInterval             0\n"
                "WARNING: Cannot read WorkFile from inifile, using default (worktodo.txt)\n"
                "  WorkFile                  worktodo.txt\n"
                "WARNING: Cannot read ResultsFile from inifile, using default (results.txt)\n"
                "  ResultsFile               results.txt\n"
                "  JSONResultsFile           results.json.txt\n"
                "WARNING: Cannot read Checkpoints from inifile, enabled by default\n"
                "  Checkpoints               enabled\n"
                "WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n"
                "  CheckpointDelay           300s\n"
                "WARNING: Cannot read Stages from inifile, enabled by default\n"
                "  Stages                    enabled\n"
                "WARNING: Cannot read StopAfterFactor from inifile, set to 1 by default\n"
                "  StopAfterFactor           bitlevel\n"
                "WARNING: Cannot read PrintMode from inifile, set to 0 by default\n"
                "  PrintMode                 full\n"
                "  V5UserID                  none\n"
                "  ComputerID                none\n"
                "WARNING, no ProgressHeader specified in inifile, using default\n"
                "  ProgressHeader            \"Date   Time     Pct    ETA | Exponent    Bits | "
                "GHz-d/day    Sieve     Wait\"\n"
                "WARNING, no ProgressFormat specified in inifile, using default\n"
                "  ProgressFormat            \"%d %T  %p %e | %M %l-%u |   %g  %s  %W%%\"\n"
                "  TimeStampInResults        no\n"
                "WARNING: Cannot read VectorSize from inifile, set to 4 by default\n"
                "  VectorSize                4\n"
                "WARNING: Cannot read GPUType from inifile, using default (AUTO)\n"
                "  GPUType                   AUTO\n"
                "WARNING: Cannot read SmallExp from inifile, set to 0 by default\n"
                "  SmallExp                  no\n"
                "  UseIFMA                   yes\n"
                "  UseBinfile                \n");
  // Neither value comes from a key here: the GPU sieve uses 3 streams and a grid of 2097152
  // threads, which is what GridSize 4 gives the CPU sieve. The default GridSize of 3 would have
  // given 1048576.
  EXPECT_EQ(ms->num_streams, 3u);
  EXPECT_EQ(ms->threads_per_grid_max, 2097152u);
  EXPECT_EQ(ms->num_classes, 4620u);
  EXPECT_EQ(ms->gpu_sieve_processing_size, 16384u);
  EXPECT_EQ(ms->gpu_sieve_size, 67108864u);
  // The CPU sieve's primes, for the stages below the GPU-sieve kernels: read
  // without a line of their own, missing keys give their defaults.
  EXPECT_EQ(ms->sieve_primes, 25000u);
  // Not the default maximum of 200000: SievePrimesAdjust is missing and so 0, which sets the upper
  // bound to the count in use, just as with the CPU sieve.
  EXPECT_EQ(ms->sieve_primes_max, 25000u);
  EXPECT_EQ(ms->sieve_primes_min, 5000u);
  EXPECT_EQ(ms->sieve_size, 193154u);
}

// With the GPU sieve the CPU sieve's prime keys still count (a stage below
// 2^60 sieves on the CPU), quietly unless a value is out of range.
TEST_F(Settings, GpuSieveReadsTheCpuSievePrimesForTheStagesBelowItsKernels)
{
  // SievePrimesAdjust=1 is needed for the check of the maximum below; with 0 the field would end
  // as 30000, the count itself, and the 90000 from the file would not be seen.
  std::string output = read_with("SieveOnGPU=1\nSievePrimesMin=1000\nSievePrimes=30000\n"
                                 "SievePrimesMax=90000\nSievePrimesAdjust=1\n");
  EXPECT_EQ(ms->sieve_primes, 30000u);
  EXPECT_EQ(ms->sieve_primes_min, 1000u);
  EXPECT_EQ(ms->sieve_primes_max, 90000u);
  EXPECT_EQ(ms->sieve_primes_adjust, 1);
  // The search text has no blank after the name, so it also covers the lines of SievePrimesMin,
  // SievePrimesMax and SievePrimesAdjust. The GPUSievePrimes line does not match, because its two
  // leading blanks are followed by "GPU".
  EXPECT_EQ(output.find("  SievePrimes"), std::string::npos) << output;
  EXPECT_EQ(ms->num_streams, 3u) << "the GPU sieve's fixed values stay";

  // The minimum is missing from this file, so 5000 applies as the bound without a word, while the
  // value 100, which is present and too small, has to be reported and raised to it.
  output = read_with("SieveOnGPU=1\nSievePrimes=100\n");
  EXPECT_NE(output.find("WARNING: Read SievePrimes=100 from inifile, using min value (5000)\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(ms->sieve_primes, 5000u);
}

// Verbosity 0 hides the summary but neither the warnings nor the line that
// says the CPU sieve forces the 4620 classes.
TEST_F(Settings, TerseOutputKeepsWarningsAndTheForcedClassesLine)
{
  // The file asks for verbosity 3 and the call passes 0, so the two sources disagree.
  // SievePrimes=7 adds a warning about a value, next to those about missing keys.
  const std::string output = read_with("Verbosity=3\nSievePrimes=7\n", 0);
  EXPECT_EQ(ms->verbosity, 0) << "the command line wins over the ini file";
  EXPECT_EQ(output.find("Verbosity"), std::string::npos) << "the key is not even looked up";
  // The expected beginning runs as far as the warning for SievePrimes, in printing order. The
  // MoreClasses line has the shape of a summary line, yet it belongs here because it is printed at
  // verbosity 0 too.
  std::string expected;
  for (const char *line : {"WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n",
                           "  MoreClasses               yes (due to CPU-sieving)\n",
                           "WARNING: Cannot read SievePrimesMin from inifile, using default "
                           "value (5000)\n",
                           "WARNING: Cannot read SievePrimesMax from inifile, using default "
                           "value (200000)\n",
                           "WARNING: Read SievePrimes=7 from inifile, using min value (5000)\n"})
    expected += line;
  // Only the beginning is compared, so the warnings for later keys may change without touching
  // this test. If the output were shorter, substr would return all of it and the comparison would
  // fail instead of throwing.
  EXPECT_EQ(output.substr(0, expected.size()), expected);
  EXPECT_EQ(output.find("Runtime options"), std::string::npos);
  // The blank after the name limits the search to the summary line of SievePrimes. The warning for
  // the same key has one blank before the name and "=" after it, so it does not match.
  EXPECT_EQ(output.find("  SievePrimes "), std::string::npos);
}

// One combination of command line and file with the outcome expected from it. The last three
// members each say whether a text must be present; false means that it must be absent, not that it
// goes unchecked.
struct verbosity_case {
  // Passed on to read, so -1 stands for no verbosity on the command line.
  int command_line;
  // The complete content of the file. It is never passed through ini_text, so an empty string
  // gives an empty file in which every key is missing.
  const char *ini;
  // The value the field must hold afterwards, which the summary must also show if there is one.
  int verbosity;
  // Concerns the warning for the Verbosity key alone; the warnings for the other missing keys are
  // printed in these runs as well and are not looked at.
  bool warning;
  // True from verbosity 1 upwards. Negative values behave like 0 in this respect, as the row with
  // -2 shows.
  bool summary;
  // True from verbosity 2 upwards, one step later than the rest of the summary.
  bool progress_lines;
};

// Checks the order of precedence and the thresholds together. A value on the command line, even 0,
// beats the file and suppresses the warning for a missing key. Text from the file that is no whole
// number within int counts as missing and gives 1, which in turn switches the summary on.
TEST_F(Settings, VerbosityFromCommandLineOrIniFile)
{
  // The large numbers are 2^32 and 2^32 + 2. Cut to 32 bits they would turn into the valid levels
  // 0 and 2, so the expected 1 together with the warning shows that the range is checked before
  // the value is narrowed.
  const verbosity_case cases[] = {
      {-1, "Verbosity=0\n", 0, false, false, false},
      {-1, "Verbosity=1\n", 1, false, true, false},
      {-1, "Verbosity=2\n", 2, false, true, true},
      {-1, "Verbosity=7\n", 7, false, true, true}, // no range check here
      {-1, "Verbosity=-2\n", -2, false, false, false},
      {-1, "Verbosity=x\n", 1, true, true, false},
      {-1, "Verbosity=2x\n", 1, true, true, false},         // junk: not 2
      {-1, "Verbosity=4294967296\n", 1, true, true, false}, // beyond int: not 0
      {-1, "Verbosity=4294967298\n", 1, true, true, false}, // beyond int: not 2
      {-1, "", 1, true, true, false},
      {0, "Verbosity=2\n", 0, false, false, false},
      {1, "", 1, false, true, false},
      {2, "Verbosity=0\n", 2, false, true, true},
      {3, "", 3, false, true, true},
  };
  for (const verbosity_case &c : cases) {
    // Names the failing row by its two inputs, as the checks below are the same for the whole
    // table.
    SCOPED_TRACE(std::to_string(c.command_line) + " / " + c.ini);
    const std::string output = read_with(c.ini, c.command_line);
    EXPECT_EQ(ms->verbosity, c.verbosity);
    // The result of the search is compared with the flag, so one statement checks presence and
    // absence alike. The same pattern is used for the summary and progress lines below.
    EXPECT_EQ(output.find("WARNING: Cannot read Verbosity from inifile, set to 1 by default\n") !=
                  std::string::npos,
              c.warning);
    // Built from the path and the resulting level, so a summary that showed the text of the file
    // rather than the level in force would not match. For "Verbosity=2x" it must say 1.
    const std::string block = "\nRuntime options\n  Inifile                   " + path +
                              "\n  Verbosity                 " + std::to_string(c.verbosity) + "\n";
    EXPECT_EQ(output.find(block) != std::string::npos, c.summary);
    EXPECT_EQ(output.find("  SieveOnGPU                no\n") != std::string::npos, c.summary);
    EXPECT_EQ(output.find("  ProgressHeader            \"") != std::string::npos, c.progress_lines);
    EXPECT_EQ(output.find("  ProgressFormat            \"") != std::string::npos, c.progress_lines);
    // Not tied to a column of the table: this line has to appear at each level tried, including 0
    // and -2.
    EXPECT_NE(output.find("  MoreClasses               yes (due to CPU-sieving)\n"),
              std::string::npos);
  }
}

// One row per key and value: the ini file holds every default except the
// overrides; the warnings printed must be exactly `warnings`, the summary
// must contain `summary` (when given) and the field must end as `value`.
struct key_case {
  // May hold several keys when the result depends on more than one, such as SievePrimesMax with
  // SievePrimesAdjust. The remaining keys keep their defaults, so they cause no warnings of their
  // own unless a rule ties them to the key under test.
  std::vector<override_t> overrides;
  // Complete text as warnings_of returns it, each line with its line feed. An empty string
  // therefore demands that there is no warning at all.
  const char *warnings;
  // Written without the line feeds at its ends, which check_rows adds. It may span neighbouring
  // lines with a "\n" in the middle, and nullptr skips the check.
  const char *summary;
  // A plain function pointer rather than std::function, so only lambdas without captures fit;
  // FIELD and NUMBER produce such lambdas.
  std::string (*field)(const mystuff_t &);
  // The expected value as text, so that numbers, names and combinations of two fields can share
  // one table.
  std::string value;
};

// Takes a signed 64-bit value, which is enough for the fields passed through it. A SieveCPUMask
// with its top bit set would come out negative, so the rows for such masks use FIELD with
// std::to_string instead.
std::string number(long long v)
{
  return std::to_string(v);
}

// The expression must refer to the record as ms, the name of the lambda's parameter. A char array
// in the record is copied into a std::string, so the result does not depend on the record
// afterwards.
#define FIELD(expr) [](const mystuff_t &ms) { return std::string(expr); }
// Same convention as FIELD, but the value goes through number and so becomes signed decimal text.
#define NUMBER(expr) [](const mystuff_t &ms) { return number(expr); }

// For each row it builds the file, lets run read it and then makes up to three checks: the exact
// warnings, the summary line if one is given, and the field. The record is reached through an
// output pointer because the function stands outside the fixture and cannot use its members.
void check_rows(const std::vector<key_case> &rows,
                std::string (*run)(const std::string &content, mystuff_t **ms))
{
  for (const key_case &row : rows) {
    std::string trace;
    for (const override_t &o : row.overrides)
      trace += std::string(o.key) + "=" + (o.value ? o.value : "<absent>") + " ";
    // The list of overrides is attached to failures in this round of the loop, with a key left out
    // shown as "<absent>" to tell it from one set to an empty text.
    SCOPED_TRACE(trace);
    // Filled in by run and owned by the fixture, so nothing is freed here. The next row reuses the
    // same record, which is why the field is read before the loop goes on.
    mystuff_t *ms = nullptr;
    const std::string output = run(ini_text(row.overrides), &ms);
    EXPECT_EQ(warnings_of(output), row.warnings);
    if (row.summary) {
      // The line feeds on both sides force a match of whole lines. Without the last one, an
      // expected "SievePrimesMin            256" would also accept a printed 2560.
      EXPECT_NE(output.find(std::string("\n") + row.summary + "\n"), std::string::npos) << output;
    }
    EXPECT_EQ(row.field(*ms), row.value);
  }
}

// Adds to Settings what check_rows needs: a static function that can be passed as a plain pointer
// and a static pointer through which that function finds the running fixture.
class SettingsKeys : public Settings {
protected:
  // The base set-up comes first, since it creates the directory and the record that run uses
  // through current.
  void SetUp() override
  {
    Settings::SetUp();
    current = this;
  }
  // Passes verbosity 2 from the command line, so the Verbosity entry of the generated file has no
  // say and the summary includes the progress texts. The caller receives a borrowed pointer to the
  // fixture's record.
  static std::string run(const std::string &content, mystuff_t **ms)
  {
    std::string output = current->read_with(content, 2);
    *ms = current->ms.get();
    return output;
  }
  // googletest creates a new fixture object for each test, so this is set again in every SetUp and
  // is meant to be used only from within the body of the running test.
  static SettingsKeys *current;
};
// The separate definition provides the storage that the declaration inside the class only
// announces.
SettingsKeys *SettingsKeys::current = nullptr;

// Separates two kinds of bad value: a number outside 0 and 1 is told what is allowed, while text
// that is not a number is treated like a missing key. Both end at 0. The row with 1 has no
// warnings because the default file already holds the whole GPU-sieve group.
TEST_F(SettingsKeys, SieveOnGpu)
{
  check_rows(
      {
          {{{"SieveOnGPU", nullptr}},
           "WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n",
           "  SieveOnGPU                no",
           NUMBER(ms.sieve_on_gpu),
           "0"},
          {{{"SieveOnGPU", "1"}},
           "",
           "  SieveOnGPU                yes",
           NUMBER(ms.sieve_on_gpu),
           "1"},
          {{{"SieveOnGPU", "2"}},
           "WARNING: SieveOnGPU must be 0 or 1, set to 0 by default\n",
           "  SieveOnGPU                no",
           NUMBER(ms.sieve_on_gpu),
           "0"},
          {{{"SieveOnGPU", "-1"}},
           "WARNING: SieveOnGPU must be 0 or 1, set to 0 by default\n",
           nullptr,
           NUMBER(ms.sieve_on_gpu),
           "0"},
          {{{"SieveOnGPU", "yes"}},
           "WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n",
           nullptr,
           NUMBER(ms.sieve_on_gpu),
           "0"},
      },
      run);
}

// The three bounds form a chain read in order: the minimum from 256 to 999999, the maximum from
// that minimum to 1000000, then the count between both. A minimum of 999999 makes the 200000 in
// the file too small as a maximum, and the count 25000 is then raised to 999999. Bad bounds fall
// back to their defaults, a bad count goes to a limit.
TEST_F(SettingsKeys, CpuSievePrimes)
{
  // Rows that read sieve_primes_max mostly set SievePrimesAdjust to 1, since with 0 the field
  // would take the value of the count. In the row with 6000 three times both are equal anyway. For
  // the count, -5 ends at the upper limit of 200000, while 0 and 4999 end at the lower limit of
  // 5000.
  check_rows(
      {
          {{{"SievePrimesMin", nullptr}},
           "WARNING: Cannot read SievePrimesMin from inifile, using default value (5000)\n",
           "  SievePrimesMin            5000",
           NUMBER(ms.sieve_primes_min),
           "5000"},
          {{{"SievePrimesMin", "256"}},
           "",
           "  SievePrimesMin            256",
           NUMBER(ms.sieve_primes_min),
           "256"},
          {{{"SievePrimesMin", "255"}},
           "WARNING: SievePrimesMin must be between 256 and 1000000, using default value "
           "(5000)\n",
           "  SievePrimesMin            5000",
           NUMBER(ms.sieve_primes_min),
           "5000"},
          {{{"SievePrimesMin", "1000000"}},
           "WARNING: SievePrimesMin must be between 256 and 1000000, using default value "
           "(5000)\n",
           nullptr,
           NUMBER(ms.sieve_primes_min),
           "5000"},
          {{{"SievePrimesMin", "-5000"}},
           "WARNING: SievePrimesMin must be between 256 and 1000000, using default value "
           "(5000)\n",
           nullptr,
           NUMBER(ms.sieve_primes_min),
           "5000"},
          // The largest minimum pushes the other two after it.
          {{{"SievePrimesMin", "999999"}},
           "WARNING: SievePrimesMax must be between SievePrimesMin(999999) and 1000000, using "
           "default value (200000)\n"
           "WARNING: Read SievePrimes=25000 from inifile, using min value (999999)\n",
           "  SievePrimes               999999",
           NUMBER(ms.sieve_primes),
           "999999"},
          {{{"SievePrimesMax", nullptr}, {"SievePrimesAdjust", "1"}},
           "WARNING: Cannot read SievePrimesMax from inifile, using default value (200000)\n",
           "  SievePrimesMax            200000",
           NUMBER(ms.sieve_primes_max),
           "200000"},
          {{{"SievePrimesMax", "25000"}, {"SievePrimesAdjust", "1"}},
           "",
           "  SievePrimesMax            25000",
           NUMBER(ms.sieve_primes_max),
           "25000"},
          {{{"SievePrimesMax", "1000000"}, {"SievePrimesAdjust", "1"}},
           "",
           nullptr,
           NUMBER(ms.sieve_primes_max),
           "1000000"},
          {{{"SievePrimesMax", "1000001"}, {"SievePrimesAdjust", "1"}},
           "WARNING: SievePrimesMax must be between SievePrimesMin(5000) and 1000000, using "
           "default value (200000)\n",
           nullptr,
           NUMBER(ms.sieve_primes_max),
           "200000"},
          {{{"SievePrimesMax", "4999"}, {"SievePrimesAdjust", "1"}},
           "WARNING: SievePrimesMax must be between SievePrimesMin(5000) and 1000000, using "
           "default value (200000)\n",
           "  SievePrimesMax            200000",
           NUMBER(ms.sieve_primes_max),
           "200000"},
          {{{"SievePrimesMin", "6000"}, {"SievePrimesMax", "6000"}, {"SievePrimes", "6000"}},
           "",
           nullptr,
           NUMBER(ms.sieve_primes_max),
           "6000"},
          {{{"SievePrimes", nullptr}},
           "WARNING: Cannot read SievePrimes from inifile, using default value (25000)\n",
           "  SievePrimes               25000",
           NUMBER(ms.sieve_primes),
           "25000"},
          // The default is taken as it is, even outside the bounds read.
          {{{"SievePrimes", nullptr}, {"SievePrimesMin", "30000"}},
           "WARNING: Cannot read SievePrimes from inifile, using default value (25000)\n",
           "  SievePrimes               25000",
           NUMBER(ms.sieve_primes),
           "25000"},
          {{{"SievePrimes", "-5"}},
           "WARNING: Read SievePrimes=-5 from inifile, using max value (200000)\n",
           "  SievePrimes               200000",
           NUMBER(ms.sieve_primes),
           "200000"},
          {{{"SievePrimes", "200001"}},
           "WARNING: Read SievePrimes=200001 from inifile, using max value (200000)\n",
           nullptr,
           NUMBER(ms.sieve_primes),
           "200000"},
          {{{"SievePrimes", "200000"}}, "", nullptr, NUMBER(ms.sieve_primes), "200000"},
          {{{"SievePrimes", "5000"}}, "", nullptr, NUMBER(ms.sieve_primes), "5000"},
          {{{"SievePrimes", "4999"}},
           "WARNING: Read SievePrimes=4999 from inifile, using min value (5000)\n",
           "  SievePrimes               5000",
           NUMBER(ms.sieve_primes),
           "5000"},
          {{{"SievePrimes", "0"}},
           "WARNING: Read SievePrimes=0 from inifile, using min value (5000)\n",
           nullptr,
           NUMBER(ms.sieve_primes),
           "5000"},
          {{{"SievePrimes", "many"}},
           "WARNING: Cannot read SievePrimes from inifile, using default value (25000)\n",
           nullptr,
           NUMBER(ms.sieve_primes),
           "25000"},
      },
      run);
}

// The switch is checked through its effect on the upper bound. With 0 and a count of 30000 the
// field sieve_primes_max ends as 30000, although the summary line still shows the 200000 that was
// read. With 1 the field keeps 200000, and the invalid 2 behaves like 0.
TEST_F(SettingsKeys, SievePrimesAdjust)
{
  check_rows(
      {
          {{{"SievePrimesAdjust", nullptr}},
           "WARNING: Cannot read SievePrimesAdjust from inifile, using default value (0)\n",
           "  SievePrimesAdjust         0",
           NUMBER(ms.sieve_primes_adjust),
           "0"},
          // Without adjustment the upper bound is the count given.
          {{{"SievePrimesAdjust", "0"}, {"SievePrimes", "30000"}},
           "",
           "  SievePrimesMax            200000",
           NUMBER(ms.sieve_primes_max),
           "30000"},
          {{{"SievePrimesAdjust", "1"}, {"SievePrimes", "30000"}},
           "",
           "  SievePrimesAdjust         1",
           NUMBER(ms.sieve_primes_max),
           "200000"},
          {{{"SievePrimesAdjust", "2"}, {"SievePrimes", "30000"}},
           "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n",
           "  SievePrimesAdjust         0",
           NUMBER(ms.sieve_primes_max),
           "30000"},
          {{{"SievePrimesAdjust", "-1"}},
           "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n",
           nullptr,
           NUMBER(ms.sieve_primes_adjust),
           "0"},
      },
      run);
}

// Out-of-range streams and grid sizes are moved to the nearest limit, not to the default: 11
// streams become 10 and 0 become 1. GridSize n gives 131072 * 2^n threads, so 0 gives 131072 and 4
// gives 2097152. Blanks around a number are accepted, but any other text after it makes the value
// unreadable.
TEST_F(SettingsKeys, StreamsGridAndMask)
{
  // The value 99999999999 is too large for 32 bits, yet it has to appear unchanged in the warning
  // before it is limited to 10. The mask uses all 64 bits: 18446744073709551615 is stored in full,
  // while the summary shows the same bits as -1.
  check_rows(
      {
          {{{"NumStreams", nullptr}},
           "WARNING: Cannot read NumStreams from inifile, using default value (3)\n",
           "  NumStreams                3",
           NUMBER(ms.num_streams),
           "3"},
          {{{"NumStreams", "1"}}, "", "  NumStreams                1", NUMBER(ms.num_streams), "1"},
          {{{"NumStreams", "10"}}, "", nullptr, NUMBER(ms.num_streams), "10"},
          {{{"NumStreams", "11"}},
           "WARNING: Read NumStreams=11 from inifile, using max value (10)\n",
           "  NumStreams                10",
           NUMBER(ms.num_streams),
           "10"},
          {{{"NumStreams", "0"}},
           "WARNING: Read NumStreams=0 from inifile, using min value (1)\n",
           "  NumStreams                1",
           NUMBER(ms.num_streams),
           "1"},
          {{{"NumStreams", "-4"}},
           "WARNING: Read NumStreams=-4 from inifile, using min value (1)\n",
           nullptr,
           NUMBER(ms.num_streams),
           "1"},
          // Malformed values: unreadable ones count as missing, trailing junk
          // makes a value unreadable, and out-of-range text is seen as it is.
          {{{"NumStreams", ""}},
           "WARNING: Cannot read NumStreams from inifile, using default value (3)\n",
           nullptr,
           NUMBER(ms.num_streams),
           "3"},
          {{{"NumStreams", "three"}},
           "WARNING: Cannot read NumStreams from inifile, using default value (3)\n",
           nullptr,
           NUMBER(ms.num_streams),
           "3"},
          {{{"NumStreams", " 4 streams"}},
           "WARNING: Cannot read NumStreams from inifile, using default value (3)\n",
           nullptr,
           NUMBER(ms.num_streams),
           "3"},
          {{{"NumStreams", " 4 "}}, "", nullptr, NUMBER(ms.num_streams), "4"},
          {{{"NumStreams", "99999999999"}},
           "WARNING: Read NumStreams=99999999999 from inifile, using max value (10)\n",
           nullptr,
           NUMBER(ms.num_streams),
           "10"},
          {{{"GridSize", nullptr}},
           "WARNING: Cannot read GridSize from inifile, using default value (3)\n",
           "  GridSize                  3",
           NUMBER(ms.threads_per_grid_max),
           "1048576"},
          {{{"GridSize", "0"}},
           "",
           "  GridSize                  0",
           NUMBER(ms.threads_per_grid_max),
           "131072"},
          {{{"GridSize", "1"}}, "", nullptr, NUMBER(ms.threads_per_grid_max), "262144"},
          {{{"GridSize", "2"}}, "", nullptr, NUMBER(ms.threads_per_grid_max), "524288"},
          {{{"GridSize", "4"}}, "", nullptr, NUMBER(ms.threads_per_grid_max), "2097152"},
          {{{"GridSize", "5"}},
           "WARNING: Read GridSize=5 from inifile, using max value (4)\n",
           "  GridSize                  4",
           NUMBER(ms.threads_per_grid_max),
           "2097152"},
          {{{"GridSize", "-1"}},
           "WARNING: Read GridSize=-1 from inifile, using min value (0)\n",
           "  GridSize                  0",
           NUMBER(ms.threads_per_grid_max),
           "131072"},
          {{{"SieveCPUMask", nullptr}},
           "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n",
           "  SieveCPUMask              0",
           NUMBER(ms.sieve_cpu_mask),
           "0"},
          {{{"SieveCPUMask", "12"}},
           "",
           "  SieveCPUMask              12",
           NUMBER(ms.sieve_cpu_mask),
           "12"},
          // Shown signed: the top bit set prints as a negative number.
          {{{"SieveCPUMask", "18446744073709551615"}},
           "",
           "  SieveCPUMask              -1",
           FIELD(std::to_string(ms.sieve_cpu_mask)),
           "18446744073709551615"},
          {{{"SieveCPUMask", "9223372036854775808"}},
           "",
           "  SieveCPUMask              -9223372036854775808",
           FIELD(std::to_string(ms.sieve_cpu_mask)),
           "9223372036854775808"},
          {{{"SieveCPUMask", "all"}},
           "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n",
           nullptr,
           NUMBER(ms.sieve_cpu_mask),
           "0"},
      },
      run);
}

// The GPU-sieve group: the rows set SieveOnGPU=1 and so never see the CPU
// keys, which stay in the file.
TEST_F(SettingsKeys, GpuSieveGroup)
{
  // The first row shows that 7 streams and GridSize 1 have no effect and raise no warning.
  // MoreClasses counts in this group, so 0 gives 420 classes, which the CPU sieve does not allow.
  // GPUSievePrimes is limited to 54 up to 1075766, and a negative FlushInterval is raised to 0.
  check_rows(
      {
          {{{"SieveOnGPU", "1"}, {"NumStreams", "7"}, {"GridSize", "1"}},
           "",
           nullptr,
           FIELD(number(ms.num_streams) + " " + number(ms.threads_per_grid_max)),
           "3 2097152"},
          {{{"SieveOnGPU", "1"}, {"MoreClasses", nullptr}},
           "WARNING: Cannot read MoreClasses from inifile, set to 1 by default\n",
           "  MoreClasses               yes",
           NUMBER(ms.num_classes),
           "4620"},
          {{{"SieveOnGPU", "1"}, {"MoreClasses", "0"}},
           "",
           "  MoreClasses               no",
           FIELD(number(ms.more_classes) + " " + number(ms.num_classes)),
           "0 420"},
          {{{"SieveOnGPU", "1"}, {"MoreClasses", "2"}},
           "WARNING: MoreClasses must be 0 or 1, set to 1 by default\n",
           "  MoreClasses               yes",
           NUMBER(ms.num_classes),
           "4620"},
          {{{"SieveOnGPU", "1"}, {"GPUSievePrimes", nullptr}},
           "WARNING: Cannot read GPUSievePrimes from inifile, using default value (82486)\n",
           "  GPUSievePrimes            82486",
           NUMBER(ms.gpu_sieve_primes),
           "82486"},
          {{{"SieveOnGPU", "1"}, {"GPUSievePrimes", "54"}},
           "",
           "  GPUSievePrimes            54",
           NUMBER(ms.gpu_sieve_primes),
           "54"},
          {{{"SieveOnGPU", "1"}, {"GPUSievePrimes", "53"}},
           "WARNING: Read GPUSievePrimes=53 from inifile, using min value (54)\n",
           nullptr,
           NUMBER(ms.gpu_sieve_primes),
           "54"},
          {{{"SieveOnGPU", "1"}, {"GPUSievePrimes", "1075766"}},
           "",
           nullptr,
           NUMBER(ms.gpu_sieve_primes),
           "1075766"},
          {{{"SieveOnGPU", "1"}, {"GPUSievePrimes", "1075767"}},
           "WARNING: Read GPUSievePrimes=1075767 from inifile, using max value (1075766)\n",
           "  GPUSievePrimes            1075766",
           NUMBER(ms.gpu_sieve_primes),
           "1075766"},
          {{{"SieveOnGPU", "1"}, {"FlushInterval", nullptr}},
           "WARNING: Cannot read FlushInterval from inifile, using default value 0\n",
           "  FlushInterval             0",
           NUMBER(ms.flush_interval),
           "0"},
          {{{"SieveOnGPU", "1"}, {"FlushInterval", "1000000"}},
           "",
           "  FlushInterval             1000000",
           NUMBER(ms.flush_interval),
           "1000000"},
          {{{"SieveOnGPU", "1"}, {"FlushInterval", "-1"}},
           "WARNING: Read FlushInterval=-1 from inifile, using min value (0)\n",
           "  FlushInterval             0",
           NUMBER(ms.flush_interval),
           "0"},
      },
      run);
}

// The block size is first rounded down to a multiple of 8 and then limited to 8 up to 32, each
// step with its own warning. So 20 becomes 16 with one warning, 7 becomes 0 and then 8 with two,
// and -3 becomes -8 and then 8. The value 40 is a multiple already and meets only the limit.
TEST_F(SettingsKeys, GpuSieveBlockAndArraySizes)
{
  // Both sizes are reported together because the block size can change the array size. The
  // divisions turn the stored bit counts back into the units of the file, so 16384 and 67108864
  // read "16Ki 64Mi". It captures nothing and therefore fits the field pointer of key_case.
  auto sizes = [](const mystuff_t &ms) {
    return number(ms.gpu_sieve_processing_size / 1024) + "Ki " +
           number(ms.gpu_sieve_size / 1048576) + "Mi";
  };
  // A 24 Ki block holds the factor 3, which a number of Mi bits contains only if it is a multiple
  // of 3 itself. So 64 becomes 63 and 10 becomes 9, while 4 and 5 become 6, as 3 would be below
  // the minimum of 4. The limits come first: 200 becomes 128 and then 126, and 1 becomes 4 and
  // then 6.
  check_rows(
      {
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", nullptr}},
           "WARNING: Cannot read GPUSieveProcessSize from inifile, using default value (16)\n",
           "  GPUSieveProcessSize       16Ki bits",
           sizes,
           "16Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "8"}},
           "",
           "  GPUSieveProcessSize       8Ki bits",
           sizes,
           "8Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "32"}}, "", nullptr, sizes, "32Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "20"}},
           "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
           "         --> changed GPUSieveProcessSize to 16\n",
           "  GPUSieveProcessSize       16Ki bits",
           sizes,
           "16Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "36"}},
           "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
           "         --> changed GPUSieveProcessSize to 32\n",
           nullptr,
           sizes,
           "32Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "40"}},
           "WARNING: Read GPUSieveProcessSize=40 from inifile, using max value (32)\n",
           nullptr,
           sizes,
           "32Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "7"}},
           "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
           "         --> changed GPUSieveProcessSize to 0\n"
           "WARNING: Read GPUSieveProcessSize=0 from inifile, using min value (8)\n",
           "  GPUSieveProcessSize       8Ki bits",
           sizes,
           "8Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "-3"}},
           "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
           "         --> changed GPUSieveProcessSize to -8\n"
           "WARNING: Read GPUSieveProcessSize=-8 from inifile, using min value (8)\n",
           nullptr,
           sizes,
           "8Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveSize", nullptr}},
           "WARNING: Cannot read GPUSieveSize from inifile, using default value (64)\n",
           "  GPUSieveSize              64Mi bits",
           sizes,
           "16Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveSize", "4"}},
           "",
           "  GPUSieveSize              4Mi bits",
           sizes,
           "16Ki 4Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveSize", "128"}}, "", nullptr, sizes, "16Ki 128Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveSize", "129"}},
           "WARNING: Read GPUSieveSize=129 from inifile, using max value (128)\n",
           nullptr,
           sizes,
           "16Ki 128Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveSize", "3"}},
           "WARNING: Read GPUSieveSize=3 from inifile, using min value (4)\n",
           "  GPUSieveSize              4Mi bits",
           sizes,
           "16Ki 4Mi"},
          // 24 Ki bit blocks need an array of a multiple of 3 Mi bits.
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "24"}},
           "WARNING: GPUSieveSize=64M must be a multiple of GPUSieveProcessSize=24k, adjusting "
           "GPUSieveSize to 63M\n",
           "  GPUSieveSize              63Mi bits",
           sizes,
           "24Ki 63Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "24"}, {"GPUSieveSize", "4"}},
           "WARNING: GPUSieveSize=4M must be a multiple of GPUSieveProcessSize=24k, adjusting "
           "GPUSieveSize to 6M\n",
           nullptr,
           sizes,
           "24Ki 6Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "24"}, {"GPUSieveSize", "5"}},
           "WARNING: GPUSieveSize=5M must be a multiple of GPUSieveProcessSize=24k, adjusting "
           "GPUSieveSize to 6M\n",
           nullptr,
           sizes,
           "24Ki 6Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "24"}, {"GPUSieveSize", "96"}},
           "",
           nullptr,
           sizes,
           "24Ki 96Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "24"}, {"GPUSieveSize", nullptr}},
           "WARNING: Cannot read GPUSieveSize from inifile, using default value (64)\n",
           "  GPUSieveSize              64Mi bits",
           sizes,
           "24Ki 64Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "24"}, {"GPUSieveSize", "200"}},
           "WARNING: Read GPUSieveSize=200 from inifile, using max value (128)\n"
           "WARNING: GPUSieveSize=128M must be a multiple of GPUSieveProcessSize=24k, adjusting "
           "GPUSieveSize to 126M\n",
           nullptr,
           sizes,
           "24Ki 126Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "24"}, {"GPUSieveSize", "1"}},
           "WARNING: Read GPUSieveSize=1 from inifile, using min value (4)\n"
           "WARNING: GPUSieveSize=4M must be a multiple of GPUSieveProcessSize=24k, adjusting "
           "GPUSieveSize to 6M\n",
           nullptr,
           sizes,
           "24Ki 6Mi"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "28"}, {"GPUSieveSize", "10"}},
           "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
           "         --> changed GPUSieveProcessSize to 24\n"
           "WARNING: GPUSieveSize=10M must be a multiple of GPUSieveProcessSize=24k, adjusting "
           "GPUSieveSize to 9M\n",
           "  GPUSieveSize              9Mi bits",
           sizes,
           "24Ki 9Mi"},
      },
      run);
}

// The CPU sieve leaves the GPU-sieve fields at what the driver set.
TEST_F(Settings, CpuSieveLeavesGpuSieveFieldsAlone)
{
  // The file gives values that would be valid with the GPU sieve and differ from the defaults, so
  // a group that was read by mistake would show up in the fields.
  read_with(ini_text({{"GPUSieveSize", "8"}, {"GPUSievePrimes", "100"}, {"MoreClasses", "0"}}));
  // Still 64 * 1048576, where the 8 from the file would have given 8388608.
  EXPECT_EQ(ms->gpu_sieve_size, 67108864u);
  EXPECT_EQ(ms->gpu_sieve_primes, 82486u);
  // MoreClasses=0 would give 420 with the GPU sieve; the CPU sieve stays at 4620 whatever the key
  // says.
  EXPECT_EQ(ms->num_classes, 4620u);
}

// A missing JSONResultsFile gives the default name, whereas an empty one or "none" leaves the
// field empty. For WorkFile an empty value counts as missing. With Checkpoints above 1 the delay
// is not looked at: 9999 brings no warning and the field stays 300. With Checkpoints 0 the delay
// is still read, as the row with 77 shows.
TEST_F(SettingsKeys, FilesAndCheckpoints)
{
  // CheckpointDelay is limited to 0 up to 3600, so 3601 becomes 3600 and -1 becomes 0, while a
  // negative Checkpoints falls back to its default of 1. Two rows give two summary lines in one
  // text, which also checks that these lines follow each other directly.
  check_rows(
      {
          {{{"WorkFile", nullptr}},
           "WARNING: Cannot read WorkFile from inifile, using default (worktodo.txt)\n",
           "  WorkFile                  worktodo.txt",
           FIELD(ms.work_file),
           "worktodo.txt"},
          {{{"WorkFile", ""}},
           "WARNING: Cannot read WorkFile from inifile, using default (worktodo.txt)\n",
           nullptr,
           FIELD(ms.work_file),
           "worktodo.txt"},
          {{{"WorkFile", "my work.txt"}},
           "",
           "  WorkFile                  my work.txt",
           FIELD(ms.work_file),
           "my work.txt"},
          // A long name is taken whole (it used to be cut to 49 characters,
          // and results went to the cut name).
          {{{"WorkFile", "0123456789012345678901234567890123456789012345678901234567890"}},
           "",
           "  WorkFile                  "
           "0123456789012345678901234567890123456789012345678901234567890",
           FIELD(ms.work_file),
           "0123456789012345678901234567890123456789012345678901234567890"},
          {{{"ResultsFile", nullptr}},
           "WARNING: Cannot read ResultsFile from inifile, using default (results.txt)\n",
           "  ResultsFile               results.txt",
           FIELD(ms.results_file),
           "results.txt"},
          {{{"ResultsFile", "r.txt"}},
           "",
           "  ResultsFile               r.txt",
           FIELD(ms.results_file),
           "r.txt"},
          // Ini files older than the key get the JSON file without a warning.
          {{{"JSONResultsFile", nullptr}},
           "",
           "  JSONResultsFile           results.json.txt",
           FIELD(ms.json_results_file),
           "results.json.txt"},
          {{{"JSONResultsFile", "none"}},
           "",
           "  JSONResultsFile           none",
           FIELD(ms.json_results_file),
           ""},
          {{{"JSONResultsFile", ""}},
           "",
           "  JSONResultsFile           none",
           FIELD(ms.json_results_file),
           ""},
          {{{"JSONResultsFile", "my results.json"}},
           "",
           "  JSONResultsFile           my results.json",
           FIELD(ms.json_results_file),
           "my results.json"},
          // A long name is taken whole (it used to be cut to 49 characters,
          // and results went to the cut name).
          {{{"JSONResultsFile", "0123456789012345678901234567890123456789012345678901234567890"}},
           "",
           "  JSONResultsFile           "
           "0123456789012345678901234567890123456789012345678901234567890",
           FIELD(ms.json_results_file),
           "0123456789012345678901234567890123456789012345678901234567890"},
          {{{"Checkpoints", nullptr}},
           "WARNING: Cannot read Checkpoints from inifile, enabled by default\n",
           "  Checkpoints               enabled",
           NUMBER(ms.checkpoints),
           "1"},
          {{{"Checkpoints", "-1"}},
           "WARNING: Checkpoints must be 0 (disabled) or greater, enabled by default\n",
           "  Checkpoints               enabled",
           NUMBER(ms.checkpoints),
           "1"},
          {{{"Checkpoints", "0"}, {"CheckpointDelay", "77"}},
           "",
           "  Checkpoints               disabled\n  CheckpointDelay           77s",
           FIELD(number(ms.checkpoints) + " " + number(ms.checkpoint_delay)),
           "0 77"},
          {{{"Checkpoints", "5"}, {"CheckpointDelay", "9999"}},
           "",
           "  Checkpoints               every 5 classes\n"
           "  CheckpointDelay           ignored as Checkpoints > 1",
           FIELD(number(ms.checkpoints) + " " + number(ms.checkpoint_delay)),
           "5 300"},
          {{{"Checkpoints", "2"}, {"CheckpointDelay", nullptr}},
           "",
           "  Checkpoints               every 2 classes",
           NUMBER(ms.checkpoint_delay),
           "300"},
          {{{"CheckpointDelay", nullptr}},
           "WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n",
           "  CheckpointDelay           300s",
           NUMBER(ms.checkpoint_delay),
           "300"},
          {{{"CheckpointDelay", "0"}},
           "",
           "  CheckpointDelay           0s",
           NUMBER(ms.checkpoint_delay),
           "0"},
          {{{"CheckpointDelay", "3600"}}, "", nullptr, NUMBER(ms.checkpoint_delay), "3600"},
          {{{"CheckpointDelay", "3601"}},
           "WARNING: Maximum value for CheckpointDelay is 3600s\n",
           "  CheckpointDelay           3600s",
           NUMBER(ms.checkpoint_delay),
           "3600"},
          {{{"CheckpointDelay", "-1"}},
           "WARNING: Minimum value for CheckpointDelay is 0s\n",
           "  CheckpointDelay           0s",
           NUMBER(ms.checkpoint_delay),
           "0"},
      },
      run);
}

// For these switches a number outside the allowed set gives the default, not the nearest limit:
// StopAfterFactor 3 ends at 1, not 2. The default differs by key, so 2 gives 1 for Stages and
// UseIFMA but 0 for PrintMode, TimeStampInResults and SmallExp.
TEST_F(SettingsKeys, RunControlSwitches)
{
  // TimeStampInResults and UseIFMA are the two keys of this table that may be missing without a
  // warning; their out-of-range values are still reported.
  check_rows(
      {
          {{{"Stages", nullptr}},
           "WARNING: Cannot read Stages from inifile, enabled by default\n",
           "  Stages                    enabled",
           NUMBER(ms.stages),
           "1"},
          {{{"Stages", "0"}}, "", "  Stages                    disabled", NUMBER(ms.stages), "0"},
          {{{"Stages", "2"}},
           "WARNING: Stages must be 0 or 1, enabled by default\n",
           "  Stages                    enabled",
           NUMBER(ms.stages),
           "1"},
          {{{"StopAfterFactor", nullptr}},
           "WARNING: Cannot read StopAfterFactor from inifile, set to 1 by default\n",
           "  StopAfterFactor           bitlevel",
           NUMBER(ms.stop_after_factor),
           "1"},
          {{{"StopAfterFactor", "0"}},
           "",
           "  StopAfterFactor           disabled",
           NUMBER(ms.stop_after_factor),
           "0"},
          {{{"StopAfterFactor", "2"}},
           "",
           "  StopAfterFactor           class",
           NUMBER(ms.stop_after_factor),
           "2"},
          {{{"StopAfterFactor", "3"}},
           "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
           "  StopAfterFactor           bitlevel",
           NUMBER(ms.stop_after_factor),
           "1"},
          {{{"StopAfterFactor", "-1"}},
           "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
           nullptr,
           NUMBER(ms.stop_after_factor),
           "1"},
          {{{"PrintMode", nullptr}},
           "WARNING: Cannot read PrintMode from inifile, set to 0 by default\n",
           "  PrintMode                 full",
           NUMBER(ms.print_mode),
           "0"},
          {{{"PrintMode", "1"}},
           "",
           "  PrintMode                 compact",
           NUMBER(ms.print_mode),
           "1"},
          {{{"PrintMode", "2"}},
           "WARNING: PrintMode must be 0 or 1, set to 0 by default\n",
           "  PrintMode                 full",
           NUMBER(ms.print_mode),
           "0"},
          {{{"TimeStampInResults", nullptr}},
           "",
           "  TimeStampInResults        no",
           NUMBER(ms.time_stamp_in_results),
           "0"},
          {{{"TimeStampInResults", "1"}},
           "",
           "  TimeStampInResults        yes",
           NUMBER(ms.time_stamp_in_results),
           "1"},
          {{{"TimeStampInResults", "2"}},
           "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n",
           "  TimeStampInResults        no",
           NUMBER(ms.time_stamp_in_results),
           "0"},
          {{{"SmallExp", nullptr}},
           "WARNING: Cannot read SmallExp from inifile, set to 0 by default\n",
           "  SmallExp                  no",
           NUMBER(ms.small_exp),
           "0"},
          {{{"SmallExp", "1"}}, "", "  SmallExp                  yes", NUMBER(ms.small_exp), "1"},
          {{{"SmallExp", "2"}},
           "WARNING: SmallExp must be 0 or 1, set to 0 by default\n",
           "  SmallExp                  no",
           NUMBER(ms.small_exp),
           "0"},
          // Files from before the key existed keep IFMA on, without a warning.
          {{{"UseIFMA", nullptr}}, "", "  UseIFMA                   yes", NUMBER(ms.use_ifma), "1"},
          {{{"UseIFMA", "0"}}, "", "  UseIFMA                   no", NUMBER(ms.use_ifma), "0"},
          {{{"UseIFMA", "2"}},
           "WARNING: UseIFMA must be 0 or 1, set to 1 by default\n",
           "  UseIFMA                   yes",
           NUMBER(ms.use_ifma),
           "1"},
      },
      run);
}

// Identification has no default text: missing and empty both leave the field empty and show
// "none". The progress texts do have defaults, which an empty ProgressFormat also brings back. A
// header that is too long is shortened with a warning, unlike names, which are refused.
TEST_F(SettingsKeys, IdentificationAndProgressTexts)
{
  // Longer than the 249 characters that are kept. It is a named variable because the row stores
  // only its c_str pointer, which must stay valid until check_rows has finished.
  const std::string long_header(300, 'h');
  check_rows(
      {
          {{},
           "",
           "  V5UserID                  none\n  ComputerID                none",
           FIELD(std::string(ms.v5_user_id) + "|" + ms.computer_id),
           "|"},
          {{{"V5UserID", "alice"}, {"ComputerID", "box 1"}},
           "",
           "  V5UserID                  alice\n  ComputerID                box 1",
           FIELD(std::string(ms.v5_user_id) + "|" + ms.computer_id),
           "alice|box 1"},
          {{{"V5UserID", ""}, {"ComputerID", ""}},
           "",
           "  V5UserID                  none\n  ComputerID                none",
           FIELD(std::string(ms.v5_user_id) + "|" + ms.computer_id),
           "|"},
          {{{"ProgressHeader", nullptr}},
           "WARNING, no ProgressHeader specified in inifile, using default\n",
           nullptr,
           FIELD(ms.progress_header),
           "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait"},
          {{{"ProgressHeader", "My header"}},
           "",
           "  ProgressHeader            \"My header\"",
           FIELD(ms.progress_header),
           "My header"},
          {{{"ProgressHeader", long_header.c_str()}},
           "WARNING: ProgressHeader is longer than 249 characters, using its first 249\n",
           nullptr,
           NUMBER(std::strlen(ms.progress_header)),
           "249"},
          {{{"ProgressFormat", nullptr}},
           "WARNING, no ProgressFormat specified in inifile, using default\n",
           nullptr,
           FIELD(ms.progress_format),
           "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%"},
          {{{"ProgressFormat", "%C %c"}},
           "",
           "  ProgressFormat            \"%C %c\"",
           FIELD(ms.progress_format),
           "%C %c"},
          {{{"ProgressFormat", ""}},
           "WARNING, no ProgressFormat specified in inifile, using default\n",
           nullptr,
           FIELD(ms.progress_format),
           "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%"},
      },
      run);
}

// GPUType must match a name exactly, including case, so "gcn" and "GCN " with a blank are refused.
// A carriage return at the end belongs to the line end and does no harm. The fixed rows come
// first, the series of similar rows is added by the loops, and one call of check_rows runs them
// together.
TEST_F(SettingsKeys, DeviceAndBuildSettings)
{
  // Above the limit of 149 characters for compile options, and kept in a variable for as long as
  // the rows point into it.
  const std::string long_options(200, 'o');
  std::vector<key_case> rows = {
      {{{"VectorSize", nullptr}},
       "WARNING: Cannot read VectorSize from inifile, set to 4 by default\n",
       "  VectorSize                4",
       NUMBER(ms.vector_size),
       "4"},
      {{{"GPUType", nullptr}},
       "WARNING: Cannot read GPUType from inifile, using default (AUTO)\n",
       "  GPUType                   AUTO",
       NUMBER(ms.gpu_type),
       "0"},
      {{{"GPUType", "gcn"}},
       "WARNING: Unknown setting \"gcn\" for GPUType, using default (AUTO)\n",
       "  GPUType                   AUTO",
       NUMBER(ms.gpu_type),
       "0"},
      {{{"GPUType", "UNKNOWN"}},
       "WARNING: Unknown setting \"UNKNOWN\" for GPUType, using default (AUTO)\n",
       "  GPUType                   AUTO",
       NUMBER(ms.gpu_type),
       "0"},
      {{{"GPUType", "GCN "}},
       "WARNING: Unknown setting \"GCN \" for GPUType, using default (AUTO)\n",
       nullptr,
       NUMBER(ms.gpu_type),
       "0"},
      {{{"GPUType", "GCN\r"}}, "", "  GPUType                   GCN", NUMBER(ms.gpu_type), "3"},
      {{{"GPUType", ""}},
       "WARNING: Cannot read GPUType from inifile, using default (AUTO)\n",
       nullptr,
       NUMBER(ms.gpu_type),
       "0"},
      {{{"OCLCompileOptions", nullptr}}, "", nullptr, FIELD(ms.ocl_compile_options), ""},
      {{{"OCLCompileOptions", "-I. -DVECTOR_SIZE=2"}},
       "",
       "  Additional compile options -I. -DVECTOR_SIZE=2",
       FIELD(ms.ocl_compile_options),
       "-I. -DVECTOR_SIZE=2"},
      {{{"OCLCompileOptions", long_options.c_str()}},
       "WARNING: OCLCompileOptions is longer than 149 characters, using its first 149\n",
       nullptr,
       NUMBER(std::strlen(ms.ocl_compile_options)),
       "149"},
      {{{"UseBinfile", nullptr}}, "", "  UseBinfile                ", FIELD(ms.use_binfile), ""},
      {{{"UseBinfile", "k.bin"}},
       "",
       "  UseBinfile                k.bin",
       FIELD(ms.use_binfile),
       "k.bin"},
  };
  // Here the value read must equal the text written, with no warning. The loop variable points to
  // string literals, so the rows may keep the pointer after the loop has ended.
  for (const char *accepted : {"1", "2", "3", "4", "8", "16"})
    rows.push_back({{{"VectorSize", accepted}}, "", nullptr, NUMBER(ms.vector_size), accepted});
  // The series contains 5 and 6, which lie between accepted widths, so a mere range check would
  // not pass. Each of them has to end at the default 4 and not at a neighbouring width.
  for (const char *refused : {"0", "5", "6", "32", "-4"})
    rows.push_back({{{"VectorSize", refused}},
                    "WARNING: VectorSize must be one of 1, 2, 3, 4, or 8, set to 4 by default\n",
                    "  VectorSize                4",
                    NUMBER(ms.vector_size),
                    "4"});
  // The position in this list is the type number expected in the field, so the order matters:
  // "GCN" at index 3 must give 3. The names are written out here, independently of the program's
  // own table.
  const char *const names[] = {"AUTO", "VLIW4", "VLIW5", "GCN", "CPU", "APU", "NVIDIA", "INTEL"};
  for (int type = 0; type < 8; type++) {
    // The rows keep only a pointer to the summary text and are checked after the loop, so the
    // strings must outlive it. Being static, the array exists once for all rounds, and its fixed
    // size means that no string is moved while pointers to it are in use.
    static std::string summaries[8];
    summaries[type] = std::string("  GPUType                   ") + names[type];
    rows.push_back({{{"GPUType", names[type]}},
                    "",
                    summaries[type].c_str(),
                    NUMBER(ms.gpu_type),
                    std::to_string(type)});
  }
  // Runs after the last row has been added; the temporary texts used by the rows are all still
  // alive at this point.
  check_rows(rows, run);
  // No summary line at all without extra compile options.
  EXPECT_EQ(read_with(ini_text({})).find("Additional compile options"), std::string::npos);
}

// Numbers out of range or with junk: each gets its key's warning and its
// default or limit. They used to wrap through 32 bits (Checkpoints=4294967296
// disabled checkpoints, Stages=4294967296 disabled stages, SieveOnGPU=
// 4294967297 chose the GPU sieve) or lose their junk (CheckpointDelay=1e9 gave
// 1 second), all without a word.
TEST_F(SettingsKeys, NumbersNeverWrapOrLoseTheirJunk)
{
  // The three texts kept in variables belong to keys that turn up several times below with values
  // that cannot be read.
  const char *const cannot_checkpoints =
      "WARNING: Cannot read Checkpoints from inifile, enabled by default\n";
  // Used for "1e9" and "30s": the digits in front would be a number of their own, but the value is
  // refused as a whole and the delay stays 300.
  const char *const cannot_delay =
      "WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n";
  // Also used for 99999999999999999999, which does not fit into 64 bits. Smaller numbers beyond 32
  // bits are still read, shown in the warning and limited to 10.
  const char *const cannot_streams =
      "WARNING: Cannot read NumStreams from inifile, using default value (3)\n";
  // Most large values are a valid setting plus or minus 2^32, so that cutting them to 32 bits
  // would yield something acceptable: 4294967299 would be 3 streams, -4294967000 a delay of 296,
  // 4294992296 a count of 25000. Checkpoints and FlushInterval accept 2147483647 but treat 2^32 as
  // unreadable. The mask takes plain decimal digits up to 2^64 - 1, so "-1" and "0x3" are refused.
  check_rows(
      {
          {{{"Checkpoints", "4294967296"}},
           cannot_checkpoints,
           "  Checkpoints               enabled",
           NUMBER(ms.checkpoints),
           "1"},
          {{{"Checkpoints", "4294967297"}},
           cannot_checkpoints,
           nullptr,
           NUMBER(ms.checkpoints),
           "1"},
          {{{"Checkpoints", "4294967301"}},
           cannot_checkpoints,
           nullptr,
           NUMBER(ms.checkpoints),
           "1"},
          {{{"Checkpoints", "2147483647"}},
           "",
           "  Checkpoints               every 2147483647 classes",
           NUMBER(ms.checkpoints),
           "2147483647"},
          {{{"Checkpoints", "-4294967295"}},
           "WARNING: Checkpoints must be 0 (disabled) or greater, enabled by default\n",
           nullptr,
           NUMBER(ms.checkpoints),
           "1"},
          {{{"Checkpoints", "5 classes"}},
           cannot_checkpoints,
           nullptr,
           NUMBER(ms.checkpoints),
           "1"},
          {{{"NumStreams", "4294967299"}},
           "WARNING: Read NumStreams=4294967299 from inifile, using max value (10)\n",
           "  NumStreams                10",
           NUMBER(ms.num_streams),
           "10"},
          {{{"NumStreams", "4294967296"}},
           "WARNING: Read NumStreams=4294967296 from inifile, using max value (10)\n",
           nullptr,
           NUMBER(ms.num_streams),
           "10"},
          {{{"NumStreams", "-4294967294"}},
           "WARNING: Read NumStreams=-4294967294 from inifile, using min value (1)\n",
           nullptr,
           NUMBER(ms.num_streams),
           "1"},
          {{{"NumStreams", "99999999999999999999"}},
           cannot_streams,
           nullptr,
           NUMBER(ms.num_streams),
           "3"},
          {{{"NumStreams", "3x"}}, cannot_streams, nullptr, NUMBER(ms.num_streams), "3"},
          {{{"NumStreams", "2.5"}}, cannot_streams, nullptr, NUMBER(ms.num_streams), "3"},
          {{{"CheckpointDelay", "1e9"}},
           cannot_delay,
           "  CheckpointDelay           300s",
           NUMBER(ms.checkpoint_delay),
           "300"},
          {{{"CheckpointDelay", "30s"}}, cannot_delay, nullptr, NUMBER(ms.checkpoint_delay), "300"},
          {{{"CheckpointDelay", "4294967296"}},
           "WARNING: Maximum value for CheckpointDelay is 3600s\n",
           nullptr,
           NUMBER(ms.checkpoint_delay),
           "3600"},
          {{{"CheckpointDelay", "-4294967000"}},
           "WARNING: Minimum value for CheckpointDelay is 0s\n",
           nullptr,
           NUMBER(ms.checkpoint_delay),
           "0"},
          {{{"GridSize", "4294967296"}},
           "WARNING: Read GridSize=4294967296 from inifile, using max value (4)\n",
           nullptr,
           NUMBER(ms.threads_per_grid_max),
           "2097152"},
          {{{"SievePrimesMin", "4294968296"}},
           "WARNING: SievePrimesMin must be between 256 and 1000000, using default value (5000)\n",
           nullptr,
           NUMBER(ms.sieve_primes_min),
           "5000"},
          {{{"SievePrimesMax", "4295167296"}, {"SievePrimesAdjust", "1"}},
           "WARNING: SievePrimesMax must be between SievePrimesMin(5000) and 1000000, using "
           "default value (200000)\n",
           nullptr,
           NUMBER(ms.sieve_primes_max),
           "200000"},
          {{{"SievePrimes", "4294992296"}},
           "WARNING: Read SievePrimes=4294992296 from inifile, using max value (200000)\n",
           nullptr,
           NUMBER(ms.sieve_primes),
           "200000"},
          {{{"SievePrimes", "-4294967296"}},
           "WARNING: Read SievePrimes=-4294967296 from inifile, using max value (200000)\n",
           nullptr,
           NUMBER(ms.sieve_primes),
           "200000"},
          {{{"SieveOnGPU", "4294967297"}},
           "WARNING: SieveOnGPU must be 0 or 1, set to 0 by default\n",
           nullptr,
           NUMBER(ms.sieve_on_gpu),
           "0"},
          {{{"Stages", "4294967296"}},
           "WARNING: Stages must be 0 or 1, enabled by default\n",
           nullptr,
           NUMBER(ms.stages),
           "1"},
          {{{"StopAfterFactor", "4294967298"}},
           "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
           nullptr,
           NUMBER(ms.stop_after_factor),
           "1"},
          {{{"PrintMode", "1.0"}},
           "WARNING: Cannot read PrintMode from inifile, set to 0 by default\n",
           nullptr,
           NUMBER(ms.print_mode),
           "0"},
          {{{"VectorSize", "4294967300"}},
           "WARNING: VectorSize must be one of 1, 2, 3, 4, or 8, set to 4 by default\n",
           nullptr,
           NUMBER(ms.vector_size),
           "4"},
          {{{"VectorSize", "2 lanes"}},
           "WARNING: Cannot read VectorSize from inifile, set to 4 by default\n",
           nullptr,
           NUMBER(ms.vector_size),
           "4"},
          {{{"SieveCPUMask", "-1"}},
           "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n",
           nullptr,
           NUMBER(ms.sieve_cpu_mask),
           "0"},
          {{{"SieveCPUMask", "18446744073709551616"}},
           "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n",
           nullptr,
           NUMBER(ms.sieve_cpu_mask),
           "0"},
          {{{"SieveCPUMask", "0x3"}},
           "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n",
           nullptr,
           NUMBER(ms.sieve_cpu_mask),
           "0"},
          {{{"SieveOnGPU", "1"}, {"MoreClasses", "4294967296"}},
           "WARNING: MoreClasses must be 0 or 1, set to 1 by default\n",
           nullptr,
           NUMBER(ms.more_classes),
           "1"},
          {{{"SieveOnGPU", "1"}, {"GPUSievePrimes", "4294967296"}},
           "WARNING: Read GPUSievePrimes=4294967296 from inifile, using max value (1075766)\n",
           nullptr,
           NUMBER(ms.gpu_sieve_primes),
           "1075766"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveProcessSize", "4294967312"}},
           "WARNING: Read GPUSieveProcessSize=4294967312 from inifile, using max value (32)\n",
           nullptr,
           NUMBER(ms.gpu_sieve_processing_size),
           "32768"},
          {{{"SieveOnGPU", "1"}, {"GPUSieveSize", "4294967360"}},
           "WARNING: Read GPUSieveSize=4294967360 from inifile, using max value (128)\n",
           nullptr,
           NUMBER(ms.gpu_sieve_size),
           "134217728"},
          {{{"SieveOnGPU", "1"}, {"FlushInterval", "4294967296"}},
           "WARNING: Cannot read FlushInterval from inifile, using default value 0\n",
           nullptr,
           NUMBER(ms.flush_interval),
           "0"},
          {{{"SieveOnGPU", "1"}, {"FlushInterval", "-4294967296"}},
           "WARNING: Read FlushInterval=-4294967296 from inifile, using min value (0)\n",
           nullptr,
           NUMBER(ms.flush_interval),
           "0"},
          {{{"SieveOnGPU", "1"}, {"FlushInterval", "2147483647"}},
           "",
           nullptr,
           NUMBER(ms.flush_interval),
           "2147483647"},
      },
      run);
}

// A name setting is taken whole up to NAME_SETTING_MAX characters; a longer
// one is refused with an error that names the setting, and read_settings
// fails (the program then ends with 1) instead of writing to a cut name.
TEST_F(Settings, NamesAreTakenWholeOrRefused)
{
  // Pairs each name setting with the field it ends in. The last three keys are not among the
  // defaults, so ini_text appends their line, while for the first three it replaces the default
  // name.
  const std::pair<const char *, std::string (*)(const mystuff_t &)> keys[] = {
      {"WorkFile", FIELD(ms.work_file)},
      {"ResultsFile", FIELD(ms.results_file)},
      {"JSONResultsFile", FIELD(ms.json_results_file)},
      {"V5UserID", FIELD(ms.v5_user_id)},
      {"ComputerID", FIELD(ms.computer_id)},
      {"UseBinfile", FIELD(ms.use_binfile)},
  };
  // The fixed parts "dir/" and ".txt" take 4 characters each, so subtracting 8 makes the whole
  // name exactly as long as the limit. The assertion below guards this sum if either part is
  // changed.
  const std::string longest = "dir/" + std::string(NAME_SETTING_MAX - 8, 'n') + ".txt";
  ASSERT_EQ(longest.size(), (size_t)NAME_SETTING_MAX);
  for (const auto &k : keys) {
    SCOPED_TRACE(k.first);
    // The longest allowed name must come through unchanged and without a warning. One character
    // more is tried right after it, so the two readings enclose the limit from both sides.
    const std::string output = read_with(ini_text({{k.first, longest.c_str()}}));
    EXPECT_EQ(warnings_of(output), "");
    EXPECT_EQ(k.second(*ms), longest);

    // The lengthened name is a temporary, which lives until the end of this statement. That is
    // long enough, as ini_text has copied it into the file text by then.
    write_file(path, ini_text({{k.first, (longest + "x").c_str()}}));
    // The steps of read are repeated by hand because that helper expects the result 0. Here the
    // verbosity stays as mystuff_set_defaults leaves it. The call also clears away the name that
    // the successful reading had put into the field.
    mystuff_set_defaults(ms.get());
    std::strcpy(ms->inifile, path.c_str());
    testing::internal::CaptureStdout();
    int result = read_settings(ms.get());
    fflush(stdout);
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 1);
    // The error has to be the only text outside the summary, and it shows the refused name in full
    // so that the user can find it in the file.
    EXPECT_EQ(warnings_of(refused), std::string("ERROR: ") + k.first + " is longer than " +
                                        std::to_string(NAME_SETTING_MAX) +
                                        " characters: " + longest + "x\n");
    EXPECT_EQ(k.second(*ms), "") << "neither cut nor replaced by the default";
  }
}

// GPUType accepts the names of the GPU type table's rows 0..7 and yields
// their type numbers; the last row (UNKNOWN) is refused.
TEST_F(Settings, GpuTypeNamesFollowTheGpuTypeTable)
{
  // Goes through the program's own table, so a type added there is tested without a change here,
  // as long as it stands before the UNKNOWN row.
  for (int row = 0; row < GPU_TYPE_COUNT; row++) {
    SCOPED_TRACE(gpu_types[row].name);
    const std::string output = read_with(ini_text({{"GPUType", gpu_types[row].name}}));
    if (row < GPU_UNKNOWN) {
      // Compared with the number stored in the row and not with the row index, so the test holds
      // for whatever number the table assigns to the name.
      EXPECT_EQ(ms->gpu_type, gpu_types[row].gpu_type);
      EXPECT_EQ(warnings_of(output), "");
      EXPECT_NE(
          output.find(std::string("\n  GPUType                   ") + gpu_types[row].name + "\n"),
          std::string::npos);
    } else {
      // The last name stands in the table but must not be selectable, so it gets the same warning
      // and fallback as a word that is not in the table at all.
      EXPECT_EQ(ms->gpu_type, GPU_AUTO);
      EXPECT_EQ(warnings_of(output),
                "WARNING: Unknown setting \"UNKNOWN\" for GPUType, using default (AUTO)\n");
    }
  }
}

// A long junk line is cut into pieces; none of them may count as a key line
// except a piece that really starts with "Key=".
TEST_F(Settings, CrlfFileAndLongLines)
{
  // Rebuilds the default file with carriage returns at the line ends instead of using ini_text.
  // NumStreams gets 5 in place of the default 3, so the check below can tell a value read from the
  // file from a fallback.
  std::string content;
  for (const auto &k : default_keys)
    content += k.first + "=" + (k.first == "NumStreams" ? "5" : k.second) + "\r\n";
  // The junk line goes first, so every key has to be found after it. The last line has no line end
  // at all, which covers a file whose final line was left open.
  content = std::string(300, '#') + "\r\n" + content + "V5UserID=bob\r\nUseBinfile=x.bin";
  const std::string output = read_with(content);
  // Any carriage return left on a number would make it unreadable and bring a warning, so an empty
  // result covers the numeric keys together. The text fields are compared one by one below, where
  // a leftover character would show up in the value.
  EXPECT_EQ(warnings_of(output), "");
  EXPECT_EQ(ms->num_streams, 5u);
  EXPECT_STREQ(ms->work_file, "worktodo.txt");
  EXPECT_STREQ(ms->v5_user_id, "bob");
  EXPECT_STREQ(ms->use_binfile, "x.bin");
  EXPECT_STREQ(ms->progress_format, "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%");
}

TEST_F(Settings, NumberLineSplitAfter99Characters)
{
  // Lines are taken in pieces of at most 99 characters, so the junk fills the first piece exactly
  // and "NumStreams=6" opens the second. The regular line with 2 follows later in the file, and
  // the expected 6 shows that the first match wins.
  const std::string content =
      std::string(99, 'x') + "NumStreams=6\n" + ini_text({{"NumStreams", "2"}});
  read_with(content);
  EXPECT_EQ(ms->num_streams, 6u) << "the second piece of the long line starts with the key";
}

// Reads the file from the source tree, whose location the build passes in as a macro. The tests
// only read it there; altered copies are written to the fixture's own path.
std::string shipped_ini()
{
  return read_file(std::string(TOLVAN_SOURCE_DIR) + "/tolvan.ini");
}

// The shipped file documents the defaults, except that it chooses the GPU
// sieve while the program without a file keeps the CPU sieve, and that it
// keeps more and larger launches in flight for the CPU sieve (faster on CPU
// devices): with the three defaults in their place, reading it must warn
// about nothing and give the same record and summary as no file at all.
TEST_F(Settings, ShippedIniFileHoldsTheDefaults)
{
  const std::string shipped = shipped_ini();
  // Changes are made in a copy, because the second half of the test needs the text exactly as
  // shipped.
  std::string cpu = shipped;
  // The line feed in each search text makes sure that the whole value is matched, so "GridSize=4"
  // would not be found inside "GridSize=40". It also means that the shipped file must use plain
  // line feeds.
  for (const auto &choice : {std::make_pair("SieveOnGPU=1\n", "SieveOnGPU=0\n"),
                             std::make_pair("NumStreams=8\n", "NumStreams=3\n"),
                             std::make_pair("GridSize=4\n", "GridSize=3\n")}) {
    const size_t at = cpu.find(choice.first);
    // Stops here if a shipped value has been changed, with the text that was not found. The list
    // above then has to be brought into line with the file.
    ASSERT_NE(at, std::string::npos) << choice.first;
    cpu.replace(at, strlen(choice.first), choice.second);
  }

  // Must come before the first read_with, as that writes a file to the same path and the case
  // without a file could no longer be produced.
  const std::string without_file = read();
  // Saved now because the next reading overwrites the record.
  const std::string defaults = describe(*ms);
  const std::string output = read_with(cpu);
  EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
  EXPECT_EQ(describe(*ms), defaults);
  // The outputs can match only after the warnings for missing keys are taken out of the first one.
  // The blank line before the heading stays in both, and the printed path is the same because both
  // readings used it.
  EXPECT_EQ(output, without_warnings(without_file));

  // As shipped, the GPU-sieve keys hold their defaults too.
  const std::string gpu_defaults_output = read_with("SieveOnGPU=1\n");
  // Taken from a file that sets the sieve and nothing else, so the other fields are the defaults
  // of the GPU-sieve case. It is saved before the shipped file is read into the same record.
  const std::string gpu_defaults = describe(*ms);
  const std::string gpu_output = read_with(shipped);
  EXPECT_EQ(gpu_output.find("WARNING"), std::string::npos) << gpu_output;
  // Holds although the shipped file asks for 8 streams and GridSize 4, because with the GPU sieve
  // these two keys are not used and the fixed values apply.
  EXPECT_EQ(describe(*ms), gpu_defaults);
  EXPECT_EQ(gpu_output, without_warnings(gpu_defaults_output));
}

// Every key of the shipped file stands at the start of a line exactly once,
// and no comment line could be taken for a key.
TEST_F(Settings, ShippedIniFileHasEveryKeyOnce)
{
  const std::string shipped = shipped_ini();
  // The expected list in file order: the settings as in default_keys, then the three test lists. A
  // new setting in the shipped file therefore needs an entry in default_keys at the matching
  // place.
  std::vector<std::string> keys;
  for (const auto &k : default_keys)
    keys.push_back(k.first);
  // The performance test's own lists follow the settings.
  for (const char *k : {"TestSievePrimes", "TestSieveSizes", "TestGPUSieveSizes"})
    keys.push_back(k);
  std::istringstream in(shipped);
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(in, line)) {
    // Optional settings such as V5UserID may appear in the shipped file only behind a "#", since
    // an active line for them would add a name that is not in the expected list.
    if (line.empty() || line[0] == '#')
      continue;
    size_t equals = line.find('=');
    // A line that is neither empty nor a comment must hold an equals sign; otherwise substr below
    // would take the entire line as a key.
    ASSERT_NE(equals, std::string::npos) << line;
    seen.push_back(line.substr(0, equals));
  }
  // Comparing the lists as sequences finds a missing, repeated, additional or moved key in one
  // step.
  EXPECT_EQ(seen, keys);
}

} // namespace
