// Independent checks of a factor row "p,bit_min,k" with GMP, shared by the miner (before it writes a
// row), the table generator and the table test. The fast arithmetic of the miner only proposes rows;
// nothing enters a file unless these slow, separate checks accept it: q = 2kp + 1 divides 2^p - 1,
// q is prime (not merely a divisor built from smaller factors), q lies in its bit level, p is prime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace miner {

struct factor_row {
  uint32_t p;
  int bit_min;
  uint64_t k;
};

// Deterministic for every 32-bit n: Miller-Rabin to the bases 2, 7 and 61 has no common
// strong pseudoprime below 4759123141 > 2^32.
bool is_prime_u32(uint32_t n);

// Whether the program can start the power for a one-level stage at this bit level: its kernels
// begin from 2^preinit, preinit being the leading bits of p reaching both bit_min + 1 and 60, and
// a start below 2^60 is refused as an internal error. Only exponents below 60 fail.
bool start_power_fits(uint32_t p, int bit_min);

// 0 when the row is a verified factor; otherwise 1 and a reason in *why (when why is non-null).
int check_factor_row(const factor_row &row, std::string *why);

// Reads "p,bit_min,k" lines; lines that do not parse completely (for example one cut short by a
// kill during the write) are skipped and counted in *skipped (when non-null). Returns 0, or 1 when
// the file cannot be opened.
int read_factor_rows(const char *path, std::vector<factor_row> *rows, int *skipped);

// Parses one line "p,bit_min,k" (without the line feed); 0 on success.
int parse_factor_row(const char *line, factor_row *row);

} // namespace miner
