// Kills of the real program placed exactly before chosen file system calls of
// a short stage that finds a factor, each followed by a normal run that
// resumes: afterwards results.txt and results.json.txt hold every line of the
// stage exactly once, and the work file has lost the assignment and nothing
// else. The kills are placed with strace's syscall injection, counted on the
// main thread (the one that does all file work) from a reference run of the
// same stage. By default a sample covers the factor found, the checkpoint
// writes that record result lines, the stage end, the work-file update and
// the deletion of the finished stage's checkpoint (about a minute and a half
// on two cores); TOLVAN_LONG_KILL_TEST=1
// tries every call that touches a results, checkpoint or work file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/run_program.h"

namespace {

// M4294841659 has the factor 456290377166231911 between 2^58 and 2^59: its
// k range per class is small, so the stage is over in a few seconds.
const char *const WORK_LINE = "Factor=0123456789ABCDEF0123456789ABCDEF,4294841659,58,59\n";
const char *const KEPT_LINE = "// kept: a line the update must not touch\n";
const char *const FACTOR_LINE =
    "M4294841659 has a factor: 456290377166231911 [TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]";
const char *const SUMMARY_LINE =
    "found 1 factor for M4294841659 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]";
const char *const INI =
    "Verbosity=0\nSievePrimes=5000\nSievePrimesAdjust=0\nNumStreams=3\nGridSize=0\n"
    "Checkpoints=1\nCheckpointDelay=300\nStages=1\nStopAfterFactor=1\n"
    "WorkFile=worktodo.txt\nResultsFile=results.txt\nJSONResultsFile=results.json.txt\n";

std::string find_strace(void)
{
  const char *path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/strace").c_str(), X_OK) == 0)
      return dir + "/strace";
  return "";
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

int count_of(const std::vector<std::string> &lines, const std::string &line)
{
  int n = 0;
  for (const std::string &l : lines)
    n += l == line ? 1 : 0;
  return n;
}

std::string read_or_empty(const std::string &path)
{
  return access(path.c_str(), F_OK) == 0 ? read_file(path) : std::string();
}

// One call of the main thread: its name, its number among the calls of that
// name (from 1), and the call as strace shows it up to the first argument.
struct file_call {
  std::string name;
  int number;
  std::string head;
};

class KillPoints : public testing::Test {
protected:
  std::string dir, strace;

  void SetUp() override
  {
    strace = find_strace();
    if (strace.empty())
      GTEST_SKIP() << "strace is not installed (scripts/install-dependencies.sh installs it)";
    dir = make_temp_dir("killpoints");
    write_file(dir + "/tolvan.ini", INI);
    write_file(dir + "/tolvan_Kernels.cl", read_file(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl"));
  }

  void TearDown() override
  {
    if (!dir.empty())
      remove_tree(dir);
  }

  void fresh_state(void)
  {
    for (const char *name :
         {"results.txt", "results.json.txt", "M4294841659.ckp", "M4294841659.ckp.bu",
          "M4294841659.ckp.write", "__worktodo__.tmp", "worktodo.txt.lck", "results.txt.lck",
          "results.json.txt.lck", "__worktodo__.tmp.lck"})
      unlink((dir + "/" + name).c_str());
    write_file(dir + "/worktodo.txt", std::string(KEPT_LINE) + WORK_LINE);
  }

  program_result run_tolvan(void)
  {
    return run_program(TOLVAN_EXE, {"-d", "11"}, dir);
  }

  // The JSON line with its time stamp left out, which differs between runs.
  static std::string without_timestamp(const std::string &json)
  {
    return std::regex_replace(json, std::regex(",\"timestamp\":\"[0-9: -]+\""), "");
  }
};

TEST_F(KillPoints, NoResultLineLostOrDoubled)
{
  const char *traced = "write,rename,unlink,fsync,link,ftruncate,openat";
  // A second reference run when the first one filled PoCL's kernel cache:
  // those file calls would not happen again and shift the counts.
  program_result ref;
  for (int attempt = 0; attempt < 2; attempt++) {
    fresh_state();
    ref = run_program(strace, {"-o", dir + "/ref.log", "-y", "-e", std::string("trace=") + traced,
                               "-e", "signal=none", TOLVAN_EXE, "-d", "11"},
                      dir);
    // Without ptrace (some containers) strace ends before the program ran.
    if (ref.exit_code != 0 && read_or_empty(dir + "/ref.log").find("write(") == std::string::npos)
      GTEST_SKIP() << "strace cannot trace here: " << ref.err;
    if (read_file(dir + "/ref.log").find("/pocl/") == std::string::npos)
      break;
  }
  ASSERT_EQ(ref.exit_code, 0) << ref.out << ref.err;
  const std::vector<std::string> ref_results = lines_of(read_file(dir + "/results.txt"));
  ASSERT_EQ(ref_results, (std::vector<std::string>{FACTOR_LINE, SUMMARY_LINE}));
  const std::vector<std::string> ref_json = lines_of(read_file(dir + "/results.json.txt"));
  ASSERT_EQ(ref_json.size(), 1u);
  ASSERT_EQ(read_file(dir + "/worktodo.txt"), KEPT_LINE);

  // The calls of the reference run that touch the files of the stage.
  const std::string names = "(results\\.txt|results\\.json\\.txt|M4294841659\\.ckp[a-z.]*|"
                            "worktodo\\.txt|__worktodo__\\.tmp)(\\.lck)?";
  const std::regex ours("<" + dir + "/" + names + ">|\"" + names + "\"");
  std::vector<file_call> calls;
  std::map<std::string, int> numbers;
  for (const std::string &line : lines_of(read_file(dir + "/ref.log"))) {
    const size_t paren = line.find('(');
    if (paren == std::string::npos || line.compare(0, 3, "+++") == 0 || line.compare(0, 3, "---") == 0)
      continue;
    const std::string name = line.substr(0, paren);
    const int number = ++numbers[name];
    if (std::regex_search(line, ours)) {
      const size_t comma = line.find_first_of(",)", paren);
      calls.push_back({name, number, line.substr(0, comma)});
    }
  }
  ASSERT_GT(calls.size(), 20u);

  // The sample: before the factor line (its class is checkpointed), before
  // the next checkpoint takes its place (the one that drops the appended
  // line from the record), before the summary line (the stage is
  // checkpointed as complete, with its JSON line), and before the new work
  // file takes the place of the old one. Each point costs two start-ups of
  // the program, which is why the kill between the summary and the JSON line
  // is left to the full run and to the host crash-safety tests.
  std::vector<file_call> points;
  const bool every_call = getenv("TOLVAN_LONG_KILL_TEST") != nullptr;
  int results_writes = 0;
  bool renames_after_factor_line = false;
  const file_call *record_write = nullptr; // the last checkpoint write so far
  for (const file_call &c : calls) {
    bool sampled = false;
    if (c.name == "write" && c.head.find("/results.txt>") != std::string::npos) {
      sampled = true;
      renames_after_factor_line = ++results_writes == 1;
      // The checkpoint write that records the line about to be appended:
      // when it cannot happen, neither may the append.
      if (record_write != nullptr && !every_call)
        points.push_back(*record_write);
    } else if (c.name == "rename" && c.head.find("ckp.write") != std::string::npos &&
               renames_after_factor_line) {
      sampled = true;
      renames_after_factor_line = false;
    } else if (c.name == "rename" && c.head.find("__worktodo__.tmp") != std::string::npos) {
      sampled = true;
    } else if (c.name == "unlink" && c.head == "unlink(\"M4294841659.ckp\"") {
      // The work file no longer holds the stage, its checkpoint is still there.
      sampled = true;
    }
    if (c.name == "write" && c.head.find("/M4294841659.ckp.write>") != std::string::npos)
      record_write = &c;
    if (every_call || sampled)
      points.push_back(c);
  }
  ASSERT_GE(points.size(), 7u) << "the stage made fewer file calls than expected";
  printf("%zu kill points out of %zu file calls of the stage\n", points.size(), calls.size());

  for (const file_call &p : points) {
    SCOPED_TRACE("killed before " + p.head + " (" + p.name + " number " +
                 std::to_string(p.number) + ")");
    fresh_state();
    const std::string when = p.name + ":signal=KILL:when=" + std::to_string(p.number);
    program_result killed = run_program(
        strace, {"-o", dir + "/kill.log", "-y", "-e", "trace=" + p.name, "-e", "signal=none", "-e",
                 "inject=" + when, TOLVAN_EXE, "-d", "11"},
        dir);
    // The kill hit the call it was meant for: the counts of the reference
    // run hold for this run too.
    const std::vector<std::string> log = lines_of(read_file(dir + "/kill.log"));
    ASSERT_FALSE(log.empty());
    const std::string &last = log.back();
    EXPECT_TRUE(last.compare(0, p.head.size(), p.head) == 0 &&
                last.compare(last.size() - 4, 4, " = ?") == 0)
        << "last call: " << last;
    EXPECT_NE(killed.exit_code, 0);

    // A lock file the process was killed with can block the next start (one
    // killed before it wrote its PID into it); the user removes them.
    for (const char *lock :
         {"worktodo.txt.lck", "results.txt.lck", "results.json.txt.lck", "__worktodo__.tmp.lck"})
      unlink((dir + "/" + lock).c_str());
    program_result resumed = run_tolvan();
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;

    const std::string results = read_or_empty(dir + "/results.txt");
    EXPECT_TRUE(results.empty() || results.back() == '\n') << results;
    const std::vector<std::string> lines = lines_of(results);
    EXPECT_EQ(count_of(lines, FACTOR_LINE), 1) << results;
    EXPECT_EQ(count_of(lines, SUMMARY_LINE), 1) << results;
    EXPECT_EQ(lines.size(), 2u) << results;
    const std::vector<std::string> json = lines_of(read_or_empty(dir + "/results.json.txt"));
    ASSERT_EQ(json.size(), 1u) << read_or_empty(dir + "/results.json.txt");
    EXPECT_EQ(without_timestamp(json[0]), without_timestamp(ref_json[0]));
    EXPECT_EQ(read_or_empty(dir + "/worktodo.txt"), KEPT_LINE);
    // Nothing is left that could make a later run of the same range skip it.
    EXPECT_NE(access((dir + "/M4294841659.ckp").c_str(), F_OK), 0);
  }
}

} // namespace
