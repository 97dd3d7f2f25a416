// The work file of Factor= lines: parsing one line, validating an assignment,
// fetching the next one, and clearing or modifying a line after a stage.
#pragma once

#include <cstdio>

struct worktodo_line {
  unsigned exponent;
  int bit_min;
  int bit_max;
  char assignment_key[101];
};

constexpr int WORKTODO_LINE_MAX = 100;

int parse_worktodo_line(FILE *f, worktodo_line *line, char *raw_line, char **tail);
int valid_assignment(unsigned exponent, int bit_min, int bit_max, int verbosity);
int isprime(unsigned n);
int get_next_assignment(const char *work_file, unsigned *exponent, int *bit_min, int *bit_max,
                        int verbosity);
int clear_assignment(const char *work_file, unsigned exponent, int bit_min, int bit_max,
                     int bit_min_new);
