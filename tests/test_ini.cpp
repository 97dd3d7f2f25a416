// The ini lookups on small files written for each case: which line carries a
// key, first usable line wins, the number parsing (whole 64-bit numbers, junk
// and out-of-range text unusable, the same on every platform), string line
// ends and cuts, whole-line text values, empty values, the list rules, and the
// two piece lengths (99 characters for numbers, 511 for strings and lists)
// that split long lines.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "config/ini.h"
#include "support/run_program.h"

namespace {

// Runs five ini lookups (integer, CPU mask, string, list and whole-line text) on real files in a
// temporary folder. gtest builds a new fixture for each test, so tests share no files; within a
// test, with() puts the next content under the same path and hands that path to the lookup. Most
// tests walk a table of contents and expected outcomes. Outputs are usually preloaded with a
// marker value, so a lookup that writes when it found nothing, or writes too far, is noticed.
class IniFile : public testing::Test {
protected:
  void SetUp() override
  {
    dir = make_temp_dir("ini");
    // A fatal failure in SetUp makes gtest skip the test body. Going on with an empty dir would
    // make the path "/t.ini", in the root folder.
    ASSERT_FALSE(dir.empty());
    path = dir + "/t.ini";
  }
  void TearDown() override
  {
    remove_tree(dir);
  }
  // The pointer returned belongs to the member path, not to content, so a temporary may be passed
  // in. It stays valid for the whole test because path is set only in SetUp.
  const char *with(const std::string &content)
  {
    write_file(path, content);
    return path.c_str();
  }
  // Returned by value: callers use missing().c_str() inside the call itself, where the temporary
  // string still lives.
  std::string missing() const
  {
    return dir + "/absent.ini";
  }

  std::string dir;
  std::string path;
};

struct int_case {
  const char *content;
  const char *key;
  // 0 means a usable line was found and 1 that none was, the reverse of a truth value.
  int found;     // result of the lookup
  int64_t value; // expected value when found
};

TEST_F(IniFile, IntegerLookup)
{
  // 10 characters of key and "=", 88 blanks and the digit make 99, so the number is complete in
  // the first piece and only the line feed is left over.
  const std::string line_99 = "Verbosity=" + std::string(88, ' ') + "3\n";  // 99 characters
  // One blank more pushes the digit into the second piece: the first then has the key without a
  // number, the second a number without the key.
  const std::string line_100 = "Verbosity=" + std::string(89, ' ') + "3\n"; // 100: split
  // The first piece is all "a", so the key opens the second one and counts as if it began a line.
  const std::string key_in_piece = std::string(99, 'a') + "NumStreams=7\n";
  // The 11 characters of "Verbosity=3" and 88 blanks fill the piece, which alone would read as 3.
  // The "x" after it must still make the line unusable.
  const std::string number_then_more = "Verbosity=3" + std::string(88, ' ') + "x\n";
  // The key must start the line and be followed at once by "=": "SievePrimesMin=5000" does not
  // answer for "SievePrimes", nor does "NumStreams =3". Blanks after the "=" are skipped.
  const int_case cases[] = {
      {"NumStreams=4\n", "NumStreams", 0, 4},
      {"SievePrimesMin=5000\n", "SievePrimes", 1, 0},
      {"SievePrimesMin=5000\nSievePrimes=2\n", "SievePrimes", 0, 2},
      {"NumStreams=\nNumStreams=4\n", "NumStreams", 0, 4},
      {"NumStreams=x\nNumStreams=2\n", "NumStreams", 0, 2},
      {"NumStreams=5\nNumStreams=6\n", "NumStreams", 0, 5},
      {"NumStreams = 3\n", "NumStreams", 1, 0},
      {"NumStreams =3\nNumStreams= 3\n", "NumStreams", 0, 3},
      {" NumStreams=3\n", "NumStreams", 1, 0},
      {"numstreams=3\n", "NumStreams", 1, 0},
      {"# NumStreams=9\n[main]\nNumStreams=1\n", "NumStreams", 0, 1},
      // Junk behind the number makes the line unusable: no number is taken
      // for the one in front of it.
      {"NumStreams=12abc\n", "NumStreams", 1, 0},
      {"NumStreams=12abc\nNumStreams=5\n", "NumStreams", 0, 5},
      {"NumStreams=\t -7\n", "NumStreams", 0, -7},
      {"NumStreams=+8\n", "NumStreams", 0, 8},
      {"NumStreams=8 \t\n", "NumStreams", 0, 8},
      {"NumStreams=-\n", "NumStreams", 1, 0},
      {"NumStreams=0x10\n", "NumStreams", 1, 0},
      {"NumStreams=3.9\n", "NumStreams", 1, 0},
      {"NumStreams=1e9\n", "NumStreams", 1, 0},
      {"NumStreams=4 streams\n", "NumStreams", 1, 0},
      {"NumStreams=4", "NumStreams", 0, 4},
      {"NumStreams=4\r\n", "NumStreams", 0, 4},
      {"NumStreams=\r\nNumStreams=5\r\n", "NumStreams", 0, 5},
      // 64 bits, exactly: nothing wraps.
      {"NumStreams=2147483647\n", "NumStreams", 0, INT_MAX},
      {"NumStreams=2147483648\n", "NumStreams", 0, 2147483648LL},
      {"NumStreams=4294967297\n", "NumStreams", 0, 4294967297LL},
      {"NumStreams=-2147483649\n", "NumStreams", 0, -2147483649LL},
      {"NumStreams=9223372036854775807\n", "NumStreams", 0, INT64_MAX},
      {"NumStreams=-9223372036854775808\n", "NumStreams", 0, INT64_MIN},
      {"NumStreams=9223372036854775808\n", "NumStreams", 1, 0},
      {"NumStreams=99999999999999999999\n", "NumStreams", 1, 0},
      {"NumStreams=-99999999999999999999\nNumStreams=2\n", "NumStreams", 0, 2},
      {"", "NumStreams", 1, 0},
      {line_99.c_str(), "Verbosity", 0, 3},
      {line_100.c_str(), "Verbosity", 1, 0},
      {key_in_piece.c_str(), "NumStreams", 0, 7},
      // The piece ends before its line does: what follows may be junk.
      {number_then_more.c_str(), "Verbosity", 1, 0},
  };
  for (const int_case &c : cases) {
    SCOPED_TRACE(c.content);
    // No row expects this number, so finding it afterwards proves that the lookup left the output
    // alone.
    int64_t value = -12345;
    EXPECT_EQ(read_ini_int(with(c.content), c.key, &value), c.found);
    EXPECT_EQ(value, c.found == 0 ? c.value : -12345) << "written only when found";
  }
}

TEST_F(IniFile, IntegerLookupWithoutFile)
{
  int64_t value = 77;
  // A missing file gives the same result as a missing key, and a value the caller set beforehand
  // survives.
  EXPECT_EQ(read_ini_int(missing().c_str(), "NumStreams", &value), 1);
  EXPECT_EQ(value, 77);
}

// There is no key column because read_ini_cpu_mask takes no key name; the rows show that it looks
// for "SieveCPUMask".
struct mask_case {
  const char *content;
  int found;
  uint64_t value;
};

TEST_F(IniFile, CpuMaskLookup)
{
  // The range is that of an unsigned 64-bit number: 2^64 - 1 is taken and 2^64 refused. "-1" has
  // its own rows because C's unsigned conversions would turn it into 2^64 - 1.
  const mask_case cases[] = {
      {"SieveCPUMask=6\n", 0, 6},
      {"SieveCPUMask=18446744073709551615\n", 0, UINT64_MAX},
      {"SieveCPUMask=9223372036854775808\n", 0, 9223372036854775808ull},
      {"SieveCPUMask=18446744073709551616\n", 1, 0},
      {"SieveCPUMask=-1\n", 1, 0},
      {"SieveCPUMask=-1\nSieveCPUMask=3\n", 0, 3},
      {"SieveCPUMask=0x10\n", 1, 0},
      {"SieveCPUMask=6 cores\n", 1, 0},
      {"SieveCPUMask= 6 \r\n", 0, 6},
      {"SieveCPUMask=abc\nSieveCPUMask=12\n", 0, 12},
      {"SieveCPUMaskX=3\nSieveCPUMask 3\n", 1, 0},
      {"sievecpumask=3\n", 1, 0},
      {"SieveCPUMask=\r\n", 1, 0},
  };
  for (const mask_case &c : cases) {
    SCOPED_TRACE(c.content);
    uint64_t value = 4242;
    EXPECT_EQ(read_ini_cpu_mask(with(c.content), &value), c.found);
    EXPECT_EQ(value, c.found == 0 ? c.value : 4242u);
  }
  uint64_t value = 5;
  EXPECT_EQ(read_ini_cpu_mask(missing().c_str(), &value), 1);
  EXPECT_EQ(value, 5u);
}

TEST_F(IniFile, CpuMaskUsesTheNumberPieceLength)
{
  uint64_t value = 0;
  // 13 characters of key and "=", 85 blanks and the digit make 99; with 86 blanks, as below, the
  // digit falls into the next piece.
  std::string fits = "SieveCPUMask=" + std::string(85, ' ') + "9\n"; // 99 characters
  EXPECT_EQ(read_ini_cpu_mask(with(fits), &value), 0);
  EXPECT_EQ(value, 9u);
  std::string split = "SieveCPUMask=" + std::string(86, ' ') + "9\n";
  EXPECT_EQ(read_ini_cpu_mask(with(split), &value), 1);
}

struct string_case {
  const char *content;
  // Counts the terminating zero: with 4, "abcdef" is stored as "abc".
  size_t capacity;
  int found;
  // Result 1 does not mean an untouched buffer: an empty value leaves "" in it, and only a key
  // that never appears leaves "keep".
  const char *buffer; // buffer after the call; "keep" is the initial text
};

TEST_F(IniFile, StringLookup)
{
  const std::string sixty(60, 'w');
  const std::string long_value = "WorkFile=" + sixty + "\n";
  // Blanks belong to the value here, unlike with numbers. A CR is dropped only at the end of the
  // value, so "a\rb" keeps its own, and an empty value passes the search on to the next line with
  // the key.
  const string_case cases[] = {
      {"WorkFile=worktodo.txt\n", 50, 0, "worktodo.txt"},
      {"WorkFile=worktodo.txt", 50, 0, "worktodo.txt"},
      {"WorkFile=a.txt\r\n", 50, 0, "a.txt"},
      {"WorkFile=a.txt\r", 50, 0, "a.txt"},
      {"WorkFile=a\rb\n", 50, 0, "a\rb"},
      {"WorkFile= a b \n", 50, 0, " a b "},
      {"WorkFile=x=y\n", 50, 0, "x=y"},
      {"WorkFile=\nWorkFile=b\n", 50, 0, "b"},
      {"WorkFile=\r\nWorkFile=c\r\n", 50, 0, "c"},
      {"WorkFile=first\nWorkFile=second\n", 50, 0, "first"},
      {"WorkFile=\n", 50, 1, ""},
      {"WorkFile=\r\n", 50, 1, ""},
      {"WorkFile=", 50, 1, ""},
      {"Other=1\nWorkFile 2\n workFile=3\n", 50, 1, "keep"},
      {"WorkFiles=x\n", 50, 1, "keep"},
      {"", 50, 1, "keep"},
      {long_value.c_str(), 50, 0, "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww"}, // 49
      {"WorkFile=abcdef\n", 4, 0, "abc"},
      {"WorkFile=ab\rcd\n", 4, 0, "ab"}, // the cut ends on a CR: dropped too
      {"WorkFile=\rx\n", 2, 1, ""},      // cut and CR drop leave nothing usable
      {"WorkFile=abc\n", 1, 1, ""},
  };
  for (const string_case &c : cases) {
    SCOPED_TRACE(c.content);
    // Larger than any capacity in the table, so the capacity passed in is what limits the text,
    // not the array.
    char buffer[64] = "keep";
    EXPECT_EQ(read_ini_string(with(c.content), "WorkFile", buffer, c.capacity), c.found);
    EXPECT_STREQ(buffer, c.buffer);
  }
}

TEST_F(IniFile, StringLookupWithoutFile)
{
  char buffer[16] = "keep";
  EXPECT_EQ(read_ini_string(missing().c_str(), "WorkFile", buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "keep");
}

// The same file seen by both piece lengths: a line of more than 99
// characters is one line for the string lookup and two for the integer one.
TEST_F(IniFile, LongLinesSplitForNumbersButNotForStrings)
{
  const std::string value(120, 'v');
  // The integer lookup reads 99 "a" and then a piece starting with "Verbosity=2". The string
  // lookup sees one line of 110 characters that starts with "a", passes over it and takes the last
  // line.
  const char *file =
      with(std::string(99, 'a') + "Verbosity=2\n" + "WorkFile=" + value + "\n" + "Verbosity=1\n");
  int64_t verbosity = 0;
  EXPECT_EQ(read_ini_int(file, "Verbosity", &verbosity), 0);
  EXPECT_EQ(verbosity, 2) << "the piece after 99 characters starts with the key";
  char buffer[200];
  EXPECT_EQ(read_ini_string(file, "WorkFile", buffer, sizeof(buffer)), 0);
  EXPECT_EQ(std::string(buffer), value);
  EXPECT_EQ(read_ini_string(file, "Verbosity", buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "1") << "the string lookup sees the long first line whole";
}

TEST_F(IniFile, StringValueEndsAtThe511CharacterPiece)
{
  const std::string value(600, 's');
  const char *file = with("WorkFile=" + value + "\n");
  // Room for more than the 600 characters, so only the piece length can shorten the value.
  std::vector<char> buffer(1000);
  EXPECT_EQ(read_ini_string(file, "WorkFile", buffer.data(), buffer.size()), 0);
  // The 9 characters of "WorkFile=" count towards the piece, which leaves 502 for the value.
  EXPECT_EQ(std::string(buffer.data()), value.substr(0, 511 - 9));
}

struct list_case {
  const char *content;
  int count;
  std::vector<unsigned> values;
};

TEST_F(IniFile, ListLookup)
{
  // The line is 86 characters long, far below the piece length, so it is the limit on entries that
  // drops the 31st number.
  std::string thirty_one = "L=";
  std::vector<unsigned> first_thirty;
  for (unsigned i = 1; i <= 31; i++) {
    thirty_one += std::to_string(i) + (i < 31 ? "," : "\n");
    if (i <= 30)
      first_thirty.push_back(i);
  }
  // Reading stops at the first entry it cannot take and keeps those before it: "1,x,3" gives one.
  // If not even the first can be taken, the next line with the key is tried, as in the row that
  // ends with 9. Blanks and empty entries depend on their place: "1, 2,3" gives three but "1,2, 3"
  // two, and "1,,2" gives two but "1,,,2" one.
  const list_case cases[] = {
      {"L=1,2,3\n", 3, {1, 2, 3}},
      {"L=7\n", 1, {7}},
      {"L=7", 1, {7}},
      {"L=1, 2,3\n", 3, {1, 2, 3}},
      {"L=1,2, 3\n", 2, {1, 2}},
      {"L=1 ,2\n", 1, {1}},
      {"L=1,,2\n", 2, {1, 2}},
      {"L=1,,,2\n", 1, {1}},
      {"L=1,, 5\n", 1, {1}},
      {"L=1,2,\n", 2, {1, 2}},
      {"L=1,x,3\n", 1, {1}},
      {"L=  5,6\n", 2, {5, 6}},
      {"L=1,2\r\n", 2, {1, 2}},
      // A number with junk behind it, or beyond 32 bits, ends the list
      // before it.
      {"L=5000,25000x,9\n", 1, {5000}},
      {"L=7,4294967295,4294967296,8\n", 2, {7, 4294967295u}},
      {"L=-1,2\n", 0, {}},
      {"L=1,99999999999999999999\n", 1, {1}},
      {"L=3 x\n", 1, {3}},
      {"L=\nL=4,5\n", 2, {4, 5}},
      {"L=x\nL=\r\nL=9\n", 1, {9}},
      {"L=1\nL=2,3\n", 1, {1}},
      {"L=\n", 0, {}},
      {"Lx=1\n L=2\n", 0, {}},
      {"", 0, {}},
      {thirty_one.c_str(), 30, first_thirty},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.content);
    // The two extra slots keep values[c.count] inside the array even for a full list and leave a
    // guard behind the limit.
    unsigned values[INI_ARRAY_MAX + 2];
    std::fill(std::begin(values), std::end(values), 0xdeadu);
    // Fatal, since comparing entries makes sense only once the counts agree.
    ASSERT_EQ(read_ini_array(with(c.content), "L", values), c.count);
    for (int i = 0; i < c.count; i++)
      EXPECT_EQ(values[i], c.values[i]) << "entry " << i;
    EXPECT_EQ(values[c.count], 0xdeadu) << "nothing stored behind the list";
    EXPECT_EQ(values[INI_ARRAY_MAX], 0xdeadu);
  }
}

TEST_F(IniFile, ListLookupWithoutFile)
{
  unsigned values[INI_ARRAY_MAX];
  // The list lookup tells a missing file (-1) from a file without a usable list (0); the others
  // return 1 for both.
  EXPECT_EQ(read_ini_array(missing().c_str(), "L", values), -1);
}

// Lookups leave nothing open: many in a row must not run out of handles.
TEST_F(IniFile, EveryLookupClosesTheFile)
{
  const char *file = with("A=1\nB=x\nC=1,2\nSieveCPUMask=3\n");
  int64_t value;
  uint64_t mask;
  char buffer[8];
  unsigned values[INI_ARRAY_MAX];
  // A lookup that kept its file open would hold 5000 handles by the end, well above the common
  // limit of 1024 per process; opening would then fail and so would the assertion.
  for (int i = 0; i < 5000; i++) {
    ASSERT_EQ(read_ini_int(file, "A", &value), 0);
    ASSERT_EQ(read_ini_cpu_mask(file, &mask), 0);
    ASSERT_EQ(read_ini_string(file, "B", buffer, sizeof(buffer)), 0);
    ASSERT_EQ(read_ini_array(file, "C", values), 2);
    std::string text;
    ASSERT_EQ(read_ini_text(file, "B", &text), 0);
  }
}

struct text_case {
  // A std::string rather than a pointer, because one row has a zero byte inside that would end a C
  // string early.
  std::string content;
  int found;
  std::string value; // when found
};

// The text lookup takes whole lines of any length: a name is never cut.
TEST_F(IniFile, TextLookupTakesWholeLines)
{
  const std::string long_name(600, 'n');
  // In the row with the zero byte, the explicit length 24 keeps the text behind that byte. The
  // line holding it is unusable, so the next one supplies "c".
  const text_case cases[] = {
      {"WorkFile=worktodo.txt\n", 0, "worktodo.txt"},
      {"WorkFile=worktodo.txt", 0, "worktodo.txt"},
      {"WorkFile=a.txt\r\n", 0, "a.txt"},
      {"WorkFile=a\rb\n", 0, "a\rb"},
      {"WorkFile= a b \n", 0, " a b "},
      {"WorkFile=\nWorkFile=b\n", 0, "b"},
      {"WorkFile=first\nWorkFile=second\n", 0, "first"},
      {"WorkFile=\n", 1, ""},
      {"WorkFiles=x\n WorkFile=y\nworkfile=z\n", 1, ""},
      {"WorkFile=" + long_name + "\n", 0, long_name},
      {std::string(700, '#') + "WorkFile=x\nWorkFile=y\n", 0, "y"},
      {std::string("WorkFile=a\0b\nWorkFile=c\n", 24), 0, "c"},
      {"", 1, ""},
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    std::string value = "keep";
    EXPECT_EQ(read_ini_text(with(c.content), "WorkFile", &value), c.found);
    // Unlike the string lookup, an empty value leaves the output as it was: "WorkFile=" alone
    // still gives "keep".
    EXPECT_EQ(value, c.found == 0 ? c.value : "keep");
  }
  std::string value = "keep";
  EXPECT_EQ(read_ini_text(missing().c_str(), "WorkFile", &value), 1);
  EXPECT_EQ(value, "keep");
}

} // namespace
