// Exact host check of a factor that a file claims was found: that q is a
// candidate of the stage (q = 2kp + 1 with k in the stage's range and in a
// class the run has finished) and that q divides 2^p - 1. A checkpoint's
// CRC only detects damage; this is what makes a recorded factor trustworthy
// before it is reported again.
#pragma once

#include <cstdint>
#include <string>

// Decimal text of q below 2^96 (the largest factor a kernel reports), else false.
bool parse_factor_decimal(const std::string &text, unsigned __int128 *q);
// 2^p mod q for odd q with 1 < q < 2^96, exactly.
unsigned __int128 pow2_mod(unsigned p, unsigned __int128 q);

// Result codes of check_recorded_factor.
constexpr int FACTOR_OK = 0;
constexpr int FACTOR_NOT_A_NUMBER = 1;  // not decimal digits, or 2^96 and above
constexpr int FACTOR_NOT_CANDIDATE = 2; // not 2kp + 1
constexpr int FACTOR_OUTSIDE_STAGE = 3; // k outside the stage, or in a class not run
constexpr int FACTOR_NOT_DIVISOR = 4;   // 2^p mod q is not 1

// The factor `text` of M(p) found by a stage from 2^bit_min to 2^bit_max
// whose classes up to last_class (of num_classes) have been run.
int check_recorded_factor(const std::string &text, unsigned p, int bit_min, int bit_max,
                          int last_class, unsigned num_classes);
