// The kernel-source hash that keys the binary kernel cache: it must change
// with the kernel file and with any file the compiler would include from it
// (beside it for "...", in the -I folders), and with nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "opencl/kernel_build.h"
#include "support/posix_compat.h"
#include "support/run_program.h"
#include "support/workfile_helpers.h"

namespace {

using std::string;

class SourceHash : public testing::Test {
protected:
  work_dir dir{"source-hash"};
  uint64_t hash(const char *options = "-I. -DVECTOR_SIZE=4")
  {
    uint64_t h = 0;
    EXPECT_EQ(kernel_source_hash("k.cl", options, &h), 0);
    return h;
  }
};

TEST_F(SourceHash, FollowsIncludesAndIgnoresTheRest)
{
  ASSERT_EQ(mkdir("inc", 0700), 0);
  write_file("k.cl",
             "#include \"a.h\"\n  #  include <b.h>\n#include \"inc/c.h\"\n#include <sys.h>\n"
             "__kernel void f(void) {}\n");
  write_file("a.h", "#include \"k.cl\"\n// a\n"); // a cycle ends
  write_file("b.h", "// b\n");
  write_file("inc/c.h", "#include \"d.h\"\n"); // found beside c.h
  write_file("inc/d.h", "// d\n");
  write_file("unrelated.h", "// u\n");
  const uint64_t base = hash();

  struct change {
    const char *what;
    const char *file;
    const char *content;
    bool changes;
  };
  const change cases[] = {
      {"the kernel file", "k.cl", nullptr, true},
      {"a quoted include", "a.h", "// a2\n", true},
      {"an include found through -I.", "b.h", "// b2\n", true},
      {"an include of an include, beside it", "inc/d.h", "// d2\n", true},
      {"a file nobody includes", "unrelated.h", "// u2\n", false},
  };
  for (const change &c : cases) {
    SCOPED_TRACE(c.what);
    const string old = read_file(c.file);
    write_file(c.file, c.content ? c.content : old + "// edited\n");
    EXPECT_EQ(hash() != base, c.changes);
    write_file(c.file, old);
    EXPECT_EQ(hash(), base);
  }
}

TEST_F(SourceHash, IncludeFoldersComeFromTheOptions)
{
  ASSERT_EQ(mkdir("extra", 0700), 0);
  write_file("k.cl", "#include <x.h>\n");
  write_file("extra/x.h", "// one\n");
  const uint64_t without = hash("-I.");
  const uint64_t with = hash("-I. -I extra");
  EXPECT_EQ(hash("-I. -Iextra"), with);
  write_file("extra/x.h", "// two\n");
  EXPECT_EQ(hash("-I."), without); // not searched: counts by name only
  EXPECT_NE(hash("-I. -I extra"), with);
}

TEST_F(SourceHash, MissingKernelFileHasNoHash)
{
  uint64_t h = 0;
  EXPECT_EQ(kernel_source_hash("k.cl", "-I.", &h), 1);
}

} // namespace
