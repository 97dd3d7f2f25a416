// Program entry: command line, start-up sequence, main loop and exit codes.
// Parsing returns a code and never exits, so that tests can drive it; the main
// loop takes the stage runner as a parameter for the same reason.
#pragma once

#include "driver/mystuff.h"

// What the command line asked for, beside the fields it writes into mystuff.
struct cmdline_locals {
  int device_number = 0;        // -d: -1 for "c", DEVICE_NUMBER_FIRST_GPU for "g"
  int use_worktodo = 1;         // cleared by -tf
  unsigned tf_exponent = 1;
  int tf_bit_min = -1;
  int tf_bit_max = -1;
  int action = 0;               // CMD_*
  int perftest_type = 0;        // argument of --perftest
};

constexpr int CMD_RUN = 0;           // go on with the start-up
constexpr int CMD_EXIT = 1;          // end with the code parse_commandline returned
constexpr int CMD_TIMERTEST = 2;
constexpr int CMD_SLEEPTEST = 3;
constexpr int CMD_PERFTEST = 4;
constexpr int CMD_CLTEST = 5;
constexpr int CMD_GPUSIEVETEST = 6;

void usage(const char *program_name);

// Returns the exit code when locals->action is CMD_EXIT, else 0.
int parse_commandline(int argc, char **argv, mystuff_t *ms, cmdline_locals *locals);

typedef int (*stage_runner)(mystuff_t *ms, unsigned class_hint, uint64_t k_hint, int kernel);

// The main loop over assignments and their stages; returns the exit code.
// The teardown is left to the caller.
int main_loop(mystuff_t *ms, const cmdline_locals *locals, stage_runner run_stage);

// The launch size: 256 with the GPU sieve (exit code 3 after the message when
// the device allows fewer), else the largest whole number of work-groups of
// vectors within ThreadsPerGridMax and the device limit. 0 to go on.
int set_threads_per_grid(mystuff_t *ms, unsigned max_threads_per_grid,
                         unsigned max_threads_per_block);

int tolvan_main(int argc, char **argv);
