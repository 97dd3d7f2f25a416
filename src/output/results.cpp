// Result lines: each factor as soon as it is found, the "additional factors"
// line, the summary of a stage, optional time stamps, the JSON line of a stage
// and the result-buffer dump. The results files are what users submit to the
// server, so every group of lines is formatted completely first, written with
// one write(2) under the file's lock and fsynced. Anything short of that is
// cut back to the file's old length (no torn line for the next append to run
// into), quoted on stderr for the user to copy, and reported to the caller:
// the assignment run then keeps the assignment and the program ends with 5.
#include "output/results.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "platform/platform.h"
#include "workfiles/locking.h"

namespace {

// Classes of k that can hold factors, out of 4620 resp. 420.
unsigned full_class_count(const mystuff_t *ms)
{
  return ms->more_classes ? LIVE_CLASSES_MORE : LIVE_CLASSES_FEWER;
}

// Time of the last stamp written, seconds since the epoch; 0 = none yet.
long long last_timestamp = 0;

// The factors of the stage in progress, for its JSON line.
std::vector<std::string> stage_factors;

// The identification prefix "UID: user/computer, ". Factor lines carry it when
// either id is set, the summary line only when both are.
std::string build_prefix(const mystuff_t *ms, bool need_both)
{
  bool user = ms->v5_user_id[0] != '\0';
  bool computer = ms->computer_id[0] != '\0';
  if (need_both ? (user && computer) : (user || computer))
    return std::string("UID: ") + ms->v5_user_id + "/" + ms->computer_id + ", ";
  return std::string();
}

// "[Www Mmm dd hh:mm:ss yyyy]\n" when more than 5 seconds have passed since
// the last one, else nothing.
std::string take_timestamp(void)
{
  long long now = (long long)time(nullptr);
  if (now <= last_timestamp + 5)
    return std::string();
  char stamp[64];
  format_timestamp(now, stamp, sizeof(stamp));
  last_timestamp = now;
  return std::string("[") + stamp + "]\n";
}

// What failed (nullptr: the open) and the lines, so that the user can copy
// them into the file by hand.
void report_not_saved(const char *file, const char *what, int error, const std::string &text)
{
  if (what != nullptr)
    fprintf(stderr, "ERROR: %s \"%s\" failed (%s): this result was NOT saved to the results file!\n",
            what, file, strerror(error));
  else
    fprintf(stderr, "ERROR: cannot open \"%s\": this result was NOT saved to the results file!\n",
            file);
  fprintf(stderr, "The lines that were NOT saved to \"%s\":\n%s", file, text.c_str());
  fflush(stderr);
}

// Whole lines into an open, locked results file. On any failure the file is
// cut back to where it was, so that it still ends with a complete line.
int write_locked(FILE *f, const char *file, const std::string &text)
{
  const int fd = fileno(f);
  long long size = 0;
  bool regular = false;
  regular = os_file_size(fd, &size, &regular) == 0 && regular;
  const long long before = regular ? size : 0;

  // A file that ends inside a line (torn by an older version on a full disk,
  // or edited by hand) gets its line end first, so that the new line stays a
  // line of its own.
  std::string whole;
  const std::string *out = &text;
  char last = '\n';
  if (regular && before > 0 && os_pread(fd, &last, 1, before - 1) == 1 && last != '\n') {
    whole = "\n" + text;
    out = &whole;
  }

  int error = 0;
  size_t done = 0;
  while (done < out->size()) {
    ssize_t r = write(fd, out->data() + done, out->size() - done);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0) {
      error = r < 0 ? errno : ENOSPC;
      break;
    }
    done += (size_t)r;
  }
  const char *what = "writing to";
  // A device or pipe in place of the file cannot be synced; that is no
  // reason to call the line lost.
  if (error == 0 && os_sync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    error = errno;
    what = "syncing";
  }
  if (error != 0) {
    if (regular && done > 0 && os_truncate(fd, before) == 0)
      os_sync(fd);
    report_not_saved(file, what, error, text);
    return RESULTS_NOT_SAVED;
  }
  return RESULTS_SAVED;
}

int note(mystuff_t *ms, int code)
{
  if (code != RESULTS_SAVED)
    ms->results_not_saved = 1;
  return code;
}

std::string utc_time(long long seconds)
{
  time_t t = (time_t)seconds;
  struct tm tm;
  char text[80];
  if (os_utc_time(t, &tm) != 0)
    return "1970-01-01 00:00:00";
  snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8_sequence(const std::string &s, size_t i)
{
  const unsigned char c = (unsigned char)s[i];
  size_t n;
  unsigned cp;
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size())
    return 0;
  for (size_t k = 1; k < n; k++) {
    const unsigned char t = (unsigned char)s[i + k];
    if ((t & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

} // namespace

std::string json_string(const std::string &bytes)
{
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = (unsigned char)bytes[i];
    const size_t n = utf8_sequence(bytes, i);
    char escape[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || n == 0) {
      // A control byte, or a byte outside valid UTF-8 taken as Latin-1.
      snprintf(escape, sizeof(escape), "\\u%04x", (unsigned)c);
      out += escape;
    } else {
      out.append(bytes, i, n);
      i += n;
      continue;
    }
    i++;
  }
  return out + "\"";
}

bool is_assignment_id(const char *key)
{
  size_t n = 0;
  for (; key[n] != '\0'; n++)
    if (!((key[n] >= '0' && key[n] <= '9') || (key[n] >= 'a' && key[n] <= 'f') ||
          (key[n] >= 'A' && key[n] <= 'F')))
      return false;
  return n == 32;
}

std::string json_result_line(const json_result_fields &r)
{
  const bool found = r.factor_count > 0;
  std::string s = "{\"status\":";
  s += found ? "\"F\"" : "\"NF\"";
  s += ",\"exponent\":" + std::to_string(r.exponent) + ",\"worktype\":\"TF\"";
  if (found) {
    s += ",\"factors\":[";
    for (size_t i = 0; i < r.factors.size(); i++)
      s += (i ? "," : "") + json_string(r.factors[i]);
    s += "]";
  }
  s += ",\"bitlo\":" + std::to_string(r.bit_lo) + ",\"bithi\":" + std::to_string(r.bit_hi);
  s += ",\"rangecomplete\":";
  s += r.range_complete ? "true" : "false";
  s += ",\"program\":{\"name\":" + json_string(TOLVAN_NAME) +
       ",\"version\":" + json_string(TOLVAN_VERSION_NUMBER) + "}";
  s += ",\"timestamp\":" + json_string(utc_time(r.timestamp));
  if (!r.user.empty())
    s += ",\"user\":" + json_string(r.user);
  if (!r.computer.empty())
    s += ",\"computer\":" + json_string(r.computer);
  if (is_assignment_id(r.assignment_key.c_str()))
    s += ",\"aid\":" + json_string(r.assignment_key);
  return s + "}";
}

int append_result_text(const char *file, const std::string &text)
{
  // Read access too, to see whether the file ends with a line end.
  FILE *f = fopen_and_lock(file, "a+");
  if (f == nullptr) {
    report_not_saved(file, nullptr, 0, text);
    return RESULTS_NOT_SAVED;
  }
  int code = write_locked(f, file, text);
  unlock_and_fclose(f);
  return code;
}

int append_result_text_unless(const char *file, const std::string &text,
                              const std::function<bool(const std::string &)> &stands)
{
  FILE *f = fopen_and_lock(file, "a+");
  if (f == nullptr) {
    report_not_saved(file, nullptr, 0, text);
    return RESULTS_NOT_SAVED;
  }
  // Only a regular file is read back: a device in its place (/dev/full,
  // /dev/zero) would never end.
  std::string content;
  long long size = 0;
  bool regular = false;
  if (os_file_size(fileno(f), &size, &regular) == 0 && regular) {
    char buffer[4096];
    rewind(f);
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0)
      content.append(buffer, got);
  }
  int code = RESULTS_SAVED;
  if (!stands(content))
    code = write_locked(f, file, text);
  unlock_and_fclose(f);
  return code;
}

void report_lines_not_saved(const char *file, const char *reason, const std::string &text)
{
  fprintf(stderr, "ERROR: %s: this result was NOT saved to the results file!\n", reason);
  fprintf(stderr, "The lines that were NOT saved to \"%s\":\n%s", file, text.c_str());
  fflush(stderr);
}

std::vector<std::string> factors_in_results_file(const char *file, unsigned exponent, int bit_min,
                                                 int bit_max)
{
  std::vector<std::string> factors;
  FILE *f = fopen_and_lock(file, "r");
  if (f == nullptr)
    return factors;
  char head[64], tag[64];
  snprintf(head, sizeof(head), "M%u has a factor: ", exponent);
  snprintf(tag, sizeof(tag), " [TF:%d:%d", bit_min, bit_max);
  char line[1024];
  while (fgets(line, sizeof(line), f) != nullptr) {
    // The line may start with the "UID: user/computer, " prefix.
    const char *p = strstr(line, head);
    if (p == nullptr || (p != line && strncmp(line, "UID: ", 5) != 0))
      continue;
    p += strlen(head);
    const size_t digits = strspn(p, "0123456789");
    if (digits == 0 || strncmp(p + digits, tag, strlen(tag)) != 0)
      continue;
    const std::string factor(p, digits);
    bool known = false;
    for (const std::string &k : factors)
      known = known || k == factor;
    if (!known)
      factors.push_back(factor);
  }
  unlock_and_fclose(f);
  return factors;
}

void format_timestamp(long long seconds, char *buffer, size_t size)
{
  static const char *const weekday[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const month[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = (time_t)seconds;
  struct tm tm;
  if (os_local_time(t, &tm) != 0 || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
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

void results_stage_begin(mystuff_t *ms)
{
  stage_factors.clear();
  ms->results_not_saved = 0;
}

const std::vector<std::string> &results_stage_factors(void)
{
  return stage_factors;
}

void results_set_stage_factors(const std::vector<std::string> &factors)
{
  stage_factors = factors;
}

std::string factor_line_text(mystuff_t *ms, int n, const char *factor)
{
  const bool to_file = ms->mode == MODE_NORMAL;
  std::string text;
  if (to_file && ms->time_stamp_in_results == 1 && n == 0)
    text = take_timestamp();

  char line[512];
  if (n < RES_MAX_FACTORS) {
    if (ms->mode != MODE_SELFTEST_SIMPLE) {
      if (ms->print_mode == 1 && n == 0)
        printf("\n"); // ends the compact progress line that has no line feed
      printf("M%u has a factor: %s\n", ms->exponent, factor);
    }
    const char *mark =
        ms->stop_after_factor == 2 && ms->class_counter < full_class_count(ms) ? "*" : "";
    snprintf(line, sizeof(line), "M%u has a factor: %s [TF:%d:%d%s:%s %s_%u]\n", ms->exponent,
             factor, ms->bit_min, ms->bit_max_stage, mark, TOLVAN_VERSION, ms->kernel_name,
             ms->vector_size);
    if (to_file)
      stage_factors.push_back(factor);
  } else {
    if (ms->mode != MODE_SELFTEST_SIMPLE)
      printf("M%u: %d additional factors not shown\n", ms->exponent, n - RES_MAX_FACTORS);
    snprintf(line, sizeof(line), "M%u: %d additional factors not shown\n", ms->exponent,
             n - RES_MAX_FACTORS);
  }
  if (!to_file)
    return std::string();
  return text + build_prefix(ms, false) + line;
}

int print_factor_line(mystuff_t *ms, int n, const char *factor)
{
  const std::string text = factor_line_text(ms, n, factor);
  if (text.empty())
    return RESULTS_SAVED;
  return note(ms, append_result_text(ms->results_file, text));
}

std::string summary_text(const mystuff_t *ms, int factors)
{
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
  return text;
}

std::string summary_file_text(const mystuff_t *ms, int factors)
{
  std::string text;
  if (ms->time_stamp_in_results == 1)
    text = take_timestamp();
  return text + build_prefix(ms, true) + summary_text(ms, factors) + "\n";
}

std::string stage_json_line(const mystuff_t *ms, int factors, long long now)
{
  json_result_fields r;
  r.exponent = ms->exponent;
  r.factor_count = factors;
  r.factors = stage_factors;
  r.bit_lo = ms->bit_min;
  r.bit_hi = ms->bit_max_stage;
  r.range_complete = ms->class_counter >= full_class_count(ms);
  r.timestamp = now;
  r.user = ms->v5_user_id;
  r.computer = ms->computer_id;
  r.assignment_key = ms->assignment_key;
  return json_result_line(r) + "\n";
}

int print_result_line(mystuff_t *ms, int factors)
{
  if (ms->mode != MODE_SELFTEST_SIMPLE)
    printf("%s\n", summary_text(ms, factors).c_str());
  if (ms->mode != MODE_NORMAL)
    return RESULTS_SAVED;
  int code = append_result_text(ms->results_file, summary_file_text(ms, factors));
  if (ms->json_results_file[0] != '\0' &&
      append_result_text(ms->json_results_file,
                         stage_json_line(ms, factors, (long long)time(nullptr))) != RESULTS_SAVED)
    code = RESULTS_NOT_SAVED;
  return note(ms, code);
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
