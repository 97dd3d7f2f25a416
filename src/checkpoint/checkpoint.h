// Per-exponent checkpoint files "M<p>.ckp" with backup, checksum and the
// setting-aside of damaged files.
#pragma once

#include <cstddef>

void checkpoint_write(unsigned exponent, int bit_min, int bit_max, int cur_class, int num_factors);
int checkpoint_read(unsigned exponent, int bit_min, int bit_max, int *cur_class, int *num_factors,
                    int verbosity);
void checkpoint_delete(unsigned exponent);
unsigned checkpoint_checksum(const char *text, size_t length);
