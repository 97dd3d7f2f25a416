// Lookups of key=value lines in the ini file: a signed integer, the 64-bit CPU
// mask, a string and a comma list of unsigned integers. Each lookup opens the
// file, takes the first line that carries the key with a usable value, and
// closes it again; nothing is cached, so a file edited between two lookups is
// seen as it is now. The lookups print nothing: the settings decide what a
// missing value means.
#include "config/ini.h"

#include <cctype>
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

// The number readers mirror sscanf's "%d", "%llu" and "%u" (leading white
// space skipped, optional sign, stop at the first non-digit, the rest of the
// text ignored) but stay well defined for values out of range: strtol and
// strtoull saturate, and the narrowing casts wrap, which is what the C library
// hands back from sscanf for such text.
bool scan_int(const char *text, int *value)
{
  char *end;
  // 64 bits on every system (long is 32 bits on Windows): an out-of-range
  // value keeps its low 32 bits the same way everywhere.
  long long number = std::strtoll(text, &end, 10);
  if (end == text)
    return false;
  *value = static_cast<int>(number);
  return true;
}

bool scan_u64(const char *text, uint64_t *value)
{
  char *end;
  unsigned long long number = std::strtoull(text, &end, 10);
  if (end == text)
    return false;
  *value = static_cast<uint64_t>(number);
  return true;
}

// Returns the character after the number, or nullptr when none was read.
const char *scan_unsigned(const char *text, unsigned *value)
{
  char *end;
  unsigned long long number = std::strtoull(text, &end, 10);
  if (end == text)
    return nullptr;
  *value = static_cast<unsigned>(number);
  return end;
}

bool is_blank(char c)
{
  return std::isspace(static_cast<unsigned char>(c)) != 0;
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
    const char *after = scan_unsigned(cursor, &number);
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
    T number;
    if (text != nullptr && scan(text, &number)) {
      *value = number;
      result = 0;
      break;
    }
  }
  std::fclose(file);
  return result;
}

int read_ini_int(const char *path, const char *key, int *value)
{
  return find_number<int>(path, key, scan_int, value);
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
