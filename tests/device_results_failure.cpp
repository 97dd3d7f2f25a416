// The real program with a results file that cannot take the factor line: a
// full device in its place, then a directory. Each run ends with exit code 5,
// says on stderr that the result was NOT saved and quotes the line, and
// leaves the assignment in the work file; the run after the file is usable
// again stores every line exactly once and only then removes the assignment.
// The same when the checkpoint that must record the lines before they are
// appended cannot be written, while the results files themselves are fine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/run_program.h"

namespace {

const char *const WORK = "Factor=N/A,4294841659,58,59\n";
const char *const FACTOR_LINE =
    "M4294841659 has a factor: 456290377166231911 [TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]\n";
const char *const SUMMARY_LINE =
    "found 1 factor for M4294841659 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]\n";

TEST(ResultsFailure, UnstorableResultKeepsTheAssignmentAndEndsWithFive)
{
  const std::string dir = make_temp_dir("resfail");
  copy_kernel_files(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl", dir);
  write_file(dir + "/tolvan.ini", "Verbosity=0\nSievePrimes=5000\nSievePrimesAdjust=0\nGridSize=0\n"
                                  "Checkpoints=1\nStopAfterFactor=1\nJSONResultsFile=none\n");
  write_file(dir + "/worktodo.txt", WORK);
  const std::string results = dir + "/results.txt";

  ASSERT_EQ(symlink("/dev/full", results.c_str()), 0);
  program_result full = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
  EXPECT_EQ(full.exit_code, 5) << full.out << full.err;
  EXPECT_NE(full.err.find("ERROR: writing to \"results.txt\" failed (No space left on device): "
                          "this result was NOT saved to the results file!\n"
                          "The lines that were NOT saved to \"results.txt\":\n" +
                          std::string(FACTOR_LINE)),
            std::string::npos)
      << full.err;
  EXPECT_EQ(read_file(dir + "/worktodo.txt"), WORK);

  // The checkpoint holds the line; the next run cannot store it either.
  unlink(results.c_str());
  ASSERT_EQ(mkdir(results.c_str(), 0755), 0);
  program_result directory = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
  EXPECT_EQ(directory.exit_code, 5) << directory.out << directory.err;
  EXPECT_NE(directory.err.find("ERROR: cannot open \"results.txt\": this result was NOT saved to the "
                               "results file!\nThe lines that were NOT saved to \"results.txt\":\n" +
                               std::string(FACTOR_LINE)),
            std::string::npos)
      << directory.err;
  EXPECT_EQ(read_file(dir + "/worktodo.txt"), WORK);

  ASSERT_EQ(rmdir(results.c_str()), 0);
  program_result fine = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
  EXPECT_EQ(fine.exit_code, 0) << fine.out << fine.err;
  EXPECT_EQ(read_file(results), std::string(FACTOR_LINE) + SUMMARY_LINE);
  EXPECT_EQ(read_file(dir + "/worktodo.txt"), "");
  EXPECT_NE(access((dir + "/M4294841659.ckp").c_str(), F_OK), 0);
  remove_tree(dir);
}

TEST(ResultsFailure, UnwritableCheckpointAppendsNothingAndEndsWithFive)
{
  const std::string no_factor_summary =
      "no factor for M4294841659 from 2^59 to 2^60 [tolvan 0.14zuz4-Win cl_mg62_4]\n";
  const struct {
    const char *name;
    const char *work;
    std::string lines; // what the stage appends, and what stderr quotes
  } cases[] = {
      // The checkpoint of the class that found the factor fails first.
      {"a factor found", WORK, FACTOR_LINE},
      // No class checkpoint is due: the one of the stage's end fails.
      {"no factor", "Factor=N/A,4294841659,59,60\n", no_factor_summary},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir("ckpfail");
    copy_kernel_files(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl", dir);
    write_file(dir + "/tolvan.ini",
               "Verbosity=0\nSievePrimes=5000\nSievePrimesAdjust=0\nGridSize=0\n"
               "Checkpoints=1\nCheckpointDelay=300\nStopAfterFactor=1\n");
    write_file(dir + "/worktodo.txt", c.work);
    // Every checkpoint write meets a full disk; the results files do not.
    const std::string ckp_write = dir + "/M4294841659.ckp.write";
    ASSERT_EQ(symlink("/dev/full", ckp_write.c_str()), 0);

    program_result full = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
    EXPECT_EQ(full.exit_code, 5) << full.out << full.err;
    EXPECT_NE(full.out.find("WARNING: Could not write checkpoint file \"M4294841659.ckp.write\", 0 "
                            "chars written.\n"),
              std::string::npos)
        << full.out;
    EXPECT_NE(full.err.find("ERROR: could not write the checkpoint that records these lines before "
                            "they are appended: this result was NOT saved to the results file!\n"
                            "The lines that were NOT saved to \"results.txt\":\n" +
                            c.lines),
              std::string::npos)
        << full.err;
    EXPECT_TRUE(access((dir + "/results.txt").c_str(), F_OK) != 0 ||
                read_file(dir + "/results.txt").empty());
    EXPECT_TRUE(access((dir + "/results.json.txt").c_str(), F_OK) != 0 ||
                read_file(dir + "/results.json.txt").empty());
    EXPECT_EQ(read_file(dir + "/worktodo.txt"), c.work);

    ASSERT_EQ(unlink(ckp_write.c_str()), 0);
    program_result fine = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
    EXPECT_EQ(fine.exit_code, 0) << fine.out << fine.err;
    const std::string expected = c.work == WORK ? std::string(FACTOR_LINE) + SUMMARY_LINE : c.lines;
    EXPECT_EQ(read_file(dir + "/results.txt"), expected);
    const std::string json = read_file(dir + "/results.json.txt");
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << json;
    EXPECT_EQ(read_file(dir + "/worktodo.txt"), "");
    remove_tree(dir);
  }
}

} // namespace
