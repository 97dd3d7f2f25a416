// The binary kernel cache on the real OpenCL runtime: written when absent,
// loaded when its recorded build options match, rebuilt and replaced when
// they differ or when the runtime rejects the binary, never touched without
// UseBinfile. Uses the stand-in kernels, which compile quickly.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "opencl/device.h"
#include "opencl/kernel_build.h"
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

// The options line, the three key lines (device, driver, kernel source) and
// the body line.
std::string whole_header_of(const std::string &content, int lines = 5)
{
  size_t at = 0;
  for (int line = 0; line < lines && at != std::string::npos; line++)
    at = content.find('\n', at) + 1;
  return content.substr(0, at);
}

std::string line_starting(const std::string &content, const std::string &start)
{
  size_t at = content.find("\n" + start);
  return at == std::string::npos ? "" : content.substr(at + 1, content.find('\n', at + 1) - at - 1);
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
    mystuff.use_ifma = 0; // the option strings below hold on every CPU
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

// OCLCompileOptions adds to the options the kernels need (it used to replace
// them, and the selftest then failed); the whole line is recorded.
TEST_F(KernelCache, CompileOptionsSettingIsAdded)
{
  snprintf(mystuff.ocl_compile_options, sizeof(mystuff.ocl_compile_options), "-DTOLVAN_EXTRA=1");
  std::string out;
  ASSERT_EQ(start(&out), 0);
  EXPECT_EQ(header_of(read_file(cache)),
            std::string("Compile options: ") + options_v4 + " -DTOLVAN_EXTRA=1\n");
}

// The longest setting (149 characters) after the generated options is
// recorded and read back whole, so such a cache is used, not rebuilt each time.
TEST_F(KernelCache, LongestOptionsMatch)
{
  std::string extra = "-DPAD=";
  extra += std::string(149 - extra.size(), 'x');
  snprintf(mystuff.ocl_compile_options, sizeof(mystuff.ocl_compile_options), "%s", extra.c_str());
  const std::string options = std::string(options_v4) + " " + extra;
  std::string out;
  ASSERT_EQ(start(&out), 0);
  EXPECT_EQ(header_of(read_file(cache)), "Compile options: " + options + "\n");
  mystuff.verbosity = 1;
  ASSERT_EQ(start(&out), 0);
  EXPECT_NE(out.find("Loading binary kernel file kernels.bin\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Cannot use"), std::string::npos) << out;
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
  // A body line that matches, so that the runtime itself has to judge it.
  const std::string garbage = "this is no program binary";
  const std::string damaged =
      whole_header_of(good, 4) +
      kernel_cache_body_line((const unsigned char *)garbage.data(), garbage.size()) + garbage;
  write_file(cache, damaged);
  ASSERT_EQ(start(&out, &err), 0) << err;
  EXPECT_NE(err.find("Cannot use binary kernel: binary status="), std::string::npos) << err;
  const std::string rewritten = read_file(cache);
  EXPECT_EQ(whole_header_of(rewritten), whole_header_of(good));
  EXPECT_NE(rewritten, damaged);
}

TEST_F(KernelCache, RecordsDeviceDriverAndSource)
{
  std::string out;
  ASSERT_EQ(start(&out), 0);
  const std::string written = read_file(cache);
  EXPECT_EQ(line_starting(written, "Device: "), std::string("Device: ") + device_info.name + " | " +
                                                    device_info.vendor + " | " +
                                                    device_info.device_version);
  EXPECT_EQ(line_starting(written, "Driver: "),
            std::string("Driver: ") + device_info.driver_version);
  EXPECT_EQ(line_starting(written, "Kernel source: ").size(), 15u + 16u);
}

// An upgrade or an edit of the kernel file, or of a file it includes, must be
// compiled: a warm cache of the old source is not used, and is replaced.
TEST_F(KernelCache, ChangedKernelSourceIsRebuilt)
{
  const std::string original = read_file("tolvan_Kernels.cl");
  write_file("tolvan_Kernels.cl", original + "\n#include \"tolvan_extra.cl\"\n");
  write_file("tolvan_extra.cl", "// one\n");
  struct edit_case {
    const char *what;
    const char *file;
    std::string content;
    bool builds;
  };
  const edit_case cases[] = {
      {"kernel file edited", "tolvan_Kernels.cl",
       original + "\n#include \"tolvan_extra.cl\"\n// edited\n", true},
      {"included file edited", "tolvan_extra.cl", "// two\n", true},
      {"kernel file broken", "tolvan_Kernels.cl", original + "\n#error changed\n", false},
  };
  std::string out, err;
  ASSERT_EQ(start(&out), 0);
  for (const edit_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string warm = read_file(cache);
    write_file(c.file, c.content);
    int r = start(&out, &err);
    const std::string old_line = line_starting(warm, "Kernel source: ");
    EXPECT_NE(out.find("\nCannot use binary kernel: its line \"" + old_line +
                       "\" does not match the current \"Kernel source: "),
              std::string::npos)
        << out;
    if (c.builds) {
      EXPECT_EQ(r, 0) << err;
      const std::string rewritten = read_file(cache);
      EXPECT_NE(line_starting(rewritten, "Kernel source: "), old_line);
      ASSERT_EQ(start(&out), 0);
      EXPECT_EQ(out.find("Cannot use"), std::string::npos) << out; // the new cache is used
    } else {
      EXPECT_NE(r, 0); // compiled, so the broken source is noticed
      EXPECT_EQ(read_file(cache), warm);
    }
  }
  write_file("tolvan_Kernels.cl", original);
  remove("tolvan_extra.cl");
}

TEST_F(KernelCache, OtherDriverIsRebuilt)
{
  std::string out;
  ASSERT_EQ(start(&out), 0);
  std::string cached = read_file(cache);
  const std::string driver = line_starting(cached, "Driver: ");
  ASSERT_FALSE(driver.empty());
  cached.replace(cached.find(driver), driver.size(), "Driver: 0.0-old");
  write_file(cache, cached);
  ASSERT_EQ(start(&out), 0);
  EXPECT_NE(out.find("\nCannot use binary kernel: its line \"Driver: 0.0-old\" does not match the "
                     "current \"" +
                     driver + "\". Rebuilding kernels.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(line_starting(read_file(cache), "Driver: "), driver);
}

// A cache cut after its header (a full disk, an interrupted copy) or in its
// body, or with a flipped byte, used to crash the runtime's loader on every
// start; a directory of that name ended the program with "oom". Each is now
// rebuilt with the reason, and the next start loads the new cache.
TEST_F(KernelCache, CutOrDamagedCacheIsRebuilt)
{
  std::string out, err;
  ASSERT_EQ(start(&out), 0);
  const std::string good = read_file(cache);
  const std::string header = whole_header_of(good);
  ASSERT_GT(good.size(), header.size() + 100);
  std::string flipped = good;
  flipped[header.size() + 50] ^= 0x20;
  const size_t body = good.size() - header.size();
  struct damage_case {
    const char *what;
    std::string content; // empty: a directory of the cache's name
    std::string message;
  };
  const damage_case cases[] = {
      {"cut after the header", header,
       "\nCannot use binary kernel: its body has 0 bytes, its header records " +
           std::to_string(body) + ". Rebuilding kernels.\n"},
      {"cut in the body", good.substr(0, header.size() + body / 2),
       "\nCannot use binary kernel: its body has " + std::to_string(body / 2) +
           " bytes, its header records " + std::to_string(body) + ". Rebuilding kernels.\n"},
      {"cut in the body line", good.substr(0, header.size() - 10),
       "\nCannot use binary kernel: its header has no line"},
      {"a flipped byte", flipped, "\nCannot use binary kernel: its body's checksum "},
      {"a directory", "",
       "\nCannot use binary kernel: \"kernels.bin\" is not a regular file. "
       "Rebuilding kernels.\n"},
  };
  for (const damage_case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content.empty())
      ASSERT_TRUE(remove(cache) == 0 && mkdir(cache, 0700) == 0);
    else
      write_file(cache, c.content);
    mystuff.verbosity = 1;
    ASSERT_EQ(start(&out, &err), 0) << err;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(err.find("oom"), std::string::npos) << err;
    if (c.content.empty()) {
      // The directory stays; the build goes on without a cache.
      EXPECT_NE(err.find("Failed to write binary file kernels.bin"), std::string::npos) << err;
      ASSERT_EQ(rmdir(cache), 0);
      ASSERT_EQ(start(&out), 0);
      continue;
    }
    EXPECT_EQ(whole_header_of(read_file(cache), 4), whole_header_of(good, 4));
    ASSERT_EQ(start(&out), 0);
    EXPECT_NE(out.find("Loading binary kernel file kernels.bin\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Cannot use"), std::string::npos) << out;
  }
}

} // namespace
