// Checkpoint files "M<p>.ckp": one text line saying which class of which stage
// was finished last, protected by a CRC so that a damaged file is recognised
// and set aside instead of silently skipping or repeating work. A new
// checkpoint is written and synced under ".write" and then renamed over the
// old one, which survives as a hard-linked ".bu" backup: at every instant a
// crash leaves a complete "M<p>.ckp" (old or new), never a gap.
//
// The first line is all an older version reads (it stops after the CRC), so
// what the end of a stage needs is added as further lines, protected by a CRC
// line of their own over the whole text before it:
//   done                  the stage is complete
//   factor <decimal>      every factor found in the stage so far
//   text <offset>         result lines that must stand in the results file
//   | <line>              after <offset>, one per line
//   json <offset>         the same for the JSON results file
//   crc <CRC>
// The CRC only detects damage: the factors a record names are checked to be
// factors of M(p) from the classes run before a record is believed.
#include "checkpoint/checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/mystuff.h"
#include "engine/candidates.h"
#include "engine/factor_check.h"
#include "platform/platform.h"

namespace {

constexpr unsigned CRC32_POLYNOMIAL = 0x04C11DB7u;
// The shortest line ever written is 44 characters long; anything under this is
// certainly a failed write.
constexpr size_t CHECKPOINT_MIN_CHARS = 35;
// The first line is far shorter than this; the whole file, with the lines a
// stage end may add, far shorter than the second limit.
constexpr size_t CHECKPOINT_READ_MAX = 99;
constexpr size_t CHECKPOINT_FILE_MAX = 65536;

struct checkpoint_names {
  char ckp[32];   // "M%u.ckp"  is at most 15 characters
  char bu[32];
  char write[32];
};

checkpoint_names names_for(unsigned exponent)
{
  checkpoint_names n;
  snprintf(n.ckp, sizeof(n.ckp), "M%u.ckp", exponent);
  snprintf(n.bu, sizeof(n.bu), "M%u.ckp.bu", exponent);
  snprintf(n.write, sizeof(n.write), "M%u.ckp.write", exponent);
  return n;
}

// Fields 1 to 7 of the line, the text the checksum covers.
int format_fields(char *out, size_t size, unsigned exponent, int bit_min, int bit_max,
                  const char *program, int cur_class, int num_factors)
{
  return snprintf(out, size, "%u %d %d %d %s: %d %d", exponent, bit_min, bit_max,
                  (int)mystuff.num_classes, program, cur_class, num_factors);
}

// Makes the renames durable: without this a power cut could bring back the
// directory entries from before the rename although the data blocks are on disk.
void sync_current_directory(void)
{
  os_sync_directory(".");
}

// "%d" read with strtol so that an out-of-range number in a foreign file is a
// plain mismatch, not undefined behaviour.
bool parse_int(const char **p, int *value)
{
  char *end;
  errno = 0;
  long v = strtol(*p, &end, 10);
  if (end == *p || errno == ERANGE || v < -2147483647L - 1 || v > 2147483647L)
    return false;
  *value = (int)v;
  *p = end;
  return true;
}

// The lines after the first one, without the final CRC line.
std::string encode_extra(const checkpoint_extra &extra)
{
  std::string s;
  if (extra.stage_complete)
    s += "done\n";
  for (const std::string &f : extra.factors)
    s += "factor " + f + "\n";
  auto block = [&s](const char *name, long long offset, const std::string &text) {
    if (text.empty())
      return;
    s += std::string(name) + " " + std::to_string(offset) + "\n";
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos)
        end = text.size();
      s += "| " + text.substr(pos, end - pos) + "\n";
      pos = end + 1;
    }
  };
  block("text", extra.text_offset, extra.text);
  block("json", extra.json_offset, extra.json);
  return s;
}

bool starts_like_extra(const std::string &content, size_t rest)
{
  for (const char *word : {"done\n", "factor ", "text ", "json ", "crc "})
    if (content.compare(rest, strlen(word), word) == 0)
      return true;
  return false;
}

// "<word><digits>" exactly, the digits a file length.
bool parse_offset(const std::string &line, const char *word, long long *offset)
{
  const size_t n = strlen(word);
  if (line.compare(0, n, word) != 0 || line.size() == n || line.size() > n + 18 ||
      line.find_first_not_of("0123456789", n) != std::string::npos)
    return false;
  *offset = strtoll(line.c_str() + n, nullptr, 10);
  return true;
}

// Parses the lines after the first one (`rest` starts right after its line
// feed; `content` is the whole file). False when they are not a complete,
// undamaged record.
bool decode_extra(const std::string &content, size_t rest, checkpoint_extra *extra)
{
  const size_t crc_at = content.rfind("crc ");
  if (crc_at == std::string::npos || crc_at < rest || (crc_at > 0 && content[crc_at - 1] != '\n'))
    return false;
  char expected[32];
  snprintf(expected, sizeof(expected), "crc %08X\n", checkpoint_checksum(content.data(), crc_at));
  if (content.compare(crc_at, std::string::npos, expected) != 0)
    return false;

  std::string *block = nullptr;
  size_t pos = rest;
  while (pos < crc_at) {
    const size_t end = content.find('\n', pos);
    const std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    if (line.compare(0, 2, "| ") == 0 && block != nullptr) {
      *block += line.substr(2) + "\n";
      continue;
    }
    block = nullptr;
    long long offset;
    if (line == "done") {
      extra->stage_complete = true;
    } else if (line.compare(0, 7, "factor ") == 0 && line.size() > 7 &&
               line.find_first_not_of("0123456789", 7) == std::string::npos) {
      extra->factors.push_back(line.substr(7));
    } else if (parse_offset(line, "text ", &offset) && extra->text.empty()) {
      extra->text_offset = offset;
      block = &extra->text;
    } else if (parse_offset(line, "json ", &offset) && extra->json.empty()) {
      extra->json_offset = offset;
      block = &extra->json;
    } else {
      return false;
    }
  }
  return true;
}

// A stage finds its factors only in the classes that can hold candidates, and
// a class shows at most RES_MAX_FACTORS of them: a checkpoint that names a
// class outside the stage, or more factors than the classes run so far can
// have shown, was not written by a run of this stage.
bool plausible_progress(unsigned exponent, int bit_min, int cur_class, int num_factors)
{
  if (cur_class < 0 || (unsigned)cur_class >= mystuff.num_classes || num_factors < 0)
    return false;
  uint64_t k_base = k_for_bit_level(bit_min, exponent);
  k_base -= k_base % mystuff.num_classes;
  long long live = 0;
  for (int c = 0; c <= cur_class; c++)
    live += class_is_live(c, exponent, k_base) ? 1 : 0;
  return (long long)num_factors <= live * RES_MAX_FACTORS;
}

// The factors a record names must be the stage's own, each a divisor of
// M(p) from a class already run, and they must account for the count: a
// class shows at most RES_MAX_FACTORS factors, so fewer names than counted
// are possible only behind a class that showed its maximum. A stage ends
// before its last live class only with StopAfterFactor and a factor, so a
// complete record without factors must lie past every live class. Empty
// when the record is sound, else why not.
std::string record_problem(unsigned exponent, int bit_min, int bit_max, int cur_class,
                           int num_factors, const checkpoint_extra &extra)
{
  const size_t named = extra.factors.size();
  if (named > (size_t)num_factors)
    return "it names more factors than it counts";
  if (named < (size_t)num_factors && named < (size_t)RES_MAX_FACTORS)
    return "it counts " + std::to_string(num_factors) + " factor" + (num_factors == 1 ? "" : "s") +
           " but names " + std::to_string(named);
  for (const std::string &f : extra.factors) {
    const int r =
        check_recorded_factor(f, exponent, bit_min, bit_max, cur_class, mystuff.num_classes);
    if (r == FACTOR_NOT_DIVISOR)
      return "the recorded factor " + f + " does not divide M" + std::to_string(exponent);
    if (r != FACTOR_OK)
      return "the recorded factor " + f + " is no candidate of this stage up to class " +
             std::to_string(cur_class);
  }
  if (extra.stage_complete && num_factors == 0) {
    uint64_t k_base = k_for_bit_level(bit_min, exponent);
    k_base -= k_base % mystuff.num_classes;
    for (int c = cur_class + 1; c < (int)mystuff.num_classes; c++)
      if (class_is_live(c, exponent, k_base))
        return "it records the stage as complete without a factor, but class " +
               std::to_string(c) + " was not run";
  }
  return std::string();
}

} // namespace

unsigned checkpoint_checksum(const char *text, size_t length)
{
  unsigned crc = 0;
  for (size_t i = 0; i < length; i++) {
    unsigned char byte = (unsigned char)text[i];
    for (int bit = 7; bit >= 0; bit--) {
      unsigned data_bit = (byte >> bit) & 1u;
      unsigned out_bit = crc >> 31;
      crc <<= 1;
      if (out_bit != data_bit)
        crc ^= CRC32_POLYNOMIAL;
    }
  }
  return crc;
}

void checkpoint_write(unsigned exponent, int bit_min, int bit_max, int cur_class, int num_factors)
{
  checkpoint_write_extra(exponent, bit_min, bit_max, cur_class, num_factors, checkpoint_extra());
}

int checkpoint_write_extra(unsigned exponent, int bit_min, int bit_max, int cur_class,
                           int num_factors, const checkpoint_extra &extra)
{
  checkpoint_names n = names_for(exponent);

  int fd = os_create_truncate(n.write);
  if (fd < 0) {
    printf("WARNING: Could not create checkpoint file \"%s\"\n", n.write);
    return CHECKPOINT_NOT_WRITTEN;
  }

  char fields[160];
  int length = format_fields(fields, sizeof(fields), exponent, bit_min, bit_max, TOLVAN_VERSION,
                             cur_class, num_factors);
  char first[200];
  snprintf(first, sizeof(first), "%s %08X\n", fields, checkpoint_checksum(fields, (size_t)length));
  std::string content = first;
  if (extra.stage_complete || !extra.factors.empty() || !extra.text.empty() ||
      !extra.json.empty()) {
    content += encode_extra(extra);
    char crc[32];
    snprintf(crc, sizeof(crc), "crc %08X\n", checkpoint_checksum(content.data(), content.size()));
    content += crc;
  }
  const size_t line_length = content.size();

  // write(2) directly, not stdio: its result is what really reached the file,
  // so a full disk shows up here as a short count.
  size_t written = 0;
  while (written < line_length) {
    ssize_t r = write(fd, content.data() + written, line_length - written);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    written += (size_t)r;
  }
  bool stored = os_sync(fd) == 0;
  stored = close(fd) == 0 && stored;

  // A partial file would be rejected when read back; keep the old checkpoint.
  if (written < CHECKPOINT_MIN_CHARS || written < line_length || !stored) {
    printf("WARNING: Could not write checkpoint file \"%s\", %u chars written.\n", n.write,
           (unsigned)written);
    return CHECKPOINT_NOT_WRITTEN;
  }

  // The old checkpoint becomes the backup by a second name, so "M<p>.ckp"
  // exists throughout; rename() then swaps in the new one atomically.
  remove(n.bu);
  if (os_hard_link(n.ckp, n.bu) != 0 && errno != ENOENT)
    rename(n.ckp, n.bu); // file system without hard links: accept a short gap
  if (os_replace_file(n.write, n.ckp) != 0) {
    printf("WARNING: rename %s to %s failed.\n", n.write, n.ckp);
    return CHECKPOINT_NOT_WRITTEN;
  }
  sync_current_directory();
  return CHECKPOINT_WRITTEN;
}

int checkpoint_read(unsigned exponent, int bit_min, int bit_max, int *cur_class, int *num_factors,
                    int verbosity)
{
  checkpoint_extra extra;
  return checkpoint_read_extra(exponent, bit_min, bit_max, cur_class, num_factors, verbosity,
                               &extra);
}

namespace {

// What a checkpoint's content says for the stage.
enum verdict { CONTENT_VALID, CONTENT_OTHER_STAGE, CONTENT_BAD };

// Judges the whole text of a checkpoint for the stage; on CONTENT_VALID the
// class, count and record are filled in, on CONTENT_BAD *problem may say why.
verdict judge_content(const std::string &file_text, unsigned exponent, int bit_min, int bit_max,
                      int *cur_class, int *num_factors, checkpoint_extra *extra,
                      std::string *problem)
{
  *extra = checkpoint_extra();
  const char *content = file_text.c_str();
  char expected[64];
  snprintf(expected, sizeof(expected), "%u %d %d %d ", exponent, bit_min, bit_max,
           (int)mystuff.num_classes);
  const size_t prefix_length = strlen(expected);
  if (strncmp(content, expected, prefix_length) != 0)
    return CONTENT_OTHER_STAGE;

  const char *id_start = content + prefix_length;
  const char *id_end = strstr(id_start, ": ");
  int found_class = -1, found_factors = 0;
  std::string program;
  if (id_end == nullptr || (size_t)(id_end - content) >= CHECKPOINT_READ_MAX)
    return CONTENT_BAD;
  // A file of another program version is fine as long as it is consistent.
  if (id_end == id_start)
    program = TOLVAN_VERSION;
  else
    program.assign(id_start, (size_t)(id_end - id_start));
  const char *p = id_end + 2;
  if (!parse_int(&p, &found_class) || !parse_int(&p, &found_factors))
    return CONTENT_BAD;

  char fields[2 * CHECKPOINT_READ_MAX + 64];
  int length = format_fields(fields, sizeof(fields), exponent, bit_min, bit_max, program.c_str(),
                             found_class, found_factors);
  char rebuilt[sizeof(fields) + 16];
  int rebuilt_length = snprintf(rebuilt, sizeof(rebuilt), "%s %08X", fields,
                                checkpoint_checksum(fields, (size_t)length));
  if (strncmp(content, rebuilt, (size_t)rebuilt_length) != 0)
    return CONTENT_BAD;
  if (!plausible_progress(exponent, bit_min, found_class, found_factors))
    return CONTENT_BAD;
  // Lines after the first one that start like the record are the record
  // and must be undamaged; any other text there was never ours to read.
  const size_t rest = (size_t)rebuilt_length + 1;
  if (file_text.size() > rest && starts_like_extra(file_text, rest)) {
    if (file_text[rest - 1] != '\n' || !decode_extra(file_text, rest, extra)) {
      *extra = checkpoint_extra();
      return CONTENT_BAD;
    }
    *problem = record_problem(exponent, bit_min, bit_max, found_class, found_factors, *extra);
    if (!problem->empty()) {
      *extra = checkpoint_extra();
      return CONTENT_BAD;
    }
  }
  *cur_class = found_class;
  *num_factors = found_factors;
  return CONTENT_VALID;
}

// The file's text up to a NUL (a NUL is damage, as a C string would see it);
// false when it cannot be opened.
bool read_text(const char *name, std::string *text)
{
  FILE *f = fopen(name, "r");
  if (f == nullptr)
    return false;
  std::string whole(CHECKPOINT_FILE_MAX, '\0');
  size_t got = fread(&whole[0], 1, CHECKPOINT_FILE_MAX, f);
  whole.resize(got);
  fclose(f);
  *text = whole.substr(0, whole.find('\0'));
  return true;
}

} // namespace

int checkpoint_read_extra(unsigned exponent, int bit_min, int bit_max, int *cur_class,
                          int *num_factors, int verbosity, checkpoint_extra *extra)
{
  *cur_class = -1;
  *num_factors = 0;
  *extra = checkpoint_extra();
  checkpoint_names n = names_for(exponent);

  std::string file_text;
  if (!read_text(n.ckp, &file_text)) {
    if (verbosity >= 2)
      printf("No checkpoint file \"%s\" found.\n", n.ckp);
    return 0;
  }
  // Messages quote as much as one line can hold.
  const std::string shown_text = file_text.substr(0, CHECKPOINT_READ_MAX);
  const char *shown = shown_text.c_str();

  int found_class, found_factors;
  std::string problem;
  const verdict v = judge_content(file_text, exponent, bit_min, bit_max, &found_class,
                                  &found_factors, extra, &problem);
  if (v == CONTENT_VALID) {
    *cur_class = found_class;
    *num_factors = found_factors;
    return 1;
  }
  if (verbosity >= 1 && v == CONTENT_OTHER_STAGE)
    printf("Cannot use checkpoint file \"%s\": Content \"%s\" does not match expected \"%u %d %d "
           "%d \".\n",
           n.ckp, shown, exponent, bit_min, bit_max, (int)mystuff.num_classes);
  if (verbosity >= 1 && v == CONTENT_BAD) {
    printf("Cannot use checkpoint file \"%s\": Bad content \"%s\".\n", n.ckp, shown);
    if (!problem.empty())
      printf("  (%s)\n", problem.c_str());
  }

  // Keep the rejected file for inspection under a name of its own content's
  // checksum, then fall back to the previous checkpoint.
  char bad[40];
  snprintf(bad, sizeof(bad), "M%u.ckp.bad-%08X", exponent,
           checkpoint_checksum(file_text.data(), std::min(file_text.size(), CHECKPOINT_READ_MAX)));
  if (rename(n.ckp, bad) != 0)
    return 0; // the bad file still holds the name: the backup must not replace it
  if (verbosity >= 1)
    printf("Renamed bad checkpoint file \"%s\" to \"%s\"\n", n.ckp, bad);
  if (rename(n.bu, n.ckp) != 0)
    return 0;
  if (verbosity >= 2)
    printf("Renamed backup file \"%s\" to \"%s\", trying to load it.\n", n.bu, n.ckp);
  return checkpoint_read_extra(exponent, bit_min, bit_max, cur_class, num_factors, verbosity,
                               extra);
}

int checkpoint_peek(unsigned exponent, int *bit_min, int *bit_max, int *cur_class, int *num_factors,
                    checkpoint_extra *extra)
{
  std::string text;
  if (!read_text(names_for(exponent).ckp, &text))
    return 0;
  unsigned p;
  int low, high, classes;
  if (sscanf(text.c_str(), "%u %d %d %d ", &p, &low, &high, &classes) != 4 || p != exponent ||
      classes != (int)mystuff.num_classes)
    return 0;
  std::string problem;
  if (judge_content(text, exponent, low, high, cur_class, num_factors, extra, &problem) !=
      CONTENT_VALID)
    return 0;
  *bit_min = low;
  *bit_max = high;
  return 1;
}

void checkpoint_delete(unsigned exponent)
{
  checkpoint_names n = names_for(exponent);
  // The working name last: a kill in between leaves "M<p>.ckp", which the
  // start-up sweep of a finished stage finds, never a lone backup that no
  // one looks for until a damaged checkpoint of a later run falls back to it.
  remove(n.write);
  remove(n.bu);
  remove(n.ckp);
}
