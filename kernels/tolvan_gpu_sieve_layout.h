/* The layout of the GPU sieve's two tables, in one place for the host that builds them
   (src/sieve/gpu_sieve.cpp), the kernels that read them (tolvan_gpu_sieve.cl, CPU and GPU way)
   and the tests that decode them. Plain macros of unsigned constants and expressions, so that C++
   and OpenCL C read the same text.

   pinfo, in 32-bit words: a header of GS_PINFO_HEADER_WORDS, then rows of GS_ROW_ENTRIES
   entries (one column per work-item of a GPU sieve work-group):
   - header: words 0 .. GS_ROW_BASE - 1 hold GS_ROW16_WORD(p) | the first bit to clear, for the
     primes below the rows (0 for the class primes), words GS_SMALL_RECIP + i their
     approximations of 2^32/p;
   - 16-bit rows (rows 0 .. GS_ROWS_16BIT - 1, GS_ROW16_WORDS each): GS_ROW16_WORD(p) | 16 free
     bits, then at GS_RECIP_WORD the approximation;
   - full rows (row GS_ROWS_16BIT and the first row of each section, GS_FULL_ROW_WORDS each): a
     free word, the approximation at GS_RECIP_WORD, p at GS_PRIME_WORD;
   - delta rows (GS_DELTA_ROW_WORDS each): GS_DELTA_WORD of the prime's steps from its anchor,
     above `shift` free bits; position t of a section (its full row being position 0) is anchored
     at position group * floor((t - 1) / group), and a position that is a multiple of the group
     anchors the next group.
   rowinfo, in 32-bit words: four columns of GS_ROWINFO_ROWS entries (a row's byte offset in pinfo,
   the index of its first prime, the index stride along its entries, the mask of the host's bits
   in its words), then per prime index d a record of two words at GS_RECORDS + 2d: the prime (0 for
   the class primes) and a word free for the kernels. */
#ifndef TOLVAN_GPU_SIEVE_LAYOUT_H
#define TOLVAN_GPU_SIEVE_LAYOUT_H

#define GS_ROW_BASE 54u        /* index of the first prime in a row */
#define GS_ROW_ENTRIES 256u    /* entries per row */
#define GS_PINFO_HEADER_WORDS 256u
#define GS_SMALL_RECIP 64u     /* header word of the first small prime's approximation */

/* The bit array is sieved in blocks; a SegSieve work-group fills one or more of them, and every
   sieve work-group has one work-item per column of the rows. */
#define GS_BLOCK_BITS 65536u
#define GS_BLOCK_WORDS (GS_BLOCK_BITS / 32u)
#define GS_GROUP GS_ROW_ENTRIES

/* Row bounds: the 16-bit rows (p below 2^16), the full row after them, then three sections of a
   full row and delta rows (the 2^17, 2^20 and larger primes). The delta fields sit at bit
   GS_SECTIONn_SHIFT, and GS_SECTIONn_GROUP delta rows share an anchor. */
#define GS_ROWS_16BIT 25u
#define GS_SECTION1_ROW 26u
#define GS_SECTION2_ROW 48u
#define GS_SECTION3_ROW 317u
#define GS_SECTION1_GROUP 3u
#define GS_SECTION1_SHIFT 18u
#define GS_SECTION2_GROUP 4u
#define GS_SECTION2_SHIFT 20u
#define GS_SECTION3_GROUP 4u
#define GS_SECTION3_SHIFT 24u

/* Words of each kind of row, and of an entry's fields after its first word. */
#define GS_ROW16_WORDS 512u
#define GS_FULL_ROW_WORDS 768u
#define GS_DELTA_ROW_WORDS 256u
#define GS_RECIP_WORD 256u
#define GS_PRIME_WORD 512u

/* rowinfo's columns and records. */
#define GS_ROWINFO_ROWS 4224u
#define GS_ROWINFO_OFFSET 0u
#define GS_ROWINFO_FIRST_PRIME GS_ROWINFO_ROWS
#define GS_ROWINFO_STRIDE (2u * GS_ROWINFO_ROWS)
#define GS_ROWINFO_MASK (3u * GS_ROWINFO_ROWS)
#define GS_RECORDS (4u * GS_ROWINFO_ROWS)
/* The kernels' record word when 2 * exponent * classes has no inverse mod p (p divides it). */
#define GS_NO_INVERSE 0xFFFFFFFFu

/* A 16-bit row's (and the header's) word: p in the top half, a free half below. */
#define GS_ROW16_FREE_MASK 0xFFFFu
#define GS_ROW16_HOST_MASK 0xFFFF0000u
#define GS_ROW16_WORD(p) ((p) << 16)
#define GS_ROW16_PRIME(w) ((w) >> 16)
#define GS_ROW16_FREE(w) ((w) & GS_ROW16_FREE_MASK)

/* A delta word: above the free bits below `shift`, 7 bits of (p - p_anchor) / 2 (primes above 2
   differ by even steps), and above those inv_anchor - inv, which the approximations' slow change
   keeps within GS_DELTA_INV_MAX(shift). */
#define GS_DELTA_P_BITS 7u
#define GS_DELTA_P_MAX ((1u << GS_DELTA_P_BITS) - 1u)
#define GS_DELTA_INV_MAX(shift) ((1u << (32u - GS_DELTA_P_BITS - (shift))) - 1u)
#define GS_FREE_MASK(shift) ((1u << (shift)) - 1u)
#define GS_DELTA_HOST_MASK(shift) (~GS_FREE_MASK(shift))
#define GS_DELTA_WORD(half_dp, dinv, shift) ((((dinv) << GS_DELTA_P_BITS) + (half_dp)) << (shift))
#define GS_DELTA_P(w, shift) (((w) >> ((shift) - 1u)) & (GS_DELTA_P_MAX << 1)) /* p - p_anchor */
#define GS_DELTA_INV(w, shift) ((w) >> ((shift) + GS_DELTA_P_BITS))           /* inv_anchor - inv */

#endif
