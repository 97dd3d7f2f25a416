// Checkpoint files: the CRC against its check values and a table-driven
// reference, the exact line written, the read-back, every way a file is
// rejected (and where it is set aside), the fallback to the backup, the
// verbosity of each message, and the warnings when a write cannot complete.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "checkpoint/checkpoint.h"
#include "driver/mystuff.h"
#include "support/run_program.h"

namespace {

// The tests spell this exponent out again as literals, in file names such as "M66362159.ckp" and
// in hand-written lines, so a new value has to be changed in all those places too.
const unsigned P = 66362159;

// Independent CRC: the byte-wise table form of the same MSB-first CRC-32.
unsigned reference_crc(const std::string &text)
{
  // The table is built on the first call and kept for the later ones.
  static unsigned table[256];
  static bool ready = false;
  if (!ready) {
    for (unsigned i = 0; i < 256; i++) {
      unsigned c = i << 24;
      // Eight shifts push the index byte out of the top and fold the polynomial in for the bits
      // that leave. For i = 1, seven shifts give 0x80000000 and the eighth leaves just 0x04C11DB7,
      // so table[1] is the polynomial itself.
      for (int k = 0; k < 8; k++)
        c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      table[i] = c;
    }
    ready = true;
  }
  // The register starts at 0 and is not inverted at the end, so an empty text has the CRC 0. An
  // empty rejected file therefore gets the suffix 00000000.
  unsigned crc = 0;
  for (unsigned char byte : text)
    crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
  return crc;
}

// Padded to eight upper-case digits, so 5 becomes "00000005". Lines and file names are compared as
// text, so the padding and the case both matter.
std::string hex8(unsigned v)
{
  char text[16];
  snprintf(text, sizeof(text), "%08X", v);
  return text;
}

// A checkpoint line with a correct checksum over whatever fields are given.
std::string line_for(unsigned p, int bit_min, int bit_max, int classes, const std::string &program,
                     int cur_class, int factors)
{
  char fields[256];
  // The checksum covers the text from the exponent to the factor count, without the blank in front
  // of the checksum and without the line feed. The program name may contain blanks, since the
  // colon ends it.
  snprintf(fields, sizeof(fields), "%u %d %d %d %s: %d %d", p, bit_min, bit_max, classes,
           program.c_str(), cur_class, factors);
  return std::string(fields) + " " + hex8(reference_crc(fields)) + "\n";
}

// The line followed by record lines and the CRC line that closes them.
std::string with_record(const std::string &line, const std::string &record)
{
  // The closing CRC runs over the first line as well, including that line's own checksum and line
  // feed. The record has to end in a line feed, or "crc" would not start a line of its own.
  const std::string text = line + record;
  return text + "crc " + hex8(reference_crc(text)) + "\n";
}

// Works on a copy, so the caller's string stays whole. The string must not be empty, because
// pop_back on an empty string is undefined.
std::string without_line_feed(std::string line)
{
  line.pop_back();
  return line;
}

bool exists(const std::string &name)
{
  return access(name.c_str(), F_OK) == 0;
}

// The suffix is the CRC of the content as the reader saw it, so for files longer than 99 bytes the
// caller passes the first 99 bytes and not the whole file.
std::string bad_name(const std::string &content)
{
  return "M66362159.ckp.bad-" + hex8(reference_crc(content));
}

// Runs each test inside a temporary directory of its own, because the checkpoint file names are
// relative to the current directory. The helpers wrap the calls for exponent P and hand back what
// was printed, so that messages can be compared exactly.
class Checkpoint : public testing::Test {
protected:
  std::string dir, old_dir;
  unsigned saved_classes = 0;

  void SetUp() override
  {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_dir = cwd;
    dir = make_temp_dir("checkpoint");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The class count is global state that goes into the written line and into the check on
    // reading. It is saved here because a test may change it, as the round-trip test does with
    // 420.
    saved_classes = mystuff.num_classes;
    mystuff.num_classes = 4620;
  }

  void TearDown() override
  {
    mystuff.num_classes = saved_classes;
    // The process has to leave the temporary directory before it is removed, or later tests would
    // start in a directory that no longer exists.
    EXPECT_EQ(chdir(old_dir.c_str()), 0);
    remove_tree(dir);
  }

  struct read_result {
    int code, cur_class, factors;
    std::string out;
  };

  read_result read(int bit_min, int bit_max, int verbosity)
  {
    read_result r;
    // No test expects 12345, and it lies above the highest class 4619, so a reader that leaves its
    // outputs untouched shows up at once.
    r.cur_class = 12345;
    r.factors = 12345;
    testing::internal::CaptureStdout();
    r.code = checkpoint_read(P, bit_min, bit_max, &r.cur_class, &r.factors, verbosity);
    fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }

  // Returns the printed text, so an empty string means that the write had nothing to complain
  // about.
  std::string write(int bit_min, int bit_max, int cur_class, int factors)
  {
    testing::internal::CaptureStdout();
    checkpoint_write(P, bit_min, bit_max, cur_class, factors);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST(CheckpointChecksum, CheckValuesAndReference)
{
  // This check value belongs to the CRC that starts at 0, takes the top bit first and has no final
  // inversion. It ties the function to a constant, where the rounds below only tie it to the
  // second implementation.
  EXPECT_EQ(checkpoint_checksum("123456789", 9), 0x89A1897Fu);
  EXPECT_EQ(checkpoint_checksum("", 0), 0u);
  // The length counts, not a NUL: embedded zero bytes are data.
  EXPECT_NE(checkpoint_checksum("a\0b", 3), checkpoint_checksum("a", 1));
  // The fixed seed gives the same strings on each run, so the round number printed on a failure is
  // enough to find the string again. Lengths run from 0 to 119 and the bytes take all values, NUL
  // included.
  std::mt19937 rng(7);
  for (int round = 0; round < 500; round++) {
    std::string s(rng() % 120, '\0');
    for (char &ch : s)
      ch = (char)rng();
    ASSERT_EQ(checkpoint_checksum(s.data(), s.size()), reference_crc(s)) << round;
  }
}

TEST_F(Checkpoint, WrittenLineAndRoundTrip)
{
  EXPECT_EQ(write(70, 73, 1234, 0), "");
  std::string first = line_for(P, 70, 73, 4620, "tolvan 0.14zuz4-Win", 1234, 0);
  EXPECT_EQ(read_file("M66362159.ckp"), first);
  // The new content goes to the ".write" name first, and nothing of that name may remain after a
  // successful write. There is no backup yet because there was no earlier checkpoint to keep.
  EXPECT_FALSE(exists("M66362159.ckp.write"));
  EXPECT_FALSE(exists("M66362159.ckp.bu"));

  read_result r = read(70, 73, 3);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.cur_class, 1234);
  EXPECT_EQ(r.factors, 0);
  EXPECT_EQ(r.out, "");

  // The next checkpoint keeps the previous one as the backup.
  EXPECT_EQ(write(70, 73, 4619, 3), "");
  EXPECT_EQ(read_file("M66362159.ckp"), line_for(P, 70, 73, 4620, "tolvan 0.14zuz4-Win", 4619, 3));
  EXPECT_EQ(read_file("M66362159.ckp.bu"), first);
  r = read(70, 73, 1);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.cur_class, 4619);
  EXPECT_EQ(r.factors, 3);

  // 420 classes are part of the line.
  mystuff.num_classes = 420;
  // The lowest class is used here with 420 classes. Only the file is checked; TearDown puts the
  // class count back.
  write(1, 64, 0, 0);
  EXPECT_EQ(read_file("M66362159.ckp"), line_for(P, 1, 64, 420, "tolvan 0.14zuz4-Win", 0, 0));
}

TEST_F(Checkpoint, NoFileAtAll)
{
  for (int verbosity : {0, 1, 2, 3}) {
    SCOPED_TRACE(verbosity);
    read_result r = read(70, 71, verbosity);
    EXPECT_EQ(r.code, 0);
    // Class 0 is a valid stored class, so "nothing read" needs a value outside the range of
    // classes.
    EXPECT_EQ(r.cur_class, -1);
    EXPECT_EQ(r.factors, 0);
    EXPECT_EQ(r.out, verbosity >= 2 ? "No checkpoint file \"M66362159.ckp\" found.\n" : "");
  }
}

TEST_F(Checkpoint, AcceptedContents)
{
  // Text after the first line is tolerated when it is plain junk, but "done" and "factor" lines
  // without a closing CRC are refused, as the next test shows. The factor limit is met exactly
  // here with 10 for class 0; the next test goes one over with 11.
  const struct {
    const char *name;
    std::string content;
    int cur_class, factors;
  } cases[] = {
      {"other version", line_for(P, 70, 71, 4620, "tolvan 0.13", 17, 2), 17, 2},
      {"id with blanks", line_for(P, 70, 71, 4620, "some other program 1.0", 4619, 0), 4619, 0},
      {"no line feed", without_line_feed(line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 5, 1)), 5, 1},
      {"text after the line", line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 0, 0) + "junk\n", 0, 0},
      // Class 0 is the one live class up to class 0: ten factors it can show.
      {"as many factors as the classes run can show",
       line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 0, 10), 0, 10},
      {"a record after the line", with_record(line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 4619, 0),
                                             "done\n"), 4619, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file("M66362159.ckp", c.content);
    read_result r = read(70, 71, 3);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.cur_class, c.cur_class);
    EXPECT_EQ(r.factors, c.factors);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Checkpoint, RejectedContentsAreSetAside)
{
  std::string good = line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 1234, 5);
  std::string changed_digit = good;
  changed_digit[good.find(": 1234") + 3] = '3'; // class 1334, checksum unchanged
  std::string no_colon = good;
  // Removes the colon alone and leaves the blank, so the program name runs straight into the class
  // number.
  no_colon.erase(no_colon.find(": "), 1);
  std::string long_id = line_for(P, 70, 71, 4620, std::string(80, 'x'), 1, 0); // cut at 99 bytes

  // The loop below compares these by pointer, not by text, so a case has to use the two variables
  // and not a string literal of its own.
  const char *const mismatch = "does not match";
  const char *const bad = "Bad content";
  // The kind follows from the start of the line. Content that does not begin with "66362159 70 71
  // 4620 " is a mismatch, the empty file included; content that does begin so but fails later is
  // bad. The damaged record changes offset 12 after the line: "done" and its line feed take 5
  // bytes and "factor " takes 7, so the 5 becomes a 6 under an unchanged CRC.
  const struct {
    const char *name;
    std::string content;
    const char *kind;
    const char *reason = nullptr; // the line that says why a record is bad
  } cases[] = {
      {"changed digit", changed_digit, bad},
      {"other stage", line_for(P, 71, 72, 4620, "tolvan 0.14zuz4-Win", 3, 0), mismatch},
      {"other exponent", line_for(P + 2, 70, 71, 4620, "tolvan 0.14zuz4-Win", 3, 0), mismatch},
      {"other class count", line_for(P, 70, 71, 420, "tolvan 0.14zuz4-Win", 3, 0), mismatch},
      {"class equals classes", line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 4620, 0), bad},
      {"class -1", line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", -1, 0), bad},
      {"negative factors", line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 10, -1), bad},
      {"missing colon", no_colon, bad},
      {"empty identification", line_for(P, 70, 71, 4620, "", 10, 0), bad},
      {"numbers missing", "66362159 70 71 4620 tolvan 0.14zuz4-Win: x y 00000000\n", bad},
      {"huge number", "66362159 70 71 4620 tolvan: 99999999999 0 00000000\n", bad},
      {"line beyond 99 bytes", long_id, bad},
      {"empty file", "", mismatch},
      // A count no run of this stage could have reached (it would overflow
      // the count of the resumed run).
      {"factor count 2147483647", line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 1234, 2147483647), bad},
      {"more factors than the classes run can show",
       line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 0, 11), bad},
      {"a damaged record", with_record(good, "done\nfactor 5\n").replace(good.size() + 12, 1, "6"), bad},
      {"a record without its CRC", good + "done\nfactor 5\n", bad},
      {"a record of more factors than counted",
       with_record(line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 1234, 1), "factor 5\nfactor 7\n"),
       bad, "it names more factors than it counts"},
      {"an unknown line in a record", with_record(good, "done\nsomething\n"), bad},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file("M66362159.ckp", c.content);
    // The message and the new name both come from the first 99 bytes. The over-long line has 115
    // bytes, so the cut falls inside its run of x, after 79 of the 80.
    std::string seen = c.content.substr(0, 99);
    read_result r = read(70, 71, 1);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.cur_class, -1);
    EXPECT_EQ(r.factors, 0);
    std::string message =
        c.kind == mismatch
            ? "Cannot use checkpoint file \"M66362159.ckp\": Content \"" + seen +
                  "\" does not match expected \"66362159 70 71 4620 \".\n"
            : "Cannot use checkpoint file \"M66362159.ckp\": Bad content \"" + seen + "\".\n";
    if (c.reason != nullptr)
      message += "  (" + std::string(c.reason) + ")\n";
    EXPECT_EQ(r.out, message + "Renamed bad checkpoint file \"M66362159.ckp\" to \"" + bad_name(seen) +
                         "\"\n");
    EXPECT_FALSE(exists("M66362159.ckp"));
    EXPECT_TRUE(exists(bad_name(seen)));
    if (exists(bad_name(seen))) {
      // Although the name comes from the cut text, the renamed file must still hold the whole
      // content.
      EXPECT_EQ(read_file(bad_name(seen)), c.content);
    }
    unlink(bad_name(seen).c_str());
  }
}

// What the end of a stage records comes back as written; the first line is
// the line an older version reads, unchanged.
TEST_F(Checkpoint, RecordRoundTrip)
{
  // M1327712233 has these two factors between 2^58 and 2^59 (classes 471
  // and 1436): a record names only factors that check out.
  const unsigned Q = 1327712233;
  // The two factors are given with the larger one first, and the read-back has to keep that order.
  // The offsets are arbitrary numbers that only need to survive the trip. The texts contain bars
  // and quotes, since stored text lines are themselves marked with a leading "| ", and that mark
  // must not be confused with the content.
  checkpoint_extra extra;
  extra.stage_complete = true;
  extra.factors = {"510033620087539567", "307367814308310857"};
  extra.text_offset = 1234;
  extra.text = "[Mon Dec 21 03:10:52 2026]\nUID: a|b/c, found 2 factors for M66362159 from 2^70 to 2^71\n";
  extra.json_offset = 99;
  extra.json = "{\"status\":\"F\",\"user\":\"| \\\"x\"}\n";
  testing::internal::CaptureStdout();
  checkpoint_write_extra(Q, 58, 59, 4611, 2, extra);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string file = read_file("M1327712233.ckp");
  const std::string plain = line_for(Q, 58, 59, 4620, "tolvan 0.14zuz4-Win", 4611, 2);
  // Checks the first line on its own before the whole file, so a failure shows whether the part
  // that older versions read is affected.
  EXPECT_EQ(file.compare(0, plain.size(), plain), 0) << file;
  EXPECT_EQ(file, with_record(plain, "done\nfactor 510033620087539567\nfactor 307367814308310857\n"
                                     "text 1234\n| [Mon Dec 21 03:10:52 2026]\n"
                                     "| UID: a|b/c, found 2 factors for M66362159 from 2^70 to 2^71\n"
                                     "json 99\n| {\"status\":\"F\",\"user\":\"| \\\"x\"}\n"));

  checkpoint_extra back;
  int cur_class = 0, factors = 0;
  // Stops the test on failure, because the fields compared below mean nothing unless the read
  // succeeded.
  ASSERT_EQ(checkpoint_read_extra(Q, 58, 59, &cur_class, &factors, 3, &back), 1);
  EXPECT_EQ(cur_class, 4611);
  EXPECT_EQ(factors, 2);
  EXPECT_TRUE(back.stage_complete);
  EXPECT_EQ(back.factors, extra.factors);
  EXPECT_EQ(back.text_offset, 1234);
  EXPECT_EQ(back.text, extra.text);
  EXPECT_EQ(back.json_offset, 99);
  EXPECT_EQ(back.json, extra.json);

  // Without anything to record the file stays the one line.
  checkpoint_write_extra(Q, 58, 59, 5, 0, checkpoint_extra());
  EXPECT_EQ(read_file("M1327712233.ckp"), line_for(Q, 58, 59, 4620, "tolvan 0.14zuz4-Win", 5, 0));
  // The same object is passed again while it still holds the earlier record, so the checks below
  // also prove that a read clears what the file does not contain.
  ASSERT_EQ(checkpoint_read_extra(Q, 58, 59, &cur_class, &factors, 3, &back), 1);
  EXPECT_FALSE(back.stage_complete);
  EXPECT_TRUE(back.factors.empty() && back.text.empty() && back.json.empty());
}

// The factors a record names are checked before a resume reports them: each
// must be 2kp + 1 with k in the stage, from a class already run, and divide
// 2^p - 1; and they must account for the count. M1327712233 has two factors
// between 2^58 and 2^59, in classes 471 and 1436.
TEST_F(Checkpoint, RecordedFactorsAreChecked)
{
  const unsigned Q = 1327712233;
  const std::string f471 = "510033620087539567", f1436 = "307367814308310857";
  // The class limit is inclusive: the factor of class 471 is accepted with 471 as the last class
  // run. With 1000 as the last class, the same factor passes and the one from class 1436 is named.
  // The candidate that divides nothing is the class 471 factor plus 2 * 4620 * Q, the next k of
  // that class (192072351 + 4620 = 192076971), so form, range and class are right and only the
  // division can reject it.
  const struct {
    const char *name;
    int cur_class, factors;
    std::string record;
    const char *reason; // nullptr: accepted
  } cases[] = {
      {"both real factors", 1436, 2, "factor " + f471 + "\nfactor " + f1436 + "\n", nullptr},
      {"a stage recorded as complete", 4619, 2,
       "done\nfactor " + f1436 + "\nfactor " + f471 + "\n", nullptr},
      {"a candidate of the stage that divides nothing", 1436, 1,
       "factor 510045888148572487\n", // k = 192076971, class 471
       "the recorded factor 510045888148572487 does not divide M1327712233"},
      {"not of the form 2kp + 1", 1436, 1, "factor 510033620087539569\n",
       "the recorded factor 510033620087539569 is no candidate of this stage up to class 1436"},
      {"a factor from a class not run yet", 1000, 2, "factor " + f471 + "\nfactor " + f1436 + "\n",
       "the recorded factor 307367814308310857 is no candidate of this stage up to class 1000"},
      {"k below the stage", 1436, 1, "factor 26554244661\n", // k = 10
       "the recorded factor 26554244661 is no candidate of this stage up to class 1436"},
      {"a number of 2^96 and more", 1436, 1, "factor 79228162514264337593543950337\n",
       "the recorded factor 79228162514264337593543950337 is no candidate of this stage up to "
       "class 1436"},
      {"a count without factor records", 1436, 2, "done\n", "it counts 2 factors but names 0"},
      {"fewer records than counted", 1436, 2, "factor " + f471 + "\n",
       "it counts 2 factors but names 1"},
      {"complete before the last class, without a factor", 1000, 0, "done\n",
       "it records the stage as complete without a factor, but class 1007 was not run"},
      {"complete before the last class, with a factor (StopAfterFactor)", 471, 1,
       "done\nfactor " + f471 + "\n", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content =
        with_record(line_for(Q, 58, 59, 4620, "tolvan 0.14zuz4-Win", c.cur_class, c.factors), c.record);
    write_file("M1327712233.ckp", content);
    checkpoint_extra extra;
    int cur_class = 0, factors = 0;
    testing::internal::CaptureStdout();
    const int code = checkpoint_read_extra(Q, 58, 59, &cur_class, &factors, 1, &extra);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.reason == nullptr) {
      EXPECT_EQ(code, 1) << out;
      EXPECT_EQ(factors, c.factors);
      EXPECT_EQ(extra.factors.size(), (size_t)c.factors);
      // An accepted file is not renamed, so the checks on the renamed file do not apply.
      continue;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(factors, 0);
    EXPECT_TRUE(extra.factors.empty());
    const std::string seen = content.substr(0, 99);
    const std::string bad = "M1327712233.ckp.bad-" + hex8(reference_crc(seen));
    EXPECT_EQ(out, "Cannot use checkpoint file \"M1327712233.ckp\": Bad content \"" + seen + "\".\n  (" +
                       c.reason + ")\nRenamed bad checkpoint file \"M1327712233.ckp\" to \"" + bad +
                       "\"\n");
    EXPECT_EQ(read_file(bad), content);
    unlink(bad.c_str());
  }
}

TEST_F(Checkpoint, FallbackToTheBackup)
{
  std::string backup = line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 99, 1);
  std::string broken = line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 100, 1);
  // Counted from the end there is the line feed, the last digit and then this one. Flipping its
  // lowest bit always changes the character: '4' becomes '5' and 'A' becomes '@'.
  broken[broken.size() - 3] ^= 1; // checksum damaged
  write_file("M66362159.ckp", broken);
  write_file("M66362159.ckp.bu", backup);

  read_result r = read(70, 71, 2);
  // A resume from the backup returns the same code as one from the main file; only the class and
  // the messages show the difference.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.cur_class, 99);
  EXPECT_EQ(r.factors, 1);
  EXPECT_EQ(r.out, "Cannot use checkpoint file \"M66362159.ckp\": Bad content \"" + broken + "\".\n"
                   "Renamed bad checkpoint file \"M66362159.ckp\" to \"" + bad_name(broken) + "\"\n"
                   "Renamed backup file \"M66362159.ckp.bu\" to \"M66362159.ckp\", trying to load it.\n");
  // The backup is moved, not copied. It becomes the main file and leaves no second copy behind, so
  // the next write can rotate it as usual.
  EXPECT_EQ(read_file("M66362159.ckp"), backup);
  EXPECT_FALSE(exists("M66362159.ckp.bu"));
  EXPECT_EQ(read_file(bad_name(broken)), broken);
}

// The backup is first renamed to the main name and then rejected like any other main file. That is
// why its new name starts with "M66362159.ckp.bad-" and not with the backup's name, and why both
// main and backup are gone at the end.
TEST_F(Checkpoint, BadBackupEndsTheFallback)
{
  std::string broken = "66362159 70 71 4620 tolvan 0.14zuz4-Win: 1 0 00000000\n";
  std::string other_stage = line_for(P, 69, 70, 4620, "tolvan 0.14zuz4-Win", 1, 0);
  write_file("M66362159.ckp", broken);
  write_file("M66362159.ckp.bu", other_stage);
  // Verbosity 0 silences the messages but not the renaming.
  read_result r = read(70, 71, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.cur_class, -1);
  EXPECT_EQ(r.factors, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists("M66362159.ckp"));
  EXPECT_FALSE(exists("M66362159.ckp.bu"));
  EXPECT_EQ(read_file(bad_name(broken)), broken);
  EXPECT_EQ(read_file(bad_name(other_stage)), other_stage);
}

TEST_F(Checkpoint, MessagesByVerbosity)
{
  std::string broken = "66362159 70 71 4620 tolvan 0.14zuz4-Win: 1 0 00000000\n";
  std::string backup = line_for(P, 70, 71, 4620, "tolvan 0.14zuz4-Win", 7, 0);
  const std::string bad = "Cannot use checkpoint file \"M66362159.ckp\": Bad content \"" + broken + "\".\n";
  const std::string renamed =
      "Renamed bad checkpoint file \"M66362159.ckp\" to \"" + bad_name(broken) + "\"\n";
  const std::string loading =
      "Renamed backup file \"M66362159.ckp.bu\" to \"M66362159.ckp\", trying to load it.\n";
  // Indexed by verbosity: 1 reports the rejection and the renaming, and from 2 on the switch to
  // the backup is reported as well.
  const std::string expected[4] = {"", bad + renamed, bad + renamed + loading, bad + renamed + loading};
  for (int verbosity = 0; verbosity <= 3; verbosity++) {
    SCOPED_TRACE(verbosity);
    // The previous round moved all the files, so the rejected file is removed and the other two
    // are written again to give each verbosity the same start.
    unlink(bad_name(broken).c_str());
    write_file("M66362159.ckp", broken);
    write_file("M66362159.ckp.bu", backup);
    read_result r = read(70, 71, verbosity);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.cur_class, 7);
    EXPECT_EQ(r.out, expected[verbosity]);
  }
}

TEST_F(Checkpoint, WriteThatCannotCreateKeepsTheOldFiles)
{
  write(70, 71, 1, 0);
  write(70, 71, 2, 0);
  std::string ckp = read_file("M66362159.ckp"), bu = read_file("M66362159.ckp.bu");
  // A directory under the temporary name makes opening it for writing fail even for root, which
  // removed permissions would not do.
  ASSERT_EQ(mkdir("M66362159.ckp.write", 0755), 0);
  EXPECT_EQ(write(70, 71, 3, 0), "WARNING: Could not create checkpoint file \"M66362159.ckp.write\"\n");
  EXPECT_EQ(read_file("M66362159.ckp"), ckp);
  // The backup must be unchanged too: had the rotation started before the new file was complete,
  // the checkpoint of class 2 would have replaced that of class 1 here.
  EXPECT_EQ(read_file("M66362159.ckp.bu"), bu);
}

TEST_F(Checkpoint, FullDiskKeepsTheOldFiles)
{
  write(70, 71, 1, 0);
  write(70, 71, 2, 0);
  std::string ckp = read_file("M66362159.ckp"), bu = read_file("M66362159.ckp.bu");
  // On Linux /dev/full can be opened, but writes to it fail as on a full disk. The failure thus
  // comes after the file was opened, unlike in the test above.
  ASSERT_EQ(symlink("/dev/full", "M66362159.ckp.write"), 0);
  EXPECT_EQ(write(70, 71, 3, 0),
            "WARNING: Could not write checkpoint file \"M66362159.ckp.write\", 0 chars written.\n");
  EXPECT_EQ(read_file("M66362159.ckp"), ckp);
  EXPECT_EQ(read_file("M66362159.ckp.bu"), bu);
  read_result r = read(70, 71, 1);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.cur_class, 2);
}

TEST_F(Checkpoint, ShortWriteReportsTheCount)
{
  write(70, 71, 1, 0);
  std::string ckp = read_file("M66362159.ckp");
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  // Text still buffered at the fork would be printed twice, the second time by the child into the
  // pipe.
  fflush(stdout);
  // The size limit and the ignored signal would stay in force for the whole test process, so they
  // are set in a child that ends right after the write.
  pid_t pid = fork();
  if (pid == 0) {
    // A file size limit makes write() stop after 40 bytes, like a disk that
    // fills up in the middle of the line.
    dup2(pipe_fd[1], STDOUT_FILENO);
    // By default this signal ends the process. When it is ignored, the write past the limit
    // returns an error that checkpoint_write can report.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 40 bytes. The limit applies to files and not to pipes, so the
    // warning still reaches the parent.
    struct rlimit limit = {40, 40};
    setrlimit(RLIMIT_FSIZE, &limit);
    checkpoint_write(P, 70, 71, 2, 0);
    fflush(stdout);
    // Leaves without the exit handlers and without returning into the test framework, so the child
    // does not run TearDown and remove the directory the parent still needs. It does not flush
    // stdio either, hence the fflush before it.
    _exit(0);
  }
  // While the parent holds its own copy of the write end open, the loop below would never see the
  // end of the pipe.
  close(pipe_fd[1]);
  std::string out;
  char buffer[256];
  ssize_t got;
  // The global qualifier is needed because the fixture's own read hides the system call.
  while ((got = ::read(pipe_fd[0], buffer, sizeof(buffer))) > 0)
    out.append(buffer, (size_t)got);
  close(pipe_fd[0]);
  int status;
  // The child has to be finished before the files are examined, and waiting also keeps it from
  // staying behind as a zombie.
  waitpid(pid, &status, 0);
  EXPECT_EQ(out, "WARNING: Could not write checkpoint file \"M66362159.ckp.write\", 40 chars written.\n");
  EXPECT_EQ(read_file("M66362159.ckp"), ckp);
  // Only one complete checkpoint was ever written, so a backup could only come from a rotation
  // done for the failed write.
  EXPECT_FALSE(exists("M66362159.ckp.bu"));
}

TEST_F(Checkpoint, DeleteRemovesAllButRejectedFiles)
{
  write(70, 71, 1, 0);
  write(70, 71, 2, 0);
  // Stands for a write that was cut off halfway, which the delete has to clear away along with the
  // main file and the backup.
  write_file("M66362159.ckp.write", "partial");
  write_file("M66362159.ckp.bad-12345678", "kept for inspection");
  write_file("M66362161.ckp", "another exponent");
  checkpoint_delete(P);
  EXPECT_FALSE(exists("M66362159.ckp"));
  EXPECT_FALSE(exists("M66362159.ckp.bu"));
  EXPECT_FALSE(exists("M66362159.ckp.write"));
  EXPECT_TRUE(exists("M66362159.ckp.bad-12345678"));
  EXPECT_TRUE(exists("M66362161.ckp"));
  checkpoint_delete(P); // nothing left: no complaint
}

} // namespace
