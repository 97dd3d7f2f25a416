// Factor lines, the summary line and time stamps, on screen and in the
// results file; and the debug dump of the result buffer.
#pragma once

#include <cstdio>

#include "driver/mystuff.h"

void print_factor_line(mystuff_t *ms, int n, const char *factor);
void print_result_line(mystuff_t *ms, int factors);
void print_timestamp(FILE *f);
void print_res_array(const unsigned *res);
