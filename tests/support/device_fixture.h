// Shared set-up for the tests that run on the OpenCL device: settings without
// an ini file, a temporary working directory holding a copy of a kernel file
// (the program reads tolvan_Kernels.cl from the current directory), and the
// device opened once per test suite through the program's own start-up calls.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/mystuff.h"

// The real kernel file of the source tree.
std::string kernel_source_path(void);
// Stand-in kernels with the real names and argument lists that write scripted
// result buffers (see the file's opening comment).
std::string fake_kernel_path(void);

// Whether this Windows build runs under Wine (never on Linux). Wine's
// OpenCL hands the calls to the host's driver, which resolves relative paths
// in build options against the host process's directory, not the Windows one.
bool running_under_wine(void);

// Settings a device test runs with: CPU sieve, 4620 classes, three streams,
// quiet output, no checkpoints, no results-file identification.
void device_test_settings(mystuff_t *ms);

// Creates a temporary directory, copies the kernel file into it as
// tolvan_Kernels.cl with the files it includes and makes it the current
// directory. Returns its path.
std::string enter_kernel_dir(const char *tag,
                             const std::string &kernel_file = kernel_source_path());
// Returns to the directory the test started in and removes the temporary one.
void leave_kernel_dir(const std::string &dir);

// The start-up the program entry does: init_CL (-d 11), the launch size,
// the stream buffers and the CPU sieve. threads_per_grid 0 derives it from
// the device as the entry does; otherwise that many candidates per launch.
// Returns 0 on success.
int open_device(mystuff_t *ms, unsigned threads_per_grid);
void close_device(void);

// Runs f with standard output (and standard error) captured into out / err.
template <typename F> void capture_output(F f, std::string *out, std::string *err = nullptr)
{
  testing::internal::CaptureStdout();
  if (err)
    testing::internal::CaptureStderr();
  f();
  fflush(stdout);
  fflush(stderr);
  *out = testing::internal::GetCapturedStdout();
  if (err)
    *err = testing::internal::GetCapturedStderr();
}

// A suite that opens the device once in its own temporary directory with a
// kernel file (the real one by default) and a launch size of its choice.
// Buffers exist for all MAX_STREAMS streams; tests start with three.
class DeviceSuite : public ::testing::Test {
protected:
  static void open_suite(const char *tag, unsigned threads_per_grid,
                         const std::string &kernel_file = kernel_source_path());
  static void close_suite(void);
  static std::string dir;
  static bool opened;
};
