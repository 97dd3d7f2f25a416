// Result lines on the screen and in the results file: every mode, the UID
// prefix rules, the "*" mark and "(partially tested)", the 10/12 factor cases,
// time stamps and their 5-second rule, a results file that cannot be opened,
// and the dump format of the result buffer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include "output/results.h"
#include "support/posix_compat.h"
#include "support/run_program.h"
#include "workfiles/locking.h"

namespace {

// The suffix a summary line ends with. Its last part joins kernel_name and vector_size from SetUp
// ("cl_barrett15_73_gs" and 4), so a change there must be made here too, and in the factor lines
// spelled out below.
const char *const tag = " [tolvan 0.14zuz4-Win cl_barrett15_73_gs_4]";
// Matches one whole stamp line, line end included. The day may start with a space ("Jan  1"), and
// the seconds accept 60 for a leap second.
const char *const stamp_pattern =
    "\\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\\]\n";

struct captured {
  std::string out, err;
};

// Each test works in a fresh temporary directory, because the results file is named by a relative
// path and lines are appended to it.
class ResultLines : public testing::Test {
protected:
  std::unique_ptr<mystuff_t> ms{new mystuff_t()};
  std::string dir, old_dir;

  void SetUp() override
  {
    char cwd[4096];
    // A fatal failure in SetUp keeps the test body from running, so no results.txt is written into
    // the directory the tests were started from.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_dir = cwd;
    dir = make_temp_dir("results");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Follows each chdir in this class: here, in TearDown, and where the storage-failure test
    // makes its directory anew.
    forget_start_directory();

    ms->mode = MODE_NORMAL;
    ms->more_classes = 1;
    ms->exponent = 66362159;
    ms->bit_min = 69;
    ms->bit_max_stage = 70;
    // 960 is the full class count with more_classes set (96 without it), so the stage counts as
    // complete unless a test lowers it.
    ms->class_counter = 960;
    ms->vector_size = 4;
    strcpy(ms->kernel_name, "cl_barrett15_73_gs");
    strcpy(ms->results_file, "results.txt");
  }

  void TearDown() override
  {
    // Leave the directory before it is deleted: the next SetUp calls getcwd, which fails in a
    // directory that no longer exists.
    EXPECT_EQ(chdir(old_dir.c_str()), 0);
    forget_start_directory();
    remove_tree(dir);
  }

  // Runs the body once and returns what it wrote to each stream. Return codes of the printing
  // functions are lost unless the body stores them in a variable it captures by reference.
  template <typename F> captured capture(F body)
  {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    // Text still in the stdio buffers has to reach the redirected streams before they are read
    // back.
    fflush(stdout);
    fflush(stderr);
    captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
  }

  std::string results() { return access("results.txt", F_OK) == 0 ? read_file("results.txt") : "<none>"; }
};

TEST_F(ResultLines, FactorAndSummaryInNormalMode)
{
  captured c = capture([&] {
    // The factor is passed as decimal text: this one has 22 digits and would not fit in 64 bits.
    print_factor_line(ms.get(), 0, "1234567890123456789012");
    print_result_line(ms.get(), 1);
  });
  EXPECT_EQ(c.out, "M66362159 has a factor: 1234567890123456789012\n"
                   "found 1 factor for M66362159 from 2^69 to 2^70" + std::string(tag) + "\n");
  EXPECT_EQ(c.err, "");
  // The file's factor line carries the bit range and program tag, the screen's does not; the
  // summary is the same in both.
  EXPECT_EQ(results(),
            "M66362159 has a factor: 1234567890123456789012 [TF:69:70:tolvan 0.14zuz4-Win "
            "cl_barrett15_73_gs_4]\n"
            "found 1 factor for M66362159 from 2^69 to 2^70" + std::string(tag) + "\n");
  EXPECT_NE(access("results.txt.lck", F_OK), 0) << "lock released";
}

TEST_F(ResultLines, SummaryForms)
{
  // "(partially tested)" needs three things together: normal mode, at least one factor, and fewer
  // classes than the full count. With 100 of 960 classes, two factors give the mark and no factor
  // gives the plain line. The lower bit level is padded to two places in the "found" form only:
  // "2^ 9" against "2^9".
  const struct {
    const char *name;
    int mode;
    int factors;
    unsigned class_counter;
    int more_classes;
    int bit_min;
    const char *expected;
  } cases[] = {
      {"none", MODE_NORMAL, 0, 960, 1, 69, "no factor for M66362159 from 2^69 to 2^70"},
      {"none, partial", MODE_NORMAL, 0, 100, 1, 69, "no factor for M66362159 from 2^69 to 2^70"},
      {"one", MODE_NORMAL, 1, 960, 1, 69, "found 1 factor for M66362159 from 2^69 to 2^70"},
      {"two", MODE_NORMAL, 2, 960, 1, 69, "found 2 factors for M66362159 from 2^69 to 2^70"},
      {"partial", MODE_NORMAL, 2, 100, 1, 69,
       "found 2 factors for M66362159 from 2^69 to 2^70 (partially tested)"},
      {"96 classes complete", MODE_NORMAL, 1, 96, 0, 69,
       "found 1 factor for M66362159 from 2^69 to 2^70"},
      {"96 classes partial", MODE_NORMAL, 1, 95, 0, 69,
       "found 1 factor for M66362159 from 2^69 to 2^70 (partially tested)"},
      {"selftest is never partial", MODE_SELFTEST_ST, 1, 100, 1, 69,
       "found 1 factor for M66362159 from 2^69 to 2^70"},
      {"narrow bit level", MODE_NORMAL, 1, 960, 1, 9, "found 1 factor for M66362159 from 2^ 9 to 2^70"},
      {"narrow, no factor", MODE_NORMAL, 0, 960, 1, 9, "no factor for M66362159 from 2^9 to 2^70"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Lines are appended, so the row before would still be in the file. The result is ignored
    // because the first row has nothing to delete.
    unlink("results.txt");
    ms->mode = c.mode;
    ms->class_counter = c.class_counter;
    ms->more_classes = c.more_classes;
    ms->bit_min = c.bit_min;
    captured out = capture([&] { print_result_line(ms.get(), c.factors); });
    std::string line = std::string(c.expected) + tag + "\n";
    EXPECT_EQ(out.out, line);
    // Of the modes in this table only MODE_NORMAL writes the file; for the selftest row it must
    // not even exist.
    EXPECT_EQ(results(), c.mode == MODE_NORMAL ? line : "<none>");
  }
}

TEST_F(ResultLines, IdentificationPrefixRules)
{
  // One name is enough for the prefix on factor lines, with the slash kept ("alice/" or "/box"),
  // but the summary gets it only when both names are set.
  const struct {
    const char *user, *computer;
    const char *factor_prefix, *summary_prefix;
  } cases[] = {
      {"", "", "", ""},
      {"alice", "", "UID: alice/, ", ""},
      {"", "box", "UID: /box, ", ""},
      {"alice", "box", "UID: alice/box, ", "UID: alice/box, "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.user << "/" << c.computer);
    unlink("results.txt");
    strcpy(ms->v5_user_id, c.user);
    strcpy(ms->computer_id, c.computer);
    captured out = capture([&] {
      print_factor_line(ms.get(), 0, "77");
      // A null factor turns the second argument from an index into the total found. Ten are listed
      // one by one, so a total of 10 gives "0 additional".
      print_factor_line(ms.get(), 10, nullptr);
      print_result_line(ms.get(), 1);
    });
    // The screen never shows the prefix.
    EXPECT_EQ(out.out, "M66362159 has a factor: 77\n"
                       "M66362159: 0 additional factors not shown\n"
                       "found 1 factor for M66362159 from 2^69 to 2^70" + std::string(tag) + "\n");
    EXPECT_EQ(results(), std::string(c.factor_prefix) +
                             "M66362159 has a factor: 77 [TF:69:70:tolvan 0.14zuz4-Win "
                             "cl_barrett15_73_gs_4]\n" +
                             c.factor_prefix + "M66362159: 0 additional factors not shown\n" +
                             c.summary_prefix + "found 1 factor for M66362159 from 2^69 to 2^70" +
                             tag + "\n");
  }
}

TEST_F(ResultLines, FactorMark)
{
  // The "*" appears only with stop_after_factor 2 and classes still left: 959 of 960 has it, 960
  // does not, and neither does setting 1 at 100 classes. With more_classes 0 the same edge lies
  // between 95 and 96.
  const struct {
    unsigned stop_after_factor, class_counter;
    int more_classes;
    const char *mark;
  } cases[] = {
      {2, 100, 1, "*"}, {2, 959, 1, "*"}, {2, 960, 1, ""}, {1, 100, 1, ""},
      {0, 100, 1, ""},  {2, 95, 0, "*"},  {2, 96, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.stop_after_factor << " " << c.class_counter);
    unlink("results.txt");
    ms->stop_after_factor = c.stop_after_factor;
    ms->class_counter = c.class_counter;
    ms->more_classes = c.more_classes;
    // The screen text is dropped on purpose; the mark belongs to the file's line.
    capture([&] { print_factor_line(ms.get(), 0, "77"); });
    EXPECT_EQ(results(), std::string("M66362159 has a factor: 77 [TF:69:70") + c.mark +
                             ":tolvan 0.14zuz4-Win cl_barrett15_73_gs_4]\n");
  }
}

TEST_F(ResultLines, TwelveAndTenReportedFactors)
{
  // 12 factors leave 12 - 10 = 2 not shown; exactly 10 is the edge, where the line is still
  // printed with 0.
  for (int reported : {12, 10}) {
    SCOPED_TRACE(reported);
    unlink("results.txt");
    std::string screen, file;
    captured out = capture([&] {
      // Indexes 0 to 9 come with their factor text; the call after the loop passes the total and
      // no text.
      for (int n = 0; n < 10; n++)
        print_factor_line(ms.get(), n, std::to_string(1000 + n).c_str());
      print_factor_line(ms.get(), reported, nullptr);
    });
    for (int n = 0; n < 10; n++) {
      screen += "M66362159 has a factor: " + std::to_string(1000 + n) + "\n";
      file += "M66362159 has a factor: " + std::to_string(1000 + n) +
              " [TF:69:70:tolvan 0.14zuz4-Win cl_barrett15_73_gs_4]\n";
    }
    std::string more = "M66362159: " + std::to_string(reported - 10) + " additional factors not shown\n";
    EXPECT_EQ(out.out, screen + more);
    // The line about factors not shown has no program tag, so it reads the same on the screen and
    // in the file.
    EXPECT_EQ(results(), file + more);
  }
}

TEST_F(ResultLines, CompactModeEndsTheProgressLineBeforeTheFirstFactor)
{
  // In compact mode a progress line ends with a carriage return, so the cursor is still on it.
  // Index 0 writes the line end first; index 1 must not, or an empty line would appear between the
  // factors.
  ms->print_mode = 1;
  captured out = capture([&] {
    print_factor_line(ms.get(), 0, "11");
    print_factor_line(ms.get(), 1, "13");
  });
  EXPECT_EQ(out.out, "\nM66362159 has a factor: 11\nM66362159 has a factor: 13\n");
}

TEST_F(ResultLines, SelftestModesNeverTouchTheFile)
{
  // Names, time stamps and the JSON file are all switched on, so that it is the mode alone that
  // keeps the files from being written.
  strcpy(ms->v5_user_id, "alice");
  strcpy(ms->computer_id, "box");
  ms->time_stamp_in_results = 1;
  strcpy(ms->json_results_file, "results.json.txt");
  set_last_timestamp(0);
  for (int mode : {MODE_SELFTEST_SIMPLE, MODE_SELFTEST_ST, MODE_SELFTEST_ST2}) {
    SCOPED_TRACE(mode);
    ms->mode = mode;
    ms->print_mode = 1;
    captured out = capture([&] {
      print_factor_line(ms.get(), 0, "77");
      print_factor_line(ms.get(), 11, nullptr);
      print_result_line(ms.get(), 1);
    });
    // The simple selftest is silent on the screen as well. The other two print everything,
    // beginning with the line end that compact mode puts before factor 0.
    if (mode == MODE_SELFTEST_SIMPLE)
      EXPECT_EQ(out.out, "");
    else
      EXPECT_EQ(out.out, "\nM66362159 has a factor: 77\n"
                         "M66362159: 1 additional factors not shown\n"
                         "found 1 factor for M66362159 from 2^69 to 2^70" + std::string(tag) + "\n");
    EXPECT_EQ(results(), "<none>");
    EXPECT_NE(access("results.json.txt", F_OK), 0) << "selftests write no JSON lines";
    EXPECT_EQ(out.err, "");
  }
}

TEST_F(ResultLines, TimeStampBeforeFirstFactorOnly)
{
  ms->time_stamp_in_results = 1;
  // The time of the last stamp is kept outside ms and survives from test to test. Zero makes it
  // long past, so the next line that may carry a stamp gets one.
  set_last_timestamp(0);
  capture([&] {
    print_factor_line(ms.get(), 0, "11");
    print_factor_line(ms.get(), 1, "13");
    print_factor_line(ms.get(), 0, "17"); // a new class within 5 s
    print_result_line(ms.get(), 3);
  });
  std::string file = results();
  // regex_match has to cover the whole file, so a second stamp anywhere between the lines would
  // make it fail.
  std::regex expected(std::string(stamp_pattern) +
                      "M66362159 has a factor: 11 \\[[^\n]*\\]\n"
                      "M66362159 has a factor: 13 \\[[^\n]*\\]\n"
                      "M66362159 has a factor: 17 \\[[^\n]*\\]\n"
                      "found 3 factors for M66362159 [^\n]*\n");
  EXPECT_TRUE(std::regex_match(file, expected)) << file;

  // Not later than 5 s after the last stamp: none; more than 5 s: a new one.
  unlink("results.txt");
  // 4 rather than 5 leaves room for the clock to tick once before the line is written: the age is
  // then 5 s, still not more than the limit.
  set_last_timestamp((long long)time(nullptr) - 4);
  capture([&] { print_result_line(ms.get(), 0); });
  EXPECT_TRUE(std::regex_match(results(), std::regex("no factor [^\n]*\n"))) << results();
  unlink("results.txt");
  // 7 s is past the limit whether or not the clock ticks in between.
  set_last_timestamp((long long)time(nullptr) - 7);
  capture([&] { print_result_line(ms.get(), 0); });
  EXPECT_TRUE(std::regex_match(results(), std::regex(std::string(stamp_pattern) + "no factor [^\n]*\n")))
      << results();

  // Without TimeStampInResults no stamp at all.
  unlink("results.txt");
  ms->time_stamp_in_results = 0;
  // With the last stamp long past, one would be due here, so its absence comes from the setting.
  set_last_timestamp(0);
  capture([&] { print_factor_line(ms.get(), 0, "11"); });
  EXPECT_EQ(results(), "M66362159 has a factor: 11 [TF:69:70:tolvan 0.14zuz4-Win cl_barrett15_73_gs_4]\n");
}

TEST_F(ResultLines, TimeStampTextIsFixedEnglish)
{
  const char *old_tz = getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. Later old_tz is only compared
  // with null, to tell an unset TZ from an empty one.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // The rows cover a one-digit day padded with a space, the leap day of a century year, and an
  // ordinary date.
  const struct {
    long long seconds;
    const char *text;
  } cases[] = {
      {0, "Thu Jan  1 00:00:00 1970"},
      {951868749, "Tue Feb 29 23:59:09 2000"},
      {1797822652, "Mon Dec 21 03:10:52 2026"},
  };
  for (const auto &c : cases) {
    char text[64];
    format_timestamp(c.seconds, text, sizeof(text));
    EXPECT_STREQ(text, c.text);
    // 24 characters is the length of the ctime form without its line end: 3+1+3+1+2+1+8+1+4.
    EXPECT_EQ(strlen(text), 24u);
  }
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library must read TZ again, or later tests would go on in UTC.
  tzset();
}

#ifndef _WIN32 // /dev/full, /dev/zero and setrlimit(RLIMIT_FSIZE) in a forked child
// A results file that cannot take the line: the screen still shows the
// result, standard error says it was NOT saved and quotes the lines to copy,
// the caller is told, and the file keeps no part of the line.
TEST_F(ResultLines, ResultsThatCannotBeStoredAreReportedAndLeaveNoPartialLine)
{
  const std::string factor_line =
      "M66362159 has a factor: 11 [TF:69:70:tolvan 0.14zuz4-Win cl_barrett15_73_gs_4]\n";
  const std::string summary_line =
      "found 1 factor for M66362159 from 2^69 to 2^70" + std::string(tag) + "\n";
  struct row {
    const char *name;
    // Called in the child, so a resource limit it sets ends with that process, while the files it
    // makes stay for the parent to examine.
    std::function<void()> prepare;
    const char *message; // first line of the report on standard error
    std::string left;    // what results.txt holds afterwards ("" = not a regular file)
  };
  const std::string old_line = "an older result line\n";
  const std::vector<row> rows = {
      {"a directory in its place", [] { ASSERT_EQ(mkdir("results.txt", 0755), 0); },
       "ERROR: cannot open \"results.txt\": this result was NOT saved to the results file!\n", ""},
      {"a full device", [] { ASSERT_EQ(symlink("/dev/full", "results.txt"), 0); },
       "ERROR: writing to \"results.txt\" failed (No space left on device): this result was NOT "
       "saved to the results file!\n",
       ""},
      // The size limit lets the write start and stops it part way, as a full
      // disk does: the torn part must be cut off again.
      {"a line torn by the file size limit",
       [&] {
         write_file("results.txt", old_line);
         // The old line has 21 bytes and the limit is 41, so the first 20 bytes of a new line fit
         // and the rest fails.
         struct rlimit limit = {old_line.size() + 20, RLIM_INFINITY};
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
       },
       "ERROR: writing to \"results.txt\" failed (File too large): this result was NOT saved to "
       "the results file!\n",
       old_line},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    remove_tree(dir);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Needed although the path is the same: the process still stands in the deleted directory, not
    // in the new one. For the same reason dir has to be an absolute path.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    forget_start_directory();
    // In a child, because the size limit holds for every file the process
    // writes, the capture files of the test framework included; pipes are
    // not files.
    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    ASSERT_EQ(pipe(err_pipe), 0);
    // Anything left in the buffers would be copied by fork, and the child's own flush would then
    // send it into the pipes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      // By default this signal ends the process. Ignored, it lets the write fail with "File too
      // large", which is the error path under test.
      signal(SIGXFSZ, SIG_IGN);
      r.prepare();
      // Cleared after the preparation, so that a 1 found later was set by the two print calls.
      ms->results_not_saved = 0;
      int factor_code = print_factor_line(ms.get(), 0, "11");
      int summary_code = print_result_line(ms.get(), 1);
      fflush(stdout);
      fflush(stderr);
      // The child's memory is not seen by the parent, so the three outcomes travel as bits of the
      // exit code: 1 + 2 + 4 = 7 when all hold. _exit skips the exit handlers inherited from the
      // test program, hence the flushes just before.
      _exit((factor_code == RESULTS_NOT_SAVED ? 1 : 0) + (summary_code == RESULTS_NOT_SAVED ? 2 : 0) +
            (ms->results_not_saved == 1 ? 4 : 0));
    }
    // While the parent holds a write end open, reading never reaches the end of the pipe and drain
    // would hang.
    close(out_pipe[1]);
    close(err_pipe[1]);
    int status;
    // Nothing reads the pipes until the child has ended, so its output has to fit into their
    // buffers; a child with more to say would block for good.
    waitpid(pid, &status, 0);
    // Reads until the end of the pipe and closes the descriptor, so each one can be drained once.
    auto drain = [](int fd) {
      std::string text;
      char buffer[4096];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, (size_t)got);
      close(fd);
      return text;
    };
    const std::string out = drain(out_pipe[0]), err = drain(err_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "1: factor line, 2: summary line, 4: stage flag";
    EXPECT_EQ(out, "M66362159 has a factor: 11\n" + summary_line);
    const std::string quote = "The lines that were NOT saved to \"results.txt\":\n";
    // Each call reports for itself: the error, then the quoted line in the file's form with its
    // tag, ready to be copied in by hand.
    EXPECT_EQ(err, r.message + quote + factor_line + r.message + quote + summary_line);
    // A directory cannot be read as text, and /dev/full would give zero bytes without end.
    if (!r.left.empty()) {
      EXPECT_EQ(read_file("results.txt"), r.left);
    }
    // A failed write must release the lock too.
    EXPECT_NE(access("results.txt.lck", F_OK), 0);
  }
}
#endif

#ifndef _WIN32 // /dev/full, /dev/zero and setrlimit(RLIMIT_FSIZE) in a forked child
// The JSON results file fails on its own: results.txt is written, the stage
// is still reported as not saved.
TEST_F(ResultLines, JsonFileThatCannotBeStoredFailsTheSummary)
{
  // Opening /dev/full works and each write to it fails with "No space left on device", so it is
  // the write that is tested here, not the open.
  ASSERT_EQ(symlink("/dev/full", "results.json.txt"), 0);
  strcpy(ms->json_results_file, "results.json.txt");
  int code = -1;
  captured out = capture([&] { code = print_result_line(ms.get(), 0); });
  EXPECT_EQ(code, RESULTS_NOT_SAVED);
  // The failure of one file does not hold back the other: the text line is complete although the
  // call returns RESULTS_NOT_SAVED.
  EXPECT_EQ(results(), "no factor for M66362159 from 2^69 to 2^70" + std::string(tag) + "\n");
  EXPECT_NE(out.err.find("ERROR: writing to \"results.json.txt\" failed (No space left on device)"),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("{\"status\":\"NF\",\"exponent\":66362159,"), std::string::npos) << out.err;
}
#endif

// A file that ends inside a line (torn by an older version) does not swallow
// the next line.
TEST_F(ResultLines, TornLastLineGetsItsLineEndFirst)
{
  // No line end follows, so a plain append would give "M4292624029 has a faM7 has a factor: 3".
  // The torn text is kept as it is, on a line of its own.
  write_file("results.txt", "M4292624029 has a fa");
  EXPECT_EQ(append_result_text("results.txt", "M7 has a factor: 3\n"), RESULTS_SAVED);
  EXPECT_EQ(read_file("results.txt"), "M4292624029 has a fa\nM7 has a factor: 3\n");
}

// The factors of a stage as the results file has them, for a resume from a
// checkpoint that only counts them.
TEST_F(ResultLines, FactorsOfTheStageFromTheResultsFile)
{
  // 111 stands twice and is returned once; 222 counts despite its UID prefix, the "*" and another
  // kernel name. 333 belongs to another bit range, 444 to another exponent, and 555 has foreign
  // text in front.
  write_file("results.txt",
             "[Mon Dec 21 03:10:52 2026]\n"
             "M66362159 has a factor: 111 [TF:69:70:tolvan 0.14zuz4-Win cl_mg62_4]\n"
             "UID: alice/box, M66362159 has a factor: 222 [TF:69:70*:tolvan 0.14zuz4-Win x_4]\n"
             "M66362159 has a factor: 333 [TF:70:71:tolvan 0.14zuz4-Win cl_mg62_4]\n"
             "M66362161 has a factor: 444 [TF:69:70:tolvan 0.14zuz4-Win cl_mg62_4]\n"
             "note: M66362159 has a factor: 555 [TF:69:70:tolvan 0.14zuz4-Win cl_mg62_4]\n"
             "M66362159 has a factor: 111 [TF:69:70:tolvan 0.14zuz4-Win cl_mg62_4]\n"
             "found 2 factors for M66362159 from 2^69 to 2^70 [tolvan 0.14zuz4-Win cl_mg62_4]\n");
  EXPECT_EQ(factors_in_results_file("results.txt", 66362159, 69, 70),
            (std::vector<std::string>{"111", "222"}));
  // A missing file gives an empty list, the same answer as a file without factors of the stage.
  EXPECT_TRUE(factors_in_results_file("missing.txt", 66362159, 69, 70).empty());
}

TEST(ResultBufferDump, Formats)
{
  struct dump_case {
    const char *name;
    unsigned res[32];
    const char *expected;
  };
  // The empty braces zero all the arrays, so a case sets only the words that matter to it.
  dump_case cases[4] = {};
  cases[0].name = "all zero";
  cases[0].expected = "RES (32): <32 x 0> \n<30 x 0 at the end>\n";

  cases[1].name = "one factor";
  cases[1].res[0] = 1;
  cases[1].res[2] = 5;
  cases[1].res[3] = 7;
  // The single 0 in word 1 is printed as it is, while the 28 zeros from word 4 on are folded into
  // one entry. The second line counts the zeros at the end.
  cases[1].expected = "RES (32): 1 0 5 7 <28 x 0> \n<28 x 0 at the end>\n";

  cases[2].name = "all different";
  for (int i = 0; i < 32; i++)
    cases[2].res[i] = 100 + i;
  // The listing stops after word 29 (129), and the last three words follow the dots, so 129 is
  // printed twice.
  cases[2].expected =
      "RES (32): 100 101 102 103 104 105 106 107 108 109 110 111 112 113 114 115 116 117 118 119 "
      "120 121 122 123 124 125 126 127 128 129 ... 129 130 131\n";

  cases[3].name = "only the last word zero";
  for (int i = 0; i < 31; i++)
    cases[3].res[i] = i + 1;
  // Words 28 to 30 become a run of 9s that crosses the place where the listing stops. The run is
  // still counted in full as "<3 x 9>", and the last three words, 9 9 0, follow the dots.
  cases[3].res[28] = 9;
  cases[3].res[29] = 9;
  cases[3].res[30] = 9;
  cases[3].expected =
      "RES (32): 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 "
      "<3 x 9> ... 9 9 0\n<1 x 0 at the end>\n"; // stops at word 30 or later

  for (const dump_case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    print_res_array(c.res);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

} // namespace
