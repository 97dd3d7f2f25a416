// The JSON results line: field order and types for found and not found,
// several factors, a range cut short, the optional user, computer and
// assignment id, string escaping (quote, backslash, control bytes, bytes that
// are not UTF-8) and 96-bit factors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/results.h"

namespace {

// 2026-12-24 13:30:05 UTC
constexpr long long WHEN = 1798119005;
// Left without a closing brace so that a case can either close the line right after it or append
// user, computer and aid. Its timestamp text is WHEN rendered in UTC, so the two must change
// together.
const char *const PROGRAM = "\"program\":{\"name\":\"tolvan\",\"version\":\"0.14zuz4-Win\"},"
                            "\"timestamp\":\"2026-12-24 13:30:05\"";

// `expected` holds the whole line and is compared as one string, so a swapped field, a stray comma
// or a number written as a string fails the case.
struct json_case {
  const char *name;
  json_result_fields fields;
  std::string expected;
};

// `count` is passed apart from `factors` and nothing here checks that they agree, so each case
// must keep them in step. The exponent and bit levels are fixed because the expected strings spell
// them out.
json_result_fields fields(int count, std::vector<std::string> factors, bool complete,
                          const char *user = "", const char *computer = "", const char *key = "")
{
  json_result_fields f;
  f.exponent = 60003157;
  f.factor_count = count;
  f.factors = factors;
  f.bit_lo = 58;
  f.bit_hi = 59;
  f.range_complete = complete;
  f.timestamp = WHEN;
  f.user = user;
  f.computer = computer;
  f.assignment_key = key;
  return f;
}

TEST(JsonResultLine, FieldsInOrder)
{
  // Stops before the status value, which differs between cases. Being a std::string, it also lets
  // the chain of + work, since PROGRAM and the literals are plain character pointers and arrays.
  const std::string head = "{\"status\":";
  const std::string range = "\"bitlo\":58,\"bithi\":59,";
  // The two long factors are 2^96-17 and 2^95+9: the larger stands first, so sorting them would
  // fail the case. The aid appears only for exactly 32 hex digits of either case; any other key is
  // dropped while the rest of the line stays intact.
  const std::vector<json_case> cases = {
      {"no factor", fields(0, {}, true),
       head + "\"NF\",\"exponent\":60003157,\"worktype\":\"TF\"," + range +
           "\"rangecomplete\":true," + PROGRAM + "}"},
      {"one factor", fields(1, {"408562984931337799"}, true),
       head + "\"F\",\"exponent\":60003157,\"worktype\":\"TF\",\"factors\":[\"408562984931337799\"]," +
           range + "\"rangecomplete\":true," + PROGRAM + "}"},
      {"two factors of 96 bits, in the order found, range cut short",
       fields(2, {"79228162514264337593543950319", "39614081257132168796771975177"}, false),
       head + "\"F\",\"exponent\":60003157,\"worktype\":\"TF\",\"factors\":["
              "\"79228162514264337593543950319\",\"39614081257132168796771975177\"]," +
           range + "\"rangecomplete\":false," + PROGRAM + "}"},
      {"user, computer and assignment id",
       fields(0, {}, true, "alice", "box1", "0123456789ABCDEF0123456789abcdef"),
       head + "\"NF\",\"exponent\":60003157,\"worktype\":\"TF\"," + range +
           "\"rangecomplete\":true," + PROGRAM +
           ",\"user\":\"alice\",\"computer\":\"box1\",\"aid\":\"0123456789ABCDEF0123456789abcdef\"}"},
      {"computer only", fields(0, {}, true, "", "box1"),
       head + "\"NF\",\"exponent\":60003157,\"worktype\":\"TF\"," + range +
           "\"rangecomplete\":true," + PROGRAM + ",\"computer\":\"box1\"}"},
      {"N/A is no assignment id", fields(0, {}, true, "", "", "N/A"),
       head + "\"NF\",\"exponent\":60003157,\"worktype\":\"TF\"," + range +
           "\"rangecomplete\":true," + PROGRAM + "}"},
      {"31 hex digits are no assignment id",
       fields(0, {}, true, "", "", "0123456789ABCDEF0123456789ABCDE"),
       head + "\"NF\",\"exponent\":60003157,\"worktype\":\"TF\"," + range +
           "\"rangecomplete\":true," + PROGRAM + "}"},
      {"a non-hex digit makes no assignment id",
       fields(0, {}, true, "", "", "0123456789ABCDEF0123456789ABCDEG"),
       head + "\"NF\",\"exponent\":60003157,\"worktype\":\"TF\"," + range +
           "\"rangecomplete\":true," + PROGRAM + "}"},
  };
  for (const json_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_result_line(c.fields), c.expected);
  }
}

TEST(JsonResultLine, StringEscaping)
{
  struct row {
    const char *name;
    std::string in;
    std::string out;
  };
  // Bytes that do not form valid UTF-8 are escaped one by one: ED A0 80, which would decode to the
  // surrogate U+D800, gives three escapes rather than one. The control-byte input is split into
  // several literals because \x01b would read as a single hex escape. 7F stays raw, as JSON
  // requires escapes only below 20 hex.
  const std::vector<row> rows = {
      {"plain", "alice", "\"alice\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line feed, carriage return, tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other control bytes", std::string("a\x01" "b\x1f" "c\x7f", 6), "\"a\\u0001b\\u001fc\x7f\""},
      {"valid UTF-8 of 2, 3 and 4 bytes is kept", "J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a Latin-1 byte becomes its code point", "Jos\xe9", "\"Jos\\u00e9\""},
      {"a lone continuation byte", "a\x80z", "\"a\\u0080z\""},
      {"a sequence cut short at the end", "a\xe2\x82", "\"a\\u00e2\\u0082\""},
      {"an overlong form", "\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"an encoded surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // json_string supplies the surrounding quotes itself, so every expected value includes them.
    EXPECT_EQ(json_string(r.in), r.out);
  }
  // In the line, in the user field.
  EXPECT_NE(json_result_line(fields(0, {}, true, "a\"b\\c")).find(",\"user\":\"a\\\"b\\\\c\"}"),
            std::string::npos);
}

} // namespace
