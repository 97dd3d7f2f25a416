// Kills of the real program placed exactly before chosen file system calls of
// a short run: an add-file to merge, then two assignments, the first of which
// finds a factor. Each kill is followed by a normal start (with a time limit:
// no lock left behind may keep it waiting) that resumes: afterwards
// results.txt and results.json.txt hold every line of the run exactly once,
// and the work file has lost both assignments and nothing else. The kills are
// placed with strace's syscall injection, counted on the main thread (the one
// that does all file work) from a reference run. By default a sample covers
// the write of a lock, the add-file merge, the factor found, the checkpoint
// writes that record result lines, the stage end, the work-file update and
// the deletion of the finished stage's checkpoint (about two minutes on two
// cores); TOLVAN_LONG_KILL_TEST=1 tries every call that touches a results,
// checkpoint, lock, work or add file, except the probes for an add-file that
// find none (they change nothing).
#include <gtest/gtest.h>

#include <csignal>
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
#include "support/text_lines.h"

namespace {

// M4294841659 has the factor 456290377166231911 between 2^58 and 2^59: its
// k range per class is small, so the stage is over in a few seconds.
const char *const WORK_LINE = "Factor=0123456789ABCDEF0123456789ABCDEF,4294841659,58,59\n";
const char *const KEPT_LINE = "// kept: a line the update must not touch\n";
// Merged at the start, worked second: a stage without a factor.
const char *const ADD_LINE = "Factor=N/A,4294967291,58,59\n";
const char *const FACTOR_LINE =
    "M4294841659 has a factor: 456290377166231911 [TF:58:59:tolvan 0.14zuz4-Win cl_mg62_4]";
const char *const SUMMARY_LINE =
    "found 1 factor for M4294841659 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]";
const char *const SECOND_SUMMARY_LINE =
    "no factor for M4294967291 from 2^58 to 2^59 [tolvan 0.14zuz4-Win cl_mg62_4]";
const char *const LOCK_NAMES[] = {"worktodo.txt.lck", "worktodo.add.lck", "results.txt.lck",
                                  "results.json.txt.lck", "__worktodo__.tmp.lck"};
const char *const INI =
    "Verbosity=0\nSievePrimes=5000\nSievePrimesAdjust=0\nNumStreams=3\nGridSize=0\n"
    "Checkpoints=1\nCheckpointDelay=300\nStages=1\nStopAfterFactor=1\n"
    "WorkFile=worktodo.txt\nResultsFile=results.txt\nJSONResultsFile=results.json.txt\n";

std::string find_tool(const char *tool)
{
  const char *path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0)
      return dir + "/" + tool;
  return "";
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
  std::string dir, strace, timeout;

  void SetUp() override
  {
    strace = find_tool("strace");
    if (strace.empty())
      GTEST_SKIP() << "strace is not installed (scripts/install-dependencies.sh installs it)";
    timeout = find_tool("timeout");
    if (timeout.empty())
      GTEST_SKIP() << "timeout (coreutils) is not installed";
    dir = make_temp_dir("killpoints");
    write_file(dir + "/tolvan.ini", INI);
    copy_kernel_files(TOLVAN_BINARY_DIR "/tolvan_Kernels.cl", dir);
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
          "M4294841659.ckp.write", "M4294967291.ckp", "M4294967291.ckp.bu",
          "M4294967291.ckp.write", "__worktodo__.tmp", "worktodo.add.merging"})
      unlink((dir + "/" + name).c_str());
    for (const char *lock : LOCK_NAMES)
      unlink((dir + "/" + lock).c_str());
    write_file(dir + "/worktodo.txt", std::string(KEPT_LINE) + WORK_LINE);
    write_file(dir + "/worktodo.add", ADD_LINE);
  }

  // A start that does not end within two minutes is killed: it hangs.
  program_result run_tolvan(void)
  {
    return run_program(timeout, {"-s", "KILL", "120", TOLVAN_EXE, "-d", "11"}, dir);
  }

  // The lock files present; each must name its holder, as this program's
  // locks always do from the moment they exist.
  std::string unnamed_locks(void)
  {
    std::string bad;
    for (const char *lock : LOCK_NAMES) {
      const std::string path = dir + "/" + lock;
      if (access(path.c_str(), F_OK) != 0)
        continue;
      long pid = 0;
      char host[256] = "";
      if (sscanf(read_file(path).c_str(), "%ld %255s", &pid, host) != 2)
        bad += std::string(lock) + " ";
    }
    return bad;
  }

  // The calls of two runs differ in the inode numbers of unnamed files.
  static std::string without_inode(const std::string &call)
  {
    return std::regex_replace(call, std::regex("/#[0-9]+>\\(deleted\\)"), "/#>(deleted)");
  }

  // The JSON line with its time stamp left out, which differs between runs.
  static std::string without_timestamp(const std::string &json)
  {
    return std::regex_replace(json, std::regex(",\"timestamp\":\"[0-9: -]+\""), "");
  }
};

TEST_F(KillPoints, NoResultLineLostOrDoubled)
{
  const char *traced = "write,rename,unlink,fsync,link,linkat,ftruncate,openat";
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
  ASSERT_EQ(ref_results,
            (std::vector<std::string>{FACTOR_LINE, SUMMARY_LINE, SECOND_SUMMARY_LINE}));
  const std::vector<std::string> ref_json = lines_of(read_file(dir + "/results.json.txt"));
  ASSERT_EQ(ref_json.size(), 2u);
  ASSERT_EQ(read_file(dir + "/worktodo.txt"), KEPT_LINE);

  // The calls of the reference run that touch the files of the run: results,
  // checkpoints, work file, add-file, their locks, and the unnamed files a
  // lock is written into before it gets its name.
  const std::string names = "(results\\.txt|results\\.json\\.txt|M(4294841659|4294967291)\\.ckp[a-z.]*|"
                            "worktodo\\.txt|worktodo\\.add(\\.merging)?|__worktodo__\\.tmp)"
                            "(\\.lck)?";
  const std::regex ours("<" + dir + "/(" + names + "|#[0-9]*)>|\"" + names + "\"");
  // Probes for an add-file that find none change nothing: a kill before one
  // is a kill after the call before it.
  const std::regex idle_probe("O_RDONLY.*= -1 ENOENT");
  std::vector<file_call> calls;
  std::map<std::string, int> numbers;
  for (const std::string &logged : lines_of(read_file(dir + "/ref.log"))) {
    const std::string line = without_inode(logged);
    const size_t paren = line.find('(');
    if (paren == std::string::npos || line.compare(0, 3, "+++") == 0 || line.compare(0, 3, "---") == 0)
      continue;
    const std::string name = line.substr(0, paren);
    const int number = ++numbers[name];
    if (std::regex_search(line, ours) && !std::regex_search(line, idle_probe)) {
      const size_t comma = line.find_first_of(",)", paren);
      calls.push_back({name, number, line.substr(0, comma)});
    }
  }
  ASSERT_GT(calls.size(), 40u);

  // The sample: the write of the first lock (into its unnamed file, before it
  // gets the lock name); the add-file merge after the add-file was renamed
  // aside, before and after its lines reach the work file; before the factor
  // line (its class is checkpointed) and the checkpoint write that records it,
  // before the next checkpoint takes its place (the one that drops the
  // appended line from the record), before the summary line (the stage
  // is checkpointed as complete, with its JSON line), before the new work
  // file takes the place of the old one, and before the checkpoint of the
  // finished stage is deleted. Each point costs two start-ups of
  // the program, which is why the kill between the summary and the JSON line
  // and the second assignment's calls are left to the full run and to the
  // host crash-safety tests.
  std::vector<file_call> points;
  const bool every_call = getenv("TOLVAN_LONG_KILL_TEST") != nullptr;
  int results_writes = 0, lock_writes = 0, work_file_writes = 0, work_file_renames = 0;
  bool renames_after_factor_line = false;
  const file_call *record_write = nullptr; // the last checkpoint write so far
  for (const file_call &c : calls) {
    bool sampled = false;
    if (c.name == "write" && c.head.find("/#>(deleted") != std::string::npos) {
      sampled = ++lock_writes == 1;
    } else if (c.name == "write" && c.head.find("/worktodo.txt>") != std::string::npos) {
      sampled = ++work_file_writes == 1;
    } else if (c.name == "unlink" && c.head.find("\"worktodo.add.merging\"") != std::string::npos) {
      sampled = true;
    } else if (c.name == "write" && c.head.find("/results.txt>") != std::string::npos) {
      sampled = ++results_writes <= 2;
      renames_after_factor_line = results_writes == 1;
      // The checkpoint write that records the line about to be appended:
      // when it cannot happen, neither may the append.
      if (record_write != nullptr && !every_call && results_writes <= 2)
        points.push_back(*record_write);
    } else if (c.name == "rename" && c.head.find("ckp.write") != std::string::npos &&
               renames_after_factor_line) {
      sampled = true;
      renames_after_factor_line = false;
    } else if (c.name == "rename" && c.head.find("__worktodo__.tmp") != std::string::npos) {
      sampled = ++work_file_renames == 1;
    } else if (c.name == "unlink" && c.head == "unlink(\"M4294841659.ckp\"") {
      // The work file no longer holds the stage, its checkpoint is still there.
      sampled = true;
    }
    if (c.name == "write" && c.head.find("/M4294841659.ckp.write>") != std::string::npos)
      record_write = &c;
    if (every_call || sampled)
      points.push_back(c);
  }
  ASSERT_GE(points.size(), 10u) << "the run made fewer file calls than expected";
  printf("%zu kill points out of %zu file calls of the run\n", points.size(), calls.size());

  int lines_lost = 0, lines_doubled = 0, hung = 0, passed = 0;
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
    const std::string last = without_inode(log.back());
    EXPECT_TRUE(last.compare(0, p.head.size(), p.head) == 0 &&
                last.compare(last.size() - 4, 4, " = ?") == 0)
        << "last call: " << last;
    EXPECT_NE(killed.exit_code, 0);
    EXPECT_EQ(unnamed_locks(), "") << "a lock file without its holder";

    // The locks the killed process held stay where it left them: the next
    // start must not wait for them.
    program_result resumed = run_tolvan();
    const bool resumed_ok = resumed.exit_code == 0;
    // timeout passes its kill on to itself, or ends with 124 or 137.
    hung += resumed.signal == SIGKILL || resumed.exit_code == 124 || resumed.exit_code == 137;
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;

    const std::string results = read_or_empty(dir + "/results.txt");
    EXPECT_TRUE(results.empty() || results.back() == '\n') << results;
    const std::vector<std::string> lines = lines_of(results);
    const std::vector<std::string> json = lines_of(read_or_empty(dir + "/results.json.txt"));
    int lost = 0, doubled = 0;
    for (const std::string &expected : ref_results) {
      const int n = count_of(lines, expected);
      lost += n == 0 ? 1 : 0;
      doubled += n > 1 ? n - 1 : 0;
    }
    std::vector<std::string> json_plain, ref_json_plain;
    for (const std::string &j : json)
      json_plain.push_back(without_timestamp(j));
    for (const std::string &j : ref_json)
      ref_json_plain.push_back(without_timestamp(j));
    for (const std::string &expected : ref_json_plain) {
      const int n = count_of(json_plain, expected);
      lost += n == 0 ? 1 : 0;
      doubled += n > 1 ? n - 1 : 0;
    }
    lines_lost += lost;
    lines_doubled += doubled;
    EXPECT_EQ(lost, 0) << results << read_or_empty(dir + "/results.json.txt");
    EXPECT_EQ(doubled, 0) << results << read_or_empty(dir + "/results.json.txt");
    EXPECT_EQ(lines.size(), ref_results.size()) << results;
    EXPECT_EQ(json.size(), ref_json.size()) << read_or_empty(dir + "/results.json.txt");
    EXPECT_EQ(read_or_empty(dir + "/worktodo.txt"), KEPT_LINE);
    // Nothing is left that could make a later run of the same range skip it.
    for (const char *left : {"M4294841659.ckp", "M4294967291.ckp", "worktodo.add",
                             "worktodo.add.merging"})
      EXPECT_NE(access((dir + "/" + left).c_str(), F_OK), 0) << left << " is left";
    for (const char *lock : LOCK_NAMES)
      EXPECT_NE(access((dir + "/" + lock).c_str(), F_OK), 0) << lock << " is left";
    passed += resumed_ok && lost == 0 && doubled == 0 ? 1 : 0;
  }
  printf("%zu kills: %d result lines lost, %d doubled, %d later starts hung, %d clean\n",
         points.size(), lines_lost, lines_doubled, hung, passed);
}

} // namespace
