// OpenCL error names: every code in the table's range, the gap and the
// out-of-range codes, tolvan's own two run codes, and the report line format.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <cstdio>
#include <string>

#include "driver/mystuff.h"
#include "opencl/cl_errors.h"

namespace {

const char *const unknown = "Unknown errorcode (not an OpenCL error)";

TEST(ClErrors, NamesOfKnownCodes)
{
  const struct {
    int code;
    const char *name;
  } cases[] = {
      {0, "Success"},
      {-1, "Device not found"},
      {-5, "Out of resources"},
      {-11, "Build program failure"},
      {-14, "Exec status error for events in wait list"},
      {-19, "Kernel argument info not available"},
      {-30, "Invalid value"},
      {-42, "Invalid binary"},
      {-50, "Invalid argument size"},
      {-51, "Invalid argument size"},
      {-54, "Invalid work group size"},
      {-60, "Invalid OpenGL object"},
      {-68, "Invalid device partition count"},
      {CL_INVALID_KERNEL_NAME, "Invalid kernel name"},
      {CL_OUT_OF_HOST_MEMORY, "Out of host memory"},
      {RET_ERROR, "Internal tolvan error"},
      {RET_QUIT, "Exit due to Ctrl-C or signal"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(cl_error_name(c.code), c.name);
  }
}

TEST(ClErrors, EveryOtherCodeIsUnknown)
{
  for (int code = -29; code <= -20; code++)
    EXPECT_STREQ(cl_error_name(code), unknown) << code;
  const int others[] = {-69, -1000, -2147483647 - 1, 1, 5, 1000000000, 1000000003, 2147483647};
  for (int code : others)
    EXPECT_STREQ(cl_error_name(code), unknown) << code;
  // Every code in the table's range has a real name.
  for (int code = -68; code <= 0; code++) {
    if (code < -29 || code > -20) {
      EXPECT_STRNE(cl_error_name(code), unknown) << code;
    }
  }
}

TEST(ClErrors, ReportLineFormat)
{
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  report_cl_error(f, -11, "clBuildProgram\n");
  report_cl_error(f, -25, "clFoo\n");
  report_cl_error(f, -38, "clReleaseMemObject (d_ktab%u)\n", 2u);
  report_cl_error(f, 1000000002, "Starting kernel %s. (run_kernel)\n", "cl_mg62");
  rewind(f);
  char buffer[1024] = {};
  size_t got = fread(buffer, 1, sizeof(buffer) - 1, f);
  fclose(f);
  EXPECT_EQ(
      std::string(buffer, got),
      "Error -11 (Build program failure): clBuildProgram\n"
      "Error -25 (Unknown errorcode (not an OpenCL error)): clFoo\n"
      "Error -38 (Invalid memory object): clReleaseMemObject (d_ktab2)\n"
      "Error 1000000002 (Exit due to Ctrl-C or signal): Starting kernel cl_mg62. (run_kernel)\n");
}

// Every OpenCL failure goes through report_cl_error, so that all reports have
// one form; a hand-made "Error %d" beside it (as 25 sites once had, some
// without the name, some without the blank) is caught here.
TEST(ClErrors, NoReportIsFormattedByHand)
{
  namespace fs = std::filesystem;
  const std::regex by_hand("\"Error ?%d");
  for (const auto &entry : fs::recursive_directory_iterator(fs::path(TOLVAN_SOURCE_DIR) / "src")) {
    const fs::path &path = entry.path();
    if (path.extension() != ".cpp" || path.filename() == "cl_errors.cpp")
      continue;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
      // The add-file merge reports a system error number, not an OpenCL code.
      if (line.find("appending") != std::string::npos)
        continue;
      EXPECT_FALSE(std::regex_search(line, by_hand))
          << path.string() << ":" << number << ": " << line;
    }
  }
}

} // namespace
