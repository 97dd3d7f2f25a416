// The real program on a work file with two assignments: one with an
// assignment id that finds a factor, one with N/A that finds none. The JSON
// results file is read back by Python's json module, which checks every field
// with its type; the legacy lines of results.txt stay as they were. And a
// range queued anew after a kill left its finished checkpoint behind is run
// anew, with new lines in both files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "checkpoint/checkpoint.h"
#include "driver/mystuff.h"
#include "support/posix_compat.h"
#include "support/run_program.h"

namespace {

// Takes the first directory on PATH, in order, that holds an executable python3 and returns its
// full path. With PATH unset it searches /usr/bin and then /bin. An empty result means none was
// found, which the caller must check before running it.
std::string find_python(void)
{
  const char *path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/python3").c_str(), X_OK) == 0)
      return dir + "/python3";
  return "";
}

// Prints every field of every line as "name type value", with the time stamp
// checked against its format instead of printed.
const char *const READER = R"(import json, re, sys
for number, text in enumerate(open(sys.argv[1], encoding="utf-8", newline="")):
    assert text.endswith("\n") and text.count("\n") == 1, repr(text)
    record = json.loads(text)
    print("line", number + 1)
    for key, value in record.items():
        if key == "timestamp":
            assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", value), value
            value = "ok"
        print(key, type(value).__name__, json.dumps(value, ensure_ascii=False))
)";

// Checks the JSON in two steps: the program writes results.json.txt, then READER reprints each
// field with its Python type, so a number written as a string would show up as a difference.
// json.loads keeps the order of keys, so the expected text also fixes the field order.
TEST(JsonResultsFile, RealRunReadBackByAJsonParser)
{
  // Looked up before the temporary directory exists, so a skip leaves nothing behind.
  const std::string python = find_python();
  if (python.empty())
    GTEST_SKIP() << "python3 is not installed (scripts/install-dependencies.sh installs it)";
  const std::string dir = make_temp_dir("json");
  // The kernel file is looked up in the working directory, and the program is started with dir as
  // its own.
  copy_kernel_files(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl", dir);
  // The user id reaches the file as a"b\c: a quote and a backslash, both of which JSON has to
  // escape, while results.txt must show them as they are.
  write_file(dir + "/tolvan.ini",
             "Verbosity=0\nSievePrimes=5000\nSievePrimesAdjust=0\nGridSize=0\nCheckpoints=1\n"
             "StopAfterFactor=1\nV5UserID=a\"b\\c\nComputerID=box 1\n");
  // The exponent lies between 2^31 and 2^32, so it would turn negative in a signed 32-bit field.
  // The mixed-case id must come back with its case unchanged.
  write_file(dir + "/worktodo.txt", "Factor=0123456789abcdef0123456789ABCDEF,4294841659,58,59\n"
                                    "Factor=N/A,4294841659,59,60\n");
  write_file(dir + "/read.py", READER);

  program_result run = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(read_file(dir + "/results.txt"),
            "UID: a\"b\\c/box 1, M4294841659 has a factor: 456290377166231911 "
            "[TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]\n"
            "UID: a\"b\\c/box 1, found 1 factor for M4294841659 from 2^58 to 2^59 "
            "[tolvan 0.14zuz4-Win cl_mg62_4]\n"
            "UID: a\"b\\c/box 1, no factor for M4294841659 from 2^59 to 2^60 "
            "[tolvan 0.14zuz4-Win cl_mg62_4]\n");

  // A failed assert in READER, such as a wrong time stamp format, ends Python with a non-zero code
  // and is caught by the exit code check.
  program_result parsed = run_program(python, {dir + "/read.py", dir + "/results.json.txt"}, dir);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err << read_file(dir + "/results.json.txt");
  // The fields that are the same in both records. The "aid" field comes after them in the first
  // record and must be absent from the second, whose assignment has N/A.
  const std::string common = "program dict {\"name\": \"tolvan\", \"version\": \"0.14zuz4-Win\"}\n"
                             "timestamp str \"ok\"\n"
                             "user str \"a\\\"b\\\\c\"\n"
                             "computer str \"box 1\"\n";
  // The factor is expected as a string: it is above 2^53, so a parser that reads numbers as
  // doubles would round it.
  EXPECT_EQ(parsed.out, "line 1\n"
                        "status str \"F\"\n"
                        "exponent int 4294841659\n"
                        "worktype str \"TF\"\n"
                        "factors list [\"456290377166231911\"]\n"
                        "bitlo int 58\n"
                        "bithi int 59\n"
                        "rangecomplete bool true\n" +
                            common +
                            "aid str \"0123456789abcdef0123456789ABCDEF\"\n"
                            "line 2\n"
                            "status str \"NF\"\n"
                            "exponent int 4294841659\n"
                            "worktype str \"TF\"\n"
                            "bitlo int 59\n"
                            "bithi int 60\n"
                            "rangecomplete bool true\n" +
                            common);
  remove_tree(dir);
}

// Counts the places where line occurs at the start of a line of text. A caller that wants whole
// lines must include the newline; without it, line matches as a prefix. For "a\n" in "a\nba\n" the
// hits are at 0 and 3, but the one at 3 follows 'b', so the result is 1.
size_t count_lines(const std::string &text, const std::string &line)
{
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    n += at == 0 || text[at - 1] == '\n';
  return n;
}

TEST(JsonResultsFile, RangeQueuedAnewAfterALeftOverCheckpointIsWorkedAnew)
{
  const std::string dir = make_temp_dir("requeue");
  copy_kernel_files(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl", dir);
  // No user or computer id is set here, so the expected lines have no "UID:" prefix and begin
  // directly with their text.
  write_file(dir + "/tolvan.ini", "Verbosity=1\nSievePrimes=5000\nSievePrimesAdjust=0\nGridSize=0\n"
                                  "Checkpoints=1\nStopAfterFactor=1\n");
  const std::string work = "Factor=N/A,4294841659,58,59\n";
  const std::string factor_line =
      "M4294841659 has a factor: 456290377166231911 [TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]\n";
  const std::string summary_line =
      "found 1 factor for M4294841659 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]\n";
  write_file(dir + "/worktodo.txt", work);
  program_result first = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // Fixes the starting point at one copy of each line, which gives the later count of two its
  // meaning.
  ASSERT_EQ(read_file(dir + "/results.txt"), factor_line + summary_line);

  // What a kill between the work-file update and the deletion leaves: the
  // stage's checkpoint, complete, with its lines already dropped.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The checkpoint is written to the current directory, so this process has to be in dir during
  // the call.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // mystuff is shared by the whole test process, so the values changed for the checkpoint are put
  // back afterwards.
  const unsigned saved_classes = mystuff.num_classes;
  const int saved_more = mystuff.more_classes;
  mystuff.num_classes = 4620;
  mystuff.more_classes = 1;
  checkpoint_extra left;
  left.stage_complete = true;
  left.factors = {"456290377166231911"};
  // With 4620 classes counted from 0, 4619 is the last one, in keeping with stage_complete. EXPECT
  // rather than ASSERT lets a failure continue to the lines that restore mystuff and the
  // directory.
  EXPECT_EQ(checkpoint_write_extra(4294841659u, 58, 59, 4619, 1, left), CHECKPOINT_WRITTEN);
  mystuff.num_classes = saved_classes;
  mystuff.more_classes = saved_more;
  ASSERT_EQ(chdir(cwd), 0);

  // Queued anew, a while after the stage ended.
  write_file(dir + "/worktodo.txt", work);
  struct stat ckp;
  ASSERT_EQ(stat((dir + "/M4294841659.ckp").c_str(), &ckp), 0);
  // Both files may be written within the same second, so the work file's time is set explicitly.
  // With a checkpoint at 1000.9 s it becomes 1002.0 s, later even when only whole seconds are
  // compared.
  const struct timespec later[2] = {{ckp.st_mtime + 2, 0}, {ckp.st_mtime + 2, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/worktodo.txt").c_str(), later, 0), 0);
  program_result again = run_program(TOLVAN_EXE, {"-d", "11"}, dir);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find(
                "Removed checkpoint file \"M4294841659.ckp\" of the finished stage "
                "M4294841659 from 2^58 to 2^59: \"worktodo.txt\" changed after the stage ended and "
                "asks for it anew.\n"),
            std::string::npos)
      << again.out;
  const std::string results = read_file(dir + "/results.txt");
  // The first run's lines stay and the second run adds its own. Had the checkpoint been taken as
  // the finished result, the count would still be 1.
  EXPECT_EQ(count_lines(results, factor_line), 2u) << results;
  EXPECT_EQ(count_lines(results, summary_line), 2u) << results;
  const std::string json = read_file(dir + "/results.json.txt");
  // Only the start of the record is compared, because the time stamp further on differs between
  // the runs.
  EXPECT_EQ(count_lines(json, "{\"status\":\"F\",\"exponent\":4294841659,\"worktype\":\"TF\","
                              "\"factors\":[\"456290377166231911\"]"),
            2u)
      << json;
  // The assignment must also be gone from the work file, or the next start would work it once
  // more.
  EXPECT_EQ(read_file(dir + "/worktodo.txt"), "");
  remove_tree(dir);
}

} // namespace
