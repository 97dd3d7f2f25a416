// Fuzz target for the work file: the input is a work file. It is read line by
// line to the end, the first assignment is modified and cleared, the assignment
// that get_next_assignment picks must be one clear_assignment finds, a missing
// one must leave the file untouched, and the input as an add-file must be
// appended byte for byte. Any crash or sanitizer report is a fault.
// Run: fuzz_worktodo -dict=tests/fuzz/fuzz_worktodo.dict -max_total_time=20
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>

#include <unistd.h>

#include "workfiles/addfile.h"
#include "workfiles/locking.h"
#include "workfiles/worktodo.h"

namespace {

const char *const WORK = "worktodo.txt";

void check(bool condition, const char *what)
{
  if (!condition) {
    fprintf(stderr, "fuzz_worktodo: %s\n", what);
    abort();
  }
}

void write_bytes(const char *name, const std::string &content)
{
  FILE *f = fopen(name, "wb");
  check(f != nullptr, "cannot write a temporary file");
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

std::string read_bytes(const char *name)
{
  std::string s;
  FILE *f = fopen(name, "rb");
  if (f == nullptr)
    return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    s.append(buf, n);
  fclose(f);
  return s;
}

void check_no_locks_left()
{
  for (const char *name : {"worktodo.txt.lck", "__worktodo__.tmp.lck", "worktodo.add.lck"})
    check(access(name, F_OK) != 0, "a lock file was left behind");
}

// Physical lines that start like an assignment ("Factor=" in any case, after
// white space and NUL bytes), readable or not.
size_t assignment_like_lines(const std::string &text)
{
  size_t count = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    size_t i = start;
    while (i < end && (text[i] == '\0' || strchr(" \t\r\v\f", text[i]) != nullptr))
      i++;
    if (end - i >= 7 && strncasecmp(text.c_str() + i, "factor=", 7) == 0)
      count++;
    start = end + 1;
  }
  return count;
}

char work_dir[64];

void remove_work_dir()
{
  for (const char *name : {"worktodo.txt", "__worktodo__.tmp", "worktodo.add", "worktodo.txt.lck",
                           "__worktodo__.tmp.lck", "worktodo.add.lck"})
    unlink(name);
  if (chdir("/") == 0)
    rmdir(work_dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // Every rewrite syncs to disk; on a memory file system that costs nothing,
  // which makes the fuzzer a hundred times faster.
  char shm_dir[] = "/dev/shm/tolvan-fuzz-worktodo-XXXXXX";
  char tmp_dir[] = "/tmp/tolvan-fuzz-worktodo-XXXXXX";
  if (mkdtemp(shm_dir) != nullptr && chdir(shm_dir) == 0)
    snprintf(work_dir, sizeof(work_dir), "%s", shm_dir);
  else if (mkdtemp(tmp_dir) != nullptr && chdir(tmp_dir) == 0)
    snprintf(work_dir, sizeof(work_dir), "%s", tmp_dir);
  else
    abort();
  atexit(remove_work_dir);
  // The warnings of get_next_assignment are not what is tested here.
  if (freopen("/dev/null", "w", stdout) == nullptr)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string input((const char *)data, size);
  write_bytes(WORK, input);

  // Every line to the end; each read consumes at least one byte.
  FILE *f = fopen(WORK, "rb");
  check(f != nullptr, "cannot open the work file");
  worktodo_line line;
  char raw[WORKTODO_LINE_MAX + 1];
  char *tail = nullptr;
  bool found = false;
  worktodo_line first = {};
  size_t reads = 0;
  for (;;) {
    int code = parse_worktodo_line(f, &line, raw, &tail);
    check(code >= 0 && code <= 7, "result code out of range");
    check(tail >= raw && tail <= raw + WORKTODO_LINE_MAX, "tail outside the raw copy");
    if (code == WORKTODO_END_OF_FILE)
      break;
    check(++reads <= size, "more lines than bytes");
    if (code == WORKTODO_VALID || code == WORKTODO_TOO_LONG)
      check(line.bit_min < line.bit_max && line.bit_max <= 255, "bit levels out of range");
    if (code == WORKTODO_VALID && !found) {
      found = true;
      first = line;
    }
  }
  fclose(f);

  if (!found) {
    // An assignment that is not there leaves the file as it is.
    check(clear_assignment(WORK, 3, 1, 2, 0) == 5, "absent assignment found");
    check(read_bytes(WORK) == input, "file changed although nothing was found");
  } else {
    int bit_min_new = first.bit_min + 1 < first.bit_max ? first.bit_min + 1 : 0;
    check(clear_assignment(WORK, first.exponent, first.bit_min, first.bit_max, bit_min_new) == 0,
          "modifying a parsed assignment failed");
    write_bytes(WORK, input);
    check(clear_assignment(WORK, first.exponent, first.bit_min, first.bit_max, 0) == 0,
          "clearing a parsed assignment failed");
    const std::string cleared = read_bytes(WORK);
    check(cleared.size() < input.size(), "clearing did not shorten the file");
    // Only the cleared line goes of all the lines that look like work.
    check(assignment_like_lines(input) - assignment_like_lines(cleared) <= 1,
          "clearing removed another assignment line");
  }

  // What the reader picks, the rewriter finds.
  write_bytes(WORK, input);
  unsigned exponent = 0;
  int bit_min = 0, bit_max = 0;
  int r = get_next_assignment(WORK, &exponent, &bit_min, &bit_max, 1);
  check(r == 0 || r == 2, "unexpected result of get_next_assignment");
  if (r == 0)
    check(clear_assignment(WORK, exponent, bit_min, bit_max, 0) == 0,
          "the picked assignment could not be cleared");

  // The input as an add-file is appended exactly, with a line feed after it
  // when it lacks its own; and before it when the work file lacks one.
  const std::string ended = input.empty() || input.back() == '\n' ? input : input + "\n";
  write_bytes(WORK, "// work\n");
  write_bytes("worktodo.add", input);
  check(process_add_file(WORK) == 0, "merge failed");
  check(read_bytes(WORK) == "// work\n" + ended, "merge changed the content");
  check(access("worktodo.add", F_OK) != 0, "add-file not deleted");
  write_bytes(WORK, "// work");
  write_bytes("worktodo.add", input);
  check(process_add_file(WORK) == 0, "merge failed");
  check(read_bytes(WORK) == "// work" + (input.empty() ? "" : "\n" + ended),
        "merge joined the last line with the added text");

  check_no_locks_left();
  return 0;
}
