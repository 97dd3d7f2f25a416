// GPU-sieve set-up. The kernels need, per sieve prime, the prime and a 32-bit
// approximation of 2^32/p (a multiply-high then replaces a division). Storing
// both as full words would cost 8 bytes per prime; instead a column of a
// section holds consecutive primes, so each prime is a small step from an
// anchor a few rows up and fits a 7-bit delta of p/2 and a short delta of the
// approximation in the top bits of one word. The low bits of every word stay
// free for the kernels, which write each prime's first bit to clear there.
#include "sieve/gpu_sieve.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opencl/cl_errors.h"
#include "opencl/device.h"
#include "opencl/launchers.h"

int gpu_sieve_initialized = 0;
unsigned gpu_sieve_prime_groups = 0;

namespace {

// ceil(2^32/p) for the rows below 2^17, floor(2^32/p - 1/2) above: the latter
// changes more slowly from prime to prime, which keeps its deltas in 5 bits
// and, above 2^20, in one.
uint32_t inverse_ceil(uint32_t p)
{
  return 0xFFFFFFFFu / p + 1u;
}

uint32_t inverse_round_down(uint32_t p)
{
  return (uint32_t)std::floor(4294967296.0 / (double)p - 0.5);
}

// The first prime of a section and its shape.
struct section_shape {
  unsigned first_row;
  unsigned end_row_cap;   // the section ends at min(R, this)
  unsigned group;         // delta rows per anchor
  unsigned shift;         // position of the delta fields in the word
  unsigned inverse_limit; // largest delta of the inverse that fits
  uint32_t mask;          // bits of a delta word that hold host data
  uint32_t (*inverse)(uint32_t);
};

#define SECTION_SHAPE(n, end_row, inverse)                                                         \
  {GS_SECTION##n##_ROW, end_row, GS_SECTION##n##_GROUP, GS_SECTION##n##_SHIFT,                     \
   GS_DELTA_INV_MAX(GS_SECTION##n##_SHIFT), GS_DELTA_HOST_MASK(GS_SECTION##n##_SHIFT), inverse}
const section_shape sections[] = {
    SECTION_SHAPE(1, GS_SECTION2_ROW, inverse_ceil),
    SECTION_SHAPE(2, GS_SECTION3_ROW, inverse_round_down),
    SECTION_SHAPE(3, 0xFFFFFFFFu, inverse_round_down),
};
#undef SECTION_SHAPE

bool rows_fit_sections(unsigned r)
{
  auto min = [](unsigned a, unsigned b) { return a < b ? a : b; };
  if (r > 1 && (min(r, GS_ROWS_16BIT) - 1) % 3 != 0)
    return false;
  if (r == GS_SECTION1_ROW)
    return false;
  for (const section_shape &s : sections)
    if (r > s.first_row && (min(r, s.end_row_cap) - s.first_row) % s.group != 1)
      return false;
  return true;
}

void set_row(uint32_t *rowinfo, unsigned row, uint32_t offset, uint32_t first, uint32_t stride,
             uint32_t mask)
{
  rowinfo[ROWINFO_OFFSET + row] = offset;
  rowinfo[ROWINFO_FIRST_PRIME + row] = first;
  rowinfo[ROWINFO_STRIDE + row] = stride;
  rowinfo[ROWINFO_MASK + row] = mask;
}

void *alloc_or_exit(size_t bytes, const char *message)
{
  void *p = calloc(bytes, 1);
  if (p == nullptr) {
    printf("%s", message);
    exit(1);
  }
  return p;
}

} // namespace

void tiny_soe(unsigned n, unsigned *out)
{
  const size_t flags_count = (size_t)20 * n;
  unsigned char *flags = (unsigned char *)malloc(flags_count);
  if (flags == nullptr) {
    printf("error allocating tiny_soe flags\n");
    exit(1);
  }
  memset(flags, 1, flags_count);
  unsigned found = 0;
  out[found++] = 2;
  const size_t end = (size_t)std::sqrt(40.0 * n);
  size_t i = 1;
  for (; i < end && found < n; i++) {
    if (!flags[i])
      continue;
    const size_t p = 2 * i + 1;
    for (size_t j = i + p; j < flags_count; j += p)
      flags[j] = 0;
    out[found++] = (unsigned)p;
  }
  for (; found < n && i < flags_count; i++)
    if (flags[i])
      out[found++] = (unsigned)(2 * i + 1);
  free(flags);
}

unsigned gpusieve_class_prime_count(int more_classes)
{
  return more_classes ? 5 : 4;
}

unsigned gpusieve_small_prime_count(int more_classes)
{
  return more_classes ? 49 : 50;
}

unsigned gpusieve_adjust_primes(unsigned requested, unsigned *rows)
{
  unsigned r = (requested - GPU_SIEVE_ROW_BASE) / GPU_SIEVE_ROW_PRIMES;
  while (!rows_fit_sections(r))
    r++;
  *rows = r;
  return GPU_SIEVE_ROW_BASE + GPU_SIEVE_ROW_PRIMES * r;
}

size_t gpusieve_pinfo_bytes(unsigned rows)
{
  size_t bytes = GPU_SIEVE_PINFO_HEADER_BYTES;
  unsigned r16 = rows < GPU_SIEVE_16BIT_ROWS ? rows : GPU_SIEVE_16BIT_ROWS;
  bytes += 4 * GS_ROW16_WORDS * (size_t)r16;
  if (rows > GPU_SIEVE_16BIT_ROWS)
    bytes += 4 * GS_FULL_ROW_WORDS; // the full row 25
  for (const section_shape &s : sections) {
    if (rows <= s.first_row)
      break;
    unsigned end = rows < s.end_row_cap ? rows : s.end_row_cap;
    bytes += 4 * GS_FULL_ROW_WORDS + 4 * GS_DELTA_ROW_WORDS * (size_t)(end - s.first_row - 1);
  }
  return bytes;
}

size_t gpusieve_rowinfo_bytes(unsigned primes)
{
  return (size_t)primes * 8 + GPU_SIEVE_ROWINFO_HEADER_BYTES;
}

size_t gpusieve_fill_tables(const unsigned *primes, unsigned count, unsigned rows, int more_classes,
                            uint32_t *pinfo, uint32_t *rowinfo)
{
  uint32_t offset = GPU_SIEVE_PINFO_HEADER_BYTES;
  unsigned index = GPU_SIEVE_ROW_BASE;
  unsigned row = 0;
  for (; row < rows && row < GPU_SIEVE_16BIT_ROWS; row++) {
    uint32_t *w = pinfo + offset / 4;
    for (unsigned j = 0; j < GPU_SIEVE_ROW_PRIMES; j++) {
      w[j] = GS_ROW16_WORD(primes[index + j]);
      w[GS_RECIP_WORD + j] = inverse_ceil(primes[index + j]);
    }
    set_row(rowinfo, row, offset, index, 1, GS_ROW16_HOST_MASK);
    offset += 4 * GS_ROW16_WORDS;
    index += GPU_SIEVE_ROW_PRIMES;
  }
  if (rows > GPU_SIEVE_16BIT_ROWS) {
    uint32_t *w = pinfo + offset / 4;
    for (unsigned j = 0; j < GPU_SIEVE_ROW_PRIMES; j++) {
      w[GS_RECIP_WORD + j] = inverse_ceil(primes[index + j]);
      w[GS_PRIME_WORD + j] = primes[index + j];
    }
    set_row(rowinfo, row++, offset, index, 1, 0);
    offset += 4 * GS_FULL_ROW_WORDS;
    index += GPU_SIEVE_ROW_PRIMES;
  }
  for (const section_shape &s : sections) {
    if (rows <= s.first_row)
      break;
    const unsigned m = (rows < s.end_row_cap ? rows : s.end_row_cap) - s.first_row;
    uint32_t *full = pinfo + offset / 4;
    for (unsigned j = 0; j < GPU_SIEVE_ROW_PRIMES; j++) {
      full[GS_RECIP_WORD + j] = s.inverse(primes[index + j * m]);
      full[GS_PRIME_WORD + j] = primes[index + j * m];
    }
    set_row(rowinfo, row++, offset, index, m, 0);
    offset += 4 * GS_FULL_ROW_WORDS;
    for (unsigned t = 1; t < m; t++)
      set_row(rowinfo, row++, offset + 4 * GS_DELTA_ROW_WORDS * (t - 1), index + t, m, s.mask);
    // Group by group and column by column, so that the anchor of a group is
    // always the last position of the group before.
    for (unsigned g = 1; g < m; g += s.group) {
      for (unsigned j = 0; j < GPU_SIEVE_ROW_PRIMES; j++) {
        const unsigned column = index + j * m;
        const unsigned anchor = primes[column + (g - 1)];
        for (unsigned t = g; t < g + s.group && t < m; t++) {
          const unsigned p = primes[column + t];
          const int dp = (int)((p - anchor) >> 1);
          const int dinv = (int)(s.inverse(anchor) - s.inverse(p));
          if (dp > (int)GS_DELTA_P_MAX || dinv > (int)s.inverse_limit)
            printf("Bad compress: %d, %d, %d\n", (int)p, dp, dinv);
          pinfo[offset / 4 + GS_DELTA_ROW_WORDS * (t - 1) + j] =
              GS_DELTA_WORD((uint32_t)dp, (uint32_t)dinv, s.shift);
        }
      }
    }
    offset += 4 * GS_DELTA_ROW_WORDS * (m - 1);
    index += GPU_SIEVE_ROW_PRIMES * m;
  }
  const unsigned class_primes = gpusieve_class_prime_count(more_classes);
  for (unsigned d = 0; d < count; d++) {
    rowinfo[ROWINFO_RECORDS + 2 * d] = d >= class_primes ? primes[d] : 0;
    rowinfo[ROWINFO_RECORDS + 2 * d + 1] = 0;
  }
  return offset;
}

// The buffers live over their host arrays (CL_MEM_USE_HOST_PTR), so on a CPU
// device the kernels work in place and the host blocks must outlive them.
int gpusieve_init(mystuff_t *ms)
{
  if (gpu_sieve_initialized)
    return 0;
  gpu_sieve_initialized = 1;
  const int more_classes = ms->more_classes;
  cl_int status;

  const size_t bitarray_bytes = ms->gpu_sieve_size / 8;
  ms->h_bitarray = calloc(bitarray_bytes, 1);
  if (ms->h_bitarray == nullptr) {
    printf("ERROR: malloc(h_bitarray, %u bytes) failed\n", (unsigned)bitarray_bytes);
    return 1;
  }
  ms->d_bitarray = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, bitarray_bytes,
                                  ms->h_bitarray, &status);
  if (status != CL_SUCCESS) {
    ms->d_bitarray = nullptr;
    report_cl_error(stdout, status, "clCreateBuffer (d_bitarray)\n");
    return 1;
  }

  unsigned rows = 0;
  ms->gpu_sieve_primes = gpusieve_adjust_primes(ms->gpu_sieve_primes, &rows);
  gpu_sieve_prime_groups = rows;
  const unsigned count = ms->gpu_sieve_primes;

  unsigned *primes = (unsigned *)alloc_or_exit((size_t)count * 4, "error in malloc primes\n");
  tiny_soe(count, primes);
  // 12 bytes per prime covers every row layout except the empty one, whose
  // table is the 1024-byte header alone.
  size_t pinfo_alloc = (size_t)count * 12;
  if (pinfo_alloc < gpusieve_pinfo_bytes(rows))
    pinfo_alloc = gpusieve_pinfo_bytes(rows);
  uint32_t *pinfo = (uint32_t *)alloc_or_exit(pinfo_alloc, "error in malloc pinfo\n");
  const size_t rowinfo_bytes = gpusieve_rowinfo_bytes(count);
  uint32_t *rowinfo = (uint32_t *)alloc_or_exit(rowinfo_bytes, "error in malloc rowinfo\n");

  const size_t pinfo_bytes =
      gpusieve_fill_tables(primes, count, rows, more_classes, pinfo, rowinfo);
  free(primes);

  void *shrunk = realloc(pinfo, pinfo_bytes);
  ms->h_sieve_info = shrunk != nullptr ? shrunk : pinfo;
  ms->d_sieve_info = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, pinfo_bytes,
                                    ms->h_sieve_info, &status);
  if (status != CL_SUCCESS) {
    ms->d_sieve_info = nullptr;
    report_cl_error(stdout, status, "clCreateBuffer (d_sieve_info)\n");
    free(rowinfo);
    return 1;
  }
  status = clEnqueueWriteBuffer(queue, ms->d_sieve_info, CL_FALSE, 0, pinfo_bytes, ms->h_sieve_info,
                                0, NULL, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stdout, status, "Copying rowinfo(clEnqueueWriteBuffer)\n");
    free(rowinfo);
    return RET_ERROR;
  }

  ms->h_calc_bit_to_clear_info = rowinfo;
  ms->d_calc_bit_to_clear_info = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                                                rowinfo_bytes, rowinfo, &status);
  if (status != CL_SUCCESS) {
    ms->d_calc_bit_to_clear_info = nullptr;
    report_cl_error(stdout, status, "clCreateBuffer (d_calc_bit_to_clear_info)\n");
    return 1;
  }
  status = clEnqueueWriteBuffer(queue, ms->d_calc_bit_to_clear_info, CL_TRUE, 0, rowinfo_bytes,
                                rowinfo, 0, NULL, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stdout, status, "Copying rowinfo(clEnqueueWriteBuffer)\n");
    return RET_ERROR;
  }
  return 0;
}

// A failed release stops the teardown there: what follows is left as it is,
// so a broken runtime is reported once.
static int release_buffer(cl_mem *buffer, void **host, const char *what)
{
  if (*buffer != nullptr) {
    cl_int status = clReleaseMemObject(*buffer);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "clReleaseMemObject (%s)\n", what);
      return 1;
    }
    *buffer = nullptr;
  }
  free(*host);
  *host = nullptr;
  return 0;
}

int gpusieve_free(mystuff_t *ms)
{
  if (!gpu_sieve_initialized)
    return 0;
  gpu_sieve_initialized = 0;
  // The kernels' arguments name these buffers and the inverses live in them.
  launch_state_reset(ms);
  if (release_buffer(&ms->d_bitarray, &ms->h_bitarray, "mystuff->d_bitarray") != 0)
    return 1;
  if (release_buffer(&ms->d_calc_bit_to_clear_info, &ms->h_calc_bit_to_clear_info,
                     "mystuff->d_calc_bit_to_clear_info") != 0)
    return 1;
  if (release_buffer(&ms->d_sieve_info, &ms->h_sieve_info, "mystuff->d_sieve_info") != 0)
    return 1;
  return 0;
}

// Kernel arguments persist in the kernel objects, so the sieve buffers are
// bound once, right after they exist.
int gpusieve_set_buffer_args(mystuff_t *ms)
{
  struct binding {
    int row;
    cl_uint index;
    cl_mem *buffer;
    const char *name;
  };
  const binding bindings[] = {
      {KERNEL_CALC_MODULAR_INVERSES, 1, &ms->d_calc_bit_to_clear_info, "d_calc_bit_to_clear_info"},
      {KERNEL_CALC_BIT_TO_CLEAR, 2, &ms->d_calc_bit_to_clear_info, "d_calc_bit_to_clear_info"},
      {KERNEL_CALC_BIT_TO_CLEAR, 3, &ms->d_sieve_info, "d_sieve_info"},
      {KERNEL_SEG_SIEVE, 0, &ms->d_bitarray, "d_bitarray"},
      {KERNEL_SEG_SIEVE, 1, &ms->d_sieve_info, "d_sieve_info"},
  };
  for (const binding &b : bindings) {
    cl_int status = clSetKernelArg(kernel_table[b.row].kernel, b.index, sizeof(cl_mem), b.buffer);
    if (status != CL_SUCCESS) {
      report_cl_error(stdout, status, "Setting kernel argument. (%s)\n", b.name);
      return 1;
    }
  }
  return 0;
}

int gpusieve_local_memory_check(const mystuff_t *ms, uint64_t device_local_mem,
                                const gs_local_need *needs, int count)
{
  for (int i = 0; i < count; i++) {
    const uint64_t total = needs[i].kernel_bytes + needs[i].survivor_bytes;
    if (total <= device_local_mem)
      continue;
    printf("ERROR: the GPU sieve needs %llu bytes of local memory for %s (%llu of them for the "
           "survivors of a block of GPUSieveProcessSize=%u Ki bits at GPUSievePrimes=%u), but the "
           "device has %llu. Lower GPUSieveProcessSize (8 is the least), or raise GPUSievePrimes, "
           "which leaves fewer survivors per block; or use SieveOnGPU=0.\n",
           (unsigned long long)total, needs[i].kernel, (unsigned long long)needs[i].survivor_bytes,
           ms->gpu_sieve_processing_size / 1024, ms->gpu_sieve_primes,
           (unsigned long long)device_local_mem);
    return 1;
  }
  return 0;
}

int gpusieve_check_device_local_memory(const mystuff_t *ms)
{
  // The factoring kernels get the survivor offsets of a block as a local
  // argument, set per class; at start-up the kernel reports its own use only.
  const unsigned survivors = gpu_sieve_smem(ms->gpu_sieve_primes, ms->gpu_sieve_processing_size);
  gs_local_need needs[KERNEL_GS_LAST - KERNEL_SEG_SIEVE + 1];
  int count = 0;
  for (int row = KERNEL_SEG_SIEVE; row <= KERNEL_GS_LAST; row++) {
    cl_ulong bytes = 0;
    if (kernel_table[row].kernel == NULL ||
        clGetKernelWorkGroupInfo(kernel_table[row].kernel, devices[selected_device],
                                 CL_KERNEL_LOCAL_MEM_SIZE, sizeof(bytes), &bytes,
                                 NULL) != CL_SUCCESS)
      bytes = 0;
    needs[count++] = {kernel_table[row].name, (uint64_t)bytes,
                      row == KERNEL_SEG_SIEVE ? 0u : (uint64_t)survivors};
  }
  return gpusieve_local_memory_check(ms, device_info.local_mem, needs, count);
}
