// Decimal text of factors wider than 64 bits, from 32-bit limbs. The kernels
// return a factor as three words of 24, 30 or 32 significant bits, least
// significant limb first here; the text has no sign and no leading zeros.
#pragma once

// Buffer sizes, digits plus the NUL.
constexpr int DEC_6X32_BUFFER = 59; // 2^192 - 1 has 58 digits
constexpr int DEC_3X30_BUFFER = 30;

void format_dec_6x32(char *buffer, unsigned l0, unsigned l1, unsigned l2, unsigned l3, unsigned l4,
                     unsigned l5);
void format_dec_3x32(unsigned l0, unsigned l1, unsigned l2, char *buffer);
void format_dec_3x30(unsigned l0, unsigned l1, unsigned l2, char *buffer);

// Repacks a factor of three 24-bit limbs (least significant first) into three
// 32-bit limbs, for the 3x32 printer.
void convert_3x24_to_3x32(const unsigned in[3], unsigned out[3]);
