// Crash safety of the files tolvan rewrites or appends to while it works: a
// child process writes checkpoints and result lines as fast as it can and is
// killed with SIGKILL at random moments. After every kill the checkpoint must
// still be there and hold the last or the next state, the backup must be
// whole, and the results file and the JSON results file may hold only
// complete lines. A second test
// kills a writer deterministically before each of its file operations.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "checkpoint/checkpoint.h"
#include "diagnostics/timer.h"
#include "driver/mystuff.h"
#include "output/results.h"
#include "support/crash_points.h"
#include "support/run_program.h"
#include "workfiles/locking.h"

namespace {

const unsigned P = 66362159;
const int BIT_MIN = 70, BIT_MAX = 71;
const unsigned CLASSES = 4620;

// The child's progress counts on past one stage's classes: class = n mod 4620
// and the factor field carries n / 4620, so every checkpoint is distinct.
long long counter_of(int cur_class, int factors)
{
  return (long long)factors * CLASSES + cur_class;
}

void set_up_record(void)
{
  mystuff_set_defaults(&mystuff);
  mystuff.mode = MODE_NORMAL;
  mystuff.num_classes = CLASSES;
  mystuff.more_classes = 1;
  mystuff.exponent = P;
  mystuff.bit_min = BIT_MIN;
  mystuff.bit_max_stage = BIT_MAX;
  mystuff.bit_max_assignment = BIT_MAX;
  mystuff.class_counter = 100;
  mystuff.vector_size = 4;
  mystuff.time_stamp_in_results = 1;
  strcpy(mystuff.kernel_name, "cl_barrett32_76_gs");
  strcpy(mystuff.results_file, "results.txt");
  strcpy(mystuff.json_results_file, "results.json.txt");
  strcpy(mystuff.v5_user_id, "alice");
  strcpy(mystuff.computer_id, "box");
}

[[noreturn]] void child_loop(int report_fd)
{
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  dup2(null_fd, STDERR_FILENO);
  set_up_record();
  forget_start_directory();

  int cur_class, factors;
  long long n = 0;
  if (checkpoint_read(P, BIT_MIN, BIT_MAX, &cur_class, &factors, 0) == 1)
    n = counter_of(cur_class, factors) + 1;

  my_timeval start;
  timer_init(&start);
  while (timer_diff(&start) < 10000000) { // the parent kills long before
    checkpoint_write(P, BIT_MIN, BIT_MAX, (int)(n % CLASSES), (int)(n / CLASSES));
    if (write(report_fd, &n, sizeof(n)) != (ssize_t)sizeof(n))
      _exit(2);
    if (n % 3 == 0) {
      results_stage_begin(&mystuff);
      print_factor_line(&mystuff, 0, "1180591620717411303423");
      print_factor_line(&mystuff, 12, nullptr);
      print_result_line(&mystuff, (int)(n % 5));
    }
    n++;
  }
  _exit(0);
}

bool valid_checkpoint_line(const std::string &content)
{
  std::smatch m;
  static const std::regex line("(66362159 70 71 4620 tolvan 0\\.14zuz4-Win: [0-9]+ [0-9]+) ([0-9A-F]{8})\n");
  if (!std::regex_match(content, m, line))
    return false;
  std::string fields = m[1];
  char crc[16];
  snprintf(crc, sizeof(crc), "%08X", checkpoint_checksum(fields.data(), fields.size()));
  return m[2] == crc;
}

class CrashSafety : public testing::Test {
protected:
  std::string dir, old_dir;

  void SetUp() override
  {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_dir = cwd;
    dir = make_temp_dir("crash");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    set_up_record();
  }

  void TearDown() override
  {
    EXPECT_EQ(chdir(old_dir.c_str()), 0);
    forget_start_directory();
    remove_tree(dir);
  }
};

TEST_F(CrashSafety, KilledWritersLeaveUsableFiles)
{
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const std::regex result_line(
      "\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\\]"
      "|UID: alice/box, M66362159 has a factor: 1180591620717411303423 "
      "\\[TF:70:71:tolvan 0\\.14zuz4-Win cl_barrett32_76_gs_4\\]"
      "|UID: alice/box, M66362159: 2 additional factors not shown"
      "|UID: alice/box, (no factor for M66362159 from 2\\^70 to 2\\^71|found [1-4] factors? for "
      "M66362159 from 2\\^70 to 2\\^71 \\(partially tested\\)) \\[tolvan 0\\.14zuz4-Win "
      "cl_barrett32_76_gs_4\\]");

  const std::regex json_line(
      "\\{(\"status\":\"NF\",\"exponent\":66362159,\"worktype\":\"TF\","
      "|\"status\":\"F\",\"exponent\":66362159,\"worktype\":\"TF\",\"factors\":"
      "\\[\"1180591620717411303423\"\\],)"
      "\"bitlo\":70,\"bithi\":71,\"rangecomplete\":false,\"program\":\\{\"name\":\"tolvan\","
      "\"version\":\"0\\.14zuz4-Win\"\\},\"timestamp\":\"[0-9]{4}-[0-9]{2}-[0-9]{2} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2}\",\"user\":\"alice\",\"computer\":\"box\"\\}");
  long long last_state = -1; // checkpoint state verified after the previous kill
  int kills_after_progress = 0;
  bool checkpoint_seen = false;
  long gaps_seen = 0;
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fd[0]);
      child_loop(pipe_fd[1]);
    }
    close(pipe_fd[1]);
    // Until the kill, watch the checkpoint as another process would: once it
    // has existed it must never be missing, not even for a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20001);
    while (std::chrono::steady_clock::now() < deadline) {
      bool present = access("M66362159.ckp", F_OK) == 0;
      if (checkpoint_seen && !present)
        gaps_seen++;
      checkpoint_seen = checkpoint_seen || present;
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;

    long long reported = -1, n;
    while (read(pipe_fd[0], &n, sizeof(n)) == (ssize_t)sizeof(n))
      reported = n;
    close(pipe_fd[0]);
    // A lock file left by the killed child would stall the next one.
    unlink("results.txt.lck");
    unlink("results.json.txt.lck");

    long long low = reported >= 0 ? reported : last_state;
    if (low < 0 && access("M66362159.ckp", F_OK) != 0)
      continue; // killed before the first checkpoint was complete
    kills_after_progress++;

    ASSERT_EQ(access("M66362159.ckp", F_OK), 0) << "checkpoint missing after a completed write";
    std::string ckp = read_file("M66362159.ckp");
    ASSERT_TRUE(valid_checkpoint_line(ckp)) << "checkpoint: \"" << ckp << "\"";
    if (access("M66362159.ckp.bu", F_OK) == 0) {
      std::string bu = read_file("M66362159.ckp.bu");
      EXPECT_TRUE(valid_checkpoint_line(bu)) << "backup: \"" << bu << "\"";
    }

    int cur_class, factors;
    testing::internal::CaptureStdout();
    int code = checkpoint_read(P, BIT_MIN, BIT_MAX, &cur_class, &factors, 3);
    fflush(stdout);
    std::string messages = testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, 1) << messages;
    long long state = counter_of(cur_class, factors);
    // The last reported write, or the one in progress that finished its
    // rename just before the kill.
    EXPECT_TRUE(state == low || state == low + 1)
        << "state " << state << ", last reported " << reported << ", before " << last_state;
    last_state = state;

    if (access("results.txt", F_OK) == 0) {
      std::string results = read_file("results.txt");
      ASSERT_TRUE(results.empty() || results.back() == '\n') << "truncated last line";
      std::istringstream lines(results);
      std::string l;
      while (std::getline(lines, l))
        ASSERT_TRUE(std::regex_match(l, result_line)) << "bad line \"" << l << "\"";
    }
    if (access("results.json.txt", F_OK) == 0) {
      std::string json = read_file("results.json.txt");
      ASSERT_TRUE(json.empty() || json.back() == '\n') << "truncated last JSON line";
      std::istringstream lines(json);
      std::string l;
      while (std::getline(lines, l))
        ASSERT_TRUE(std::regex_match(l, json_line)) << "bad JSON line \"" << l << "\"";
    }
  }
  EXPECT_GT(kills_after_progress, 20) << "the child rarely got to write anything";
  EXPECT_GT(last_state, 0);
  EXPECT_EQ(gaps_seen, 0) << "moments without a checkpoint file";
}

TEST_F(CrashSafety, KilledBeforeEachStepOfAReplacement)
{
  auto write_state = [](long long n) {
    checkpoint_write(P, BIT_MIN, BIT_MAX, (int)(n % CLASSES), (int)(n / CLASSES));
  };
  write_state(1);
  write_state(2);
  const std::string old_ckp = read_file("M66362159.ckp"), old_bu = read_file("M66362159.ckp.bu");
  ASSERT_TRUE(valid_checkpoint_line(old_ckp));

  int steps = 0;
  for (;; steps++) {
    SCOPED_TRACE(testing::Message() << "killed before file operation " << steps);
    ASSERT_LT(steps, 50) << "the write never completed";
    // The same starting point every time: checkpoint 2 with backup 1.
    checkpoint_delete(P);
    write_file("M66362159.ckp", old_ckp);
    write_file("M66362159.ckp.bu", old_bu);

    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      crash_before_durable_step(steps);
      write_state(3);
      _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);

    ASSERT_EQ(access("M66362159.ckp", F_OK), 0) << "no checkpoint file";
    std::string ckp = read_file("M66362159.ckp");
    ASSERT_TRUE(valid_checkpoint_line(ckp)) << ckp;
    if (access("M66362159.ckp.bu", F_OK) == 0) {
      std::string bu = read_file("M66362159.ckp.bu");
      EXPECT_TRUE(bu == old_ckp || bu == old_bu) << bu;
    }
    int cur_class, factors;
    ASSERT_EQ(checkpoint_read(P, BIT_MIN, BIT_MAX, &cur_class, &factors, 0), 1);
    if (WIFEXITED(status)) {
      EXPECT_EQ(cur_class, 3) << "a finished write is visible";
      EXPECT_EQ(read_file("M66362159.ckp.bu"), old_ckp);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(cur_class == 2 || cur_class == 3) << cur_class;
  }
  EXPECT_GE(steps, 3) << "fewer file operations than expected: fsync, link, rename";
}

} // namespace
