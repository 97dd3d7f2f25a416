// The work file of Factor= lines: parsing one line, validating an assignment,
// fetching the next one, and clearing or modifying a line after a stage.
// Nothing is kept in memory between calls, so other processes may edit the
// file (under its lock) while an assignment runs.
#pragma once

#include <cstdio>
#include <string>

struct worktodo_line {
  unsigned exponent;
  int bit_min;
  int bit_max;
  char assignment_key[101];
};

constexpr int WORKTODO_LINE_MAX = 100;

// Name of the file the rewrite is written to before it replaces the work file.
#define WORKTODO_TEMP_FILE "__worktodo__.tmp"

// The file a rewrite really replaces (a symbolic link followed) and the
// temporary file beside it, in the same folder and so on the same file system.
void worktodo_paths(const char *work_file, std::string *real, std::string *temp);

// Result codes of parse_worktodo_line.
constexpr int WORKTODO_VALID = 0;
constexpr int WORKTODO_END_OF_FILE = 1;
constexpr int WORKTODO_TOO_LONG = 2;
constexpr int WORKTODO_NOT_FACTOR = 3;
constexpr int WORKTODO_INVALID_FORMAT = 4;
constexpr int WORKTODO_INVALID_DATA = 5;
constexpr int WORKTODO_BLANK = 6;
constexpr int WORKTODO_COMMENT = 7;

// raw_line (may be null) receives the first 100 characters of the line and
// needs 101 bytes; *tail then points into it right after bit_max (codes 0 and
// 2) or at its start. Without raw_line, *tail is set to null.
int parse_worktodo_line(FILE *f, worktodo_line *line, char *raw_line, char **tail);
int valid_assignment(unsigned exponent, int bit_min, int bit_max, int verbosity);
int isprime(unsigned n);
// assignment_key (may be null, 101 bytes) receives the key of the line found.
int get_next_assignment(const char *work_file, unsigned *exponent, int *bit_min, int *bit_max,
                        int verbosity, char *assignment_key = nullptr);
// Clears the line (bit_min_new outside bit_min+1 .. bit_max-1) or raises its
// lower bit level to bit_min_new. 0 done, 3 work file, 4 temporary file, 5 not
// found, 6 the new file could not be put in place (the work file is then intact).
int clear_assignment(const char *work_file, unsigned exponent, int bit_min, int bit_max,
                     int bit_min_new);
