// The stage split and the sieve of each stage. The kernels limit what one
// stage can hold: the multi-level kernels below 2^64 stop at 2^64 and the
// 32-bit family starts there, and the GPU-sieve kernels start at 2^60. So a
// stage is shrunk, one bit level at a time from the top, until the kernel
// choice of the current settings has a kernel for it; a single bit level has
// one from 2^58 up, with the CPU sieve where the GPU sieve has none.
#include "driver/stages.h"

#include "engine/candidates.h"
#include "engine/kernel_table.h"

// A stage may span several bit levels only while its k range stays below this
// many candidates per class; longer ranges are split so that a stage ends (and
// the work file records progress) in reasonable time.
constexpr uint64_t STAGE_K_SPAN_PER_CLASS = 250000000;

void stage_sieve_init(mystuff_t *ms, unsigned cpu_threads_per_grid)
{
  ms->gpu_sieve_configured = ms->sieve_on_gpu;
  ms->gpu_sieve_more_classes = ms->more_classes;
  ms->gpu_sieve_threads_per_grid = ms->threads_per_grid;
  ms->cpu_sieve_threads_per_grid = cpu_threads_per_grid;
}

int stage_needs_cpu_sieve(const mystuff_t *ms, int bit_min)
{
  return ms->gpu_sieve_configured && choose_kernel_for(ms, 1, bit_min, bit_min + 1) == 0;
}

void use_cpu_sieve(mystuff_t *ms)
{
  ms->sieve_on_gpu = 0;
  ms->more_classes = 1;
  ms->num_classes = NUM_CLASSES_MORE;
  if (ms->cpu_sieve_threads_per_grid != 0)
    ms->threads_per_grid = ms->cpu_sieve_threads_per_grid;
}

void use_configured_sieve(mystuff_t *ms)
{
  if (!ms->gpu_sieve_configured)
    return;
  ms->sieve_on_gpu = 1;
  ms->more_classes = ms->gpu_sieve_more_classes;
  ms->num_classes = ms->more_classes ? NUM_CLASSES_MORE : NUM_CLASSES_FEWER;
  ms->threads_per_grid = ms->gpu_sieve_threads_per_grid;
}

// With Stages on, the first stage covers as many bit levels as keep its k span
// within the per-class limit (at least one).
static void apply_k_span_rule(mystuff_t *ms)
{
  const uint64_t limit = (uint64_t)ms->num_classes * STAGE_K_SPAN_PER_CLASS;
  const uint64_t k_low = k_for_bit_level(ms->bit_min, ms->exponent);
  if (k_for_bit_level(ms->bit_max_stage, ms->exponent) - k_low <= limit)
    return;
  int n = ms->bit_max_stage - ms->bit_min;
  while (n > 1) {
    n--;
    ms->bit_max_stage--;
    if (k_for_bit_level(ms->bit_max_stage, ms->exponent) - k_low <= limit)
      break;
  }
}

int plan_stage(mystuff_t *ms, int first)
{
  use_configured_sieve(ms);
  if (ms->stages == 1 && !first)
    ms->bit_max_stage = ms->bit_min + 1;
  else
    ms->bit_max_stage = ms->bit_max_assignment;
  if (ms->stages == 1 && first)
    apply_k_span_rule(ms);

  int fallback = 0;
  if (stage_needs_cpu_sieve(ms, ms->bit_min)) {
    use_cpu_sieve(ms);
    fallback = 1;
    // The CPU sieve only up to the first level the GPU sieve can run.
    for (int b = ms->bit_min + 1; b < ms->bit_max_stage; b++)
      if (choose_kernel_for(ms, 1, b, b + 1) != 0) {
        ms->bit_max_stage = b;
        break;
      }
  }
  while (ms->bit_max_stage - ms->bit_min > 1 &&
         choose_kernel_for(ms, ms->sieve_on_gpu, ms->bit_min, ms->bit_max_stage) == 0)
    ms->bit_max_stage--;
  return fallback;
}
