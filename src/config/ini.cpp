// Lookups of key=value lines in the ini file: a signed integer, the 64-bit CPU
// mask, a string and a comma list of unsigned integers. Each lookup opens the
// file, takes the first line that carries the key with a usable value, and
// closes it again; nothing is cached, so a file edited between two lookups is
// seen as it is now. The lookups print nothing: the settings decide what a
// missing value means.
#include "config/ini.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Lines are read in pieces of at most this many characters (fgets with one
// more byte for the NUL). A longer line is seen as several lines, and a piece
// of it that happens to start with "Key=" counts as a line of its own.
constexpr int NUMBER_PIECE = 99;
constexpr int STRING_PIECE = 511;

// The value part of `line` when the line carries `key`: the key must stand at
// the very start and be followed directly by '='. nullptr otherwise.
const char *value_of(const char *line, const char *key)
{
  size_t key_length = std::strlen(key);
  if (std::strncmp(line, key, key_length) != 0 || line[key_length] != '=')
    return nullptr;
  return line + key_length + 1;
}

bool is_blank(char c)
{
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The number readers take a whole decimal number of 64 bits: leading white
// space, an optional sign (none for the unsigned ones), digits, and nothing
// after them but white space (the line end). Junk behind the digits ("12abc",
// "3.9", "1e9"), a number beyond 64 bits, or a sign on an unsigned number
// make the value unusable, so that no number is ever taken for another one.
// strtoll and strtoull are 64 bits wide on every platform (long is 32 bits on
// Windows), so the results are the same everywhere.
bool only_blanks(const char *text)
{
  while (*text != '\0' && is_blank(*text))
    text++;
  return *text == '\0';
}

bool scan_int(const char *text, int64_t *value)
{
  char *end;
  errno = 0;
  long long number = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || !only_blanks(end))
    return false;
  *value = static_cast<int64_t>(number);
  return true;
}

// The digits of an unsigned number, after white space; nullptr when there are
// none or the number does not fit 64 bits, else the character after them.
const char *scan_digits(const char *text, uint64_t *value)
{
  while (*text != '\0' && is_blank(*text))
    text++;
  if (*text < '0' || *text > '9')
    return nullptr;
  char *end;
  errno = 0;
  unsigned long long number = std::strtoull(text, &end, 10);
  if (errno == ERANGE)
    return nullptr;
  *value = static_cast<uint64_t>(number);
  return end;
}

bool scan_u64(const char *text, uint64_t *value)
{
  uint64_t number;
  const char *end = scan_digits(text, &number);
  if (end == nullptr || !only_blanks(end))
    return false;
  *value = number;
  return true;
}

// A list entry: an unsigned 32-bit number followed by a comma, white space or
// the end. Returns the character after the number, or nullptr when there is
// no such number.
const char *scan_uint(const char *text, unsigned *value)
{
  uint64_t number;
  const char *end = scan_digits(text, &number);
  if (end == nullptr || number > UINT32_MAX || (*end != ',' && *end != '\0' && !is_blank(*end)))
    return nullptr;
  *value = static_cast<unsigned>(number);
  return end;
}

// Parses a list value into `values` (room for INI_ARRAY_MAX) and returns the
// count. After each comma the white space is skipped and the list goes on in
// the next run of non-blank characters only (at most 512): a blank anywhere
// later ends it, so "1,2, 3" is 1 and 2. One extra comma at the start of a run
// is dropped, so "1,,2" is 1 and 2.
int parse_list(const char *text, unsigned *values)
{
  constexpr size_t RUN_LIMIT = 512;
  int count = 0;
  std::string remainder;
  const char *cursor = text;
  while (count < INI_ARRAY_MAX) {
    unsigned number;
    const char *after = scan_uint(cursor, &number);
    if (after == nullptr)
      break;
    values[count++] = number;
    if (*after != ',')
      break;
    after++;
    while (*after != '\0' && is_blank(*after))
      after++;
    size_t run = 0;
    while (run < RUN_LIMIT && after[run] != '\0' && !is_blank(after[run]))
      run++;
    if (run == 0)
      break;
    std::string next(after, run);
    if (next[0] == ',')
      next.erase(0, 1);
    remainder.swap(next);
    cursor = remainder.c_str();
  }
  return count;
}

} // namespace

// The first line carrying the key whose value the scanner accepts, read in
// the short pieces of the number lookups.
template <typename T>
static int find_number(const char *path, const char *key, bool (*scan)(const char *, T *),
                       T *value)
{
  FILE *file = std::fopen(path, "r");
  if (file == nullptr)
    return 1;
  char line[NUMBER_PIECE + 1];
  int result = 1;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    const char *text = value_of(line, key);
    // A piece that does not end its line has more behind it: junk as far as
    // this value is concerned, unless that is just the line end.
    bool cut = false;
    if (text != nullptr && std::strchr(line, '\n') == nullptr) {
      int next = std::getc(file);
      cut = next != EOF && next != '\n' && next != '\r';
      if (next != EOF)
        std::ungetc(next, file);
    }
    T number;
    if (text != nullptr && !cut && scan(text, &number)) {
      *value = number;
      result = 0;
      break;
    }
  }
  std::fclose(file);
  return result;
}

int read_ini_int(const char *path, const char *key, int64_t *value)
{
  return find_number<int64_t>(path, key, scan_int, value);
}

int read_ini_cpu_mask(const char *path, uint64_t *value)
{
  return find_number<uint64_t>(path, "SieveCPUMask", scan_u64, value);
}

int read_ini_string(const char *path, const char *key, char *buffer, size_t capacity)
{
  FILE *file = std::fopen(path, "r");
  if (file == nullptr)
    return 1;
  char line[STRING_PIECE + 1];
  int result = 1;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    const char *text = value_of(line, key);
    if (text == nullptr)
      continue;
    size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') {
      length--;
      if (length > 0 && text[length - 1] == '\r')
        length--;
    }
    if (capacity == 0)
      continue;
    if (length > capacity - 1)
      length = capacity - 1;
    // A cut (or a piece of an over-long line) may end between CR and LF.
    if (length > 0 && text[length - 1] == '\r')
      length--;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    if (length > 0) {
      result = 0;
      break;
    }
  }
  std::fclose(file);
  return result;
}

int read_ini_array(const char *path, const char *key, unsigned *values)
{
  FILE *file = std::fopen(path, "r");
  if (file == nullptr)
    return -1;
  char line[STRING_PIECE + 1];
  int count = 0;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    const char *text = value_of(line, key);
    if (text == nullptr)
      continue;
    count = parse_list(text, values);
    if (count > 0)
      break;
  }
  std::fclose(file);
  return count;
}

int read_ini_text(const char *path, const char *key, std::string *value)
{
  FILE *file = std::fopen(path, "r");
  if (file == nullptr)
    return 1;
  int result = 1;
  std::string line;
  int c = 0;
  while (result != 0 && c != EOF) {
    line.clear();
    while ((c = std::getc(file)) != EOF && c != '\n')
      line.push_back(static_cast<char>(c));
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t key_length = std::strlen(key);
    if (line.compare(0, key_length, key) != 0 || line.size() <= key_length ||
        line[key_length] != '=')
      continue;
    std::string text = line.substr(key_length + 1);
    // A NUL byte would end the name early wherever it is used.
    if (text.empty() || text.find('\0') != std::string::npos)
      continue;
    *value = text;
    result = 0;
  }
  std::fclose(file);
  return result;
}
