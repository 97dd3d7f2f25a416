// Compiling the selftest's kernels ahead of it, in parallel, where the device
// compiles a kernel at its first launch (PoCL on a CPU). One process compiles
// one kernel at a time there, whatever its queues or contexts, so other
// processes of the same program fill PoCL's kernel cache at the same time,
// each with its share of the kernels; the selftest's own first launches then
// find them compiled. Nothing depends on the helpers: a kernel they did not
// finish is compiled at its first launch, as without them.
#pragma once

// The environment variable that makes a tolvan process a compile helper. Its
// value lists the kernel ids of the helper's share, comma separated, and
// perhaps "stage:<exponent>:<bit_min>:<bit_max>" for the first assignment.
extern const char *const PRECOMPILE_ENV;

// The first assignment the main loop will run, known before the device is set
// up (from -tf or the work file's first valid line). A helper plans its first
// stage and chooses the stage's kernel through the program entry's planner.
struct first_stage {
  unsigned exponent; // 0: not known
  int bit_min;
  int bit_max; // of the assignment
};
// Returns the kernel the main loop will run the first stage of `assignment`
// with (0: none) and sets *bit_max_stage to the stage's end.
typedef int (*stage_planner)(const first_stage *assignment, int *bit_max_stage);

// After init_CL and the launch sizes, on a device that compiles at first
// launch: compiles `kernels` (ids in the order of their first launch;
// factoring kernels of either sieve) and the kernel of the first stage of
// `stage` (null or exponent 0: none) in the shape of the stage's launches.
// This process launches its share and starts helper processes with theirs, as
// `exe` with `argv` (kept, not copied) and PRECOMPILE_ENV. `init_seconds`, the
// time init_CL took, tells whether PoCL compiled the program; then the helpers
// start at once, else only when this process's first launch finds PoCL's
// kernel cache cold. Does nothing on other devices, on one CPU, or with a warm
// cache; never fails.
void start_kernel_precompile(const int *kernels, int count, const first_stage *stage,
                             const char *exe, char *const argv[], double init_seconds);

// Waits for this process's share and for the helpers (ends those still running
// after HELPER_WAIT_SECONDS), and releases what the start made. Call it before
// the first launch of any of the kernels.
void finish_kernel_precompile(void);

// The helper's work after its own start-up up to the launch size: launches
// each listed kernel once, the way start_kernel_precompile does, and the first
// stage's kernel that `plan` names on a full grid. 0, or 1 when the list
// cannot be read or a launch fails.
int precompile_listed_kernels(const char *list, stage_planner plan);
