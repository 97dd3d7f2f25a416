// Fuzzes the checkpoint reader: arbitrary bytes as "M<p>.ckp" (and, after a
// "\xff\xff" separator, as its backup) must never crash or read out of bounds,
// whatever the reader decides, and what it accepts must survive being written
// back and read again. Runs in a private temp directory that is
// emptied after every input, since the reader renames rejected files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "checkpoint/checkpoint.h"
#include "driver/mystuff.h"

namespace {

const unsigned P = 66362159;
char work_dir[] = "/tmp/tolvan-fuzz-checkpoint-XXXXXX";

void put_file(const char *name, const uint8_t *data, size_t size)
{
  FILE *f = fopen(name, "wb");
  if (f == nullptr)
    abort();
  if (size > 0 && fwrite(data, 1, size, f) != size)
    abort();
  fclose(f);
}

void empty_directory(void);

void remove_work_dir(void)
{
  empty_directory();
  if (chdir("/") == 0)
    rmdir(work_dir);
}

void empty_directory(void)
{
  DIR *d = opendir(".");
  if (d == nullptr)
    abort();
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      unlink(e->d_name);
  }
  closedir(d);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  if (mkdtemp(work_dir) == nullptr || chdir(work_dir) != 0)
    abort();
  atexit(remove_work_dir);
  // The reader reports on stdout; libFuzzer reports on stderr.
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  size_t split = size;
  for (size_t i = 0; i + 1 < size; i++) {
    if (data[i] == 0xff && data[i + 1] == 0xff) {
      split = i;
      break;
    }
  }
  put_file("M66362159.ckp", data, split);
  if (split < size)
    put_file("M66362159.ckp.bu", data + split + 2, size - split - 2);

  mystuff.num_classes = size % 2 == 0 ? 4620 : 420;
  int cur_class = 0, num_factors = 0;
  checkpoint_extra extra;
  int valid = checkpoint_read_extra(P, 70, 71, &cur_class, &num_factors, 3, &extra);
  if (valid == 1 && ((unsigned)cur_class >= mystuff.num_classes || num_factors < 0 ||
                     extra.factors.size() > (size_t)num_factors))
    abort(); // an accepted checkpoint is always in range
  if (valid == 0 && (cur_class != -1 || num_factors != 0 || !extra.factors.empty() ||
                     extra.stage_complete || !extra.text.empty() || !extra.json.empty()))
    abort();
  if (valid == 1) {
    // What was accepted is written back and read again unchanged.
    empty_directory();
    checkpoint_write_extra(P, 70, 71, cur_class, num_factors, extra);
    int again_class = 0, again_factors = 0;
    checkpoint_extra again;
    if (checkpoint_read_extra(P, 70, 71, &again_class, &again_factors, 3, &again) != 1 ||
        again_class != cur_class || again_factors != num_factors ||
        again.stage_complete != extra.stage_complete || again.factors != extra.factors ||
        again.text != extra.text || again.json != extra.json ||
        (!extra.text.empty() && again.text_offset != extra.text_offset) ||
        (!extra.json.empty() && again.json_offset != extra.json_offset))
      abort();
  }
  (void)checkpoint_checksum(reinterpret_cast<const char *>(data), size);

  empty_directory();
  return 0;
}
