// Storage and defaults of the run-state record.
#include "driver/mystuff.h"

#include <cstring>

// Holds the shared run state and resets it to its start-up defaults.
mystuff_t mystuff;

void mystuff_set_defaults(mystuff_t *ms)
{
  // Drops any buffers and events held without releasing them, so call it before set-up.
  std::memset(static_cast<void *>(ms), 0, sizeof(*ms));
  // Zeroes are not enough here: class_args_pending and flush_counter start at 1.
  ms->launch = launch_state_fresh();
  ms->quit = 0;
  ms->verbosity = -1;
  ms->bit_min = -1;
  ms->bit_max_assignment = -1;
  ms->bit_max_stage = -1;
  ms->sieve_on_gpu = 0;
  ms->mode = MODE_NORMAL;
  ms->gpu_sieve_size = 67108864;
  ms->gpu_sieve_primes = 82486;
  ms->gpu_sieve_processing_size = 16384;
  ms->use_ifma = 1;
  std::strcpy(ms->inifile, "tolvan.ini");
}
