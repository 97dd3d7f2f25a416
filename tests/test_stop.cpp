// Stop requests in a forked child: the first signal only counts and announces
// (class or test, by mode), the second ends the process with status 1. Also
// how the handler is installed (kept after delivery, SA_RESTART, both stop
// signals blocked while it runs).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/mystuff.h"
#include "driver/stop.h"

namespace {

struct child_result {
  std::string out;
  int status;
};

// Runs the handler in a child whose stdout is a pipe: raise first_signal, note
// the counter, raise second_signal.
child_result run_two_requests(int mode, int first_signal, int second_signal)
{
  int pipe_fd[2];
  EXPECT_EQ(pipe(pipe_fd), 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fd[0]);
    dup2(pipe_fd[1], STDOUT_FILENO);
    mystuff_set_defaults(&mystuff);
    mystuff.mode = mode;
    install_stop_handler(&mystuff);
    raise(first_signal);
    char note[32];
    int n = snprintf(note, sizeof(note), "[quit=%d]\n", (int)mystuff.quit);
    if (write(STDOUT_FILENO, note, (size_t)n) != n)
      _exit(98);
    raise(second_signal);
    _exit(99); // the second request must not return
  }
  close(pipe_fd[1]);
  child_result r;
  char buffer[512];
  ssize_t got;
  while ((got = read(pipe_fd[0], buffer, sizeof(buffer))) > 0)
    r.out.append(buffer, (size_t)got);
  close(pipe_fd[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

struct stop_case {
  const char *name;
  int mode;
  int first_signal, second_signal;
  const char *first_message;
};

class StopRequests : public testing::TestWithParam<stop_case> {};

TEST_P(StopRequests, FirstAnnouncesSecondEndsWithStatusOne)
{
  const stop_case &c = GetParam();
  child_result r = run_two_requests(c.mode, c.first_signal, c.second_signal);
  EXPECT_EQ(r.out, std::string(c.first_message) +
                       "press ^C again to exit immediately\n"
                       "[quit=1]\n"
                       "tolvan will exit NOW!\n");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
}

const char *const class_message = "\ntolvan will exit once the current class is finished.\n";
const char *const test_message = "\ntolvan will exit once the current test is finished.\n";

INSTANTIATE_TEST_SUITE_P(
    Signals, StopRequests,
    testing::Values(stop_case{"int_normal", MODE_NORMAL, SIGINT, SIGINT, class_message},
                    stop_case{"term_normal", MODE_NORMAL, SIGTERM, SIGTERM, class_message},
                    stop_case{"int_then_term", MODE_NORMAL, SIGINT, SIGTERM, class_message},
                    stop_case{"int_st", MODE_SELFTEST_ST, SIGINT, SIGINT, test_message},
                    stop_case{"term_st2", MODE_SELFTEST_ST2, SIGTERM, SIGTERM, test_message},
                    stop_case{"int_simple", MODE_SELFTEST_SIMPLE, SIGINT, SIGINT, test_message}),
    [](const testing::TestParamInfo<stop_case> &info) { return std::string(info.param.name); });

TEST(StopHandler, InstalledToRestartCallsAndBlockBothSignals)
{
  struct sigaction saved_int, saved_term;
  sigaction(SIGINT, nullptr, &saved_int);
  sigaction(SIGTERM, nullptr, &saved_term);

  install_stop_handler(&mystuff);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    struct sigaction now;
    ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &on_stop_signal);
    EXPECT_TRUE(now.sa_flags & SA_RESTART);
    EXPECT_FALSE(now.sa_flags & SA_RESETHAND); // stays installed after delivery
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGINT));
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGTERM));
  }

  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
}

} // namespace
