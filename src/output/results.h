// Factor lines, the summary line and time stamps, on screen and in the
// results file; the JSON line of a stage for the JSON results file; and the
// debug dump of the result buffer. Every write to a results file is checked:
// a line that did not reach the disk is cut off again, quoted on stderr, and
// reported to the caller as RESULTS_NOT_SAVED.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/mystuff.h"

constexpr int RESULTS_SAVED = 0;
constexpr int RESULTS_NOT_SAVED = 1;

// Both return RESULTS_SAVED or RESULTS_NOT_SAVED; a failure also sets
// ms->results_not_saved. The factor line is appended at once (the assignment
// run's lines go through the result journal, src/engine/result_journal.h).
int print_factor_line(mystuff_t *ms, int n, const char *factor);
// Screen, results file and JSON results file (MODE_NORMAL) at once.
int print_result_line(mystuff_t *ms, int factors);
void print_res_array(const unsigned *res);

// The pieces of print_factor_line and print_result_line, for the result
// journal, which puts a checkpoint between forming the lines and appending
// them. factor_line_text shows factor n (n >= 10: the count of those not
// shown) on the screen, counts it among the stage's factors and returns its
// file text, empty outside MODE_NORMAL.
std::string factor_line_text(mystuff_t *ms, int n, const char *factor);
std::string summary_text(const mystuff_t *ms, int factors);           // screen form
std::string summary_file_text(const mystuff_t *ms, int factors);      // file form, time stamp first
std::string stage_json_line(const mystuff_t *ms, int factors, long long now);

// Per-stage state: the factors found so far (for the JSON line).
void results_stage_begin(mystuff_t *ms);
const std::vector<std::string> &results_stage_factors(void);
void results_set_stage_factors(const std::vector<std::string> &factors);

// One checked, durable append of whole lines under the file's lock.
int append_result_text(const char *file, const std::string &text);
// The same, unless `stands`, given the file's content read under the same
// lock (empty for anything but a regular file), finds the text there already.
int append_result_text_unless(const char *file, const std::string &text,
                              const std::function<bool(const std::string &)> &stands);
// Standard error: the lines of `file` that were not saved, and why.
void report_lines_not_saved(const char *file, const char *reason, const std::string &text);
// The factors of the stage that stand in a results file, in file order and
// each once: for the JSON line after a resume from a checkpoint that does not
// list them (one written by an older version).
std::vector<std::string> factors_in_results_file(const char *file, unsigned exponent, int bit_min,
                                                 int bit_max);

// One JSON results line (without its line feed) from its fields.
struct json_result_fields {
  unsigned exponent = 0;
  int factor_count = 0;                // status F when above 0
  std::vector<std::string> factors;    // decimal, in the order found
  int bit_lo = 0, bit_hi = 0;
  bool range_complete = true;
  long long timestamp = 0;             // seconds since the epoch, shown in UTC
  std::string user, computer, assignment_key;
};
std::string json_result_line(const json_result_fields &r);
// A JSON string literal (with its quotes) of arbitrary bytes: valid UTF-8 is
// kept, any other byte is read as Latin-1.
std::string json_string(const std::string &bytes);
// True for a key the server issued: exactly 32 hexadecimal digits.
bool is_assignment_id(const char *key);

// The 24-character local time "Www Mmm dd hh:mm:ss yyyy" with English names,
// independent of the locale (the results file is read by the server).
void format_timestamp(long long seconds, char *buffer, size_t size);
// Sets the time of the last time stamp written (seconds since the epoch);
// tests use it to place the 5-second window.
void set_last_timestamp(long long seconds);
