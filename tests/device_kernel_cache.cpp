// The binary kernel cache on the real OpenCL runtime: written when absent,
// loaded when its recorded build options match, rebuilt and replaced when
// they differ or when the runtime rejects the binary, never touched without
// UseBinfile. Uses the stand-in kernels, which compile quickly.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <set>
#include <string>

#include "opencl/device.h"
#include "opencl/streams.h"
#include "support/device_fixture.h"
#include "support/run_program.h"

namespace {

const char *const cache = "kernels.bin";

std::set<std::string> directory_entries(void)
{
  std::set<std::string> names;
  DIR *d = opendir(".");
  while (struct dirent *e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
      names.insert(e->d_name);
  if (d)
    closedir(d);
  return names;
}

std::string header_of(const std::string &content)
{
  return content.substr(0, content.find('\n') + 1);
}

class KernelCache : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    dir = enter_kernel_dir("device_kernel_cache", fake_kernel_path());
  }
  static void TearDownTestSuite()
  {
    leave_kernel_dir(dir);
  }
  void SetUp() override
  {
    device_test_settings(&mystuff);
    mystuff.use_ifma = 0;  // the option strings below hold on every CPU
    snprintf(mystuff.use_binfile, sizeof(mystuff.use_binfile), "%s", cache);
    remove(cache);
  }
  // One start-up; returns init_CL's result and leaves the device closed.
  int start(std::string *out, std::string *err = nullptr)
  {
    int r = 0;
    std::string e;
    capture_output([&] { r = init_CL(11); }, out, &e);
    if (err)
      *err = e;
    EXPECT_EQ(cleanup_CL(), 0);
    return r;
  }
  static std::string dir;
};
std::string KernelCache::dir;

// PoCL does not take -O3, so these are the options the program forms here.
const char *const options_v4 = "-I. -DVECTOR_SIZE=4 -DMORE_CLASSES";
const char *const options_v2 = "-I. -DVECTOR_SIZE=2 -DMORE_CLASSES";

TEST_F(KernelCache, WrittenWhenAbsentThenLoaded)
{
  mystuff.verbosity = 2;
  std::string out;
  ASSERT_EQ(start(&out), 0);
  EXPECT_EQ(out.find("Loading binary kernel file"), std::string::npos);
  EXPECT_NE(out.find(std::string("Wrote binary kernel for \"") + device_info.name +
                     "\" to \"kernels.bin\".\n"),
            std::string::npos)
      << out;
  const std::string written = read_file(cache);
  EXPECT_EQ(header_of(written), std::string("Compile options: ") + options_v4 + "\n");
  EXPECT_GT(written.size(), header_of(written).size());
  EXPECT_EQ(directory_entries().count("kernels.bin.tmp"), 0u);

  mystuff.verbosity = 1;
  ASSERT_EQ(start(&out), 0);
  EXPECT_NE(out.find("Loading binary kernel file kernels.bin\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Compiling kernels.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Cannot use"), std::string::npos) << out;
  EXPECT_EQ(read_file(cache), written); // a loaded cache is not rewritten
}

TEST_F(KernelCache, OtherOptionsRebuildAndReplace)
{
  std::string out;
  ASSERT_EQ(start(&out), 0);
  mystuff.vector_size = 2;
  ASSERT_EQ(start(&out), 0);
  EXPECT_NE(out.find(std::string("\nCannot use binary kernel: its build options (") + options_v4 +
                     ") are different than the current build options (" + options_v2 +
                     "). Rebuilding kernels.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(header_of(read_file(cache)), std::string("Compile options: ") + options_v2 + "\n");

  mystuff.verbosity = 1;
  ASSERT_EQ(start(&out), 0);
  EXPECT_NE(out.find("Loading binary kernel file kernels.bin\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Cannot use"), std::string::npos) << out;
}

TEST_F(KernelCache, CompileOptionsSettingIsUsedVerbatim)
{
  snprintf(mystuff.ocl_compile_options, sizeof(mystuff.ocl_compile_options),
           "-DMORE_CLASSES  -DVECTOR_SIZE=4");
  std::string out;
  ASSERT_EQ(start(&out), 0);
  EXPECT_EQ(header_of(read_file(cache)), "Compile options: -DMORE_CLASSES  -DVECTOR_SIZE=4\n");
}

// Only 149 characters of options are read back, so 150 never match.
TEST_F(KernelCache, OptionsOfFullLengthNeverMatch)
{
  std::string options = "-DVECTOR_SIZE=4 -DMORE_CLASSES -DPAD=";
  options += std::string(150 - options.size(), 'x');
  ASSERT_EQ(options.size(), 150u);
  snprintf(mystuff.ocl_compile_options, sizeof(mystuff.ocl_compile_options), "%s", options.c_str());
  std::string out;
  ASSERT_EQ(start(&out), 0);
  EXPECT_EQ(header_of(read_file(cache)), "Compile options: " + options + "\n");
  ASSERT_EQ(start(&out), 0);
  EXPECT_NE(out.find("\nCannot use binary kernel: its build options (" + options.substr(0, 149) +
                     ") are different than the current build options (" + options +
                     "). Rebuilding kernels.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(header_of(read_file(cache)), "Compile options: " + options + "\n");
}

TEST_F(KernelCache, NoFileWithoutUseBinfile)
{
  mystuff.use_binfile[0] = '\0';
  const std::set<std::string> before = directory_entries();
  std::string out;
  ASSERT_EQ(start(&out), 0);
  EXPECT_EQ(directory_entries(), before);
}

TEST_F(KernelCache, FileWithoutHeaderIsRebuilt)
{
  write_file(cache, "not a kernel cache\n");
  std::string out;
  ASSERT_EQ(start(&out), 0);
  EXPECT_NE(out.find(std::string("\nCannot use binary kernel: its build options () are different "
                                 "than the current build options (") +
                     options_v4 + "). Rebuilding kernels.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(header_of(read_file(cache)), std::string("Compile options: ") + options_v4 + "\n");
}

// Matching options with a damaged body: the runtime rejects the binary, the
// source is compiled and the cache replaced.
TEST_F(KernelCache, DamagedBinaryIsRebuilt)
{
  std::string out, err;
  ASSERT_EQ(start(&out), 0);
  const std::string good = read_file(cache);
  const std::string damaged = header_of(good) + "this is no program binary";
  write_file(cache, damaged);
  ASSERT_EQ(start(&out, &err), 0) << err;
  EXPECT_NE(err.find("Cannot use binary kernel: binary status="), std::string::npos) << err;
  const std::string rewritten = read_file(cache);
  EXPECT_EQ(header_of(rewritten), header_of(good));
  EXPECT_NE(rewritten, damaged);
}

} // namespace
