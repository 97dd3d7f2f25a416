// The one run-state record of tolvan and the program-wide constants.
// Every subsystem reads and writes the fields of `mystuff`; the comment on each
// group says who fills it. The record has static storage and exactly one
// instance; the stop handler is the only code that touches it asynchronously
// (it increments `quit`, see driver/stop.h).
#pragma once

#include <csignal>
#include <cstdint>

#include "opencl/cl_include.h"

#define TOLVAN_NAME "tolvan"
#define TOLVAN_VERSION_NUMBER "0.14zuz4-Win"
#define TOLVAN_VERSION TOLVAN_NAME " " TOLVAN_VERSION_NUMBER

// CPU sieve segment: 2*13*17*19*23 bits, the largest multiple of the four
// pre-sieved primes that fits SIEVE_SIZE_LIMIT KiB of bits.
constexpr int SIEVE_SIZE_LIMIT = 32;
constexpr unsigned SIEVE_SIZE = 193154;
static_assert(SIEVE_SIZE == 2u * 13 * 17 * 19 * 23, "segment must hold whole periods of 13..23");
static_assert(SIEVE_SIZE <= SIEVE_SIZE_LIMIT * 8192u, "segment exceeds its size limit");
// Index in the sieve's prime table of the first prime cleared bit by bit.
constexpr unsigned SIEVE_SPLIT = 250;

constexpr int MAX_STREAMS = 10;

// The longest file name or identifier a setting (or -i) holds; a longer one
// is refused, never cut. A file is locked as "<name>.lck", its add-file is
// "<base>.add.txt" and the work file's rewrite goes to "__worktodo__.tmp"
// beside it: each stays within the lock layer's 250 characters (checked
// where the settings are read).
constexpr int NAME_SETTING_MAX = 200;
constexpr int RES_WORDS = 32;       // words of d_RES; h_RES has one more
constexpr int RES_MAX_FACTORS = 10; // factor triples that fit behind the count word
static_assert(1 + 3 * RES_MAX_FACTORS <= RES_WORDS, "result buffer too small");
constexpr int KERNEL_TABLE_ROWS = 39;

// Classes of k: the candidates q = 2kp+1 are worked by k modulo 4620 =
// 4*3*5*7*11, or 420 = 4*3*5*7 with MoreClasses=0. A class can hold factors
// only when its q are 1 or 7 mod 8 (2 of the 4 residues of k mod 4) and not
// divisible by 3, 5, 7 (and 11): 2*2*4*6*10 resp. 2*2*4*6 live classes.
constexpr unsigned NUM_CLASSES_MORE = 4620;
constexpr unsigned NUM_CLASSES_FEWER = 420;
constexpr unsigned LIVE_CLASSES_MORE = 960;
constexpr unsigned LIVE_CLASSES_FEWER = 96;
static_assert(NUM_CLASSES_MORE == 4 * 3 * 5 * 7 * 11 && NUM_CLASSES_FEWER == 4 * 3 * 5 * 7,
              "class moduli");
static_assert(LIVE_CLASSES_MORE == 2 * 2 * 4 * 6 * 10 && LIVE_CLASSES_FEWER == 2 * 2 * 4 * 6,
              "live classes");
constexpr int GPU_TYPE_COUNT = 9;

// Run modes.
constexpr int MODE_NORMAL = 1;
constexpr int MODE_SELFTEST_SIMPLE = 2;
constexpr int MODE_SELFTEST_ST = 3;
constexpr int MODE_SELFTEST_ST2 = 4;

// Stream states of the class pipeline.
constexpr int STREAM_FREE = 0;
constexpr int STREAM_UPLOADED = 1;
constexpr int STREAM_RUNNING = 2;
constexpr int STREAM_DONE = 3;

// Result codes of the assignment and class runs (named by cl_error_name).
constexpr int RET_ERROR = 1000000001;
constexpr int RET_QUIT = 1000000002;

// GPU types: indices into gpu_types and kernel_preference.
constexpr int GPU_AUTO = 0;
constexpr int GPU_VLIW4 = 1;
constexpr int GPU_VLIW5 = 2;
constexpr int GPU_GCN = 3;
constexpr int GPU_CPU = 4;
constexpr int GPU_APU = 5;
constexpr int GPU_NVIDIA = 6;
constexpr int GPU_INTEL = 7;
constexpr int GPU_UNKNOWN = 8;

// The arithmetic the kernels were built for (kernel_arithmetic): the portable one of GPUs, the
// vector limbs of x86-64 CPU devices, or those CPU devices' AVX-512 IFMA path.
constexpr int ARITH_PORTABLE = 0;
constexpr int ARITH_CPU = 1;
constexpr int ARITH_CPU_IFMA = 2;

// SievePrimes tuning of the stage in progress (class run, engine/sieve_tuning).
// The windows measured for one SievePrimes value: the sum and the sum of
// squares of their mean class times, and the largest variance of a window's
// mean seen from the spread of its classes.
struct tuning_side_t {
  unsigned windows;
  double sum_us, square_us;
  double window_variance;
};

struct sieve_tuning_t {
  unsigned exponent;               // the stage the state belongs to
  int bit_min, bit_max;
  unsigned class_counter;          // at the last call; a smaller one starts a new stage
  int phase;                       // TUNE_*
  int direction;                   // +1 more primes, -1 fewer
  int reversed;                    // the other direction was tried already
  int accepted;                    // steps kept in the current direction
  unsigned best_primes;            // the value the stage runs with when no trial pays
  unsigned trial_primes;           // the value under trial
  tuning_side_t best, trial;       // their windows in the current comparison
  int64_t window_us, window_wait_us;
  double window_square_us;         // sum of the squared class times, us^2
  unsigned window_batches, window_classes;
};

// Launch state (opencl/launchers): what the launchers know of the arguments
// the kernel objects hold, which persist between launches, and where the
// GPU-sieve flush cycle stands. It describes the kernels, the sieve tables
// and the queue of one device set-up, so whenever they are replaced it
// returns to launch_state_fresh(), its event released (launch_state_reset).
// The largest GPUSieveProcessSize, the bits of one block of the bit array.
constexpr unsigned GPU_SIEVE_PROCESS_BITS_MAX = 32 * 1024;

struct launch_state_t {
  int class_args_pending;           // 1: set the per-class arguments at the next launch
  unsigned flush_counter;           // the next GPU-sieve factoring launch in its flush cycle
  unsigned flush_mark;              // max(1, FlushInterval / 2); 0 until the first such launch
  cl_event flush_event;             // the marked launch of the cycle; NULL when none is held
  unsigned bit_to_clear_exponent;   // CalcBitToClear's exponent argument; 0: not set
  unsigned seg_sieve_rows;          // SegSieve's row count argument,
  int seg_sieve_rows_set;           // once set
  unsigned seg_sieve_blocks;        // SegSieve's block count argument; 0: not set
  unsigned gpu_sieve_last_exponent; // exponent whose inverses the sieve table holds; 0: none
  // The GPU-sieve class queued ahead: its CalcBitToClear and first SegSieve,
  // and the read of its last partial bit-array word, follow the running
  // class's kernels on the in-order queue.
  uint64_t gs_next_k;        // k_min of the stage's next class, set before a class runs; 0: none
  uint64_t gs_ahead_k;       // k_min of the class queued ahead; 0: none
  uint64_t gs_ahead_k_max;   // and the k_max its first segment was cut at
  unsigned gs_ahead_exponent;
  cl_event gs_ahead_read;    // the read of its partial word; NULL: none pending
  unsigned gs_ahead_word;    // where that read lands
  int gs_res_clean;          // 1: d_RES was read back all zero and nothing wrote to it since
  // The words of a class's last block past k_max, as written to the bit array;
  // a write that does not block reads them until the device has done it. They
  // lie within one block of at most GPU_SIEVE_PROCESS_BITS_MAX bits.
  unsigned past_kmax_words[GPU_SIEVE_PROCESS_BITS_MAX / 32];
};

// No argument known to be set, no event held.
constexpr launch_state_t launch_state_fresh(void)
{
  launch_state_t s{};
  s.class_args_pending = 1;
  s.flush_counter = 1;
  return s;
}

struct mystuff_t {
  // Per-stream OpenCL objects (device layer and class run).
  cl_event copy_event[MAX_STREAMS];
  cl_event exec_event[MAX_STREAMS];
  unsigned *h_ktab[MAX_STREAMS];   // threads_per_grid + 1 candidate offsets
  cl_mem d_ktab[MAX_STREAMS];      // backed by h_ktab
  unsigned *h_RES;                 // 33 words
  cl_mem d_RES;                    // 32 words, backed by h_RES
  int stream_status[MAX_STREAMS];  // STREAM_*

  // Device type and GPU-sieve buffers (settings, device detection, GPU sieve).
  int gpu_type;
  int use_ifma;          // setting UseIFMA: 1 lets a CPU device use AVX-512 IFMA
  int kernel_arithmetic; // ARITH_*, chosen by the kernel build
  void *h_bitarray;
  cl_mem d_bitarray;
  void *h_sieve_info;
  cl_mem d_sieve_info;
  void *h_calc_bit_to_clear_info;
  cl_mem d_calc_bit_to_clear_info;

  // Launch state (launchers; reset with the device layer's teardown).
  launch_state_t launch;

  // Classes and assignment (settings, main loop, selftest).
  int more_classes;
  unsigned num_classes;            // 4620 or 420
  unsigned exponent;
  int bit_min;                     // lower bit level of the stage in progress
  int bit_max_assignment;
  int bit_max_stage;

  // CPU-sieve settings (settings; sieve_primes tuned by the class run).
  unsigned sieve_primes;
  int sieve_primes_adjust;
  unsigned sieve_primes_upper_limit;
  unsigned sieve_primes_min;
  unsigned sieve_primes_max;
  unsigned sieve_size;
  int sieve_on_gpu; // the sieve of the stage in progress (see below)
  sieve_tuning_t tuning;

  // The sieve per stage (driver, stage split). With SieveOnGPU=1 a stage that
  // no GPU-sieve kernel can run uses the CPU sieve, its kernels and its 4620
  // classes; sieve_on_gpu, more_classes, num_classes and threads_per_grid then
  // hold the CPU sieve's values until the stage ends.
  int gpu_sieve_configured;   // SieveOnGPU as the settings left it
  int gpu_sieve_more_classes; // MoreClasses of the GPU-sieve stages
  unsigned gpu_sieve_threads_per_grid;
  unsigned cpu_sieve_threads_per_grid;

  // GPU-sieve settings.
  unsigned gpu_sieve_size;             // bits
  unsigned gpu_sieve_primes;
  unsigned gpu_sieve_processing_size;  // bits
  int flush_interval;

  // Run control (settings, driver).
  unsigned num_streams;
  int mode;
  unsigned checkpoints;            // 0 off, 1 by time, n > 1 every n classes
  unsigned checkpoint_delay;       // seconds
  int stages;
  unsigned stop_after_factor;      // 0 off, 1 bit level, 2 class
  unsigned threads_per_grid_max;
  unsigned threads_per_grid;
  unsigned vector_size;
  int print_mode;                  // 0 full, 1 compact
  int small_exp;
  int time_stamp_in_results;
  // Stop requests. sig_atomic_t is the integer a signal handler may touch; the
  // handler is the only writer after start-up and blocks both stop signals.
  volatile std::sig_atomic_t quit;
  uint64_t sieve_cpu_mask;
  int verbosity;                   // -1 until the settings are read
  char progress_header[256];
  char progress_format[256];

  // Statistics of the stage and class in progress (assignment and class run).
  unsigned class_number;
  unsigned grid_count;
  uint64_t class_candidates;       // candidates of the stage tested by the last class
  uint64_t class_time;             // ms, at least 1
  uint64_t cpu_wait_time;          // us
  float cpu_wait;                  // percent, -1.0 when not measured
  int output_counter;
  unsigned class_counter;
  double ghz_days;
  char kernel_name[32];
  int results_not_saved;           // a result line of this stage did not reach its file
  char assignment_key[101];        // key of the work-file line in progress, "" for -tf

  // File names and identifiers (widths include the NUL).
  char work_file[NAME_SETTING_MAX + 1];
  char inifile[NAME_SETTING_MAX + 1];
  char results_file[NAME_SETTING_MAX + 1];
  char json_results_file[NAME_SETTING_MAX + 1]; // "" when the JSON results file is off
  char v5_user_id[NAME_SETTING_MAX + 1];
  char computer_id[NAME_SETTING_MAX + 1];
  char ocl_compile_options[151];
  char use_binfile[NAME_SETTING_MAX + 1];
};

extern mystuff_t mystuff;

// Zero the record and write the defaults the program entry sets before the
// command line is looked at.
void mystuff_set_defaults(mystuff_t *ms);
