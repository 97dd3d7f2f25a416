// Helpers for the work-file tests: a fresh temporary directory that becomes the
// current and start directory for one test, and capture of what a call prints
// on standard output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Makes a temporary directory current and lets the lock layer remember it as
// the start directory; undoes both and deletes the directory at the end.
class work_dir {
public:
  explicit work_dir(const char *tag);
  ~work_dir();
  work_dir(const work_dir &) = delete;
  work_dir &operator=(const work_dir &) = delete;
  const std::string &path() const
  {
    return path_;
  }
  bool exists(const std::string &name) const;

private:
  std::string path_;
  std::string previous_;
};

struct captured_output {
  std::string out;
  std::string err;
};

// Runs f with stdout and stderr captured.
template <typename F> captured_output capture_output(F f)
{
  fflush(stdout);
  fflush(stderr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  fflush(stdout);
  fflush(stderr);
  captured_output c;
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

// A line of exactly `length` characters (line end not counted) that starts
// with `start` and is padded with a repeating visible pattern.
std::string padded_line(const std::string &start, size_t length);
