// The work file: one Factor= line per assignment, read afresh every time and
// rewritten after every stage. Lines are read in pieces of 100 characters; the
// rewrite keeps every byte of the lines it does not touch (long lines, NUL
// bytes, CR LF endings included) and replaces the file atomically, so that a
// crash at any moment leaves either the old or the new work file, never a
// truncated one or none. The new file is written beside the real work file (a
// symbolic link followed), so the rename never crosses file systems and never
// replaces a link by a plain file.
#include "workfiles/worktodo.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workfiles/addfile.h"
#include "workfiles/locking.h"

namespace {

// Largest k the kernels handle is just below 2^64; the margin keeps rounding
// in the k bounds away from it. Compared as the float value of 63.9, as the
// limit has always been applied.
constexpr float K_MAX_LOG2 = 63.9f;
constexpr int BIT_LEVEL_MAX = 255;

// What one read of a line consumed: the piece of at most 100 characters that
// is parsed, plus the discarded rest of a too-long line and its line end.
struct work_unit {
  std::string bytes; // every byte consumed, in file order
  size_t piece_len;  // the first piece_len bytes are the parsed piece
  int code;
  worktodo_line line;
  size_t tail; // offset in bytes just after bit_max (codes 0 and 2)
};

// The C-locale classes, spelled out so that a user's locale cannot change how
// a work file is read.
bool is_white(int c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_control(int c)
{
  return (c >= 0 && c < 0x20) || c == 0x7f;
}

bool starts_comment(const char *p)
{
  return (p[0] == '/' && p[1] == '/') || (p[0] == '\\' && p[1] == '\\');
}

bool starts_with_factor(const char *p)
{
  static const char word[] = "factor=";
  for (int i = 0; word[i] != '\0'; i++) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z')
      c = (char)(c - 'A' + 'a');
    if (c != word[i])
      return false;
  }
  return true;
}

// A decimal number as strtoul reads it; the program's fields are 32 bits wide,
// so anything above `limit` counts as the overflow it would be there. Only
// white space may stand between the number and what must follow it, so junk
// inside a number ("1000003x", "59.5") makes the line unreadable instead of
// leaving the number in front of it.
int read_number(const char **p, unsigned long long limit, unsigned long long *value)
{
  char *end;
  errno = 0;
  unsigned long long v = strtoull(*p, &end, 10);
  if (end == *p)
    return WORKTODO_INVALID_FORMAT;
  if (errno == ERANGE || v > limit)
    return WORKTODO_INVALID_DATA;
  *value = v;
  *p = end;
  return WORKTODO_VALID;
}

// Skips white space up to `end` and the comma that must come next; false when
// something else comes first.
bool skip_to_next_number(const char **p, const char *end)
{
  const char *q = *p;
  while (q < end && is_white(*q))
    q++;
  if (q == end || *q != ',')
    return false;
  *p = q + 1;
  return true;
}

// Classifies one piece (NUL bytes included: a NUL is no white space, so a
// line that starts with one is no blank line); fills `line` and the offset of
// the text after bit_max on success.
int classify_piece(const std::string &piece, worktodo_line *line, size_t *tail)
{
  const char *s = piece.c_str();
  const char *end = s + piece.size();
  const char *p = s;
  while (p < end && is_white(*p))
    p++;
  if (p == end)
    return WORKTODO_BLANK;
  if (starts_comment(p))
    return WORKTODO_COMMENT;
  if (!starts_with_factor(p))
    return WORKTODO_NOT_FACTOR;
  p += 7;
  while (p < end && is_white(*p))
    p++;
  if (p == end)
    return WORKTODO_INVALID_FORMAT;

  // A trailing comment may contain commas of its own: count only up to it.
  int commas = 0;
  for (const char *q = p; q < end && !starts_comment(q); q++)
    if (*q == ',')
      commas++;
  if (commas == 3) {
    const char *comma = static_cast<const char *>(memchr(p, ',', (size_t)(end - p)));
    size_t n = (size_t)(comma - p);
    memcpy(line->assignment_key, p, n); // fits: the piece has at most 100 characters
    line->assignment_key[n] = '\0';
    p = comma + 1;
  } else if (commas != 2) {
    return WORKTODO_INVALID_FORMAT;
  }
  while (p < end && is_white(*p))
    p++;
  if (p < end && *p == 'M')
    p++;

  unsigned long long exponent, bit_min, bit_max;
  int r = read_number(&p, UINT_MAX, &exponent);
  if (r != WORKTODO_VALID)
    return r;
  if (!skip_to_next_number(&p, end))
    return WORKTODO_INVALID_FORMAT;
  r = read_number(&p, BIT_LEVEL_MAX, &bit_min);
  if (r != WORKTODO_VALID)
    return r;
  if (!skip_to_next_number(&p, end))
    return WORKTODO_INVALID_FORMAT;
  r = read_number(&p, BIT_LEVEL_MAX, &bit_max);
  if (r != WORKTODO_VALID)
    return r;
  // What follows bit_max is the line's own text (a comment, say), but only
  // after white space or a comment marker: "59abc" is no bit level 59.
  if (p < end && !is_white(*p) && !starts_comment(p))
    return WORKTODO_INVALID_FORMAT;
  if (bit_max <= bit_min)
    return WORKTODO_INVALID_DATA;

  line->exponent = (unsigned)exponent;
  line->bit_min = (int)bit_min;
  line->bit_max = (int)bit_max;
  *tail = (size_t)(p - s);
  return WORKTODO_VALID;
}

// A line that starts like an assignment ("Factor=" in any case, after white
// space or NUL bytes), whether or not it can be read: a user's work with a
// typo or an over-long key, which a rewrite must never drop.
bool looks_like_assignment(const std::string &bytes)
{
  size_t i = 0;
  while (i < bytes.size() && (is_white(bytes[i]) || bytes[i] == '\0'))
    i++;
  return bytes.size() - i >= 7 && starts_with_factor(bytes.c_str() + i);
}

int read_unit(FILE *f, work_unit *u)
{
  std::string &b = u->bytes;
  b.clear();
  memset(&u->line, 0, sizeof(u->line));
  u->tail = 0;
  int c = 0;
  while (b.size() < (size_t)WORKTODO_LINE_MAX && (c = getc(f)) != EOF) {
    b.push_back((char)c);
    if (c == '\n')
      break;
  }
  u->piece_len = b.size();
  if (b.empty())
    return u->code = WORKTODO_END_OF_FILE;

  // A full piece without its line feed makes the line too long, unless the
  // file ends right there. So a line of exactly 100 characters is too long
  // (its line feed would be the 101st), as is one of 99 before CR LF; the
  // discarded rest then is just that line feed.
  bool too_long = false;
  if (b.size() == (size_t)WORKTODO_LINE_MAX && b.back() != '\n') {
    c = getc(f);
    if (c != EOF) {
      too_long = true;
      b.push_back((char)c);
      while (!is_control(c) && (c = getc(f)) != EOF)
        b.push_back((char)c);
    }
  }

  std::string piece(b, 0, u->piece_len);
  int code = classify_piece(piece, &u->line, &u->tail);
  if (code == WORKTODO_VALID && too_long)
    code = WORKTODO_TOO_LONG;
  // A long run of white space hides what follows it from the piece: the rest
  // decides whether the line is blank, a comment, or one whose first 100
  // characters hold no "Factor=" (reported, never skipped in silence).
  if (code == WORKTODO_BLANK && too_long) {
    size_t i = 0;
    while (i < b.size() && is_white(b[i]))
      i++;
    if (i < b.size())
      code = starts_comment(b.c_str() + i) ? WORKTODO_COMMENT : WORKTODO_NOT_FACTOR;
  }
  return u->code = code;
}

bool is_target(const work_unit &u, unsigned exponent, int bit_min, int bit_max)
{
  return u.code == WORKTODO_VALID && u.line.exponent == exponent && u.line.bit_min == bit_min &&
         u.line.bit_max == bit_max;
}

std::string modified_line(const work_unit &u, int bit_min_new)
{
  std::string s = "Factor=";
  if (u.line.assignment_key[0] != '\0') {
    s += u.line.assignment_key;
    s += ",";
  }
  char numbers[64];
  snprintf(numbers, sizeof(numbers), "%u,%u,%u", u.line.exponent, (unsigned)bit_min_new,
           (unsigned)u.line.bit_max);
  s += numbers;
  s.append(u.bytes, u.tail, std::string::npos);
  return s;
}

// The new content of the work file, or false when the target is not in it.
//
// Which lines go with a cleared one (line numbers as the reader counts them):
// K is the first line removed; lines above the target from K on are removed
// with it. An assignment line above moves K behind itself; failing that, the
// first blank line above does; failing both, only the target goes. A line
// that starts like an assignment counts as one even when it cannot be read,
// and is never removed: it is the user's work, reported at every start.
//
// A physical line may be read as several pieces (a too-long line ends at its
// first control character, and what follows is read as the next line), so
// decisions are widened to whole physical lines: a line is kept whole when
// any of its pieces is kept, and the line holding a cleared target goes whole.
// Nothing is ever cut off or joined with the next line.
bool rewrite(const std::vector<work_unit> &units, unsigned exponent, int bit_min, int bit_max,
             int bit_min_new, std::string *out)
{
  const size_t UNSET = SIZE_MAX;
  bool modify = bit_min < bit_min_new && bit_min_new < bit_max;

  size_t target = UNSET;
  size_t k = UNSET;
  for (size_t i = 0; i < units.size(); i++) {
    size_t number = i + 1;
    if (is_target(units[i], exponent, bit_min, bit_max)) {
      target = i;
      if (k == UNSET)
        k = number;
      break;
    }
    if (units[i].code == WORKTODO_VALID || looks_like_assignment(units[i].bytes))
      k = number + 1;
    else if (units[i].code == WORKTODO_BLANK && k == UNSET)
      k = number + 1;
  }
  if (target == UNSET)
    return false;
  if (modify)
    k = UNSET;

  std::vector<bool> keep(units.size(), true);
  for (size_t i = 0; i < target; i++)
    keep[i] = units[i].code == WORKTODO_VALID || looks_like_assignment(units[i].bytes) || i + 1 < k;
  keep[target] = modify;

  size_t first = 0;
  for (size_t i = 0; i < units.size(); i++) {
    bool ends_line = i + 1 == units.size() || units[i].bytes.back() == '\n';
    if (!ends_line)
      continue;
    bool keep_line = false;
    for (size_t j = first; j <= i; j++)
      keep_line = keep_line || keep[j];
    if (first <= target && target <= i)
      keep_line = modify;
    for (size_t j = first; keep_line && j <= i; j++)
      *out += (j == target) ? modified_line(units[j], bit_min_new) : units[j].bytes;
    first = i + 1;
  }
  return true;
}

bool write_all(FILE *f, const std::string &s)
{
  return fwrite(s.data(), 1, s.size(), f) == s.size() && fflush(f) == 0 && fsync(fileno(f)) == 0;
}

// Makes the rename itself durable; a failure here only weakens that, so it is
// not reported.
void sync_directory_of(const char *path)
{
  std::string dir(path);
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos)
    dir = ".";
  else
    dir.erase(slash == 0 ? 1 : slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return;
  fsync(fd);
  close(fd);
}

} // namespace

void worktodo_paths(const char *work_file, std::string *real, std::string *temp)
{
  return_to_start_directory();
  *real = work_file;
  struct stat st;
  if (lstat(work_file, &st) == 0 && S_ISLNK(st.st_mode)) {
    char *resolved = realpath(work_file, nullptr);
    if (resolved != nullptr) {
      *real = resolved;
      free(resolved);
    }
  }
  size_t slash = real->rfind('/');
  if (slash == std::string::npos)
    *temp = WORKTODO_TEMP_FILE;
  else
    *temp = real->substr(0, slash + 1) + WORKTODO_TEMP_FILE;
}

int parse_worktodo_line(FILE *f, worktodo_line *line, char *raw_line, char **tail)
{
  work_unit u;
  int code = read_unit(f, &u);
  if (line != nullptr)
    *line = u.line;
  if (raw_line != nullptr) {
    memcpy(raw_line, u.bytes.data(), u.piece_len);
    raw_line[u.piece_len] = '\0';
  }
  if (tail != nullptr) {
    if (raw_line == nullptr)
      *tail = nullptr;
    else if (code == WORKTODO_VALID || code == WORKTODO_TOO_LONG)
      *tail = raw_line + u.tail;
    else
      *tail = raw_line;
  }
  return code;
}

int isprime(unsigned n)
{
  if (n < 2)
    return 0;
  if (n % 2 == 0)
    return n == 2;
  for (uint64_t d = 3; d < 65536 && d * d <= n; d += 2)
    if (n % d == 0)
      return 0;
  return 1;
}

int valid_assignment(unsigned exponent, int bit_min, int bit_max, int verbosity)
{
  const char *warning = nullptr;
  if (exponent < 1000000)
    warning = "WARNING: exponents < 1000000 are not supported!\n";
  else if (!isprime(exponent))
    warning = "WARNING: exponent is not prime!\n";
  else if (bit_min < 1)
    warning = "WARNING: bit_min < 1 doesn't make sense!\n";
  else if (bit_min > 94)
    warning = "WARNING: bit_min > 94 is not supported!\n";
  else if (bit_min >= bit_max)
    warning = "WARNING: bit_min >= bit_max doesn't make sense!\n";
  else if (bit_max > 95)
    warning = "WARNING: bit_max > 95 is not supported!\n";
  else if ((long double)(bit_max - 1) - log2l((long double)exponent) > (long double)K_MAX_LOG2)
    warning = "WARNING: k_max > 2^63.9 is not supported!\n";
  if (warning == nullptr)
    return 1;
  if (verbosity >= 1) {
    printf("%s", warning);
    printf("         Ignoring TF M%u from 2^%d to 2^%d!\n", exponent, bit_min, bit_max);
  }
  return 0;
}

int get_next_assignment(const char *work_file, unsigned *exponent, int *bit_min, int *bit_max,
                        int verbosity, char *assignment_key)
{
  process_add_file(work_file);

  FILE *f = fopen_and_lock(work_file, "r");
  if (f == nullptr) {
    if (!lock_wait_stopped()) // else the lock layer said why
      printf("Can't open workfile %s\n", work_file);
    return 1;
  }
  char raw[WORKTODO_LINE_MAX + 1];
  char *tail;
  worktodo_line line;
  for (unsigned number = 1;; number++) {
    int code = parse_worktodo_line(f, &line, raw, &tail);
    if (code == WORKTODO_BLANK || code == WORKTODO_COMMENT)
      continue;
    if (code == WORKTODO_END_OF_FILE) {
      unlock_and_fclose(f);
      return 2;
    }
    if (code == WORKTODO_VALID) {
      if (valid_assignment(line.exponent, line.bit_min, line.bit_max, verbosity)) {
        unlock_and_fclose(f);
        *exponent = line.exponent;
        *bit_min = line.bit_min;
        *bit_max = line.bit_max;
        if (assignment_key != nullptr)
          memcpy(assignment_key, line.assignment_key, sizeof(line.assignment_key));
        return 0;
      }
      code = WORKTODO_INVALID_DATA;
    }
    if (verbosity < 1)
      continue;
    printf("WARNING: ignoring line %u in \"%s\"! Reason: ", number, work_file);
    if (code == WORKTODO_TOO_LONG)
      printf("line is too long\n");
    else if (code == WORKTODO_NOT_FACTOR)
      printf("doesn't begin with Factor=\n");
    else if (code == WORKTODO_INVALID_FORMAT)
      printf("invalid format\n");
    else if (code == WORKTODO_INVALID_DATA)
      printf("invalid data\n");
    else
      printf("unknown error on >%s<", raw);
  }
}

int clear_assignment(const char *work_file, unsigned exponent, int bit_min, int bit_max,
                     int bit_min_new)
{
  std::string real, temp;
  worktodo_paths(work_file, &real, &temp);
  FILE *wf = fopen_and_lock(work_file, "r");
  if (wf == nullptr)
    return 3;
  FILE *tmp = fopen_and_lock(temp.c_str(), "w");
  if (tmp == nullptr) {
    unlock_and_fclose(wf);
    return 4;
  }

  std::vector<work_unit> units;
  for (;;) {
    work_unit u;
    if (read_unit(wf, &u) == WORKTODO_END_OF_FILE)
      break;
    units.push_back(std::move(u));
  }
  if (ferror(wf)) {
    // A file only partly read must not replace the whole one.
    unlock_and_fclose(tmp);
    unlock_and_fclose(wf);
    remove(temp.c_str());
    return 3;
  }

  std::string content;
  if (!rewrite(units, exponent, bit_min, bit_max, bit_min_new, &content)) {
    unlock_and_fclose(tmp);
    unlock_and_fclose(wf);
    remove(temp.c_str());
    return 5;
  }
  bool written = write_all(tmp, content);

  // The temporary file is complete and on disk before it replaces the work
  // file in one rename, so there is no moment without a whole work file. Both
  // locks are still held, so nobody reads or appends to the old file between.
  struct stat st;
  if (written && fstat(fileno(wf), &st) == 0)
    fchmod(fileno(tmp), st.st_mode & 07777);
  int result = 0;
  if (!written || rename(temp.c_str(), real.c_str()) != 0)
    result = 6;
  else
    sync_directory_of(real.c_str());
  unlock_and_fclose(tmp);
  unlock_and_fclose(wf);
  if (result != 0)
    remove(temp.c_str()); // the work file stays as it was
  return result;
}
