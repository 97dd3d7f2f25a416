// The real program on a work file with two assignments: one with an
// assignment id that finds a factor, one with N/A that finds none. The JSON
// results file is read back by Python's json module, which checks every field
// with its type; the legacy lines of results.txt stay as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

#include "support/run_program.h"

namespace {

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

TEST(JsonResultsFile, RealRunReadBackByAJsonParser)
{
  const std::string python = find_python();
  if (python.empty())
    GTEST_SKIP() << "python3 is not installed (scripts/install-dependencies.sh installs it)";
  const std::string dir = make_temp_dir("json");
  write_file(dir + "/tolvan_Kernels.cl", read_file(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl"));
  write_file(dir + "/tolvan.ini",
             "Verbosity=0\nSievePrimes=5000\nSievePrimesAdjust=0\nGridSize=0\nCheckpoints=1\n"
             "StopAfterFactor=1\nV5UserID=a\"b\\c\nComputerID=box 1\n");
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

  program_result parsed = run_program(python, {dir + "/read.py", dir + "/results.json.txt"}, dir);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err << read_file(dir + "/results.json.txt");
  const std::string common = "program dict {\"name\": \"tolvan\", \"version\": \"0.14zuz4-Win\"}\n"
                             "timestamp str \"ok\"\n"
                             "user str \"a\\\"b\\\\c\"\n"
                             "computer str \"box 1\"\n";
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

} // namespace
