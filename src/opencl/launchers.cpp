// Turns a class of a stage into kernel arguments and enqueues the factoring
// kernels. The kernels compute 2^exp mod q by left-to-right binary powering
// that starts from the precomputed power 2^preinit (the top exponent bits), so
// the launch values fix how many low bits (shiftcount) remain to be processed.
// Each launch is flushed at once so the device starts while the host sieves.
#include "opencl/launchers.h"

#include <cstdio>

#include "engine/kernel_table.h"
#include "opencl/cl_errors.h"
#include "opencl/device.h"
#include "opencl/kernel_build.h"
#include "sieve/gpu_sieve.h"

// The 15-bit start power b_in holds 2^preinit / 2^60, so every kernel family
// can take the start value only from bit 60 on.
constexpr unsigned PREINIT_MIN = 60;

// Share (percent) of a GPU-sieve block that survives sieving with a given
// number of primes; the kernels keep the survivors in local memory.
struct survivor_share_row {
  unsigned primes_below;
  unsigned share;
};
static const survivor_share_row survivor_shares[] = {
    {54, 100},   {310, 50},    {1846, 38},   {21814, 30},  {34101, 24},
    {63797, 23}, {115253, 22}, {239157, 21}, {550453, 20},
};

unsigned gpu_sieve_smem(unsigned gpu_sieve_primes, unsigned gpu_sieve_processing_size)
{
  unsigned share = 19;
  for (const survivor_share_row &row : survivor_shares) {
    if (gpu_sieve_primes < row.primes_below) {
      share = row.share;
      break;
    }
  }
  return (gpu_sieve_processing_size * share * 2) / 100;
}

int compute_class_launch_values(const mystuff_t *ms, class_launch_values *lv)
{
  *lv = class_launch_values{};
  const unsigned exponent = ms->exponent;
  unsigned L = 10;
  if (exponent > 1024) {
    L = 11;
    while (L < 32 && ((uint64_t)1 << L) < exponent)
      L++;
  }
  // Take as many top bits as keep 2^preinit at least the factor size, and at
  // least 2^60, where the 15-bit start power begins: without that floor an
  // exponent whose top six bits are 59 could not run a stage ending at 2^59.
  const unsigned target =
      (unsigned)ms->bit_max_stage > PREINIT_MIN ? (unsigned)ms->bit_max_stage : PREINIT_MIN;
  unsigned shiftcount = L - 6;
  while (shiftcount > 0 && (exponent >> shiftcount) < target)
    shiftcount--;
  lv->shiftcount = shiftcount;
  lv->preinit = exponent >> shiftcount;
  lv->smem = gpu_sieve_smem(ms->gpu_sieve_primes, ms->gpu_sieve_processing_size);
  if (lv->preinit < PREINIT_MIN) {
    fprintf(stderr, "Pre-init (%u) too small\n", lv->preinit);
    return 1;
  }
  return 0;
}

size_t launch_local_size(size_t global, size_t device_limit, size_t kernel_limit)
{
  size_t limit = global;
  if (device_limit > 0 && device_limit < limit)
    limit = device_limit;
  if (kernel_limit > 0 && kernel_limit < limit)
    limit = kernel_limit;
  // OpenCL 1.x needs the global size to be a multiple of the local size.
  while (limit > 1 && global % limit != 0)
    limit--;
  return limit > 0 ? limit : 1;
}

static int set_arg_reporting_to(FILE *stream, cl_kernel kernel, cl_uint index, size_t size,
                                const void *value, const char *label)
{
  cl_int status = clSetKernelArg(kernel, index, size, value);
  if (status != CL_SUCCESS) {
    report_cl_error(stream, status, "Setting kernel argument. (%s)\n", label);
    return 1;
  }
  return 0;
}

static int set_arg(cl_kernel kernel, cl_uint index, size_t size, const void *value,
                   const char *label)
{
  return set_arg_reporting_to(stderr, kernel, index, size, value, label);
}

// Argument 1 of every factoring kernel: k_base in its family's limbs.
static int set_k_base_arg(cl_kernel k, int family, uint64_t k_base)
{
  unsigned limbs[K_BASE_LIMBS_MAX];
  const int count = k_base_limbs(family, k_base, limbs);
  return set_arg(k, 1, count * sizeof(unsigned), limbs, "k_base");
}

int bit_level_arg(int kernel, int bit_min, int bit_max_stage, int *value, const char **label)
{
  if (kernel_family(kernel) == FAMILY_24) {
    if (kernel != KERNEL_BARRETT24_70)
      return 0;
    *value = bit_min - 63;
    *label = "bit_min";
  } else {
    *value = bit_max_stage - 65;
    *label = "bit_max";
  }
  return 1;
}

// The per-class arguments 3, 4 and 6 of the CPU-sieve families.
static int set_class_args_3_4_6(cl_kernel k, int kernel, int family, const mystuff_t *ms,
                                const class_launch_values *lv)
{
  if (set_arg(k, 3, sizeof(unsigned), &lv->shiftcount, "shiftcount"))
    return 1;
  unsigned power[START_POWER_WORDS];
  start_power_words(family, lv->preinit, power);
  if (set_arg(k, 4, sizeof(power), power, family_info(family).power_arg))
    return 1;

  // A failure here is only warned about: the launch still runs.
  int value;
  const char *label;
  if (!bit_level_arg(kernel, ms->bit_min, ms->bit_max_stage, &value, &label))
    return 0;
  cl_int status = clSetKernelArg(k, 6, sizeof(value), &value);
  if (status != CL_SUCCESS)
    fprintf(stderr, "Warning %d (%s): Setting kernel argument. (%s)\n", status,
            cl_error_name(status), label);
  return 0;
}

// The work-group size of a full grid. Shorter launches keep it: PoCL compiles
// a kernel once per work-group size, and a second size would cost a compile
// in the middle of a stage.
static size_t full_grid_local_size(int kernel)
{
  const mystuff_t *ms = &mystuff;
  return launch_local_size(ms->threads_per_grid / ms->vector_size, device_info.max_threads_per_block,
                           kernel_work_group_limit[kernel]);
}

unsigned launch_granule(int kernel)
{
  return (unsigned)full_grid_local_size(kernel) * mystuff.vector_size;
}

int run_kernel(mystuff_t *ms, int kernel, int stream, uint64_t k_base,
               const class_launch_values *lv, unsigned candidates)
{
  return run_kernel_on(ms, kernel, stream, ms->d_ktab[stream], ms->copy_event[stream],
                       &ms->exec_event[stream], k_base, lv, candidates, ms->d_RES);
}

int run_kernel_on(mystuff_t *ms, int kernel, int stream, cl_mem ktab, cl_event upload,
                  cl_event *done, uint64_t k_base, const class_launch_values *lv,
                  unsigned candidates, cl_mem res)
{
  launch_state_t *ls = &ms->launch;
  cl_kernel k = kernel_table[kernel].kernel;
  const int family = kernel_family(kernel);
  if (family != FAMILY_24 && family != FAMILY_B32 && family != FAMILY_B15) {
    fprintf(stderr, "ERROR: kernel %d cannot run on CPU-sieved candidates\n", kernel);
    return 1;
  }

  if (ls->class_args_pending && set_class_args_3_4_6(k, kernel, family, ms, lv))
    return 1;

  if (set_k_base_arg(k, family, k_base))
    return 1;

  if (ls->class_args_pending) {
    if (set_arg(k, 0, sizeof(unsigned), &ms->exponent, "exp"))
      return 1;
    ls->class_args_pending = 0;
  }
  // Set with every launch: batches of several classes, each with its own
  // result buffer, may follow one another.
  if (set_arg(k, 5, sizeof(cl_mem), &res, "res"))
    return 1;
  if (set_arg(k, 2, sizeof(cl_mem), &ktab, "k_tab"))
    return 1;

  const size_t local = full_grid_local_size(kernel);
  const size_t global = candidates / ms->vector_size;
  cl_int status = clEnqueueNDRangeKernel(queue, k, 1, NULL, &global, &local, 1, &upload, done);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "Enqueuing kernel(clEnqueueNDRangeKernel), stream %d\n",
                    stream);
    return 1;
  }
  clFlush(queue);
  return 0;
}

// FlushInterval keeps the host from queueing an unbounded number of factoring
// launches: every cycle of flush_interval launches marks one with an event, and
// the cycle's last launch waits for it, so at most about one cycle is queued.
int run_gs_kernel(mystuff_t *ms, int kernel, unsigned blocks, uint64_t k_base,
                  const class_launch_values *lv)
{
  launch_state_t *ls = &ms->launch;
  const int family = kernel_family(kernel);
  if (family != FAMILY_B32_GS && family != FAMILY_B15_GS) {
    fprintf(stderr, "ERROR: kernel %d cannot run on the GPU sieve's bit array\n", kernel);
    return 1;
  }
  cl_kernel k = kernel_table[kernel].kernel;

  if (ls->class_args_pending) {
    unsigned b_in[START_POWER_WORDS];
    start_power_words(family, lv->preinit, b_in);
    if (set_arg(k, 6, sizeof(b_in), b_in, "b_in"))
      return 1;
  }

  if (set_k_base_arg(k, family, k_base))
    return 1;

  if (ls->flush_mark == 0)
    ls->flush_mark = ms->flush_interval / 2 > 1 ? (unsigned)ms->flush_interval / 2 : 1;

  if (ls->class_args_pending) {
    ls->class_args_pending = 0;
    ls->flush_counter = 1;
    if (ls->flush_event != NULL) {
      clReleaseEvent(ls->flush_event); // the previous class's; nothing waits for it now
      ls->flush_event = NULL;
    }
    const cl_uint size = ms->gpu_sieve_processing_size;
    const cl_uint shiftcount = lv->shiftcount;
    const cl_uint smem = lv->smem;
    const cl_int bit_max65 = ms->bit_max_stage - 65;
    if (set_arg(k, 0, sizeof(cl_uint), &ms->exponent, "exponent") ||
        set_arg(k, 2, sizeof(cl_mem), &ms->d_bitarray, "d_bitarray") ||
        set_arg(k, 3, sizeof(size), &size, "gpu_sieve_processing_size") ||
        set_arg(k, 4, smem, NULL, "smem") ||
        set_arg(k, 5, sizeof(shiftcount), &shiftcount, "shiftcount") ||
        set_arg(k, 7, sizeof(cl_mem), &ms->d_RES, "res") ||
        set_arg(k, 8, sizeof(bit_max65), &bit_max65, "bit_max65") ||
        set_arg(k, 9, sizeof(smem), &smem, "shared_mem_required"))
      return 1;
  }

  const size_t global = (size_t)blocks * GS_FACTOR_GROUP;
  const size_t local = GS_FACTOR_GROUP;
  const int mark =
      ms->flush_interval > 0 && ls->flush_counter == ls->flush_mark && ls->flush_event == NULL;
  cl_int status = clEnqueueNDRangeKernel(queue, k, 1, NULL, &global, &local, 0, NULL,
                                         mark ? &ls->flush_event : NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "Enqueuing kernel(clEnqueueNDRangeKernel)\n");
    return 1;
  }
  if (ls->flush_counter == ls->flush_mark)
    clFlush(queue);
  if (ls->flush_counter == (unsigned)ms->flush_interval) {
    ls->flush_counter = 0;
    if (ls->flush_event != NULL) {
      clFlush(queue);
      status = clWaitForEvents(1, &ls->flush_event);
      if (status != CL_SUCCESS) {
        report_cl_error(stderr, status, "clWaitForEvents\n");
        return 1;
      }
      status = clReleaseEvent(ls->flush_event);
      if (status != CL_SUCCESS) {
        report_cl_error(stderr, status, "clReleaseEvent\n");
        return 1;
      }
      ls->flush_event = NULL;
    }
  }
  ls->flush_counter++;
  return 0;
}

void launch_state_reset(mystuff_t *ms)
{
  // Released without a wait: the teardown finishes or drops the queue itself.
  if (ms->launch.flush_event != NULL)
    clReleaseEvent(ms->launch.flush_event);
  if (ms->launch.gs_ahead_read != NULL)
    clReleaseEvent(ms->launch.gs_ahead_read);
  ms->launch = launch_state_fresh();
}

// The sieve kernels' argument failures go to standard output, their enqueue
// failures to standard error.
static int set_sieve_arg(cl_kernel kernel, cl_uint index, size_t size, const void *value,
                         const char *label)
{
  return set_arg_reporting_to(stdout, kernel, index, size, value, label);
}

static int enqueue_sieve_kernel(cl_kernel kernel, size_t global)
{
  const size_t local = GS_GROUP;
  cl_int status = clEnqueueNDRangeKernel(queue, kernel, 1, NULL, &global, &local, 0, NULL, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "Enqueuing kernel(clEnqueueNDRangeKernel)\n");
    return 1;
  }
  return 0;
}

// One work-group per row of 256 primes, and one for the primes below the rows.
static size_t table_global_size(void)
{
  return (size_t)(gpu_sieve_prime_groups + 1) * GS_GROUP;
}

int gpusieve_init_exponent(mystuff_t *ms)
{
  cl_kernel k = kernel_table[KERNEL_CALC_MODULAR_INVERSES].kernel;
  const cl_uint exponent = ms->exponent;
  if (set_sieve_arg(k, 0, sizeof(exponent), &exponent, "exponent") != 0)
    return 1;
  return enqueue_sieve_kernel(k, table_global_size());
}

// Arguments that rarely change are set only when they do (the launch state
// remembers them for as long as the kernel objects keep them).
int gpusieve_init_class(mystuff_t *ms, uint64_t k_min)
{
  launch_state_t *ls = &ms->launch;
  cl_kernel k = kernel_table[KERNEL_CALC_BIT_TO_CLEAR].kernel;
  if (ms->exponent != ls->bit_to_clear_exponent) {
    const cl_uint exponent = ms->exponent;
    if (set_sieve_arg(k, 0, sizeof(exponent), &exponent, "exp") != 0)
      return 1;
    ls->bit_to_clear_exponent = ms->exponent;
  }
  const cl_ulong k_value = k_min;
  if (set_sieve_arg(k, 1, sizeof(k_value), &k_value, "k_min") != 0)
    return 1;
  return enqueue_sieve_kernel(k, table_global_size());
}

// A range of 0 (a class with a single candidate left) still needs its block
// sieved, so at least one work-group runs.
int gpusieve(mystuff_t *ms, uint64_t range)
{
  launch_state_t *ls = &ms->launch;
  cl_kernel k = kernel_table[KERNEL_SEG_SIEVE].kernel;
  if (!ls->seg_sieve_rows_set || gpu_sieve_prime_groups != ls->seg_sieve_rows) {
    const cl_uint rows = gpu_sieve_prime_groups;
    if (set_sieve_arg(k, 2, sizeof(rows), &rows, "gpu_sieve_prime_groups") != 0)
      return 1;
    ls->seg_sieve_rows = gpu_sieve_prime_groups;
    ls->seg_sieve_rows_set = 1;
  }
  const uint64_t bits = range < ms->gpu_sieve_size ? range : ms->gpu_sieve_size;
  uint64_t blocks = (bits + GS_BLOCK_BITS - 1) / GS_BLOCK_BITS;
  if (blocks == 0)
    blocks = 1;
  const cl_uint launch_blocks = (cl_uint)blocks;
  if (launch_blocks != ls->seg_sieve_blocks) {
    if (set_sieve_arg(k, 3, sizeof(launch_blocks), &launch_blocks, "blocks") != 0)
      return 1;
    ls->seg_sieve_blocks = launch_blocks;
  }
  const uint64_t groups = seg_sieve_groups(blocks, ms->kernel_arithmetic != ARITH_PORTABLE,
                                           device_info.compute_units);
  return enqueue_sieve_kernel(k, (size_t)groups * GS_GROUP);
}

uint64_t seg_sieve_groups(uint64_t blocks, int cpu_path, unsigned compute_units)
{
  if (!cpu_path)
    return blocks;
  const uint64_t units = compute_units > 0 ? compute_units : 1;
  const uint64_t per_round = units * SEG_SIEVE_MAX_SPAN_BLOCKS;
  const uint64_t groups = units * ((blocks + per_round - 1) / per_round);
  return groups < blocks ? groups : blocks;
}
