// Decimal text of factors wider than 64 bits, from 32-bit limbs.
#pragma once

void format_dec_6x32(char *buffer, unsigned l0, unsigned l1, unsigned l2, unsigned l3, unsigned l4,
                     unsigned l5);
void format_dec_3x32(unsigned l0, unsigned l1, unsigned l2, char *buffer);
void format_dec_3x30(unsigned l0, unsigned l1, unsigned l2, char *buffer);
