// Result lines: each factor as soon as it is found, the "additional factors"
// line, the summary of a stage, optional time stamps, and the result-buffer
// dump. The results file is what users submit to the server, so every line is
// formatted completely first and then written with one fputs, flushed and
// synced before the lock is released: a kill leaves whole lines or nothing.
#include "output/results.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

#include "workfiles/locking.h"

namespace {

// Classes of k that can hold factors, out of 4620 resp. 420.
unsigned full_class_count(const mystuff_t *ms)
{
  return ms->more_classes ? LIVE_CLASSES_MORE : LIVE_CLASSES_FEWER;
}

// Time of the last stamp written, seconds since the epoch; 0 = none yet.
long long last_timestamp = 0;

// The identification prefix "UID: user/computer, ". Factor lines carry it when
// either id is set, the summary line only when both are.
void build_prefix(const mystuff_t *ms, bool need_both, char *prefix, size_t size)
{
  bool user = ms->v5_user_id[0] != '\0';
  bool computer = ms->computer_id[0] != '\0';
  if (need_both ? (user && computer) : (user || computer))
    snprintf(prefix, size, "UID: %s/%s, ", ms->v5_user_id, ms->computer_id);
  else
    prefix[0] = '\0';
}

// Opens the results file for one group of lines; says so once when it cannot,
// because the user would otherwise believe the result was recorded.
FILE *open_results(const mystuff_t *ms)
{
  FILE *f = fopen_and_lock(ms->results_file, "a");
  if (f == nullptr)
    fprintf(stderr, "ERROR: cannot open \"%s\": this result was NOT saved to the results file!\n",
            ms->results_file);
  return f;
}

void write_results_line(FILE *f, const char *line)
{
  fputs(line, f);
  fflush(f);
}

void close_results(FILE *f)
{
  fflush(f);
  fsync(fileno(f)); // a result line must survive a power cut right after
  unlock_and_fclose(f);
}

} // namespace

void format_timestamp(long long seconds, char *buffer, size_t size)
{
  static const char *const weekday[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const month[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = (time_t)seconds;
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
      tm.tm_mon > 11) {
    snprintf(buffer, size, "%s", "??? ??? ?? ??:??:?? ????");
    return;
  }
  snprintf(buffer, size, "%s %s %2d %02d:%02d:%02d %d", weekday[tm.tm_wday], month[tm.tm_mon],
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

void set_last_timestamp(long long seconds)
{
  last_timestamp = seconds;
}

void print_timestamp(FILE *f)
{
  long long now = (long long)time(nullptr);
  if (now <= last_timestamp + 5)
    return;
  char stamp[64];
  format_timestamp(now, stamp, sizeof(stamp));
  char line[80];
  snprintf(line, sizeof(line), "[%s]\n", stamp);
  write_results_line(f, line);
  last_timestamp = now;
}

void print_factor_line(mystuff_t *ms, int n, const char *factor)
{
  char prefix[128];
  build_prefix(ms, false, prefix, sizeof(prefix));

  FILE *f = nullptr;
  if (ms->mode == MODE_NORMAL) {
    f = open_results(ms);
    if (f != nullptr && ms->time_stamp_in_results == 1 && n == 0)
      print_timestamp(f);
  }

  char line[512];
  if (n < RES_MAX_FACTORS) {
    if (ms->mode != MODE_SELFTEST_SIMPLE) {
      if (ms->print_mode == 1 && n == 0)
        printf("\n"); // ends the compact progress line that has no line feed
      printf("M%u has a factor: %s\n", ms->exponent, factor);
    }
    if (f != nullptr) {
      const char *mark =
          ms->stop_after_factor == 2 && ms->class_counter < full_class_count(ms) ? "*" : "";
      snprintf(line, sizeof(line), "%sM%u has a factor: %s [TF:%d:%d%s:%s %s_%u]\n", prefix,
               ms->exponent, factor, ms->bit_min, ms->bit_max_stage, mark, TOLVAN_VERSION,
               ms->kernel_name, ms->vector_size);
      write_results_line(f, line);
    }
  } else {
    if (ms->mode != MODE_SELFTEST_SIMPLE)
      printf("M%u: %d additional factors not shown\n", ms->exponent, n - RES_MAX_FACTORS);
    if (f != nullptr) {
      snprintf(line, sizeof(line), "%sM%u: %d additional factors not shown\n", prefix, ms->exponent,
               n - RES_MAX_FACTORS);
      write_results_line(f, line);
    }
  }

  if (f != nullptr)
    close_results(f);
}

void print_result_line(mystuff_t *ms, int factors)
{
  char prefix[128];
  build_prefix(ms, true, prefix, sizeof(prefix));

  FILE *f = nullptr;
  if (ms->mode == MODE_NORMAL) {
    f = open_results(ms);
    if (f != nullptr && ms->time_stamp_in_results == 1)
      print_timestamp(f);
  }

  char text[256];
  if (factors == 0)
    snprintf(text, sizeof(text), "no factor for M%u from 2^%d to 2^%d [%s %s_%u]", ms->exponent,
             ms->bit_min, ms->bit_max_stage, TOLVAN_VERSION, ms->kernel_name, ms->vector_size);
  else if (ms->mode == MODE_NORMAL && ms->class_counter < full_class_count(ms))
    snprintf(text, sizeof(text),
             "found %d factor%s for M%u from 2^%2d to 2^%2d (partially tested) [%s %s_%u]", factors,
             factors > 1 ? "s" : "", ms->exponent, ms->bit_min, ms->bit_max_stage, TOLVAN_VERSION,
             ms->kernel_name, ms->vector_size);
  else
    snprintf(text, sizeof(text), "found %d factor%s for M%u from 2^%2d to 2^%2d [%s %s_%u]",
             factors, factors > 1 ? "s" : "", ms->exponent, ms->bit_min, ms->bit_max_stage,
             TOLVAN_VERSION, ms->kernel_name, ms->vector_size);

  if (ms->mode != MODE_SELFTEST_SIMPLE)
    printf("%s\n", text);

  if (f != nullptr) {
    char line[512];
    snprintf(line, sizeof(line), "%s%s\n", prefix, text);
    write_results_line(f, line);
    close_results(f);
  }
}

void print_res_array(const unsigned *res)
{
  int printed = printf("%s (%d): ", "RES", RES_WORDS);
  int i = 0;
  // Runs of three or more equal words are shown as "<count x value>".
  while (printed < 960) {
    if (i + 2 < RES_WORDS && res[i] == res[i + 1] && res[i] == res[i + 2]) {
      int run = 1;
      while (i + run < RES_WORDS && res[i + run] == res[i])
        run++;
      printed += printf("<%u x %u> ", (unsigned)run, res[i]);
      i += run;
    } else {
      printed += printf("%u ", res[i]);
      i++;
    }
    if (i >= 30)
      break;
  }
  if (i < RES_WORDS)
    printf("... %u %u %u\n", res[29], res[30], res[31]);
  else
    printf("\n");
  if (res[31] == 0) {
    int zeros = 0;
    while (zeros < 30 && res[RES_WORDS - 1 - zeros] == 0)
      zeros++;
    printf("<%d x 0 at the end>\n", zeros);
  }
}
