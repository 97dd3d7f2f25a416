// The body line of the binary kernel cache: a body is handed to the OpenCL
// runtime only when its length and checksum are the ones the header records.
// Cut, extended, damaged bodies and damaged or missing lines are refused with
// a reason; only the exact form the writer produces is accepted.
#include <gtest/gtest.h>

#include <string>

#include "opencl/kernel_build.h"

namespace {

using std::string;

string line_for(const string &body)
{
  string line = kernel_cache_body_line((const unsigned char *)body.data(), body.size());
  EXPECT_EQ(line.back(), '\n');
  return line.substr(0, line.size() - 1);
}

struct body_case {
  const char *name;
  string line;     // the header line, without its line feed
  string body;     // what follows it in the file
  const char *why; // start of the reason; null when the body is accepted
};

TEST(KernelCacheBody, LengthAndChecksumAreCheckedBeforeUse)
{
  const string body = string("\x7f"
                             "ELF\0\0\x01 binary",
                             15) +
                      string(3000, 'b');
  const string good = line_for(body);
  string flipped = body;
  flipped[1500] ^= 0x01;
  string other_sum = good;
  other_sum[other_sum.size() - 1] = other_sum.back() == '0' ? '1' : '0';
  const body_case cases[] = {
      {"whole body", good, body, nullptr},
      {"empty body recorded as empty", line_for(""), "", nullptr},
      {"body cut after the header", good, "", "its body has 0 bytes, its header records 3015"},
      {"body cut in the middle", good, body.substr(0, 1000),
       "its body has 1000 bytes, its header records 3015"},
      {"one byte more", good, body + "x", "its body has 3016 bytes, its header records 3015"},
      {"one bit flipped", good, flipped, "its body's checksum "},
      {"checksum changed", other_sum, body, "its body's checksum "},
      {"no body line (older cache)", "", body, "its header has no line"},
      {"garbage line", "\x01\xff garbage", body, "its header has no line"},
      {"line with trailing junk", good + " x", body, "its header has no line"},
      {"line with a CR", good + "\r", body, "its header has no line"},
      {"length with a sign", "Binary: +3015" + good.substr(good.find(" bytes")), body,
       "its header has no line"},
      {"short checksum", good.substr(0, good.size() - 1), body, "its header has no line"},
      {"length beyond 64 bits",
       "Binary: 99999999999999999999999" + good.substr(good.find(" bytes")), body,
       "its header has no line"},
  };
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    string why = "untouched";
    int r =
        check_kernel_cache_body(c.line, (const unsigned char *)c.body.data(), c.body.size(), &why);
    if (c.why == nullptr) {
      EXPECT_EQ(r, 0);
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
  }
}

TEST(KernelCacheBody, LineFormat)
{
  EXPECT_EQ(line_for(""), "Binary: 0 bytes, checksum cbf29ce484222325"); // FNV-1a of nothing
  EXPECT_EQ(line_for("a"), "Binary: 1 bytes, checksum af63dc4c8601ec8c");
}

} // namespace
