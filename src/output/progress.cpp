// The progress line printed after every class: the ProgressFormat template
// with its percent codes expanded, under the ProgressHeader line. Dates are
// formatted with the "C" locale so that the line (often parsed by scripts that
// watch the screen log) never changes with the user's language settings.
// The text is assembled in a buffer and flushed whenever it passes 200 bytes,
// so arbitrary templates need no dynamic memory.
#include "output/progress.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace {

// Lines in full print mode after which the header is repeated.
constexpr int HEADER_REPEAT = 20;
// Only this many characters of the template are looked at.
constexpr int FORMAT_LIMIT = 250;
// The assembled text is printed as soon as it holds more than this.
constexpr int FLUSH_THRESHOLD = 200;

struct line_buffer {
  // Room for a flushed-at-200 text plus the widest single expansion (a %f
  // of a huge double can reach a few hundred characters; snprintf cuts more).
  char text[1024];
  int length = 0;
};

void flush_if_full(line_buffer *b)
{
  if (b->length > FLUSH_THRESHOLD) {
    printf("%s", b->text);
    b->length = 0;
    b->text[0] = '\0';
  }
}

void append(line_buffer *b, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append(line_buffer *b, const char *format, ...)
{
  size_t room = sizeof(b->text) - (size_t)b->length;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(b->text + b->length, room, format, args);
  va_end(args);
  if (n < 0)
    n = 0;
  if ((size_t)n >= room)
    n = (int)room - 1;
  b->length += n;
  flush_if_full(b);
}

// Candidates handled in the last class (%n, %r): with the CPU sieve those
// inside the stage, not the fillers that round a class's last launch up.
double candidates_of_class(const mystuff_t *ms)
{
  if (ms->sieve_on_gpu)
    return (double)((uint64_t)ms->grid_count * ms->gpu_sieve_processing_size);
  return (double)ms->class_candidates;
}

void append_candidates(line_buffer *b, const mystuff_t *ms)
{
  double v = candidates_of_class(ms);
  bool millions;
  if (ms->sieve_on_gpu) {
    // Same 10^9 boundary as below, expressed in GPU-sieve blocks.
    unsigned size = ms->gpu_sieve_processing_size != 0 ? ms->gpu_sieve_processing_size : 1;
    millions = ms->grid_count < 1000000000u / size + 1;
  } else {
    millions = v < 1e9;
  }
  if (millions)
    append(b, "%6.2fM", v * 1e-6);
  else
    append(b, "%6.2fG", v * 1e-9);
}

void append_time_left(line_buffer *b, const mystuff_t *ms, unsigned full_count)
{
  if (ms->mode != MODE_NORMAL) {
    append(b, "  n.a.");
    return;
  }
  unsigned long long s =
      ((unsigned long long)(full_count - ms->class_counter) * ms->class_time + 500) / 1000;
  if (s < 3600)
    append(b, "%2llum%02llus", s / 60, s % 60);
  else if (s < 86400)
    append(b, "%2lluh%02llum", s / 3600, (s / 60) % 60);
  else
    append(b, "%2llud%02lluh", s / 86400, (s / 3600) % 24);
}

void append_class_time(line_buffer *b, const mystuff_t *ms)
{
  double seconds = (double)ms->class_time * 0.001;
  if (ms->class_time < 100000)
    append(b, "%6.3f", seconds);
  else if (ms->class_time < 1000000)
    append(b, "%6.2f", seconds);
  else if (ms->class_time < 10000000)
    append(b, "%6.1f", seconds);
  else
    append(b, "%6.0f", seconds);
}

} // namespace

void print_status_line(mystuff_t *ms)
{
  if (ms->mode == MODE_SELFTEST_SIMPLE)
    return;

  if (ms->output_counter == 0) {
    printf("%s\n", ms->progress_header);
    ms->output_counter = HEADER_REPEAT;
  }
  if (ms->print_mode == 0)
    ms->output_counter--;

  const unsigned full_count = ms->more_classes ? LIVE_CLASSES_MORE : LIVE_CLASSES_FEWER;
  line_buffer b;
  b.text[0] = '\0';
  bool have_time = false;
  struct tm local;

  const char *f = ms->progress_format;
  for (int i = 0; i < FORMAT_LIMIT && f[i] != '\0';) {
    if (f[i] != '%') {
      append(&b, "%c", f[i]);
      i++;
      continue;
    }
    char code = f[i + 1];
    bool known = true;
    switch (code) {
    case 'C':
      append(&b, "%4d", (int)ms->class_number);
      break;
    case 'c':
      append(&b, "%3d", (int)ms->class_counter);
      break;
    case 'p':
      append(&b, "%5.1f", (double)ms->class_counter * 100.0 / full_count);
      break;
    case 'g':
      if (ms->mode == MODE_NORMAL)
        append(&b, "%7.2f",
               ms->ghz_days * 86400000.0 / ((double)ms->class_time * (double)full_count));
      else
        append(&b, "   n.a.");
      break;
    case 't':
      append_class_time(&b, ms);
      break;
    case 'e':
      append_time_left(&b, ms, full_count);
      break;
    case 'n':
      append_candidates(&b, ms);
      break;
    case 'r': {
      double rate = candidates_of_class(ms) / ((double)ms->class_time * 1000.0);
      // The float constant (999.98999...) decides exactly where the format
      // switches, so that a rounded "999.99" never prints as "1000.00".
      if (rate <= 999.99f)
        append(&b, "%6.2f", rate);
      else
        append(&b, "%6.1f", rate);
      break;
    }
    case 's':
      append(&b, "%7d", ms->sieve_on_gpu ? (int)ms->gpu_sieve_primes - 1 : (int)ms->sieve_primes);
      break;
    case 'w':
      // A class always has launches; the guard only keeps a bogus record from
      // dividing by zero.
      append(&b, "%6llu",
             ms->grid_count != 0 ? (unsigned long long)(ms->cpu_wait_time / ms->grid_count) : 0ull);
      break;
    case 'W':
      if (ms->cpu_wait >= 0.0f)
        append(&b, "%6.2f", (double)ms->cpu_wait);
      else
        append(&b, "  n.a.");
      break;
    case 'd':
    case 'T': {
      if (!have_time) {
        time_t now = time(nullptr);
        os_local_time(now, &local);
        have_time = true;
      }
      char stamp[7];
      size_t n = code == 'd' ? os_strftime_c(stamp, 7, "%b %d", &local)
                             : os_strftime_c(stamp, 6, "%H:%M", &local);
      if (n > 0)
        append(&b, "%s", stamp);
      break;
    }
    case 'U':
      append(&b, "%s", ms->v5_user_id);
      break;
    case 'H':
      append(&b, "%s", ms->computer_id);
      break;
    case 'M':
      append(&b, "%-10u", ms->exponent);
      break;
    case 'l':
      append(&b, "%2d", ms->bit_min);
      break;
    case 'u':
      append(&b, "%2d", ms->bit_max_stage);
      break;
    case '%':
      append(&b, "%%");
      break;
    default:
      known = false;
      break;
    }
    if (known) {
      i += 2;
    } else {
      // Not a code: the percent sign stands for itself and the next
      // character is read as ordinary text.
      append(&b, "%%");
      i++;
    }
  }

  if (ms->mode == MODE_NORMAL)
    append(&b, "%s", ms->print_mode == 1 ? "\r" : "\n");
  else if (ms->print_mode == 0)
    append(&b, "\n");
  printf("%s", b.text);
  fflush(stdout);
}
