// Checkpoint files "M<p>.ckp": one text line saying which class of which stage
// was finished last, protected by a CRC so that a damaged file is recognised
// and set aside instead of silently skipping or repeating work. A new
// checkpoint is written and synced under ".write" and then renamed over the
// old one, which survives as a hard-linked ".bu" backup: at every instant a
// crash leaves a complete "M<p>.ckp" (old or new), never a gap.
#include "checkpoint/checkpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "driver/mystuff.h"

namespace {

constexpr unsigned CRC32_POLYNOMIAL = 0x04C11DB7u;
// The shortest line ever written is 44 characters long; anything under this is
// certainly a failed write.
constexpr size_t CHECKPOINT_MIN_CHARS = 35;
// Reading more than one line's worth is pointless: a valid line is far shorter.
constexpr size_t CHECKPOINT_READ_MAX = 99;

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
  int fd = open(".", O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return;
  fsync(fd);
  close(fd);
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
  checkpoint_names n = names_for(exponent);

  int fd = open(n.write, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    printf("WARNING: Could not create checkpoint file \"%s\"\n", n.write);
    return;
  }

  char fields[160];
  int length = format_fields(fields, sizeof(fields), exponent, bit_min, bit_max, TOLVAN_VERSION,
                             cur_class, num_factors);
  char line[200];
  int line_length = snprintf(line, sizeof(line), "%s %08X\n", fields,
                             checkpoint_checksum(fields, (size_t)length));

  // write(2) directly, not stdio: its result is what really reached the file,
  // so a full disk shows up here as a short count.
  size_t written = 0;
  while (written < (size_t)line_length) {
    ssize_t r = write(fd, line + written, (size_t)line_length - written);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    written += (size_t)r;
  }
  bool stored = fsync(fd) == 0;
  stored = close(fd) == 0 && stored;

  // A partial line would be rejected when read back; keep the old checkpoint.
  if (written < CHECKPOINT_MIN_CHARS || written < (size_t)line_length || !stored) {
    printf("WARNING: Could not write checkpoint file \"%s\", %u chars written.\n", n.write,
           (unsigned)written);
    return;
  }

  // The old checkpoint becomes the backup by a second name, so "M<p>.ckp"
  // exists throughout; rename() then swaps in the new one atomically.
  remove(n.bu);
  if (link(n.ckp, n.bu) != 0 && errno != ENOENT)
    rename(n.ckp, n.bu); // file system without hard links: accept a short gap
  if (rename(n.write, n.ckp) != 0)
    printf("WARNING: rename %s to %s failed.\n", n.write, n.ckp);
  sync_current_directory();
}

int checkpoint_read(unsigned exponent, int bit_min, int bit_max, int *cur_class, int *num_factors,
                    int verbosity)
{
  *cur_class = -1;
  *num_factors = 0;
  checkpoint_names n = names_for(exponent);

  FILE *f = fopen(n.ckp, "r");
  if (f == nullptr) {
    if (verbosity >= 2)
      printf("No checkpoint file \"%s\" found.\n", n.ckp);
    return 0;
  }
  char content[CHECKPOINT_READ_MAX + 1];
  size_t got = fread(content, 1, CHECKPOINT_READ_MAX, f);
  content[got] = '\0';
  fclose(f);

  bool valid = false;
  char expected[64];
  snprintf(expected, sizeof(expected), "%u %d %d %d ", exponent, bit_min, bit_max,
           (int)mystuff.num_classes);
  size_t prefix_length = strlen(expected);

  if (strncmp(content, expected, prefix_length) != 0) {
    if (verbosity >= 1)
      printf("Cannot use checkpoint file \"%s\": Content \"%s\" does not match expected \"%s\".\n",
             n.ckp, content, expected);
  } else {
    const char *id_start = content + prefix_length;
    const char *id_end = strstr(id_start, ": ");
    int found_class = -1, found_factors = 0;
    bool numbers = false;
    char program[CHECKPOINT_READ_MAX + 1];
    if (id_end != nullptr) {
      // A file of another program version is fine as long as it is consistent.
      if (id_end == id_start) {
        snprintf(program, sizeof(program), "%s", TOLVAN_VERSION);
      } else {
        size_t id_length = (size_t)(id_end - id_start);
        memcpy(program, id_start, id_length);
        program[id_length] = '\0';
      }
      const char *p = id_end + 2;
      numbers = parse_int(&p, &found_class) && parse_int(&p, &found_factors);
    }
    if (numbers) {
      char fields[2 * CHECKPOINT_READ_MAX + 64];
      int length = format_fields(fields, sizeof(fields), exponent, bit_min, bit_max, program,
                                 found_class, found_factors);
      char rebuilt[sizeof(fields) + 16];
      snprintf(rebuilt, sizeof(rebuilt), "%s %08X", fields,
               checkpoint_checksum(fields, (size_t)length));
      valid = (unsigned)found_class < mystuff.num_classes && found_factors >= 0 &&
              strncmp(content, rebuilt, strlen(rebuilt)) == 0;
    }
    if (valid) {
      *cur_class = found_class;
      *num_factors = found_factors;
      return 1;
    }
    if (verbosity >= 1)
      printf("Cannot use checkpoint file \"%s\": Bad content \"%s\".\n", n.ckp, content);
  }

  // Keep the rejected file for inspection under a name of its own content's
  // checksum, then fall back to the previous checkpoint.
  char bad[40];
  snprintf(bad, sizeof(bad), "M%u.ckp.bad-%08X", exponent,
           checkpoint_checksum(content, strlen(content)));
  if (rename(n.ckp, bad) != 0)
    return 0; // the bad file still holds the name: the backup must not replace it
  if (verbosity >= 1)
    printf("Renamed bad checkpoint file \"%s\" to \"%s\"\n", n.ckp, bad);
  if (rename(n.bu, n.ckp) != 0)
    return 0;
  if (verbosity >= 2)
    printf("Renamed backup file \"%s\" to \"%s\", trying to load it.\n", n.bu, n.ckp);
  return checkpoint_read(exponent, bit_min, bit_max, cur_class, num_factors, verbosity);
}

void checkpoint_delete(unsigned exponent)
{
  checkpoint_names n = names_for(exponent);
  remove(n.ckp);
  remove(n.bu);
  remove(n.write);
}
