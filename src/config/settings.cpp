// Every setting of the ini file into the run-state record, once at start-up.
// A missing or bad value never stops the program: it is replaced by the
// default or by the nearest limit and a warning says so (at every verbosity),
// while the "Runtime options" summary shows what is in force. The keys are
// read in a fixed order because later limits depend on earlier values
// (SievePrimes on SievePrimesMin/Max, GPUSieveSize on GPUSieveProcessSize).
#include "config/settings.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/ini.h"
#include "workfiles/locking.h"
#include "workfiles/worktodo.h"

int gpu_sieve_available = 1;

namespace {

// The names GPUType accepts, at the index of their GPU type number: the first
// eight rows of the GPU type table. UNKNOWN is what detection may conclude,
// never something a user can ask for.
const char *const gpu_type_names[] = {"AUTO", "VLIW4", "VLIW5",  "GCN",
                                      "CPU",  "APU",   "NVIDIA", "INTEL"};
static_assert(sizeof(gpu_type_names) / sizeof(gpu_type_names[0]) == GPU_INTEL + 1,
              "GPUType accepts exactly the types AUTO to INTEL");

// Names are taken whole or refused. The texts are cut, with a warning, to
// the characters given here (the NUL comes on top).
static_assert(NAME_SETTING_MAX + 4 + 1 <= LOCKED_PATH_MAX, "a locked name and .lck do not fit");
static_assert(NAME_SETTING_MAX + 8 <= LOCKED_PATH_MAX, "the add-file name does not fit");
static_assert(NAME_SETTING_MAX + sizeof(WORKTODO_TEMP_FILE) <= LOCKED_PATH_MAX,
              "the work file's temporary file does not fit");
constexpr size_t PROGRESS_TEXT_MAX = 249;
constexpr size_t COMPILE_OPTIONS_MAX = 149;
static_assert(PROGRESS_TEXT_MAX < sizeof(mystuff_t::progress_header), "header does not fit");
static_assert(COMPILE_OPTIONS_MAX < sizeof(mystuff_t::ocl_compile_options),
              "OCLCompileOptions does not fit");

const char *const default_progress_header =
    "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait";
const char *const default_progress_format = "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%";

// A summary line of the "Runtime options" block; shown from verbosity 1 on.
__attribute__((format(printf, 2, 3))) void summary(const mystuff_t *ms, const char *format, ...)
{
  if (ms->verbosity < 1)
    return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void warn(const char *text)
{
  std::fputs(text, stdout);
}

// Values are read in 64 bits and compared there, so that no number wraps
// into another one (4294967297 is not 1).
bool lookup(const mystuff_t *ms, const char *key, int64_t *value)
{
  return read_ini_int(ms->inifile, key, value) == 0;
}

// For the keys without limits of their own: a value that does not fit the
// field cannot be read, as if it were not a number at all.
bool lookup_int(const mystuff_t *ms, const char *key, int *value)
{
  int64_t v;
  if (!lookup(ms, key, &v) || v < INT_MIN || v > INT_MAX)
    return false;
  *value = static_cast<int>(v);
  return true;
}

// A key with the choices 0 .. choices-1. A missing key prints
// `missing_warning` (when there is one), any other number `invalid_warning`;
// both give `fallback`.
int read_choice(const mystuff_t *ms, const char *key, int choices, int fallback,
                const char *missing_warning, const char *invalid_warning)
{
  int64_t value;
  if (!lookup(ms, key, &value)) {
    if (missing_warning != nullptr)
      warn(missing_warning);
    return fallback;
  }
  if (value < 0 || value >= choices) {
    warn(invalid_warning);
    return fallback;
  }
  return static_cast<int>(value);
}

// A key kept within [low, high]. The formats receive the default (missing)
// or the value read (%lld) and the limit (above, below); the texts that quote
// the number themselves simply leave the arguments unused.
int read_clamped(const mystuff_t *ms, const char *key, int fallback, int low, int high,
                 const char *missing_format, const char *above_format, const char *below_format)
{
  int64_t value;
  if (!lookup(ms, key, &value)) {
    std::printf(missing_format, fallback);
    return fallback;
  }
  if (value > high) {
    std::printf(above_format, static_cast<long long>(value), high);
    return high;
  }
  if (value < low) {
    std::printf(below_format, static_cast<long long>(value), low);
    return low;
  }
  return static_cast<int>(value);
}

// SievePrimesMin, SievePrimesMax, SievePrimes and SievePrimesAdjust, each
// checked against the limits the ones before it set. `quiet` leaves out the
// summary lines and the warnings for missing keys.
void read_sieve_primes_keys(mystuff_t *ms, bool quiet)
{
  int64_t value;
  if (!lookup(ms, "SievePrimesMin", &value)) {
    if (!quiet)
      std::printf("WARNING: Cannot read SievePrimesMin from inifile, using default value (%d)\n",
                  5000);
    value = 5000;
  } else if (value < 256 || value > 999999) {
    std::printf("WARNING: SievePrimesMin must be between %d and %d, using default value (%d)\n",
                256, 1000000, 5000);
    value = 5000;
  }
  ms->sieve_primes_min = static_cast<unsigned>(value);
  if (!quiet)
    summary(ms, "  SievePrimesMin            %d\n", static_cast<int>(value));

  if (!lookup(ms, "SievePrimesMax", &value)) {
    if (!quiet)
      std::printf("WARNING: Cannot read SievePrimesMax from inifile, using default value (%d)\n",
                  200000);
    value = 200000;
  } else if (value < ms->sieve_primes_min || value > 1000000) {
    std::printf("WARNING: SievePrimesMax must be between SievePrimesMin(%d) and %d, using "
                "default value (%d)\n",
                static_cast<int>(ms->sieve_primes_min), 1000000, 200000);
    value = 200000;
  }
  ms->sieve_primes_max = static_cast<unsigned>(value);
  if (!quiet)
    summary(ms, "  SievePrimesMax            %d\n", static_cast<int>(value));

  // A negative count is "too many", not "too few", as it always was.
  if (!lookup(ms, "SievePrimes", &value)) {
    if (!quiet)
      std::printf("WARNING: Cannot read SievePrimes from inifile, using default value (%d)\n",
                  25000);
    ms->sieve_primes = 25000;
  } else if (value < 0 || value > ms->sieve_primes_max) {
    std::printf("WARNING: Read SievePrimes=%lld from inifile, using max value (%d)\n",
                static_cast<long long>(value), static_cast<int>(ms->sieve_primes_max));
    ms->sieve_primes = ms->sieve_primes_max;
  } else if (value < ms->sieve_primes_min) {
    std::printf("WARNING: Read SievePrimes=%lld from inifile, using min value (%d)\n",
                static_cast<long long>(value), static_cast<int>(ms->sieve_primes_min));
    ms->sieve_primes = ms->sieve_primes_min;
  } else {
    ms->sieve_primes = static_cast<unsigned>(value);
  }
  if (!quiet)
    summary(ms, "  SievePrimes               %d\n", static_cast<int>(ms->sieve_primes));

  ms->sieve_primes_adjust =
      read_choice(ms, "SievePrimesAdjust", 2, 0,
                  quiet ? nullptr
                        : "WARNING: Cannot read SievePrimesAdjust from inifile, using default "
                          "value (0)\n",
                  "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n");
  if (!quiet)
    summary(ms, "  SievePrimesAdjust         %d\n", ms->sieve_primes_adjust);
  // Without tuning the sieve never goes above the count it was given.
  if (ms->sieve_primes_adjust == 0)
    ms->sieve_primes_max = ms->sieve_primes;
}

void read_cpu_sieve_group(mystuff_t *ms)
{
  // The CPU sieve works on the 4620 classes only.
  ms->more_classes = 1;
  ms->num_classes = NUM_CLASSES_MORE;
  std::printf("  MoreClasses               yes (due to CPU-sieving)\n");

  read_sieve_primes_keys(ms, false);

  ms->sieve_size = SIEVE_SIZE;

  ms->num_streams = static_cast<unsigned>(
      read_clamped(ms, "NumStreams", 3, 1, MAX_STREAMS,
                   "WARNING: Cannot read NumStreams from inifile, using default value (%d)\n",
                   "WARNING: Read NumStreams=%lld from inifile, using max value (%d)\n",
                   "WARNING: Read NumStreams=%lld from inifile, using min value (%d)\n"));
  summary(ms, "  NumStreams                %d\n", static_cast<int>(ms->num_streams));

  int grid_size =
      read_clamped(ms, "GridSize", 3, 0, 4,
                   "WARNING: Cannot read GridSize from inifile, using default value (3)\n",
                   "WARNING: Read GridSize=%lld from inifile, using max value (4)\n",
                   "WARNING: Read GridSize=%lld from inifile, using min value (0)\n");
  summary(ms, "  GridSize                  %d\n", grid_size);
  ms->threads_per_grid_max = 131072u << grid_size;

  if (read_ini_cpu_mask(ms->inifile, &ms->sieve_cpu_mask) != 0) {
    warn("WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n");
    ms->sieve_cpu_mask = 0;
  }
  summary(ms, "  SieveCPUMask              %lld\n", static_cast<long long>(ms->sieve_cpu_mask));
}

void read_gpu_sieve_group(mystuff_t *ms)
{
  // One sieve launch feeds one factoring launch of a fixed size.
  ms->num_streams = 3;
  ms->threads_per_grid_max = 2097152;

  ms->more_classes =
      read_choice(ms, "MoreClasses", 2, 1,
                  "WARNING: Cannot read MoreClasses from inifile, set to 1 by default\n",
                  "WARNING: MoreClasses must be 0 or 1, set to 1 by default\n");
  summary(ms, ms->more_classes ? "  MoreClasses               yes\n"
                               : "  MoreClasses               no\n");
  ms->num_classes = ms->more_classes ? NUM_CLASSES_MORE : NUM_CLASSES_FEWER;

  ms->gpu_sieve_primes = static_cast<unsigned>(
      read_clamped(ms, "GPUSievePrimes", 82486, 54, 1075766,
                   "WARNING: Cannot read GPUSievePrimes from inifile, using default value (%d)\n",
                   "WARNING: Read GPUSievePrimes=%lld from inifile, using max value (%d)\n",
                   "WARNING: Read GPUSievePrimes=%lld from inifile, using min value (%d)\n"));
  summary(ms, "  GPUSievePrimes            %d\n", static_cast<int>(ms->gpu_sieve_primes));

  // The sieve kernel handles its block in steps of 8 Ki bits.
  int64_t process_size;
  if (!lookup(ms, "GPUSieveProcessSize", &process_size)) {
    std::printf("WARNING: Cannot read GPUSieveProcessSize from inifile, using default value (%d)\n",
                16);
    process_size = 16;
  } else {
    if (process_size % 8 != 0) {
      process_size &= ~7;
      warn("WARNING: GPUSieveProcessSize must be a multiple of 8\n");
      std::printf("         --> changed GPUSieveProcessSize to %lld\n",
                  static_cast<long long>(process_size));
    }
    constexpr int process_size_max = GPU_SIEVE_PROCESS_BITS_MAX / 1024;
    if (process_size > process_size_max) {
      std::printf("WARNING: Read GPUSieveProcessSize=%lld from inifile, using max value (%d)\n",
                  static_cast<long long>(process_size), process_size_max);
      process_size = process_size_max;
    } else if (process_size < 8) {
      std::printf("WARNING: Read GPUSieveProcessSize=%lld from inifile, using min value (%d)\n",
                  static_cast<long long>(process_size), 8);
      process_size = 8;
    }
  }
  summary(ms, "  GPUSieveProcessSize       %dKi bits\n", static_cast<int>(process_size));
  ms->gpu_sieve_processing_size = static_cast<unsigned>(process_size) * 1024;

  // The bit array is processed in whole blocks. Of the block sizes 8, 16, 24
  // and 32 Ki bits only 24 Ki (3 * 8 Ki) fails to divide a power-of-two Mi
  // bits, so the array size must then be a multiple of 3 Mi bits.
  int sieve_size;
  int64_t read_size;
  if (!lookup(ms, "GPUSieveSize", &read_size)) {
    std::printf("WARNING: Cannot read GPUSieveSize from inifile, using default value (%d)\n", 64);
    sieve_size = 64;
  } else {
    if (read_size > 128) {
      std::printf("WARNING: Read GPUSieveSize=%lld from inifile, using max value (%d)\n",
                  static_cast<long long>(read_size), 128);
      read_size = 128;
    } else if (read_size < 4) {
      std::printf("WARNING: Read GPUSieveSize=%lld from inifile, using min value (%d)\n",
                  static_cast<long long>(read_size), 4);
      read_size = 4;
    }
    sieve_size = static_cast<int>(read_size);
    if ((static_cast<unsigned>(sieve_size) * 1048576u) % ms->gpu_sieve_processing_size != 0) {
      std::printf("WARNING: GPUSieveSize=%dM must be a multiple of GPUSieveProcessSize=%dk, ",
                  sieve_size, static_cast<int>(process_size));
      sieve_size -= sieve_size % 3;
      if (sieve_size < 4)
        sieve_size = 6;
      std::printf("adjusting GPUSieveSize to %dM\n", sieve_size);
    }
  }
  summary(ms, "  GPUSieveSize              %dMi bits\n", sieve_size);
  ms->gpu_sieve_size = static_cast<unsigned>(sieve_size) * 1048576u;

  int64_t flush_interval;
  if (!lookup(ms, "FlushInterval", &flush_interval) || flush_interval > INT_MAX) {
    warn("WARNING: Cannot read FlushInterval from inifile, using default value 0\n");
    flush_interval = 0;
  } else if (flush_interval < 0) {
    std::printf("WARNING: Read FlushInterval=%lld from inifile, using min value (0)\n",
                static_cast<long long>(flush_interval));
    flush_interval = 0;
  }
  ms->flush_interval = static_cast<int>(flush_interval);
  summary(ms, "  FlushInterval             %d\n", ms->flush_interval);
}

// With the GPU sieve, a stage below the GPU-sieve kernels (2^60) runs with the
// CPU sieve, which then sieves with these keys. They are read without summary
// lines and a missing key without a warning, since a GPU-sieve ini file need
// not have them; a value out of range is still replaced and warned about.
void read_fallback_sieve_primes(mystuff_t *ms)
{
  read_sieve_primes_keys(ms, true);
  ms->sieve_size = SIEVE_SIZE;
}

// Set when a name setting was refused: read_settings then fails.
bool name_refused = false;

// A name setting, whole: true with the field set when found. A name longer
// than NAME_SETTING_MAX is refused with an error naming the setting (results
// written under a cut name would land in another file), and counts as found
// so that no default takes its place.
bool read_name(const mystuff_t *ms, const char *key, char *field)
{
  std::string value;
  if (read_ini_text(ms->inifile, key, &value) != 0)
    return false;
  if (value.size() > static_cast<size_t>(NAME_SETTING_MAX)) {
    std::printf("ERROR: %s is longer than %d characters: %s\n", key, NAME_SETTING_MAX,
                value.c_str());
    name_refused = true;
    field[0] = '\0';
    return true;
  }
  std::strcpy(field, value.c_str());
  return true;
}

// A file name with a default: the default and a warning when the key is
// missing or empty.
void read_file_name(const mystuff_t *ms, const char *key, char *field, const char *fallback,
                    const char *missing_format)
{
  if (!read_name(ms, key, field)) {
    std::strcpy(field, fallback);
    std::printf(missing_format, field);
  }
}

// The JSON results file: on by default, because the tools that report results
// read only this file; "none" or an empty value turns it off. An empty value
// is told apart from a missing key by the string lookup, which leaves its
// buffer empty when it met one. A missing key is no reason for a warning: ini
// files older than the setting simply get the default.
void read_json_results_file(mystuff_t *ms)
{
  char *field = ms->json_results_file;
  if (!read_name(ms, "JSONResultsFile", field)) {
    char probe[2] = "\x01";
    if (read_ini_string(ms->inifile, "JSONResultsFile", probe, sizeof(probe)) != 0 &&
        probe[0] == '\0')
      field[0] = '\0';
    else
      std::strcpy(field, "results.json.txt");
  } else if (std::strcmp(field, "none") == 0) {
    field[0] = '\0';
  }
  summary(ms, "  JSONResultsFile           %s\n", field[0] != '\0' ? field : "none");
}

// An optional name: empty when the key is missing.
bool read_optional(const mystuff_t *ms, const char *key, char *field)
{
  if (!read_name(ms, key, field)) {
    field[0] = '\0';
    return false;
  }
  return field[0] != '\0';
}

// A text setting of at most `limit` characters; a longer one is cut there
// with a warning. False when the key is missing.
bool read_text(const mystuff_t *ms, const char *key, char *field, size_t limit)
{
  std::string value;
  if (read_ini_text(ms->inifile, key, &value) != 0)
    return false;
  if (value.size() > limit) {
    std::printf("WARNING: %s is longer than %d characters, using its first %d\n", key,
                static_cast<int>(limit), static_cast<int>(limit));
    value.resize(limit);
  }
  std::strcpy(field, value.c_str());
  return true;
}

void read_progress_text(const mystuff_t *ms, const char *key, char *field, size_t field_size,
                        const char *fallback, const char *missing_warning)
{
  std::memset(field, 0, field_size);
  if (!read_text(ms, key, field, PROGRESS_TEXT_MAX)) {
    std::strcpy(field, fallback);
    warn(missing_warning);
  }
}

void read_checkpoint_settings(mystuff_t *ms)
{
  int64_t value;
  if (!lookup(ms, "Checkpoints", &value) || value > INT_MAX) {
    warn("WARNING: Cannot read Checkpoints from inifile, enabled by default\n");
    value = 1;
  } else if (value < 0) {
    warn("WARNING: Checkpoints must be 0 (disabled) or greater, enabled by default\n");
    value = 1;
  }
  ms->checkpoints = static_cast<unsigned>(value);
  if (value == 0)
    summary(ms, "  Checkpoints               disabled\n");
  else if (value == 1)
    summary(ms, "  Checkpoints               enabled\n");
  else
    summary(ms, "  Checkpoints               every %d classes\n", static_cast<int>(value));

  // Checkpoints counted in classes make the time between them irrelevant.
  if (ms->checkpoints > 1) {
    ms->checkpoint_delay = 300;
    summary(ms, "  CheckpointDelay           ignored as Checkpoints > 1\n");
    return;
  }
  ms->checkpoint_delay = static_cast<unsigned>(
      read_clamped(ms, "CheckpointDelay", 300, 0, 3600,
                   "WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n",
                   "WARNING: Maximum value for CheckpointDelay is 3600s\n",
                   "WARNING: Minimum value for CheckpointDelay is 0s\n"));
  summary(ms, "  CheckpointDelay           %ds\n", static_cast<int>(ms->checkpoint_delay));
}

void read_gpu_type(mystuff_t *ms)
{
  std::string name;
  const char *in_force = gpu_type_names[GPU_AUTO];
  ms->gpu_type = GPU_AUTO;
  if (read_ini_text(ms->inifile, "GPUType", &name) != 0) {
    warn("WARNING: Cannot read GPUType from inifile, using default (AUTO)\n");
  } else {
    int match = -1;
    for (int type = GPU_AUTO; type <= GPU_INTEL; type++)
      if (name == gpu_type_names[type])
        match = type;
    if (match < 0) {
      std::printf("WARNING: Unknown setting \"%s\" for GPUType, using default (AUTO)\n",
                  name.c_str());
    } else {
      ms->gpu_type = match;
      in_force = gpu_type_names[match];
    }
  }
  summary(ms, "  GPUType                   %s\n", in_force);
}

} // namespace

int read_settings(mystuff_t *ms)
{
  name_refused = false;
  // A level given on the command line wins over the ini file.
  if (ms->verbosity == -1) {
    int value;
    if (!lookup_int(ms, "Verbosity", &value)) {
      warn("WARNING: Cannot read Verbosity from inifile, set to 1 by default\n");
      value = 1;
    }
    ms->verbosity = value;
  }
  summary(ms, "\nRuntime options\n  Inifile                   %s\n  Verbosity                 %d\n",
          ms->inifile, ms->verbosity);

  ms->sieve_on_gpu = read_choice(
      ms, "SieveOnGPU", 2, 0, "WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n",
      "WARNING: SieveOnGPU must be 0 or 1, set to 0 by default\n");
  // A user who asks for the GPU sieve still wants the work done: it goes on
  // with the CPU sieve and its settings, and says so at every verbosity.
  if (ms->sieve_on_gpu == 1 && !gpu_sieve_available) {
    warn("WARNING: SieveOnGPU=1: the GPU sieve is not available in this build; sieving on the "
         "CPU instead (as SieveOnGPU=0).\n");
    ms->sieve_on_gpu = 0;
  }
  summary(ms, ms->sieve_on_gpu ? "  SieveOnGPU                yes\n"
                               : "  SieveOnGPU                no\n");
  if (ms->sieve_on_gpu == 0)
    read_cpu_sieve_group(ms);
  else {
    read_gpu_sieve_group(ms);
    read_fallback_sieve_primes(ms);
  }

  read_file_name(ms, "WorkFile", ms->work_file, "worktodo.txt",
                 "WARNING: Cannot read WorkFile from inifile, using default (%s)\n");
  summary(ms, "  WorkFile                  %s\n", ms->work_file);
  read_file_name(ms, "ResultsFile", ms->results_file, "results.txt",
                 "WARNING: Cannot read ResultsFile from inifile, using default (%s)\n");
  summary(ms, "  ResultsFile               %s\n", ms->results_file);
  read_json_results_file(ms);

  read_checkpoint_settings(ms);

  ms->stages = read_choice(ms, "Stages", 2, 1,
                           "WARNING: Cannot read Stages from inifile, enabled by default\n",
                           "WARNING: Stages must be 0 or 1, enabled by default\n");
  summary(ms, ms->stages ? "  Stages                    enabled\n"
                         : "  Stages                    disabled\n");

  ms->stop_after_factor = static_cast<unsigned>(
      read_choice(ms, "StopAfterFactor", 3, 1,
                  "WARNING: Cannot read StopAfterFactor from inifile, set to 1 by default\n",
                  "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n"));
  if (ms->stop_after_factor == 0)
    summary(ms, "  StopAfterFactor           disabled\n");
  else if (ms->stop_after_factor == 1)
    summary(ms, "  StopAfterFactor           bitlevel\n");
  else
    summary(ms, "  StopAfterFactor           class\n");

  ms->print_mode = read_choice(ms, "PrintMode", 2, 0,
                               "WARNING: Cannot read PrintMode from inifile, set to 0 by default\n",
                               "WARNING: PrintMode must be 0 or 1, set to 0 by default\n");
  summary(ms, ms->print_mode ? "  PrintMode                 compact\n"
                             : "  PrintMode                 full\n");

  if (read_optional(ms, "V5UserID", ms->v5_user_id))
    summary(ms, "  V5UserID                  %s\n", ms->v5_user_id);
  else
    summary(ms, "  V5UserID                  none\n");
  if (read_optional(ms, "ComputerID", ms->computer_id))
    summary(ms, "  ComputerID                %s\n", ms->computer_id);
  else
    summary(ms, "  ComputerID                none\n");

  read_progress_text(ms, "ProgressHeader", ms->progress_header, sizeof(ms->progress_header),
                     default_progress_header,
                     "WARNING, no ProgressHeader specified in inifile, using default\n");
  if (ms->verbosity >= 2)
    std::printf("  ProgressHeader            \"%s\"\n", ms->progress_header);
  read_progress_text(ms, "ProgressFormat", ms->progress_format, sizeof(ms->progress_format),
                     default_progress_format,
                     "WARNING, no ProgressFormat specified in inifile, using default\n");
  if (ms->verbosity >= 2)
    std::printf("  ProgressFormat            \"%s\"\n", ms->progress_format);

  ms->time_stamp_in_results =
      read_choice(ms, "TimeStampInResults", 2, 0, nullptr,
                  "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n");
  summary(ms, ms->time_stamp_in_results ? "  TimeStampInResults        yes\n"
                                        : "  TimeStampInResults        no\n");

  // 16 lanes work although the warning has never listed them.
  int64_t vector_size;
  if (!lookup(ms, "VectorSize", &vector_size)) {
    warn("WARNING: Cannot read VectorSize from inifile, set to 4 by default\n");
    vector_size = 4;
  } else if (vector_size != 1 && vector_size != 2 && vector_size != 3 && vector_size != 4 &&
             vector_size != 8 && vector_size != 16) {
    warn("WARNING: VectorSize must be one of 1, 2, 3, 4, or 8, set to 4 by default\n");
    vector_size = 4;
  }
  ms->vector_size = static_cast<unsigned>(vector_size);
  summary(ms, "  VectorSize                %d\n", static_cast<int>(vector_size));

  read_gpu_type(ms);

  ms->small_exp = read_choice(ms, "SmallExp", 2, 0,
                              "WARNING: Cannot read SmallExp from inifile, set to 0 by default\n",
                              "WARNING: SmallExp must be 0 or 1, set to 0 by default\n");
  summary(ms,
          ms->small_exp ? "  SmallExp                  yes\n" : "  SmallExp                  no\n");

  // Optional: files written before the key existed keep working without a warning.
  ms->use_ifma = read_choice(ms, "UseIFMA", 2, 1, nullptr,
                             "WARNING: UseIFMA must be 0 or 1, set to 1 by default\n");
  summary(ms,
          ms->use_ifma ? "  UseIFMA                   yes\n" : "  UseIFMA                   no\n");

  if (read_text(ms, "OCLCompileOptions", ms->ocl_compile_options, COMPILE_OPTIONS_MAX))
    summary(ms, "  Additional compile options %s\n", ms->ocl_compile_options);
  else
    ms->ocl_compile_options[0] = '\0';

  read_optional(ms, "UseBinfile", ms->use_binfile);
  summary(ms, "  UseBinfile                %s\n", ms->use_binfile);
  return name_refused ? 1 : 0;
}
