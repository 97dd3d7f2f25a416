// Compiling the selftest's kernels ahead of it, in parallel, where the device
// compiles a kernel at its first launch (PoCL on a CPU). One process compiles
// one kernel at a time there, whatever its queues or contexts, so other
// processes of the same program fill PoCL's kernel cache at the same time,
// each with its share of the kernels; the selftest's own first launches then
// find them compiled. Nothing depends on the helpers: a kernel they did not
// finish is compiled at its first launch, as without them.
#pragma once

// The environment variable that makes a tolvan process a compile helper. Its
// value lists the kernels as "<kernel id>:<work-group size>", comma separated.
extern const char *const PRECOMPILE_ENV;

// After init_CL and the launch size: on a device that compiles at first launch,
// starts compiling `kernels` (ids in the order of their first launch, CPU-sieve
// families only) in this process and in helper processes started as `exe` with
// `argv` and PRECOMPILE_ENV. Does nothing on other devices and when the cache
// of PoCL is warm; never fails.
void start_kernel_precompile(const int *kernels, int count, const char *exe, char *const argv[]);

// Waits for this process's share and for the helpers (ends those still running
// after HELPER_WAIT_SECONDS), and releases what the start made. Call it before
// the first launch of any of the kernels.
void finish_kernel_precompile(void);

// The helper's work after its own init_CL: launches each listed kernel once.
// 0, or 1 when the list cannot be read or a launch fails.
int precompile_listed_kernels(const char *list);
