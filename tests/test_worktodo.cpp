// Work file: parsing of single lines (every result code, long lines, CR LF,
// NUL bytes, the tail pointer), the assignment checks and their warnings, the
// search for the next assignment, and the rewrite that clears or modifies a
// line while every other byte of the file survives.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run_program.h"
#include "support/workfile_helpers.h"
#include "workfiles/worktodo.h"

namespace {

using std::string;

// A string literal with its embedded NUL bytes.
template <size_t N> string bytes(const char (&s)[N])
{
  // N counts the literal's closing NUL, so N - 1 is the text with its inner NUL bytes. The length
  // has to be passed along: a string built from the bare pointer would stop at the first NUL, and
  // bytes("\0Factor=...") would come out empty.
  return string(s, N - 1);
}

// Test names from the case descriptions.
string identifier(const char *name)
{
  // GoogleTest accepts only letters, digits and underscores in parameter names, and two cases of
  // one suite must not share a name. Each other character becomes one underscore, so "nothing
  // after =" turns into "nothing_after__". Two descriptions that differ only in punctuation would
  // therefore collide.
  string n;
  // The cast in the loop matters because isalnum is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  for (const char *p = name; *p != '\0'; p++)
    n += isalnum((unsigned char)*p) ? *p : '_';
  return n;
}

// Puts the content in an unnamed temporary file opened for binary update, so CR, LF and NUL bytes
// reach the parser unchanged. The caller closes it, which also deletes it.
FILE *file_with(const string &content)
{
  FILE *f = tmpfile();
  fwrite(content.data(), 1, content.size(), f);
  // A stream needs a reposition between writing and reading. This one also brings the parser to
  // the first byte.
  rewind(f);
  return f;
}

// ---------------------------------------------------------------- parsing

struct parse_case {
  // Becomes the test name through identifier(), so it must stay distinct from the other names
  // after punctuation is replaced.
  const char *name;
  string text;
  // Expected return value: 0 is a usable assignment, 1 end of file, 2 an assignment on a line that
  // is too long, 3 no "Factor=" at the start, 4 invalid format, 5 numbers out of range or order, 6
  // a blank line, 7 a comment.
  int code;
  unsigned exponent = 0; // checked for codes 0 and 2
  int bit_min = 0;
  int bit_max = 0;
  const char *key = "";
  // Compared as a C string, so where a NUL follows the numbers only the text before it is given
  // here: the line ending in "x\0y" expects " x".
  string tail = ""; // the text *tail points at, to the end of the raw copy
};

// Has to stand above the tables that copy it: objects at namespace scope in one source file are
// constructed in the order of their definitions, so a table placed earlier would read an
// unconstructed string.
const string long_comment_150 = padded_line("// a long comment, with, commas ", 150);

// The length cases turn on the 100-character piece that is read at once, line feed included. 99
// characters plus LF fill it exactly and give 0; 99 plus CR LF leave the LF outside and give 2,
// with a tail that ends in CR. The 21 in substr is the length of "Factor=66362159,70,73" (7 + 8 +
// 3 + 3); with the key "k," in front of the exponent it is 23.
const parse_case parse_cases[] = {
    {"lower case word", "factor=66362159,70,73\n", 0, 66362159, 70, 73, "", "\n"},
    {"capital M skipped", "FACTOR=M66362159,70,73\n", 0, 66362159, 70, 73, "", "\n"},
    {"key", "Factor=N/A,66362159,69,70\n", 0, 66362159, 69, 70, "N/A", "\n"},
    {"key with blanks and comment with commas",
     "Factor=key with blanks,66362159,70,73 // note, with, commas\n", 0, 66362159, 70, 73,
     "key with blanks", " // note, with, commas\n"},
    {"backslash comment stops the count", "Factor=66362159,70,73 \\\\ a,b\n", 0, 66362159, 70, 73,
     "", " \\\\ a,b\n"},
    {"leading white space", " \t Factor=66362159,70,73\n", 0, 66362159, 70, 73, "", "\n"},
    {"blanks around the numbers", "Factor= M66362159 \t, 70 , 73 tail\n", 0, 66362159, 70, 73, "",
     " tail\n"},
    {"comment right after bit_max", "Factor=66362159,70,73// n\n", 0, 66362159, 70, 73, "",
     "// n\n"},
    {"largest exponent", "Factor=4294967295,1,255\n", 0, 4294967295u, 1, 255, "", "\n"},
    {"CR LF line end", "Factor=66362159,70,73\r\n", 0, 66362159, 70, 73, "", "\r\n"},
    {"last line without line feed", "Factor=66362159,70,73", 0, 66362159, 70, 73, "", ""},
    {"NUL after the text is carried", bytes("Factor=66362159,70,73 x\0y\n"), 0, 66362159, 70, 73,
     "", " x"},
    {"99 characters", padded_line("Factor=66362159,70,73 //", 99) + "\n", 0, 66362159, 70, 73, "",
     padded_line("Factor=66362159,70,73 //", 99).substr(21) + "\n"},
    // The piece of 100 characters does not end with the line feed.
    {"exactly 100 characters", padded_line("Factor=66362159,70,73 //", 100) + "\n", 2, 66362159, 70,
     73, "", padded_line("Factor=66362159,70,73 //", 100).substr(21)},
    {"99 characters and CR LF", padded_line("Factor=66362159,70,73 //", 99) + "\r\n", 2, 66362159,
     70, 73, "", padded_line("Factor=66362159,70,73 //", 99).substr(21) + "\r"},
    {"98 characters and CR LF", padded_line("Factor=66362159,70,73 //", 98) + "\r\n", 0, 66362159,
     70, 73, "", padded_line("Factor=66362159,70,73 //", 98).substr(21) + "\r\n"},
    {"101 characters", padded_line("Factor=66362159,70,73 //", 101) + "\n", 2, 66362159, 70, 73, "",
     padded_line("Factor=66362159,70,73 //", 100).substr(21)},
    {"150 characters", padded_line("Factor=k,66362159,70,73 //", 150) + "\n", 2, 66362159, 70, 73,
     "k", padded_line("Factor=k,66362159,70,73 //", 100).substr(23)},

    {"one comma", "Factor=66362159,70\n", 4},
    {"four commas", "Factor=a,b,66362159,70,73\n", 4},
    {"comma only in the comment", "Factor=66362159,70 // ,73\n", 4},
    {"nothing after =", "Factor=\n", 4},
    {"only blanks after =", "Factor=  \t\n", 4},
    {"no digits in exponent", "Factor=MM66362159,70,73\n", 4},
    {"lower case m is no prefix", "Factor=m66362159,70,73\n", 4},
    {"no digits in bit_min", "Factor=x,66362159,,73\n", 4},
    {"no digits in bit_max", "Factor=66362159,70,\n", 4},
    {"too long and invalid format", padded_line("Factor=66362159,70 ", 150) + "\n", 4},
    // Junk inside a number makes the line unreadable: the number in front of
    // it is not taken for the one meant.
    {"junk after the exponent", "Factor=1000003x,60,61\n", 4},
    {"text between exponent and comma", "Factor=66362159 x,70,73\n", 4},
    {"fraction as bit_min", "Factor=66362159,59.5,61\n", 4},
    {"letters after bit_max", "Factor=66362159,58,59abc\n", 4},
    {"NUL inside the exponent",
     bytes("Factor=6636\0"
           "2159,70,73\n"),
     4},
    {"NUL right after bit_max", bytes("Factor=66362159,70,73\0,1,2\n"), 4},

    {"bit_max below bit_min", "Factor=66362159,73,70\n", 5},
    {"bit_max equal to bit_min", "Factor=66362159,70,70\n", 5},
    {"bit_max above 255", "Factor=66362159,70,256\n", 5},
    {"bit_min above 255", "Factor=66362159,256,257\n", 5},
    {"exponent above 32 bits", "Factor=4294967296,70,73\n", 5},
    {"exponent beyond any integer", "Factor=99999999999999999999999,70,73\n", 5},
    {"negative exponent", "Factor=-1,70,73\n", 5},

    {"other word", "Test=66362159,70,73\n", 3},
    {"blank before =", "Factor =66362159,70,73\n", 3},
    {"single slash", "/ Factor=66362159,70,73\n", 3},
    {"too long and no Factor=", padded_line("xyz", 150) + "\n", 3},
    {"NUL inside the word", bytes("Fac\0tor=66362159,70,73\n"), 3},

    {"empty line", "\n", 6},
    {"white line with CR", " \t \r\n", 6},
    {"too long white line", string(150, ' ') + "\n", 6},
    // Hidden from the first 100 characters, but there: reported, not skipped.
    {"150 blanks before Factor=", string(150, ' ') + "Factor=66362159,70,73\n", 3},
    {"150 blanks before a comment", string(150, ' ') + "// note\n", 7},
    {"NUL first", bytes("\0Factor=66362159,70,73\n"), 3},

    {"slash comment", "// Factor=66362159,70,73\n", 7},
    {"backslash comment", "  \\\\ Factor=66362159,70,73\n", 7},
    {"too long comment", long_comment_150 + "\n", 7},

    {"empty file", "", 1},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// parse_case. It makes a failure show the case's description instead of a dump of the object's
// bytes.
void PrintTo(const parse_case &c, std::ostream *os)
{
  *os << c.name;
}

class ParseLine : public testing::TestWithParam<parse_case> {};

// Reads one line from a fresh file and checks the code, the parsed values, the tail pointer and
// the raw copy together, then reads again to prove that the whole line was consumed.
TEST_P(ParseLine, CodeValuesAndTail)
{
  const parse_case &c = GetParam();
  FILE *f = file_with(c.text);
  worktodo_line line;
  // One more than the longest piece, for the terminating NUL that is checked below.
  char raw[WORKTODO_LINE_MAX + 1];
  char *tail = nullptr;
  EXPECT_EQ(parse_worktodo_line(f, &line, raw, &tail), c.code);
  // Code 2 still delivers the numbers and the key, because the first 100 characters held a
  // complete assignment. For the other codes the content of line is not looked at.
  if (c.code == 0 || c.code == 2) {
    EXPECT_EQ(line.exponent, c.exponent);
    EXPECT_EQ(line.bit_min, c.bit_min);
    EXPECT_EQ(line.bit_max, c.bit_max);
    EXPECT_STREQ(line.assignment_key, c.key);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(string(tail), c.tail);
  } else {
    // Without a parsed assignment there is no trailing text to point at, so tail marks the start
    // of the raw copy.
    EXPECT_EQ(tail, raw);
  }
  // The raw copy holds the first 100 characters, whatever their bytes.
  size_t piece = std::min(c.text.size(), (size_t)WORKTODO_LINE_MAX);
  // Works out how much one read takes: up to and including the first LF, but no more than 100
  // characters. With 99 characters the LF has index 99 and the piece is 100 long; with 100
  // characters the LF has index 100, falls outside, and the piece stays 100 without it. The empty
  // file gives 0, so raw must then be an empty string.
  size_t lf = c.text.find('\n');
  if (lf != string::npos && lf < piece)
    piece = lf + 1;
  // Compares by length and not as C strings, so bytes behind an embedded NUL are checked as well.
  EXPECT_EQ(string(raw, piece), c.text.substr(0, piece));
  EXPECT_EQ(raw[piece], '\0');
  // Every case is one line: the next read is the end of the file.
  EXPECT_EQ(parse_worktodo_line(f, &line, raw, &tail), 1);
  fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseLine, testing::ValuesIn(parse_cases),
                         [](const testing::TestParamInfo<parse_case> &info) {
                           // The generator names each test after its case, so a failing one can be
                           // picked out with a filter on its description instead of an index.
                           return identifier(info.param.name);
                         });

// How a file splits into lines: each piece read is one line.
TEST(ParseSequence, LinesAsTheReaderCountsThem)
{
  struct {
    const char *name;
    string text;
    // One code per call, including the closing 1. A line of 100 characters contributes a single
    // code, since its LF is swallowed with the discarded rest and does not show up as a blank line
    // (6).
    std::vector<int> codes;
  } cases[] = {
      {"mixed file",
       "// header\n\nFactor=66362159,70,73\n" + padded_line("Factor=1000003,60,61 ", 150) +
           "\ngarbage\nFactor=1,2\nFactor=66362159,73,70\nFactor=1000003,60,61",
       {7, 6, 0, 2, 3, 4, 5, 0, 1}},
      // The discarded rest of a long line ends at its first control character:
      // a CR, so the LF is read as a blank line of its own.
      {"long CR LF line", long_comment_150 + "\r\nFactor=1000003,60,61\r\n", {7, 6, 0, 1}},
      {"long line with a tab", padded_line("// x", 120) + "\tFactor=1000003,60,61\n", {7, 0, 1}},
      {"100 characters then a line",
       padded_line("// x", 100) + "\nFactor=1000003,60,61\n",
       {7, 0, 1}},
      {"assignment of 100 characters then a line",
       padded_line("Factor=1000003,60,61 ", 100) + "\nFactor=1000003,60,61\n", {2, 0, 1}},
      {"assignment of 99 characters before CR LF",
       padded_line("Factor=1000003,60,61 ", 99) + "\r\nFactor=1000003,60,61\r\n", {2, 0, 1}},
      {"100 characters at the end", padded_line("Factor=1000003,60,61 ", 100), {0, 1}},
      {"NUL bytes in a long line", padded_line(bytes("// \0\0"), 130) + "\n\n", {7, 6, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FILE *f = file_with(c.text);
    std::vector<int> codes;
    worktodo_line line;
    int code;
    // The code is stored before the test, so the final 1 is part of the comparison. The limit of
    // 20 ends the loop with a failed comparison, and not a hang, should the parser ever stop
    // advancing.
    do {
      // Both outputs are optional: with null pointers the parser only fills line and returns its
      // code.
      code = parse_worktodo_line(f, &line, nullptr, nullptr);
      codes.push_back(code);
    } while (code != 1 && codes.size() < 20);
    EXPECT_EQ(codes, c.codes);
    fclose(f);
  }
}

TEST(ParseSequence, TailWithoutRawCopyIsNull)
{
  FILE *f = file_with("Factor=66362159,70,73 // x\n");
  worktodo_line line;
  // Starts as some non-null address, so the null found afterwards can only have been written by
  // the parser. There is no raw copy here for the tail to point into.
  char *tail = (char *)&line;
  EXPECT_EQ(parse_worktodo_line(f, &line, nullptr, &tail), 0);
  EXPECT_EQ(tail, nullptr);
  EXPECT_EQ(line.exponent, 66362159u);
  fclose(f);
}

// ------------------------------------------------------ assignment checks

struct check_case {
  unsigned exponent;
  int bit_min;
  int bit_max;
  // Only the first of the two expected lines; the test appends the "Ignoring TF" line itself.
  const char *warning; // null: accepted
};

// One warning is expected even where several rules are broken, so the order of the checks is fixed
// too: 999999 is not prime either but gets the size warning, and 95 to 96 gets the bit_min warning
// before the bit_max one. Factors of 2^p - 1 have the form 2kp + 1, so k_max is about 2^(bit_max -
// 1) / p. For p = 1000003, near 2^19.93, bit_max 84 gives about 2^63.07 and passes, while 85 gives
// about 2^64.07 and fails.
const check_case check_cases[] = {
    {66362159, 70, 73, nullptr},
    {999999, 70, 73, "WARNING: exponents < 1000000 are not supported!\n"},
    {0, 0, 0, "WARNING: exponents < 1000000 are not supported!\n"},
    {1000000, 70, 73, "WARNING: exponent is not prime!\n"},
    {66362158, 70, 73, "WARNING: exponent is not prime!\n"},
    {66362159, 0, 73, "WARNING: bit_min < 1 doesn't make sense!\n"},
    {66362159, 95, 96, "WARNING: bit_min > 94 is not supported!\n"},
    {66362159, 70, 70, "WARNING: bit_min >= bit_max doesn't make sense!\n"},
    {66362159, 71, 70, "WARNING: bit_min >= bit_max doesn't make sense!\n"},
    {66362159, 70, 96, "WARNING: bit_max > 95 is not supported!\n"},
    {66362159, 70, 95, "WARNING: k_max > 2^63.9 is not supported!\n"},
    {1000003, 70, 85, "WARNING: k_max > 2^63.9 is not supported!\n"},
    {1000003, 70, 84, nullptr},
    {1000003, 1, 2, nullptr},
    // Just above 63.9 but not above its single-precision value: accepted.
    {35962747, 70, 90, nullptr},
    {1150806781, 90, 95, nullptr},
    // Just above the single-precision value.
    {1150806773, 90, 95, "WARNING: k_max > 2^63.9 is not supported!\n"},
};

void PrintTo(const check_case &c, std::ostream *os)
{
  *os << "M" << c.exponent << " " << c.bit_min << ".." << c.bit_max;
}

class ValidAssignment : public testing::TestWithParam<check_case> {};

// Checks the same assignment at verbosity 0 and 1: the result must not depend on the verbosity,
// only the printed text may.
TEST_P(ValidAssignment, ResultAndWarnings)
{
  const check_case &c = GetParam();
  // Neither 0 nor 1, so a call that did not happen cannot pass for a result.
  int r = -1;
  captured_output terse =
      capture_output([&] { r = valid_assignment(c.exponent, c.bit_min, c.bit_max, 0); });
  EXPECT_EQ(r, c.warning == nullptr ? 1 : 0);
  EXPECT_EQ(terse.out, "");
  captured_output normal =
      capture_output([&] { r = valid_assignment(c.exponent, c.bit_min, c.bit_max, 1); });
  EXPECT_EQ(r, c.warning == nullptr ? 1 : 0);
  string expected;
  // For an accepted assignment expected stays empty, so the comparison below also proves that
  // nothing is printed at verbosity 1.
  if (c.warning != nullptr) {
    char ignoring[128];
    snprintf(ignoring, sizeof(ignoring), "         Ignoring TF M%u from 2^%d to 2^%d!\n",
             c.exponent, c.bit_min, c.bit_max);
    expected = string(c.warning) + ignoring;
  }
  EXPECT_EQ(normal.out, expected);
  EXPECT_EQ(normal.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, ValidAssignment, testing::ValuesIn(check_cases));

TEST(IsPrime, SmallAndLargeValues)
{
  // The values near 2^32 guard the end of the divisor search. 65536 squared is 2^32 and wraps to 0
  // in 32 bits, so a loop bounded by a 32-bit square would run past the square root of 4294967291.
  struct {
    unsigned n;
    int prime;
  } cases[] = {
      // clang-format off
      {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {9, 0}, {25, 0}, {97, 1},
      {65521, 1}, {65537, 1}, {1000003, 1}, {66362159, 1}, {66362158, 0},
      {4293001441u, 0}, // 65521 squared: the last divisor below 65536 matters
      {4294836225u, 0}, // 65535 squared
      {4294967279u, 1},
      {4294967291u, 1}, // the largest 32-bit prime
      {4294967295u, 0},
      // clang-format on
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(isprime(c.n), c.prime);
  }
}

// ------------------------------------------------------- next assignment

class NextAssignment : public testing::Test {
protected:
  // Also the current folder during the test: the bare file names below resolve inside it.
  // GoogleTest builds a new fixture for each test, so no work file carries over to the next one.
  work_dir dir{"worktodo"};
  // Receives the result of get_next_assignment, as do the two bit levels below.
  unsigned exponent = 0;
  int bit_min = 0, bit_max = 0;
};

TEST_F(NextAssignment, SkipsBadLinesWithNumberedWarnings)
{
  write_file("worktodo.txt", "// header\n"
                             "\n"
                             "Factor=66362158,70,73\n" +
                                 padded_line("Factor=66362159,70,73 ", 150) +
                                 "\n"
                                 "Factor=66362159,70\n"
                                 "Bogus line\n"
                                 "Factor=66362159,73,70\n"
                                 "Factor=N/A,66362159,70,73\n"
                                 "Factor=1000003,60,61\n");
  int r = -1;
  captured_output c = capture_output(
      [&] { r = get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(exponent, 66362159u);
  EXPECT_EQ(bit_min, 70);
  EXPECT_EQ(bit_max, 73);
  EXPECT_EQ(c.out, "WARNING: exponent is not prime!\n"
                   "         Ignoring TF M66362158 from 2^70 to 2^73!\n"
                   "WARNING: ignoring line 3 in \"worktodo.txt\"! Reason: invalid data\n"
                   "WARNING: ignoring line 4 in \"worktodo.txt\"! Reason: line is too long\n"
                   "WARNING: ignoring line 5 in \"worktodo.txt\"! Reason: invalid format\n"
                   "WARNING: ignoring line 6 in \"worktodo.txt\"! Reason: doesn't begin with "
                   "Factor=\n"
                   "WARNING: ignoring line 7 in \"worktodo.txt\"! Reason: invalid data\n");
  EXPECT_EQ(c.err, "");
  // The lock file must be gone once the call returns, or the next access to the work file would
  // find it still locked.
  EXPECT_FALSE(dir.exists("worktodo.txt.lck"));

  // Verbosity 0 must skip the same lines and find the same assignment, only without the warnings.
  c = capture_output(
      [&] { r = get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 0); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(exponent, 66362159u);
  EXPECT_EQ(c.out, "");
}

// Lines that used to be skipped without a word, or read as the number in
// front of their junk, are reported as unreadable at verbosity 1.
TEST_F(NextAssignment, UnreadableLinesAreReportedNotSkipped)
{
  write_file("worktodo.txt", bytes("\0Factor=66362159,70,73\n") + string(150, ' ') +
                                 "Factor=66362159,70,73\n"
                                 "Factor=1000003x,60,61\n"
                                 "Factor=66362159,59.5,61\n"
                                 "Factor=66362159,58,59abc\n"
                                 "\n" +
                                 string(150, ' ') + "\n" + string(150, ' ') + "// note\n" +
                                 "Factor=1000003,60,61\n");
  int r = -1;
  captured_output c = capture_output(
      [&] { r = get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(exponent, 1000003u);
  EXPECT_EQ(bit_min, 60);
  EXPECT_EQ(bit_max, 61);
  EXPECT_EQ(c.out, "WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: doesn't begin with "
                   "Factor=\n"
                   "WARNING: ignoring line 2 in \"worktodo.txt\"! Reason: doesn't begin with "
                   "Factor=\n"
                   "WARNING: ignoring line 3 in \"worktodo.txt\"! Reason: invalid format\n"
                   "WARNING: ignoring line 4 in \"worktodo.txt\"! Reason: invalid format\n"
                   "WARNING: ignoring line 5 in \"worktodo.txt\"! Reason: invalid format\n");
}

// The line feed of a 100-character line is the 101st character: the line is
// too long, is skipped, and is no line to clear either.
TEST_F(NextAssignment, AssignmentLineOfHundredCharactersIsTooLong)
{
  const string long_line = padded_line("Factor=66362159,70,73 ", 100) + "\n";
  write_file("worktodo.txt", long_line + "Factor=1000003,60,61\n");
  int r = -1;
  captured_output c = capture_output(
      [&] { r = get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(exponent, 1000003u);
  EXPECT_EQ(c.out, "WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: line is too long\n");
  // Given exactly the numbers that stand on the long line, the rewrite still answers 5, its code
  // for an assignment that is not in the file, and must leave the file as it was.
  c = capture_output([&] { r = clear_assignment("worktodo.txt", 66362159, 70, 73, 0); });
  EXPECT_EQ(r, 5);
  EXPECT_EQ(read_file("worktodo.txt"), long_line + "Factor=1000003,60,61\n");
}

// Result 2 means that the file was read to its end without a usable assignment. That is no error
// when it holds only comments and blanks, so nothing is printed even at verbosity 1.
TEST_F(NextAssignment, OnlyCommentsAndBlanksGiveTwoSilently)
{
  write_file("worktodo.txt", "// one\n\n   \n\\\\ two\n");
  int r = -1;
  captured_output c = capture_output(
      [&] { r = get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 1); });
  EXPECT_EQ(r, 2);
  EXPECT_EQ(c.out, "");
  EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
}

TEST_F(NextAssignment, OnlyInvalidLinesGiveTwo)
{
  // Refused lines count for nothing: a file with only such lines and an empty file give the same
  // 2.
  write_file("worktodo.txt", "Factor=66362159,73,70\n");
  EXPECT_EQ(get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 0), 2);
  write_file("worktodo.txt", "");
  EXPECT_EQ(get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 0), 2);
}

// Unlike the warnings about lines, the message about a work file that can't be opened appears at
// verbosity 0 too. The lock must be released on this early way out as well.
TEST_F(NextAssignment, MissingFileGivesOne)
{
  int r = -1;
  captured_output c = capture_output(
      [&] { r = get_next_assignment("nothing.txt", &exponent, &bit_min, &bit_max, 0); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c.out, "Can't open workfile nothing.txt\n");
  EXPECT_FALSE(dir.exists("nothing.txt.lck"));
}

// ------------------------------------------------------ clear and modify

const string A = "Factor=66362159,70,73\n";
// A is the assignment that the rewrite tests look for; B is a different valid one that marks where
// the lines belonging to A end. Both must be defined before rewrite_cases, whose strings are built
// from them.
const string B = "Factor=N/A,1000003,60,65\n";

struct rewrite_case {
  const char *name;
  string before;
  // Only a value strictly between the old limits modifies the line. For 70 to 73, 71 and 72
  // rewrite it, while 0, 70 and 73 remove it.
  int bit_min_new; // 0 clears
  string after;
};

// Clearing also removes lines above the assignment, back to the previous assignment line. If there
// is none, the first blank line ends the header, which stays: "// h", blank, "// x", blank, "// y"
// and A leave "// h" and the blank. With neither, nothing above goes. Modifying touches no other
// line; it writes "Factor=", the key, the numbers and the old tail anew, so "factor=" gains its
// capital while blanks and M before the exponent vanish.
const rewrite_case rewrite_cases[] = {
    {"header, blank and comment: the comment goes with it", "// header\n\n// about it\n" + A, 0,
     "// header\n\n"},
    {"everything back to the previous assignment goes",
     B + "// about it\n\nbogus\n" + A + "// after\n", 0, B + "// after\n"},
    {"no blank and no assignment above: nothing above goes", "// c1\n// c2\n" + A + B, 0,
     "// c1\n// c2\n" + B},
    {"the first blank line counts", "// h\n\n// x\n\n// y\n" + A, 0, "// h\n\n"},
    {"a blank line after an assignment goes too", B + "\n// y\n" + A, 0, B},
    {"an invalid line is no assignment", "Factor=66362159,73,70\n" + A, 0,
     "Factor=66362159,73,70\n"},
    {"a parsed line with a non-prime exponent is one", "Factor=66362158,70,73\n// c\n" + A, 0,
     "Factor=66362158,70,73\n"},
    {"lines after it stay", A + "\n// after\n" + B, 0, "\n// after\n" + B},
    {"only the first of two identical lines is cleared", "// c\n" + A + A, 0, "// c\n" + A},
    {"only the first of two identical lines is modified", A + A, 71, "Factor=66362159,71,73\n" + A},
    {"new bit_min equal to bit_max clears", A, 73, ""},
    {"new bit_min equal to bit_min clears", "// c\n" + A, 70, "// c\n"},
    {"modify keeps the key and trailing text", "Factor=key,66362159,70,73 # x\n", 71,
     "Factor=key,66362159,71,73 # x\n"},
    {"modify keeps the lines above", "// c\n\n" + A, 72, "// c\n\nFactor=66362159,72,73\n"},
    {"modify drops blanks and M before the exponent", "Factor= M66362159,70,73 // n\r\n", 71,
     "Factor=66362159,71,73 // n\r\n"},
    {"modify of a last line without line feed", "// c\nfactor=k,66362159,70,73", 71,
     "// c\nFactor=k,66362159,71,73"},
    {"modify of a line of 99 characters, the longest an assignment may be",
     padded_line("Factor=66362159,70,73 //", 99) + "\n// next\n", 71,
     "Factor=66362159,71,73" + padded_line("Factor=66362159,70,73 //", 99).substr(21) +
         "\n// next\n"},
    {"long lines elsewhere survive byte for byte",
     long_comment_150 + "\n" + B + A + padded_line("Factor=1,2,3", 160) + "\r\n// end", 0,
     long_comment_150 + "\n" + B + padded_line("Factor=1,2,3", 160) + "\r\n// end"},
    {"a long line cleared with the assignment goes whole", B + long_comment_150 + "\r\n" + A, 0, B},
    {"a long line with a tab above survives whole",
     padded_line("// x", 120) + "\t// rest\n" + A + B, 0,
     padded_line("// x", 120) + "\t// rest\n" + B},
    {"NUL bytes survive", bytes("// a\0b\n") + A + bytes("x\0y\n"), 0,
     bytes("// a\0b\n") + bytes("x\0y\n")},
    // The assignment read after the tab of a long line lives on that physical
    // line: clearing removes the line, modifying rewrites only its piece.
    {"assignment behind a tab of a long line is cleared with its line",
     padded_line("// x", 120) + "\t" + A + B, 0, B},
    // An unreadable line that starts like an assignment is the user's work
    // (a typo, an over-long key): the rewrite keeps it, and it bounds the
    // lines that go with the cleared one as an assignment line does.
    {"an unreadable assignment line above is kept",
     B + "// about the typo\nFactor=66362159,70,73x\n// about it\n" + A, 0,
     B + "// about the typo\nFactor=66362159,70,73x\n"},
    {"an unreadable assignment line in any case is kept", "fACTOR=N/A,66362159,7O,73\n" + A, 0,
     "fACTOR=N/A,66362159,7O,73\n"},
    {"an assignment line with an over-long key is kept",
     B + "Factor=" + string(120, 'k') + ",66362159,70,73\n" + A, 0,
     B + "Factor=" + string(120, 'k') + ",66362159,70,73\n"},
    {"an assignment line behind 150 blanks is kept",
     B + string(150, ' ') + "Factor=1000003,60,61\n" + A, 0,
     B + string(150, ' ') + "Factor=1000003,60,61\n"},
    {"an assignment line behind a NUL is kept", B + bytes("\0Factor=1000003,60,61\n") + A, 0,
     B + bytes("\0Factor=1000003,60,61\n")},
    {"an unreadable line that is no assignment still goes", B + "Factr=1000003,60,61\n" + A, 0, B},
    {"assignment behind a tab of a long line is modified in place",
     padded_line("// x", 120) + "\t" + A + B, 71,
     padded_line("// x", 120) + "\tFactor=66362159,71,73\n" + B},
};

// Shows the description in failure messages in place of the object's bytes.
void PrintTo(const rewrite_case &c, std::ostream *os)
{
  *os << c.name;
}

class Rewrite : public testing::TestWithParam<rewrite_case> {
protected:
  work_dir dir{"rewrite"};
};

// Each case rewrites the assignment 66362159, 70, 73 and compares the whole resulting file, so a
// changed byte anywhere else fails it. The rewrite must also be silent and leave neither its
// temporary file nor a lock behind.
TEST_P(Rewrite, ResultingFile)
{
  const rewrite_case &c = GetParam();
  write_file("worktodo.txt", c.before);
  int r = -1;
  captured_output out = capture_output(
      [&] { r = clear_assignment("worktodo.txt", 66362159, 70, 73, c.bit_min_new); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(read_file("worktodo.txt"), c.after);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
  EXPECT_FALSE(dir.exists(WORKTODO_TEMP_FILE));
  EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
  EXPECT_FALSE(dir.exists(WORKTODO_TEMP_FILE ".lck"));
}

INSTANTIATE_TEST_SUITE_P(Table, Rewrite, testing::ValuesIn(rewrite_cases),
                         [](const testing::TestParamInfo<rewrite_case> &info) {
                           // The same naming rule as for ParseLine: descriptions have to remain
                           // distinct after identifier() has replaced their punctuation.
                           return identifier(info.param.name);
                         });

// What get_next_assignment finds, clear_assignment finds too.
TEST_F(NextAssignment, FoundAssignmentCanBeModifiedAndCleared)
{
  // The assignment sits behind the tab of a 120-character line, where the parser sees a line of
  // its own although it shares a physical line with the comment. The final clear removes that
  // physical line whole, while "// h" stays because no blank line and no assignment stands above.
  string text = "// h\n" + padded_line("// x", 120) + "\tFactor=k,66362159,70,73 // n\n" + B;
  write_file("worktodo.txt", text);
  ASSERT_EQ(get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 0), 0);
  ASSERT_EQ(clear_assignment("worktodo.txt", exponent, bit_min, bit_max, 71), 0);
  // Looks the assignment up again to refresh bit_min from 70 to 71. The clear below matches on the
  // current numbers, so the old value would give 5.
  ASSERT_EQ(get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 0), 0);
  EXPECT_EQ(bit_min, 71);
  ASSERT_EQ(clear_assignment("worktodo.txt", exponent, bit_min, bit_max, 0), 0);
  ASSERT_EQ(get_next_assignment("worktodo.txt", &exponent, &bit_min, &bit_max, 0), 0);
  EXPECT_EQ(exponent, 1000003u);
  EXPECT_EQ(read_file("worktodo.txt"), "// h\n" + B);
}

class RewriteFailure : public testing::Test {
protected:
  work_dir dir{"rewrite-fail"};
};

// A work file that can't be opened is 3 here but 1 in get_next_assignment; the two functions
// number their results separately. The failure has to come before a temporary file is left behind.
TEST_F(RewriteFailure, MissingWorkFileGivesThree)
{
  EXPECT_EQ(clear_assignment("worktodo.txt", 66362159, 70, 73, 0), 3);
  EXPECT_FALSE(dir.exists(WORKTODO_TEMP_FILE));
  EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
}

TEST_F(RewriteFailure, TemporaryFileThatCannotBeOpenedGivesFour)
{
  write_file("worktodo.txt", A);
  // A folder of that name can't be opened for writing by any user, root included, whereas a file
  // without write permission would not stop root.
  ASSERT_EQ(mkdir(WORKTODO_TEMP_FILE, 0700), 0);
  EXPECT_EQ(clear_assignment("worktodo.txt", 66362159, 70, 73, 0), 4);
  EXPECT_EQ(read_file("worktodo.txt"), A);
  EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
  EXPECT_FALSE(dir.exists(WORKTODO_TEMP_FILE ".lck"));
}

// An assignment matches only if the exponent and both bit levels agree. The first call differs in
// bit_max (74 for 73), the second in bit_min (71 for 70), and both must leave the file unchanged.
TEST_F(RewriteFailure, AssignmentNotInFileGivesFiveAndLeavesFile)
{
  string text = "// c\n" + A + B;
  write_file("worktodo.txt", text);
  EXPECT_EQ(clear_assignment("worktodo.txt", 66362159, 70, 74, 0), 5);
  EXPECT_EQ(clear_assignment("worktodo.txt", 66362159, 71, 73, 72), 5);
  EXPECT_EQ(read_file("worktodo.txt"), text);
  EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
  EXPECT_FALSE(dir.exists(WORKTODO_TEMP_FILE));
}

// A rewrite that cannot be written completely must never replace the file.
TEST_F(RewriteFailure, IncompleteTemporaryFileGivesSixAndLeavesFile)
{
  // The rewritten text has 3001 + 3001 = 6002 bytes, since nothing above the assignment goes with
  // it. That is more than the 4096 allowed below, so the write must break off part of the way.
  string text = padded_line("// ", 3000) + "\n" + A + padded_line("// ", 3000) + "\n";
  write_file("worktodo.txt", text);
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, which lets an ordinary user raise the
  // soft one again afterwards.
  small.rlim_cur = 4096;
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored the write fails with an error instead, and the rewrite can report it.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int r = clear_assignment("worktodo.txt", 66362159, 70, 73, 0);
  // Limit and handler are restored before any result is checked, because they hold for the whole
  // process and would affect the test program's own output files and the later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r, 6);
  EXPECT_EQ(read_file("worktodo.txt"), text);
  EXPECT_FALSE(dir.exists(WORKTODO_TEMP_FILE));
  EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
}

// A work file elsewhere: its rewrite is written beside it, so a work file on
// another file system (a tmpfs mounted here) is updated like any other, and
// nothing is left in either folder.
TEST_F(RewriteFailure, WorkFileOnAnotherFileSystemIsUpdated)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root; the work file on another file system is not "
                    "tested";
  ASSERT_EQ(mkdir("mnt", 0700), 0);
  if (mount("tolvan-test", "mnt", "tmpfs", 0, "size=1m") != 0) {
    // Saved at once, since the rmdir that follows may overwrite errno before the message is built.
    int err = errno;
    rmdir("mnt");
    GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(err)
                 << "); the work file on another file system is not tested";
  }
  // Unmounted however the test ends, before the work directory is removed.
  struct unmount_at_end {
    // Runs on a failed ASSERT as well, which returns from the test body early. The unmount has to
    // come first because a folder in use as a mount point can't be removed; MNT_DETACH takes the
    // mount out of the tree even if something still holds it open.
    ~unmount_at_end()
    {
      umount2("mnt", MNT_DETACH);
      rmdir("mnt");
    }
  } unmount_guard;
  // Different device numbers prove that the folders really are on two file systems. A rename from
  // one to the other would fail, so a temporary file in the current folder could not replace this
  // work file.
  struct stat here, there;
  ASSERT_EQ(stat(".", &here), 0);
  ASSERT_EQ(stat("mnt", &there), 0);
  EXPECT_NE(here.st_dev, there.st_dev);

  write_file("mnt/worktodo.txt", A + B);
  // 72 lies between 70 and 73, so this modifies the line. The call through the link below must
  // then name 72 as the old bit_min to find it.
  EXPECT_EQ(clear_assignment("mnt/worktodo.txt", 66362159, 70, 73, 72), 0);
  EXPECT_EQ(read_file("mnt/worktodo.txt"), "Factor=66362159,72,73\n" + B);
  // The same through a link from here to there: the target is updated and
  // the link stays a link.
  ASSERT_EQ(symlink("mnt/worktodo.txt", "linked.txt"), 0);
  EXPECT_EQ(clear_assignment("linked.txt", 66362159, 72, 73, 0), 0);
  EXPECT_EQ(read_file("mnt/worktodo.txt"), B);
  struct stat st;
  // lstat describes the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat("linked.txt", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(dir.exists(WORKTODO_TEMP_FILE));
  EXPECT_FALSE(dir.exists("mnt/" WORKTODO_TEMP_FILE));
  EXPECT_FALSE(dir.exists("mnt/" WORKTODO_TEMP_FILE ".lck"));
  EXPECT_FALSE(dir.exists("linked.txt.lck"));
}

// A work file that is a symbolic link into another folder: the file it points
// to is rewritten (the temporary file beside it), the link itself stays.
TEST_F(RewriteFailure, SymbolicLinkKeepsPointingAtTheUpdatedFile)
{
  ASSERT_EQ(mkdir("real", 0700), 0);
  write_file("real/queue.txt", A + B);
  ASSERT_EQ(symlink("real/queue.txt", "worktodo.txt"), 0);
  // For a link the paths come back resolved and absolute, with the temporary name in the target's
  // folder. For "plain.txt", which is no link, the name is returned as given and the temporary
  // file has no folder part.
  string real, temp;
  worktodo_paths("worktodo.txt", &real, &temp);
  EXPECT_EQ(real, dir.path() + "/real/queue.txt");
  EXPECT_EQ(temp, dir.path() + "/real/" WORKTODO_TEMP_FILE);
  worktodo_paths("plain.txt", &real, &temp);
  EXPECT_EQ(real, "plain.txt");
  EXPECT_EQ(temp, WORKTODO_TEMP_FILE);

  EXPECT_EQ(clear_assignment("worktodo.txt", 66362159, 70, 73, 0), 0);
  struct stat st;
  ASSERT_EQ(lstat("worktodo.txt", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The target lost A and kept B, so the update went through the link and did not put a new
  // regular file in its place.
  EXPECT_EQ(read_file("real/queue.txt"), B);
  EXPECT_FALSE(dir.exists(WORKTODO_TEMP_FILE));
  EXPECT_FALSE(dir.exists("real/" WORKTODO_TEMP_FILE));
}

// The temporary file is looked for beside the real file, not here.
TEST_F(RewriteFailure, TemporaryFileBesideTheLinkedFileThatCannotBeOpenedGivesFour)
{
  ASSERT_EQ(mkdir("real", 0700), 0);
  write_file("real/queue.txt", A + B);
  ASSERT_EQ(symlink("real/queue.txt", "worktodo.txt"), 0);
  // Blocks the temporary name only in the target's folder. In the current folder it is still free,
  // so a rewrite that looked there would open it and not return 4.
  ASSERT_EQ(mkdir("real/" WORKTODO_TEMP_FILE, 0700), 0);
  EXPECT_EQ(clear_assignment("worktodo.txt", 66362159, 70, 73, 0), 4);
  EXPECT_EQ(read_file("real/queue.txt"), A + B);
  EXPECT_FALSE(dir.exists(WORKTODO_TEMP_FILE));
  EXPECT_FALSE(dir.exists("worktodo.txt.lck"));
}

TEST_F(RewriteFailure, PermissionsOfTheWorkFileAreKept)
{
  write_file("worktodo.txt", A + B);
  // chmod is not subject to the umask, so the mode is exactly 0640. Under the common umask 022 a
  // newly created file would get 0644, so a replacement that didn't copy the mode would show up
  // here.
  ASSERT_EQ(chmod("worktodo.txt", 0640), 0);
  ASSERT_EQ(clear_assignment("worktodo.txt", 66362159, 70, 73, 0), 0);
  struct stat st;
  ASSERT_EQ(stat("worktodo.txt", &st), 0);
  // The mask leaves the permission bits; st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace
