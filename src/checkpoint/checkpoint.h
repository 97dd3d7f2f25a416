// Per-exponent checkpoint files "M<p>.ckp" with backup, checksum and the
// setting-aside of damaged files. Beside the class reached, a checkpoint may
// carry what the end of the stage needs after a kill: that the stage is
// complete, the factors found so far, and result lines that must stand in the
// results files (each with the file length from before they were appended).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct checkpoint_extra {
  bool stage_complete = false;        // the summary lines are written or in text/json
  std::vector<std::string> factors;   // decimal, in the order found
  long long text_offset = 0;          // results file length before `text` was appended
  std::string text;                   // whole lines for the results file, or empty
  long long json_offset = 0;
  std::string json;                   // whole lines for the JSON results file, or empty
};

// Result codes of checkpoint_write_extra.
constexpr int CHECKPOINT_WRITTEN = 0;
constexpr int CHECKPOINT_NOT_WRITTEN = 1; // warned; the previous checkpoint is still in place

void checkpoint_write(unsigned exponent, int bit_min, int bit_max, int cur_class, int num_factors);
// The same with the extra record; with nothing in it the file is the plain
// one-line checkpoint. A caller that appends lines only once they are
// recorded must not append them on CHECKPOINT_NOT_WRITTEN.
int checkpoint_write_extra(unsigned exponent, int bit_min, int bit_max, int cur_class,
                           int num_factors, const checkpoint_extra &extra);
int checkpoint_read(unsigned exponent, int bit_min, int bit_max, int *cur_class, int *num_factors,
                    int verbosity);
// The same, filling *extra (cleared first; stays clear for a plain checkpoint).
// A record is accepted only when its factors account for the count and each
// is checked to be a factor of M(p) from the stage's classes run so far.
int checkpoint_read_extra(unsigned exponent, int bit_min, int bit_max, int *cur_class,
                          int *num_factors, int verbosity, checkpoint_extra *extra);
// The stage a valid checkpoint "M<p>.ckp" of the current class count is for,
// with its state: 1 when there is one, else 0. Prints nothing and never sets
// a file aside (for a look at checkpoints that belong to no run yet).
int checkpoint_peek(unsigned exponent, int *bit_min, int *bit_max, int *cur_class, int *num_factors,
                    checkpoint_extra *extra);
void checkpoint_delete(unsigned exponent);
unsigned checkpoint_checksum(const char *text, size_t length);
