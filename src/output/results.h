// Factor lines, the summary line and time stamps, on screen and in the
// results file; and the debug dump of the result buffer.
#pragma once

#include <cstdio>

#include "driver/mystuff.h"

void print_factor_line(mystuff_t *ms, int n, const char *factor);
void print_result_line(mystuff_t *ms, int factors);
void print_timestamp(FILE *f);
void print_res_array(const unsigned *res);

// The 24-character local time "Www Mmm dd hh:mm:ss yyyy" with English names,
// independent of the locale (the results file is read by the server).
void format_timestamp(long long seconds, char *buffer, size_t size);
// Sets the time of the last time stamp written (seconds since the epoch);
// tests use it to place the 5-second window.
void set_last_timestamp(long long seconds);
