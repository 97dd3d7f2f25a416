// Included by tolvan_Kernels.cl: the GPU-sieve kernels CalcModularInverses, CalcBitToClear and
// SegSieve, which turn a block of k into a bit array of the candidates no sieve prime divides, with
// their GPU (local memory) and CPU-device (in the array, by spans) ways of sieving.

// ================================================================================================
// GPU sieve. Three kernels turn a block of k = k_min + NUM_CLASSES*i (i below the bit array size)
// into a bit array whose set bits are the candidates q = 2*exp*k + 1 with no factor among the
// sieve primes: CalcModularInverses once per exponent, CalcBitToClear per block start, SegSieve
// per block. A prime p divides q exactly for the i with i = -(2*exp*k_min + 1) / (2*exp*NUM_CLASSES)
// (mod p), so each prime needs one inverse per exponent and one first bit per block start.
// Build macros: MORE_CLASSES (NUM_CLASSES above), TOLVAN_CPU_PATH (set above for CPU devices, where
// a work-group runs as a loop over its work-items: work-item 0 sieves a span of several blocks in
// cache-sized pieces, so no atomics are needed; otherwise the work-items share the primes of one
// block at a time and use local atomics). SegSieve takes the number of blocks to fill (the
// launcher chooses how many work-groups share them; the bit array's layout is the same for
// every choice).
//
// Host tables: rowinfo (where each row is, and a record per prime) and pinfo (the rows of primes
// and their approximations of 2^32/p), laid out as tolvan_gpu_sieve_layout.h describes, which the
// host's builder includes too. The free parts are ours:
// - rowinfo record word 1: (2*exp*NUM_CLASSES)^-1 mod p, or GS_NO_INVERSE when p divides it;
// - pinfo free bits of each entry: the first bit of the block that p clears (all ones: never);
// - pinfo header: the first bits of the primes below the rows.
// Bit i of a block is bit (i & 31) of word i >> 5.

#include "tolvan_gpu_sieve_layout.h"


// x mod p for x < 2^32 and p < 2^24, with inv within 1.5 of 2^32/p from either side (the tables
// hold ceil(2^32/p) or floor(2^32/p - 1/2)): the quotient estimate is off by at most one upwards
// or two downwards, which the three corrections repair.
static inline uint gs_reduce(uint x, uint p, uint inv)
{
  uint q = mul_hi(x, inv);
  int r = (int)(x - q * p);
  if (r < 0) r += (int)p;
  if (r >= (int)p) r -= (int)p;
  if (r >= (int)p) r -= (int)p;
  return (uint)r;
}

// x mod p for any 64-bit x and p < 2^24: the high word, then the low word a byte at a time, so
// that every partial remainder shifted by 8 still fits 32 bits.
static inline uint gs_mod64(ulong x, uint p, uint inv)
{
  uint lo = (uint)x;
  uint r = gs_reduce((uint)(x >> 32), p, inv);
  r = gs_reduce((r << 8) | (lo >> 24), p, inv);
  r = gs_reduce((r << 8) | ((lo >> 16) & 0xFFu), p, inv);
  r = gs_reduce((r << 8) | ((lo >> 8) & 0xFFu), p, inv);
  return gs_reduce((r << 8) | (lo & 0xFFu), p, inv);
}

// a^-1 mod p for 0 < a < p < 2^24 (p prime), by the extended Euclidean algorithm; the
// coefficients stay below p in magnitude.
static inline uint gs_inverse(uint a, uint p)
{
  uint r0 = p, r1 = a;
  int t0 = 0, t1 = 1;
  while (r1 != 0u) {
    uint q = r0 / r1;
    uint r2 = r0 - q * r1;
    int t2 = t0 - (int)q * t1;
    r0 = r1;
    r1 = r2;
    t0 = t1;
    t1 = t2;
  }
  return t0 < 0 ? (uint)(t0 + (int)p) : (uint)t0;
}

// The first bit i of the block starting at k_min whose candidate p divides. A CPU divides 64-bit
// numbers in a few cycles, a GPU has no divider: there a reciprocal replaces it.
static inline uint gs_first_bit(uint exp, ulong k_min, uint p, uint inverse)
{
#ifdef TOLVAN_CPU_PATH
  ulong q0 = ((2ul * exp % p) * (k_min % p) + 1ul) % p;  // q of bit 0, mod p
  return (uint)((q0 == 0ul ? 0ul : p - q0) * inverse % p);
#else
  uint inv = 0xFFFFFFFFu / p;
  uint e2 = gs_reduce(exp, p, inv) * 2u;
  if (e2 >= p) e2 -= p;
  // q of bit 0 is q0 mod p with 1 <= q0 <= p, so p - q0 is -q (mod p) in [0, p).
  uint q0 = gs_mod64((ulong)e2 * gs_mod64(k_min, p, inv), p, inv) + 1u;
  return gs_mod64((ulong)(p - q0) * inverse, p, inv);
#endif
}

// Work-group 0 covers the 54 primes below the rows, work-group g > 0 row g - 1; rowinfo's offset
// column is 0 past the last row.
__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void CalcModularInverses(uint exponent, __global uint *rowinfo)
{
  uint g = get_group_id(0), lid = get_local_id(0);
  uint d;
  if (g == 0u) {
    if (lid >= GS_ROW_BASE) return;
    d = lid;
  } else {
    if (rowinfo[g - 1u] == 0u) return;
    d = GS_ROW_BASE + GS_GROUP * (g - 1u) + lid;  // the rows hold these primes in some order
  }
  uint p = rowinfo[GS_RECORDS + 2u * d];
  uint inverse = 0u;
  if (p != 0u) {
    uint a = (uint)(((ulong)(exponent % p) * (2u * NUM_CLASSES)) % p);
    inverse = a == 0u ? GS_NO_INVERSE : gs_inverse(a, p);
  }
  rowinfo[GS_RECORDS + 2u * d + 1u] = inverse;
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void CalcBitToClear(uint exp, ulong k_min, __global const uint *rowinfo, __global uint *pinfo)
{
  uint g = get_group_id(0), lid = get_local_id(0);
  if (g == 0u) {
    if (lid >= GS_ROW_BASE) return;
    uint p = rowinfo[GS_RECORDS + 2u * lid];
    uint inverse = rowinfo[GS_RECORDS + 2u * lid + 1u];
    uint word = 0u, recip = 0u;
    if (p != 0u) {
      word = GS_ROW16_WORD(p) |
             (inverse == GS_NO_INVERSE ? GS_ROW16_FREE_MASK : gs_first_bit(exp, k_min, p, inverse));
      recip = 0xFFFFFFFFu / p;
    }
    pinfo[lid] = word;
    pinfo[GS_SMALL_RECIP + lid] = recip;
    return;
  }
  uint row = g - 1u;
  uint offset = rowinfo[GS_ROWINFO_OFFSET + row];
  if (offset == 0u) return;
  uint d = rowinfo[GS_ROWINFO_FIRST_PRIME + row] + lid * rowinfo[GS_ROWINFO_STRIDE + row];
  uint mask = rowinfo[GS_ROWINFO_MASK + row];
  uint p = rowinfo[GS_RECORDS + 2u * d];
  uint inverse = rowinfo[GS_RECORDS + 2u * d + 1u];
  uint first = inverse == GS_NO_INVERSE ? ~mask : gs_first_bit(exp, k_min, p, inverse);
  __global uint *w = pinfo + offset / 4u + lid;
  *w = (*w & mask) | first;
}

// The work-items of a GPU work-group share the block, so a cleared bit is an atomic AND.
#define GS_CLEAR(block, b) atomic_and(&(block)[(b) >> 5], ~(1u << ((b) & 31u)))

// The helpers that touch the work-group's block are always inlined: PoCL gives a kernel's local
// arrays their per-work-group storage only inside the kernel function itself, so a helper left
// as a call of its own would clear bits in a block nobody reads.

// Clears the bits of one prime in the work-group's block of 65536 bits starting at bit base.
__attribute__((always_inline)) static inline void gs_sieve_prime(__local uint *block, uint p, uint inv, uint first, uint base)
{
  if (first >= p) return;  // p never divides a candidate of this exponent
  uint r = gs_reduce(base, p, inv);
  for (uint b = first >= r ? first - r : first + p - r; b < GS_BLOCK_BITS; b += p)
    GS_CLEAR(block, b);
}

// One section of m rows: a full row (free word, inverse, p) and m - 1 delta rows whose fields sit
// at bit `shift`; position t is relative to position group * floor((t - 1) / group). Returns the
// word index after the section.
__attribute__((always_inline)) static inline uint gs_sieve_section(__local uint *block, __global const uint *pinfo, uint off, uint j,
                             uint base, uint m, uint group, uint shift)
{
  uint ap = pinfo[off + GS_PRIME_WORD + j], ai = pinfo[off + GS_RECIP_WORD + j];
  gs_sieve_prime(block, ap, ai, pinfo[off + j], base);
  off += GS_FULL_ROW_WORDS;
  uint p = ap, inv = ai, in_group = 0u;
  for (uint t = 1u; t < m; t++, off += GS_DELTA_ROW_WORDS) {
    uint w = pinfo[off + j];
    p = ap + GS_DELTA_P(w, shift);
    inv = ai - GS_DELTA_INV(w, shift);
    gs_sieve_prime(block, p, inv, w & GS_FREE_MASK(shift), base);
    if (++in_group == group) {
      in_group = 0u;
      ap = p;
      ai = inv;
    }
  }
  return off;
}

// Column j of every row, top to bottom, so that the delta rows find their anchors on the way.
__attribute__((always_inline)) static inline void gs_sieve_column(__local uint *block, __global const uint *pinfo, uint rows, uint base,
                            uint j)
{
  uint off = GS_PINFO_HEADER_WORDS;
  uint r16 = min(rows, GS_ROWS_16BIT);
  for (uint r = 0u; r < r16; r++, off += GS_ROW16_WORDS) {
    uint w = pinfo[off + j];
    gs_sieve_prime(block, GS_ROW16_PRIME(w), pinfo[off + GS_RECIP_WORD + j], GS_ROW16_FREE(w),
                   base);
  }
  if (rows > GS_ROWS_16BIT) {
    gs_sieve_prime(block, pinfo[off + GS_PRIME_WORD + j], pinfo[off + GS_RECIP_WORD + j],
                   pinfo[off + j], base);
    off += GS_FULL_ROW_WORDS;
  }
  if (rows > GS_SECTION1_ROW)
    off = gs_sieve_section(block, pinfo, off, j, base, min(rows, GS_SECTION2_ROW) - GS_SECTION1_ROW,
                           GS_SECTION1_GROUP, GS_SECTION1_SHIFT);
  if (rows > GS_SECTION2_ROW)
    off = gs_sieve_section(block, pinfo, off, j, base, min(rows, GS_SECTION3_ROW) - GS_SECTION2_ROW,
                           GS_SECTION2_GROUP, GS_SECTION2_SHIFT);
  if (rows > GS_SECTION3_ROW)
    gs_sieve_section(block, pinfo, off, j, base, rows - GS_SECTION3_ROW, GS_SECTION3_GROUP,
                     GS_SECTION3_SHIFT);
}

// The primes below the rows over `bits` bits of the block from bit `start` on (bits[0] is bit
// start). Only the caller touches these words, so no atomics are needed.
__attribute__((always_inline)) static inline void gs_sieve_small_primes(__local uint *bits,
    __global const uint *pinfo, uint start, uint length)
{
  for (uint i = 0u; i < GS_ROW_BASE; i++) {
    uint w = pinfo[i];
    uint p = GS_ROW16_PRIME(w), first = GS_ROW16_FREE(w);
    if (first >= p) continue;  // a class prime (p = 0), or p never divides
    uint r = gs_reduce(start, p, pinfo[GS_SMALL_RECIP + i]);
    for (uint b = first >= r ? first - r : first + p - r; b < length; b += p)
      bits[b >> 5] &= ~(1u << (b & 31u));
  }
}

#ifdef TOLVAN_CPU_PATH
// A work-group sieves its whole span of blocks straight in the bit array, the way the host's CPU
// sieve works, so that the cost follows the hits rather than the primes:
// - the primes below the rows (11 or 13 to 251) as word patterns: p + 16 words with the multiples
//   of p cleared, built once per span; a segment's words are the AND of the patterns, read 16
//   words at a time from a start that moves on by 16 mod p;
// - the first GS_SEGMENT_ROWS 16-bit rows (p below about 18000, a dozen hits or more per prime
//   and segment) per segment of GS_SEGMENT_BITS (32 KiB, in the first-level cache), each prime's
//   run unrolled by four;
// - the larger primes once per span, each only at its hits: the host keeps a span within 2^21
//   bits (256 KiB, in the second-level cache), so a prime is visited once per span instead of
//   once per 65536 bits. Their lanes step together without branches (gs_clear_lanes).
// Decoding a row and reducing the start by its primes is the same work for all 256 columns, so it
// runs in 16 vector lanes. Tuned on an AMD EPYC Zen 5 (48 KiB L1D, 1 MiB L2) with
// bench/gpu_sieve_rate: segments of 2^17 and 2^19 bits, and 16 or 25 rows per segment, were no
// faster.
#define GS_LANES 16u
#define GS_SEGMENT_BITS 262144u
#define GS_SEGMENT_ROWS 8u
#define GS_PATTERNS (GS_ROW_BASE + 2u)  // the primes below the rows, and two all-ones fillers
#define GS_PATTERN_WORDS 6912u  // sum of p + 16 over the primes 11 to 251, and 32 for the fillers
typedef uint16 gs_vec;
typedef int16 gs_ivec;
// 16 words at any word address: vload16 from a computed address comes out as scalar loads.
typedef uint16 gs_vec_unaligned __attribute__((aligned(4)));
#define GS_LOCAL_VEC(p) (*(__local const gs_vec_unaligned *)(p))
#define GS_GLOBAL_VEC(p) (*(__global gs_vec_unaligned *)(p))

__attribute__((always_inline)) static inline gs_vec gs_reduce_lanes(uint x, gs_vec p, gs_vec inv)
{
  gs_vec q = mul_hi((gs_vec)x, inv);
  gs_ivec r = as_int16((gs_vec)x - q * p), ip = as_int16(p);
  r += select((gs_ivec)0, ip, r < 0);
  r -= select((gs_ivec)0, ip, r >= ip);
  r -= select((gs_ivec)0, ip, r >= ip);
  return as_uint16(r);
}

#define GS_CLEAR_BIT(words, b) ((words)[(b) >> 5] &= ~(1u << ((b) & 31u)))

// Bits x, x + p, ... below end; four at a time while four fit, so that a long run pays one
// branch per four hits.
static inline void gs_clear_run(__global uint *words, uint x, uint p, uint end)
{
  for (; x + 3u * p < end; x += 4u * p) {
    GS_CLEAR_BIT(words, x);
    GS_CLEAR_BIT(words, x + p);
    GS_CLEAR_BIT(words, x + 2u * p);
    GS_CLEAR_BIT(words, x + 3u * p);
  }
  for (; x < end; x += p) GS_CLEAR_BIT(words, x);
}

// The first bit at or after bit `start` that each of 16 primes clears (`end` for a prime that
// never divides), from their approximations of 2^32/p and first bits.
static inline gs_vec gs_first_hits(gs_vec p, gs_vec inv, gs_vec first, uint start, uint end)
{
  gs_vec r = gs_reduce_lanes(start, p, inv);
  gs_vec b = first - r + select((gs_vec)0, p, first < r);
  return select((gs_vec)end, b, first < p);
}

// 16 primes with many hits over `end` bits of the array from bit `start` on (words[0] holds bit
// start): each lane's run on its own.
static inline void gs_clear_lanes_runs(__global uint *words, gs_vec p, gs_vec inv, gs_vec first,
                                       uint start, uint end)
{
  uint x[GS_LANES], step[GS_LANES];
  vstore16(gs_first_hits(p, inv, first, start, end), 0, x);
  vstore16(p, 0, step);
  for (uint l = 0u; l < GS_LANES; l++) gs_clear_run(words, x[l], step[l], end);
}

// 16 primes with a few hits each: all lanes step together and every lane ANDs one word per step
// without a branch (a lane past its last hit ANDs word 0 with all ones). Neighbouring columns hold
// neighbouring primes, so the lanes run out of hits at about the same step, and the loop exit is
// one branch per 16 primes instead of one mispredicted exit per prime.
static inline void gs_clear_lanes(__global uint *words, gs_vec p, gs_vec inv, gs_vec first,
                                  uint start, uint end)
{
  gs_vec x = gs_first_hits(p, inv, first, start, end);
  for (gs_ivec live = x < end; any(live); live = x < end) {
    uint word[GS_LANES], mask[GS_LANES];
    vstore16(select((gs_vec)0, x >> 5, live), 0, word);
    vstore16(~select((gs_vec)0, (gs_vec)1u << (x & 31u), live), 0, mask);
    for (uint l = 0u; l < GS_LANES; l++) words[word[l]] &= mask[l];
    x += p;
  }
}

// The 16-bit rows from .. to - 1; `many`: their primes hit dozens of times.
static inline void gs_rows16(__global uint *words, __global const uint *pinfo, uint from, uint to,
                             uint start, uint end, int many)
{
  for (uint r = from; r < to; r++) {
    __global const uint *row = pinfo + GS_PINFO_HEADER_WORDS + GS_ROW16_WORDS * r;
    for (uint c = 0u; c < GS_GROUP / GS_LANES; c++) {
      gs_vec w = vload16(c, row);
      if (many)
        gs_clear_lanes_runs(words, GS_ROW16_PRIME(w), vload16(c, row + GS_RECIP_WORD),
                            GS_ROW16_FREE(w), start, end);
      else
        gs_clear_lanes(words, GS_ROW16_PRIME(w), vload16(c, row + GS_RECIP_WORD), GS_ROW16_FREE(w),
                       start, end);
    }
  }
}

// One section of m rows from word `off` of pinfo: a full row (free word, inverse, p) and m - 1
// delta rows whose fields sit at bit `shift`; position t is relative to position
// group * floor((t - 1) / group). Returns the word after the section.
static inline uint gs_section(__global uint *words, __global const uint *pinfo, uint off, uint m,
                              uint group, uint shift, uint start, uint end)
{
  gs_vec ap[GS_GROUP / GS_LANES], ai[GS_GROUP / GS_LANES];
  for (uint c = 0u; c < GS_GROUP / GS_LANES; c++) {
    ap[c] = vload16(c, pinfo + off + GS_PRIME_WORD);
    ai[c] = vload16(c, pinfo + off + GS_RECIP_WORD);
    gs_clear_lanes(words, ap[c], ai[c], vload16(c, pinfo + off), start, end);
  }
  off += GS_FULL_ROW_WORDS;
  const uint low = GS_FREE_MASK(shift);
  for (uint t = 1u; t < m; t++, off += GS_DELTA_ROW_WORDS) {
    __global const uint *row = pinfo + off;
    const int anchor = t % group == 0u;
    for (uint c = 0u; c < GS_GROUP / GS_LANES; c++) {
      gs_vec w = vload16(c, row);
      gs_vec p = ap[c] + GS_DELTA_P(w, shift), inv = ai[c] - GS_DELTA_INV(w, shift);
      gs_clear_lanes(words, p, inv, w & low, start, end);
      if (anchor) {
        ap[c] = p;
        ai[c] = inv;
      }
    }
  }
  return off;
}

// Row 25 and the three sections, when the table has them.
static inline void gs_large_rows(__global uint *words, __global const uint *pinfo, uint rows,
                                 uint start, uint end)
{
  if (rows <= GS_ROWS_16BIT) return;
  uint off = GS_PINFO_HEADER_WORDS + GS_ROW16_WORDS * GS_ROWS_16BIT;
  for (uint c = 0u; c < GS_GROUP / GS_LANES; c++)
    gs_clear_lanes(words, vload16(c, pinfo + off + GS_PRIME_WORD),
                   vload16(c, pinfo + off + GS_RECIP_WORD), vload16(c, pinfo + off), start, end);
  off += GS_FULL_ROW_WORDS;
  if (rows > GS_SECTION1_ROW)
    off = gs_section(words, pinfo, off, min(rows, GS_SECTION2_ROW) - GS_SECTION1_ROW,
                     GS_SECTION1_GROUP, GS_SECTION1_SHIFT, start, end);
  if (rows > GS_SECTION2_ROW)
    off = gs_section(words, pinfo, off, min(rows, GS_SECTION3_ROW) - GS_SECTION2_ROW,
                     GS_SECTION2_GROUP, GS_SECTION2_SHIFT, start, end);
  if (rows > GS_SECTION3_ROW)
    gs_section(words, pinfo, off, rows - GS_SECTION3_ROW, GS_SECTION3_GROUP, GS_SECTION3_SHIFT,
               start, end);
}

// The patterns of the primes below the rows for the span from bit `start`: word j of pattern i
// covers bits 32j .. 32j + 31 of the span, and since 32p bits hold whole periods, span word w
// reads pattern word w mod p. Fillers (period 16, all ones) pad the count to an even number of
// at least two, so that the segment pass can take the patterns in pairs. Returns the count.
__attribute__((always_inline)) static inline uint gs_make_patterns(__local uint *pat, uint *period,
    uint *first_word, __global const uint *pinfo, uint start)
{
  uint n = 0u, off = 0u;
  for (uint i = 0u; i < GS_ROW_BASE; i++) {
    uint w = pinfo[i];
    uint p = GS_ROW16_PRIME(w), first = GS_ROW16_FREE(w);
    if (first >= p) continue;  // a class prime (p = 0), or p never divides
    uint r = gs_reduce(start, p, pinfo[GS_SMALL_RECIP + i]);
    uint len = p + GS_LANES;
    for (uint j = 0u; j < len; j++) pat[off + j] = 0xFFFFFFFFu;
    for (uint x = first >= r ? first - r : first + p - r; x < 32u * len; x += p)
      pat[off + (x >> 5)] &= ~(1u << (x & 31u));
    period[n] = p;
    first_word[n++] = off;
    off += len;
  }
  for (uint j = 0u; j < 2u * GS_LANES; j++) pat[off + j] = 0xFFFFFFFFu;
  while (n < 2u || (n & 1u) != 0u) {
    period[n] = GS_LANES;
    first_word[n++] = off;
  }
  return n;
}

// Writes the `count` words of a segment (span word `at` on) as the AND of the patterns, two
// patterns per pass over the segment.
__attribute__((always_inline)) static inline void gs_pattern_segment(__global uint *words,
    uint count, uint at, __local const uint *pat, const uint *period, const uint *first_word,
    uint n)
{
  for (uint i = 0u; i < n; i += 2u) {
    uint p1 = period[i], p2 = period[i + 1u];
    __local const uint *a = pat + first_word[i], *b = pat + first_word[i + 1u];
    uint j1 = at % p1, j2 = at % p2, s1 = GS_LANES % p1, s2 = GS_LANES % p2;
    if (i == 0u) {
      for (uint w = 0u; w < count; w += GS_LANES) {
        GS_GLOBAL_VEC(words + w) = GS_LOCAL_VEC(a + j1) & GS_LOCAL_VEC(b + j2);
        j1 += s1;
        j1 -= j1 >= p1 ? p1 : 0u;
        j2 += s2;
        j2 -= j2 >= p2 ? p2 : 0u;
      }
    } else {
      for (uint w = 0u; w < count; w += GS_LANES) {
        GS_GLOBAL_VEC(words + w) &= GS_LOCAL_VEC(a + j1) & GS_LOCAL_VEC(b + j2);
        j1 += s1;
        j1 -= j1 >= p1 ? p1 : 0u;
        j2 += s2;
        j2 -= j2 >= p2 ? p2 : 0u;
      }
    }
  }
}
#endif

// SegSieve fills `blocks` blocks of 65536 bits (block b is bits b*65536 .. b*65536 + 65535); the
// work-groups share them out evenly in order, so that the host can hand a CPU device a few large
// spans, about as many per core, instead of many small blocks. On a GPU each block goes through
// local memory: first each work-item owns 256 consecutive bits and clears the primes below the
// rows there (those hit every work-item's range, so sharing them out by bit range balances the
// work and needs no atomics); then the row primes, one column of the rows per work-item; then the
// block is written out in coalesced words. On a CPU device, where a work-group runs as a loop over
// its work-items anyway, work-item 0 sieves the span in the array itself (see above).
__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void SegSieve(__global uint *bit_array, __global const uint *pinfo, uint rows, uint blocks)
{
  // g * blocks stays below 2^22 (at most 2048 blocks of a 128 Mi-bit array); one work-group
  // per block, a GPU's launch, needs no division.
  uint g = (uint)get_group_id(0), groups = (uint)get_num_groups(0);
  uint first_block = groups == blocks ? g : g * blocks / groups;
  uint end_block = groups == blocks ? g + 1u : (g + 1u) * blocks / groups;
#ifdef TOLVAN_CPU_PATH
  __local uint patterns[GS_PATTERN_WORDS];
  if (get_local_id(0) != 0u || end_block == first_block) return;
  uint span = (end_block - first_block) * GS_BLOCK_BITS, start = first_block * GS_BLOCK_BITS;
  __global uint *words = bit_array + start / 32u;
  uint period[GS_PATTERNS], first_word[GS_PATTERNS];
  uint n = gs_make_patterns(patterns, period, first_word, pinfo, start);
  uint segment_rows = min(rows, GS_SEGMENT_ROWS);
  for (uint s = 0u; s < span; s += GS_SEGMENT_BITS) {
    uint len = min(GS_SEGMENT_BITS, span - s);
    gs_pattern_segment(words + s / 32u, len / 32u, s / 32u, patterns, period, first_word, n);
    gs_rows16(words + s / 32u, pinfo, 0u, segment_rows, start + s, len, 1);
  }
  gs_rows16(words, pinfo, segment_rows, min(rows, GS_ROWS_16BIT), start, span, 0);
  gs_large_rows(words, pinfo, rows, start, span);
#else
  __local uint block[GS_BLOCK_WORDS];
  uint lid = get_local_id(0);
  for (uint b = first_block; b < end_block; b++) {
    uint base = b * GS_BLOCK_BITS;
    __local uint *own = block + 8u * lid;
    for (uint i = 0u; i < 8u; i++) own[i] = 0xFFFFFFFFu;
    gs_sieve_small_primes(own, pinfo, base + 256u * lid, 256u);
    barrier(CLK_LOCAL_MEM_FENCE);
    gs_sieve_column(block, pinfo, rows, base, lid);
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint i = lid; i < GS_BLOCK_WORDS; i += GS_GROUP) bit_array[b * GS_BLOCK_WORDS + i] = block[i];
    barrier(CLK_LOCAL_MEM_FENCE);  // the next block reuses `block`
  }
#endif
}
