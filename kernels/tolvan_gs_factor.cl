// Included by tolvan_Kernels.cl: the body of the GPU-sieve factoring kernels NAME_gs
// (gs_test_block), which gathers the survivors of a work-group's bits and tests them with the
// twin's arithmetic; the NAME_gs entry points themselves are defined in tolvan_Kernels.cl.

// ================================================================================================
// GPU-sieve factoring kernels. NAME_gs tests the candidates of the sieved bit array with the
// arithmetic of its CPU-sieve twin NAME: work-group g takes bits g*size .. g*size + size - 1 of the
// array (size = bits_per_block), and a set bit i stands for k = k_base + NUM_CLASSES*i. The
// survivors are gathered in order of their bits and handed to the twin's core.
// On a GPU the work-items count the set bits of their own words, an exclusive prefix sum over the
// work-group gives each its first slot, and the bit offsets are compacted into the local buffer
// `offsets` (smem bytes, two per survivor) before every work-item takes every 256th of them; a
// block with more survivors than the buffer holds is handled in several rounds, so the buffer size
// only costs speed, never candidates. On a CPU device a work-group runs as one loop over its
// work-items, so work-item 0 gathers the survivors of the block in chunks and runs the CPU core on
// each; no local buffer is needed there.
// With TOLVAN_RECORD_RESIDUES, the residue of the j-th survivor of work-group g (in bit order) goes
// to residues[3*(g*size + j)]; the slots after the last survivor are left untouched.

#define GS_FACTOR_GROUP 256u

#ifdef TOLVAN_CPU_PATH
// The CPU core (CHUNK_TEST over CHUNK_LANES candidates: cpu_chunk, avx2_chunk or ifma_chunk) reads
// its offsets through a global pointer. On the CPU devices this path is built for,
// every address space is the same flat host memory, so a private array can be passed through an
// integer cast.
static inline void gs_cpu_chunk(uint exp, ulong k_base, const uint *offs, uint count,
                                __global uint *RES, uint format RESIDUE_PARAM)
{
  uint max_bits = format_max_bits(format) > 96u ? 96u : format_max_bits(format);
  CHUNK_TEST(exp, k_base, (__global const uint *)(size_t)offs, 0u, count, RES, format, max_bits
            RESIDUE_ARG);
}

// Bit positions of the set bits of each byte value v at entries 8v .. 8v + popcount(v) - 1, in
// ascending order (the other entries are 0 and never read): gathering a byte's survivors is one table load and one 8-entry store, with no
// branch on the bits, where a loop over the set bits would mispredict its exit at every word.
__constant uchar gs_byte_bits[256 * 8] = {  // bytes 0, 1, 2, 3 on the first line, and so on
  0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0, 1,0,0,0,0,0,0,0, 0,1,0,0,0,0,0,0,
  2,0,0,0,0,0,0,0, 0,2,0,0,0,0,0,0, 1,2,0,0,0,0,0,0, 0,1,2,0,0,0,0,0,
  3,0,0,0,0,0,0,0, 0,3,0,0,0,0,0,0, 1,3,0,0,0,0,0,0, 0,1,3,0,0,0,0,0,
  2,3,0,0,0,0,0,0, 0,2,3,0,0,0,0,0, 1,2,3,0,0,0,0,0, 0,1,2,3,0,0,0,0,
  4,0,0,0,0,0,0,0, 0,4,0,0,0,0,0,0, 1,4,0,0,0,0,0,0, 0,1,4,0,0,0,0,0,
  2,4,0,0,0,0,0,0, 0,2,4,0,0,0,0,0, 1,2,4,0,0,0,0,0, 0,1,2,4,0,0,0,0,
  3,4,0,0,0,0,0,0, 0,3,4,0,0,0,0,0, 1,3,4,0,0,0,0,0, 0,1,3,4,0,0,0,0,
  2,3,4,0,0,0,0,0, 0,2,3,4,0,0,0,0, 1,2,3,4,0,0,0,0, 0,1,2,3,4,0,0,0,
  5,0,0,0,0,0,0,0, 0,5,0,0,0,0,0,0, 1,5,0,0,0,0,0,0, 0,1,5,0,0,0,0,0,
  2,5,0,0,0,0,0,0, 0,2,5,0,0,0,0,0, 1,2,5,0,0,0,0,0, 0,1,2,5,0,0,0,0,
  3,5,0,0,0,0,0,0, 0,3,5,0,0,0,0,0, 1,3,5,0,0,0,0,0, 0,1,3,5,0,0,0,0,
  2,3,5,0,0,0,0,0, 0,2,3,5,0,0,0,0, 1,2,3,5,0,0,0,0, 0,1,2,3,5,0,0,0,
  4,5,0,0,0,0,0,0, 0,4,5,0,0,0,0,0, 1,4,5,0,0,0,0,0, 0,1,4,5,0,0,0,0,
  2,4,5,0,0,0,0,0, 0,2,4,5,0,0,0,0, 1,2,4,5,0,0,0,0, 0,1,2,4,5,0,0,0,
  3,4,5,0,0,0,0,0, 0,3,4,5,0,0,0,0, 1,3,4,5,0,0,0,0, 0,1,3,4,5,0,0,0,
  2,3,4,5,0,0,0,0, 0,2,3,4,5,0,0,0, 1,2,3,4,5,0,0,0, 0,1,2,3,4,5,0,0,
  6,0,0,0,0,0,0,0, 0,6,0,0,0,0,0,0, 1,6,0,0,0,0,0,0, 0,1,6,0,0,0,0,0,
  2,6,0,0,0,0,0,0, 0,2,6,0,0,0,0,0, 1,2,6,0,0,0,0,0, 0,1,2,6,0,0,0,0,
  3,6,0,0,0,0,0,0, 0,3,6,0,0,0,0,0, 1,3,6,0,0,0,0,0, 0,1,3,6,0,0,0,0,
  2,3,6,0,0,0,0,0, 0,2,3,6,0,0,0,0, 1,2,3,6,0,0,0,0, 0,1,2,3,6,0,0,0,
  4,6,0,0,0,0,0,0, 0,4,6,0,0,0,0,0, 1,4,6,0,0,0,0,0, 0,1,4,6,0,0,0,0,
  2,4,6,0,0,0,0,0, 0,2,4,6,0,0,0,0, 1,2,4,6,0,0,0,0, 0,1,2,4,6,0,0,0,
  3,4,6,0,0,0,0,0, 0,3,4,6,0,0,0,0, 1,3,4,6,0,0,0,0, 0,1,3,4,6,0,0,0,
  2,3,4,6,0,0,0,0, 0,2,3,4,6,0,0,0, 1,2,3,4,6,0,0,0, 0,1,2,3,4,6,0,0,
  5,6,0,0,0,0,0,0, 0,5,6,0,0,0,0,0, 1,5,6,0,0,0,0,0, 0,1,5,6,0,0,0,0,
  2,5,6,0,0,0,0,0, 0,2,5,6,0,0,0,0, 1,2,5,6,0,0,0,0, 0,1,2,5,6,0,0,0,
  3,5,6,0,0,0,0,0, 0,3,5,6,0,0,0,0, 1,3,5,6,0,0,0,0, 0,1,3,5,6,0,0,0,
  2,3,5,6,0,0,0,0, 0,2,3,5,6,0,0,0, 1,2,3,5,6,0,0,0, 0,1,2,3,5,6,0,0,
  4,5,6,0,0,0,0,0, 0,4,5,6,0,0,0,0, 1,4,5,6,0,0,0,0, 0,1,4,5,6,0,0,0,
  2,4,5,6,0,0,0,0, 0,2,4,5,6,0,0,0, 1,2,4,5,6,0,0,0, 0,1,2,4,5,6,0,0,
  3,4,5,6,0,0,0,0, 0,3,4,5,6,0,0,0, 1,3,4,5,6,0,0,0, 0,1,3,4,5,6,0,0,
  2,3,4,5,6,0,0,0, 0,2,3,4,5,6,0,0, 1,2,3,4,5,6,0,0, 0,1,2,3,4,5,6,0,
  7,0,0,0,0,0,0,0, 0,7,0,0,0,0,0,0, 1,7,0,0,0,0,0,0, 0,1,7,0,0,0,0,0,
  2,7,0,0,0,0,0,0, 0,2,7,0,0,0,0,0, 1,2,7,0,0,0,0,0, 0,1,2,7,0,0,0,0,
  3,7,0,0,0,0,0,0, 0,3,7,0,0,0,0,0, 1,3,7,0,0,0,0,0, 0,1,3,7,0,0,0,0,
  2,3,7,0,0,0,0,0, 0,2,3,7,0,0,0,0, 1,2,3,7,0,0,0,0, 0,1,2,3,7,0,0,0,
  4,7,0,0,0,0,0,0, 0,4,7,0,0,0,0,0, 1,4,7,0,0,0,0,0, 0,1,4,7,0,0,0,0,
  2,4,7,0,0,0,0,0, 0,2,4,7,0,0,0,0, 1,2,4,7,0,0,0,0, 0,1,2,4,7,0,0,0,
  3,4,7,0,0,0,0,0, 0,3,4,7,0,0,0,0, 1,3,4,7,0,0,0,0, 0,1,3,4,7,0,0,0,
  2,3,4,7,0,0,0,0, 0,2,3,4,7,0,0,0, 1,2,3,4,7,0,0,0, 0,1,2,3,4,7,0,0,
  5,7,0,0,0,0,0,0, 0,5,7,0,0,0,0,0, 1,5,7,0,0,0,0,0, 0,1,5,7,0,0,0,0,
  2,5,7,0,0,0,0,0, 0,2,5,7,0,0,0,0, 1,2,5,7,0,0,0,0, 0,1,2,5,7,0,0,0,
  3,5,7,0,0,0,0,0, 0,3,5,7,0,0,0,0, 1,3,5,7,0,0,0,0, 0,1,3,5,7,0,0,0,
  2,3,5,7,0,0,0,0, 0,2,3,5,7,0,0,0, 1,2,3,5,7,0,0,0, 0,1,2,3,5,7,0,0,
  4,5,7,0,0,0,0,0, 0,4,5,7,0,0,0,0, 1,4,5,7,0,0,0,0, 0,1,4,5,7,0,0,0,
  2,4,5,7,0,0,0,0, 0,2,4,5,7,0,0,0, 1,2,4,5,7,0,0,0, 0,1,2,4,5,7,0,0,
  3,4,5,7,0,0,0,0, 0,3,4,5,7,0,0,0, 1,3,4,5,7,0,0,0, 0,1,3,4,5,7,0,0,
  2,3,4,5,7,0,0,0, 0,2,3,4,5,7,0,0, 1,2,3,4,5,7,0,0, 0,1,2,3,4,5,7,0,
  6,7,0,0,0,0,0,0, 0,6,7,0,0,0,0,0, 1,6,7,0,0,0,0,0, 0,1,6,7,0,0,0,0,
  2,6,7,0,0,0,0,0, 0,2,6,7,0,0,0,0, 1,2,6,7,0,0,0,0, 0,1,2,6,7,0,0,0,
  3,6,7,0,0,0,0,0, 0,3,6,7,0,0,0,0, 1,3,6,7,0,0,0,0, 0,1,3,6,7,0,0,0,
  2,3,6,7,0,0,0,0, 0,2,3,6,7,0,0,0, 1,2,3,6,7,0,0,0, 0,1,2,3,6,7,0,0,
  4,6,7,0,0,0,0,0, 0,4,6,7,0,0,0,0, 1,4,6,7,0,0,0,0, 0,1,4,6,7,0,0,0,
  2,4,6,7,0,0,0,0, 0,2,4,6,7,0,0,0, 1,2,4,6,7,0,0,0, 0,1,2,4,6,7,0,0,
  3,4,6,7,0,0,0,0, 0,3,4,6,7,0,0,0, 1,3,4,6,7,0,0,0, 0,1,3,4,6,7,0,0,
  2,3,4,6,7,0,0,0, 0,2,3,4,6,7,0,0, 1,2,3,4,6,7,0,0, 0,1,2,3,4,6,7,0,
  5,6,7,0,0,0,0,0, 0,5,6,7,0,0,0,0, 1,5,6,7,0,0,0,0, 0,1,5,6,7,0,0,0,
  2,5,6,7,0,0,0,0, 0,2,5,6,7,0,0,0, 1,2,5,6,7,0,0,0, 0,1,2,5,6,7,0,0,
  3,5,6,7,0,0,0,0, 0,3,5,6,7,0,0,0, 1,3,5,6,7,0,0,0, 0,1,3,5,6,7,0,0,
  2,3,5,6,7,0,0,0, 0,2,3,5,6,7,0,0, 1,2,3,5,6,7,0,0, 0,1,2,3,5,6,7,0,
  4,5,6,7,0,0,0,0, 0,4,5,6,7,0,0,0, 1,4,5,6,7,0,0,0, 0,1,4,5,6,7,0,0,
  2,4,5,6,7,0,0,0, 0,2,4,5,6,7,0,0, 1,2,4,5,6,7,0,0, 0,1,2,4,5,6,7,0,
  3,4,5,6,7,0,0,0, 0,3,4,5,6,7,0,0, 1,3,4,5,6,7,0,0, 0,1,3,4,5,6,7,0,
  2,3,4,5,6,7,0,0, 0,2,3,4,5,6,7,0, 1,2,3,4,5,6,7,0, 0,1,2,3,4,5,6,7,
};

static inline void gs_test_block(uint exp, ulong k_base, __global const uint *bit_array, uint size,
                                 __local ushort *offsets, uint capacity, __local uint *counts,
                                 __global uint *RES, uint format, uint arith RESIDUE_PARAM)
{
  (void)offsets;
  (void)capacity;
  (void)counts;
  (void)arith;
  if (get_local_id(0) != 0u) return;
  uint g = (uint)get_group_id(0);
  uint first_bit = g * size;
  __global const uint *words = bit_array + first_bit / 32u;
  // A word adds at most 32 offsets to fewer than CHUNK_LANES, and a byte's store writes 8.
  uint offs[CHUNK_LANES + 32u];
  uint n = 0u, done = 0u;
  for (uint w = 0u; w < size / 32u; w++) {
    uint word = words[w];
    uint bit = first_bit + 32u * w;
    for (uint i = 0u; i < 4u; i++, word >>= 8, bit += 8u) {
      uint byte = word & 0xFFu;
      vstore8(convert_uint8(vload8(byte, gs_byte_bits)) + (uint8)bit, 0, offs + n);
      n += popcount(byte);
    }
    while (n >= CHUNK_LANES) {
#ifdef TOLVAN_RECORD_RESIDUES
      gs_cpu_chunk(exp, k_base, offs, CHUNK_LANES, RES, format, residues + 3u * (first_bit + done));
#else
      gs_cpu_chunk(exp, k_base, offs, CHUNK_LANES, RES, format);
#endif
      done += CHUNK_LANES;
      n -= CHUNK_LANES;
      for (uint i = 0u; i < n; i++) offs[i] = offs[CHUNK_LANES + i];
    }
  }
  if (n != 0u) {
#ifdef TOLVAN_RECORD_RESIDUES
    gs_cpu_chunk(exp, k_base, offs, n, RES, format, residues + 3u * (first_bit + done));
#else
    gs_cpu_chunk(exp, k_base, offs, n, RES, format);
#endif
  }
}
#else
static inline void gs_test_block(uint exp, ulong k_base, __global const uint *bit_array, uint size,
                                 __local ushort *offsets, uint capacity, __local uint *counts,
                                 __global uint *RES, uint format, uint arith RESIDUE_PARAM)
{
  uint lid = (uint)get_local_id(0), g = (uint)get_group_id(0);
  uint first_bit = g * size;
  uint per_item = size / (32u * GS_FACTOR_GROUP);  // 1 to 4 words
  __global const uint *words = bit_array + first_bit / 32u;
  uint mine = 0u;
  words += lid * per_item;  // a work-item's own words keep the slots in bit order
  for (uint w = 0u; w < per_item; w++) mine += popcount(words[w]);

  // Inclusive prefix sum over the work-group (Hillis-Steele, in place, two barriers a step).
  counts[lid] = mine;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint d = 1u; d < GS_FACTOR_GROUP; d <<= 1) {
    uint add = lid >= d ? counts[lid - d] : 0u;
    barrier(CLK_LOCAL_MEM_FENCE);
    counts[lid] += add;
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  uint total = counts[GS_FACTOR_GROUP - 1u];
  uint start = counts[lid] - mine;
  uint max_bits = min(format_max_bits(format), gpu_arith_max_bits(arith));

  if (capacity == 0u) return;  // the host always gives a buffer; without one nothing can run
  for (uint round = 0u; round < total; round += capacity) {
    uint slot = start;
    for (uint w = 0u; w < per_item; w++) {
      uint index = lid * per_item + w;
      uint word = words[w];
      while (word != 0u) {
        uint b = 31u - clz(word & (0u - word));
        word &= word - 1u;
        if (slot >= round && slot - round < capacity) offsets[slot - round] = (ushort)(32u * index + b);
        slot++;
      }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    uint n = min(capacity, total - round);
    for (uint j = lid; j < n; j += GS_FACTOR_GROUP) {
      gpu_test_one(exp, k_base, k_base + (ulong)NUM_CLASSES * (first_bit + offsets[j]), arith,
                   max_bits, RES, format RESIDUE_ARG, first_bit + round + j);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}
#endif
