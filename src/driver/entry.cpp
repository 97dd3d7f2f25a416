// Program entry: the command line, the start-up sequence (settings, device,
// kernels, buffers, sieve, start-up selftest), the main loop over assignments
// and their stages, and the process exit codes. Parsing and the main loop
// return codes instead of exiting, so that tests can drive them.
#include "driver/entry.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "diagnostics/cl_test.h"
#include "diagnostics/perftest.h"
#include "diagnostics/timer.h"
#include "driver/selftest.h"
#include "driver/stages.h"
#include "driver/stop.h"
#include "engine/assignment_run.h"
#include "engine/candidates.h"
#include "engine/kernel_table.h"
#include "engine/result_journal.h"
#include "opencl/cpu_features.h"
#include "opencl/device.h"
#include "opencl/precompile.h"
#include "opencl/streams.h"
#include "platform/platform.h"
#include "sieve/cpu_sieve.h"
#include "sieve/gpu_sieve.h"
#include "workfiles/addfile.h"
#include "workfiles/instance_lock.h"
#include "workfiles/locking.h"
#include "workfiles/worktodo.h"

// Width of a pointer in the running program, shown in the banner and in the usage text: 8-byte
// pointers give 64.
static int pointer_bits(void)
{
  return (int)(sizeof(void *) * 8);
}

void usage(const char *program_name)
{
  printf("%s (%dbit build)\n\n", TOLVAN_VERSION, pointer_bits());
  printf("Usage: %s [options]\n", program_name);
  printf("  -h|--help              display this help and exit\n");
  printf("  -d <xy>                specify to use OpenCL platform number x and\n");
  printf("                         device number y in this program\n");
  printf("  -d c                   force using all CPUs\n");
  printf("  -d g                   force using the first GPU\n");
  printf("  -v <n>                 verbosity level: 0=terse, 1=normal, 2=verbose, 3=debug\n");
  printf("  -tf <exp> <min> <max>  trial factor M<exp> from 2^<min> to 2^<max> and exit\n");
  printf("                         instead of parsing the worktodo file\n");
  printf("  -i|--inifile <file>    load <file> as inifile (default: tolvan.ini)\n");
  printf("  -st                    run builtin selftest (1500 testcases) and exit\n");
  printf("  -st2                   run builtin selftest (33000 testcases) and exit\n");
  printf("\n");
  printf("options for debugging purposes\n");
  printf("  --timertest            run test of timer functions and exit\n");
  printf("  --sleeptest            run test of sleep functions and exit\n");
  printf("  --perftest             run performance test of the sieve and other parts, then exit\n");
  printf("  --CLtest               run test of some OpenCL functions and exit\n");
  printf("                         specify -d before --CLtest to test the specified device\n");
}

// Decimal conversions that reject an empty argument, trailing characters and
// values outside the target type; 0 on success. They convert in 64 bits
// (strtoll), so the results are the same where long has 32 bits; a lone blank
// or a sign on the exponent is a character that does not belong.
static int parse_int(const char *text, int *value)
{
  char *end;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
    return 1;
  *value = (int)v;
  return 0;
}

static int parse_unsigned(const char *text, unsigned *value)
{
  if (text[0] < '0' || text[0] > '9')
    return 1;
  char *end;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v > UINT_MAX)
    return 1;
  *value = (unsigned)v;
  return 0;
}

// Lets the parser leave in one statement: the action tells tolvan_main to end, and the code (0
// after the help text, 1 after an error) becomes the exit code.
static int cmd_exit(cmdline_locals *locals, int code)
{
  locals->action = CMD_EXIT;
  return code;
}

int parse_commandline(int argc, char **argv, mystuff_t *ms, cmdline_locals *locals)
{
  locals->action = CMD_RUN;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
      usage(argv[0]);
      return cmd_exit(locals, 0);
    } else if (!strcmp(arg, "-v")) {
      if (i + 1 >= argc) {
        printf("ERROR: no verbosity level specified for option \"-v\"\n");
        return cmd_exit(locals, 1);
      }
      int level;
      if (parse_int(argv[++i], &level)) {
        printf("ERROR: can't parse verbosity level for option \"-v\"\n");
        return cmd_exit(locals, 1);
      }
      if (level < 0) {
        printf("WARNING: minumum verbosity level is 0\n");
        level = 0;
      }
      ms->verbosity = level;
    } else if (!strcmp(arg, "-d")) {
      if (i + 1 >= argc) {
        printf("ERROR: no device number specified for option \"-d\"\n");
        return cmd_exit(locals, 1);
      }
      const char *value = argv[++i];
      if (value[0] == 'c') {
        locals->device_number = DEVICE_NUMBER_CPU;
      } else if (value[0] == 'g') {
        locals->device_number = DEVICE_NUMBER_FIRST_GPU;
      } else if (parse_int(value, &locals->device_number)) {
        printf("ERROR: can't parse <device number> for option \"-d\"\n");
        return cmd_exit(locals, 1);
      }
    } else if (!strcmp(arg, "-tf")) {
      if (i + 3 >= argc) {
        printf("ERROR: missing parameters for option \"-tf\"\n");
        return cmd_exit(locals, 1);
      }
      unsigned exponent;
      int bit_min, bit_max;
      if (parse_unsigned(argv[i + 1], &exponent)) {
        printf("ERROR: can't parse parameter <exp> for option \"-tf\"\n");
        return cmd_exit(locals, 1);
      }
      if (parse_int(argv[i + 2], &bit_min)) {
        printf("ERROR: can't parse parameter <min> for option \"-tf\"\n");
        return cmd_exit(locals, 1);
      }
      if (parse_int(argv[i + 3], &bit_max)) {
        printf("ERROR: can't parse parameter <max> for option \"-tf\"\n");
        return cmd_exit(locals, 1);
      }
      i += 3;
      // The program ends here, so the reason is printed whatever the
      // verbosity (which is not even known before the settings are read).
      if (!valid_assignment(exponent, bit_min, bit_max, 1)) {
        printf("ERROR: cannot run -tf %u %d %d, see the warning above\n", exponent, bit_min,
               bit_max);
        return cmd_exit(locals, 1);
      }
      locals->use_worktodo = 0;
      locals->tf_exponent = exponent;
      locals->tf_bit_min = bit_min;
      locals->tf_bit_max = bit_max;
    } else if (!strcmp(arg, "-st")) {
      ms->mode = MODE_SELFTEST_ST;
    } else if (!strcmp(arg, "-st2")) {
      ms->mode = MODE_SELFTEST_ST2;
    } else if (!strcmp(arg, "-i") || !strcmp(arg, "--inifile")) {
      if (i + 1 >= argc) {
        printf("ERROR: no file specified for option \"%s\"\n", arg);
        return cmd_exit(locals, 1);
      }
      if (strlen(argv[i + 1]) > (size_t)NAME_SETTING_MAX) {
        printf("ERROR: file name for option \"%s\" is longer than %d characters\n", arg,
               NAME_SETTING_MAX);
        return cmd_exit(locals, 1);
      }
      snprintf(ms->inifile, sizeof(ms->inifile), "%s", argv[++i]);
    } else if (!strcmp(arg, "--perftest")) {
      locals->perftest_type = (i + 1 < argc) ? atoi(argv[i + 1]) : 0;
      locals->action = CMD_PERFTEST;
      return 0;
    } else if (!strcmp(arg, "--timertest")) {
      locals->action = CMD_TIMERTEST;
      return 0;
    } else if (!strcmp(arg, "--sleeptest")) {
      locals->action = CMD_SLEEPTEST;
      return 0;
    } else if (!strcmp(arg, "--CLtest")) {
      locals->action = CMD_CLTEST;
      return 0;
    } else if (!strcmp(arg, "--gpusievetest")) {
      locals->action = CMD_GPUSIEVETEST;
      return 0;
    } else {
      fprintf(stderr, "ERROR: unknown option '%s'\n", arg);
      return cmd_exit(locals, 1);
    }
  }
  return 0;
}

static int fetch_assignment(mystuff_t *ms, const cmdline_locals *locals)
{
  if (!locals->use_worktodo) {
    ms->exponent = locals->tf_exponent;
    ms->bit_min = locals->tf_bit_min;
    ms->bit_max_assignment = locals->tf_bit_max;
    ms->assignment_key[0] = '\0';
    return 0;
  }
  int r = get_next_assignment(ms->work_file, &ms->exponent, &ms->bit_min, &ms->bit_max_assignment,
                              ms->verbosity, ms->assignment_key);
  if (r == 1 && lock_wait_stopped())
    return r; // a stop ended the wait for its lock, which said so
  if (r == 1)
    printf("ERROR: get_next_assignment(): can't open \"%s\"\n", ms->work_file);
  else if (r == 2)
    printf("ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n", ms->work_file);
  else if (r != 0)
    printf("ERROR: get_next_assignment(): Unknown error (%d)\n", r);
  return r;
}

// A work file that could not be updated is a failure of the run (it ends with
// 5): the finished stage would otherwise be repeated at every start. Only an
// assignment that somebody else removed meanwhile is no failure.
static void print_clear_assignment_error(const mystuff_t *ms, int r)
{
  std::string real, temp;
  switch (r) {
  case 3:
    fprintf(stderr, "ERROR: clear_assignment() / modify_assignment(): can't open \"%s\"\n",
            ms->work_file);
    break;
  case 4:
    // The file that could not be opened is the temporary one, whose name is derived from the work
    // file's; the call delivers both paths and only the second is printed.
    worktodo_paths(ms->work_file, &real, &temp);
    fprintf(stderr, "ERROR: clear_assignment() / modify_assignment(): can't open \"%s\"\n",
            temp.c_str());
    break;
  // The one code that main_loop does not turn into exit code 5.
  case 5:
    printf("ERROR: clear_assignment() / modify_assignment(): assignment not found in \"%s\"\n",
           ms->work_file);
    break;
  case 6:
    fprintf(stderr, "ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n");
    break;
  default:
    fprintf(stderr, "ERROR: clear_assignment() / modify_assignment(): Unknown error (%d)\n", r);
    break;
  }
}

// The sieve-prime limit for small exponents and the SievePrimes tuning change
// sieve_primes for one assignment only: every assignment starts again from
// `configured`, the value the main loop began with. The warning is left out
// when no stage of the assignment sieves on the CPU.
static void sieve_primes_for_assignment(mystuff_t *ms, unsigned configured, bool warn)
{
  ms->sieve_primes = configured;
  ms->tuning = sieve_tuning_t{};
  ms->sieve_primes_upper_limit = sieve_primes_limit(ms->sieve_primes_max, ms->exponent);
  if (ms->sieve_primes > ms->sieve_primes_upper_limit) {
    ms->sieve_primes = ms->sieve_primes_upper_limit;
    if (warn) {
      printf("WARNING: SievePrimes is too big for the current assignment, lowering to %u\n",
             ms->sieve_primes_upper_limit);
      printf("         It is not allowed to sieve primes which are equal or bigger than the \n");
      printf("         exponent itself!\n");
    }
  }
}

// The first assignment the main loop will run, for the compile helpers: from
// -tf, or from the work file's first valid line (read quietly: the main loop
// reads it again and says what it finds). Exponent 0 when there is none.
static first_stage peek_first_assignment(const mystuff_t *ms, const cmdline_locals *locals)
{
  first_stage assignment = {0, 0, 0};
  if (!locals->use_worktodo) {
    assignment = {locals->tf_exponent, locals->tf_bit_min, locals->tf_bit_max};
  } else if (file_exists(ms->work_file)) {
    unsigned exponent;
    int bit_min, bit_max;
    if (get_next_assignment(ms->work_file, &exponent, &bit_min, &bit_max, 0) == 0)
      assignment = {exponent, bit_min, bit_max};
  }
  return assignment;
}

// A compile helper's question: the first stage of the assignment as the main
// loop plans it, and the kernel the stage run chooses for it.
static int plan_first_stage(const first_stage *assignment, int *bit_max_stage)
{
  mystuff_t *scratch = new mystuff_t(mystuff);
  scratch->exponent = assignment->exponent;
  scratch->bit_min = assignment->bit_min;
  scratch->bit_max_assignment = assignment->bit_max;
  plan_stage(scratch, 1);
  const int kernel = choose_kernel(scratch);
  *bit_max_stage = scratch->bit_max_stage;
  delete scratch;
  return kernel;
}

int main_loop(mystuff_t *ms, const cmdline_locals *locals, stage_runner run_stage)
{
  int last_result = locals->use_worktodo ? -1 : 0;
  int update_failed = 0;
  const unsigned configured_sieve_primes = ms->sieve_primes;
  if (locals->use_worktodo)
    journal_forget_finished_stages(ms->work_file, ms->verbosity);
  for (;;) {
    if (fetch_assignment(ms, locals) != 0)
      return 0;
    if (ms->verbosity >= 1)
      printf("got assignment: exp=%u bit_min=%d bit_max=%d (%.2f GHz-days)\n", ms->exponent,
             ms->bit_min, ms->bit_max_assignment,
             ghzdays_credit(ms->exponent, ms->bit_min, ms->bit_max_assignment));
    ms->bit_max_stage = ms->bit_max_assignment;
    // With the GPU sieve the CPU sieve still runs the stages below its
    // kernels, which are always the first ones of an assignment.
    sieve_primes_for_assignment(ms, configured_sieve_primes,
                                !ms->sieve_on_gpu || stage_needs_cpu_sieve(ms, ms->bit_min));

    int first = 1;
    while (ms->bit_min < ms->bit_max_assignment) {
      if (ms->quit)
        break;
      const int fallback = plan_stage(ms, first);
      if (fallback > 0)
        printf("No GPU-sieve kernel runs M%u from 2^%d to 2^%d: this stage sieves on the CPU "
               "(SievePrimes=%u, %u classes).\n",
               ms->exponent, ms->bit_min, ms->bit_max_stage, ms->sieve_primes, ms->num_classes);
      int r = run_stage(ms, 0, 0, KERNEL_AUTO);
      use_configured_sieve(ms);
      // Also a result that could not be stored: the assignment stays in the
      // work file, and its checkpoint lets the next run store it.
      if (r == RET_ERROR)
        return 5;
      if (r == RET_QUIT)
        continue;  // the stop request ends the loop above, work file untouched
      first = 0;
      if (ms->stop_after_factor > 0 && r > 0)
        ms->bit_max_stage = ms->bit_max_assignment;
      if (locals->use_worktodo) {
        int bit_min_new = (ms->bit_max_stage == ms->bit_max_assignment) ? 0 : ms->bit_max_stage;
        last_result = clear_assignment(ms->work_file, ms->exponent, ms->bit_min,
                                       ms->bit_max_assignment, bit_min_new);
        // A stop that ended the wait for a lock is no failure: the stage's
        // checkpoint stays, and the next start only updates the work file.
        const bool stopped = (last_result == 3 || last_result == 4) && lock_wait_stopped();
        if (stopped)
          fprintf(stderr, "The work file \"%s\" was not updated after the finished stage; the "
                          "next start updates it.\n", ms->work_file);
        else if (last_result != 0)
          print_clear_assignment_error(ms, last_result);
        if (last_result != 0 && last_result != 5 && !stopped)
          update_failed = 1;
      }
      journal_stage_settled(ms, last_result == 0 || !locals->use_worktodo);
      ms->bit_min = ms->bit_max_stage;
    }
    if (update_failed)
      return 5;
    if (last_result != 0 || !locals->use_worktodo || ms->quit)
      return 0;
  }
}

int set_threads_per_grid(mystuff_t *ms, unsigned max_threads_per_grid,
                         unsigned max_threads_per_block)
{
  if (ms->sieve_on_gpu) {
    // The GPU-sieve kernels test the bit array in work-groups of 256.
    ms->threads_per_grid = 256;
    if (max_threads_per_grid < 256) {
      printf("ERROR: device only supports %d threads per grid. A minimum of 256 is required for GPU "
             "sieving.\n",
             (int)max_threads_per_grid);
      return 3;
    }
    return 0;
  }
  unsigned t = ms->threads_per_grid_max < max_threads_per_grid ? ms->threads_per_grid_max
                                                                : max_threads_per_grid;
  // Rounds down to a multiple of block size times vector size: a limit of 1,000,000 with blocks of
  // 256 and vectors of 4 gives 999,424, which is 976 times 1024. Both factors must be nonzero, and
  // vector_size is 0 after mystuff_set_defaults, so it has to be filled before this call.
  ms->threads_per_grid = t - (t % (max_threads_per_block * ms->vector_size));
  return 0;
}

static void teardown(void)
{
  cleanup_CL();
  sieve_free();
}

// Reads device_info, gpu_type and threads_per_grid, so it belongs after init_CL, detect_gpu_type
// and set_threads_per_grid.
static void print_device_summary(const mystuff_t *ms)
{
  printf("\nOpenCL device info\n");
  printf("  name                      %s (%s)\n", device_info.name, device_info.vendor);
  printf("  device (driver) version   %s (%s)\n", device_info.device_version,
         device_info.driver_version);
  printf("  maximum threads per block %d\n", (int)device_info.max_threads_per_block);
  printf("  maximum threads per grid  %d\n", (int)device_info.max_threads_per_grid);
  printf("  number of multiprocessors %d (%d compute elements)\n", (int)device_info.compute_units,
         (int)device_info.compute_units * gpu_types[ms->gpu_type].ce_per_cu);
  printf("  clock rate                %dMHz\n", (int)device_info.clock_rate);
  printf("\nAutomatic parameters\n");
  printf("  threads per grid          %d\n", (int)ms->threads_per_grid);
  printf("  optimizing kernels for    %s\n", gpu_types[ms->gpu_type].name);
  printf("  kernel arithmetic         %s\n\n", kernel_arithmetic_name(ms));
}

// Only a factoring run (work file or -tf) writes results, checkpoints and the
// work file, so only it keeps other instances out of its folder; selftests and
// the diagnostic modes may run beside it. 0 to go on, else the exit code.
static int keep_folder_to_ourselves(void)
{
  // Receives the process that holds the lock, or the reason when the lock could not be taken; both
  // messages print it.
  std::string holder;
  int r = take_instance_lock(INSTANCE_LOCK_FILE, &holder);
  if (r == INSTANCE_LOCK_HELD) {
    fprintf(stderr,
            "ERROR: another tolvan (process %s) is already working in this folder: it holds "
            "\"%s\". Two in one folder would do the same work twice; start this one in another "
            "folder.\n",
            holder.c_str(), INSTANCE_LOCK_FILE);
    return 1;
  }
  // Only a lock held by another instance stops the start; without a usable lock the run goes on
  // after the warning.
  if (r == INSTANCE_LOCK_UNAVAILABLE)
    printf("WARNING: cannot take the instance lock \"%s\" (%s); nothing keeps a second tolvan "
           "out of this folder.\n",
           INSTANCE_LOCK_FILE, holder.c_str());
  return 0;
}

// Lock files that a process of this host left when it died would block
// another program (one that writes the add-file) or a later open; the holder
// of the instance lock clears them at once rather than when it meets them.
static void remove_stale_locks(const mystuff_t *ms)
{
  remove_stale_work_file_locks(ms->work_file);
  remove_lock_if_stale(ms->results_file);
  if (ms->json_results_file[0] != '\0')
    remove_lock_if_stale(ms->json_results_file);
}

static void restrict_to_cpus(uint64_t mask)
{
  if (os_set_cpu_affinity(mask) != 0)
    perror("WARNING: could not apply SieveCPUMask");
}

// The launch size of the configured sieve and that of the stages that fall
// back to the CPU sieve; 0, or the exit code.
static int set_launch_sizes(mystuff_t *ms)
{
  const int grid_rc = set_threads_per_grid(ms, (unsigned)device_info.max_threads_per_grid,
                                           (unsigned)device_info.max_threads_per_block);
  if (grid_rc != 0)
    return grid_rc;
  unsigned cpu_threads_per_grid = ms->threads_per_grid;
  if (ms->sieve_on_gpu) {
    const unsigned gpu_threads_per_grid = ms->threads_per_grid;
    ms->sieve_on_gpu = 0;
    set_threads_per_grid(ms, (unsigned)device_info.max_threads_per_grid,
                         (unsigned)device_info.max_threads_per_block);
    cpu_threads_per_grid = ms->threads_per_grid;
    ms->sieve_on_gpu = 1;
    ms->threads_per_grid = gpu_threads_per_grid;
  }
  stage_sieve_init(ms, cpu_threads_per_grid);
  return 0;
}

// A compile helper of a starting tolvan (opencl/precompile.h): the same
// command line, settings and device, its output discarded. The starting
// process owns every file, the binary kernel file too.
static int run_precompile_helper(mystuff_t *ms, const cmdline_locals *locals, const char *list)
{
  if (read_settings(ms) != 0)
    return 1;
  ms->use_binfile[0] = '\0';
  if (init_CL(locals->device_number) != 0)
    return 2;
  detect_gpu_type(ms);
  if (set_launch_sizes(ms) != 0)
    return 3;
  int rc = precompile_listed_kernels(list, plan_first_stage);
  cleanup_CL();
  return rc;
}

int tolvan_main(int argc, char **argv)
{
  mystuff_t *ms = &mystuff;
  mystuff_set_defaults(ms);
  cmdline_locals locals;
  int code = parse_commandline(argc, argv, ms, &locals);
  const char *precompile_list = getenv(PRECOMPILE_ENV);
  if (precompile_list != NULL && locals.action == CMD_RUN)
    return run_precompile_helper(ms, &locals, precompile_list);

  switch (locals.action) {
  case CMD_EXIT:
    return code;
  case CMD_TIMERTEST:
    timer_test();
    return 0;
  case CMD_SLEEPTEST:
    sleep_test();
    return 0;
  case CMD_PERFTEST:
    if (read_settings(ms) != 0)
      return 1;
    return perftest(locals.perftest_type, locals.device_number);
  case CMD_CLTEST:
    if (read_settings(ms) != 0)
      return 1;
    cl_test(ms, locals.device_number);
    return 0;
  case CMD_GPUSIEVETEST:
    if (read_settings(ms) != 0)
      return 1;
    init_CL(locals.device_number);
    return 0;
  default:
    break;
  }

  printf("%s (%dbit build)\n\n", TOLVAN_VERSION, pointer_bits());
  if (ms->mode == MODE_NORMAL && keep_folder_to_ourselves() != 0)
    return 1;
  if (read_settings(ms) != 0)
    return 1;
  if (ms->mode == MODE_NORMAL)
    remove_stale_locks(ms);

  if (ms->verbosity >= 1) {
    printf("Compiletime options\n");
    if (!ms->sieve_on_gpu) {
      printf("  SIEVE_SIZE_LIMIT          %dkiB\n", SIEVE_SIZE_LIMIT);
      printf("  SIEVE_SIZE                %dbits\n", (int)SIEVE_SIZE);
      printf("  SIEVE_SPLIT               %d\n", (int)SIEVE_SPLIT);
    }
  }
  if (!ms->sieve_on_gpu && ms->sieve_primes_min < SIEVE_SPLIT) {
    printf("ERROR: SIEVE_SPLIT must be <= SievePrimesMin\n");
    return 1;
  }

  const auto init_start = std::chrono::steady_clock::now();
  if (init_CL(locals.device_number) != 0) {
    printf("ERROR: init_CL(%d, %d) failed\n", (int)ms->num_streams, locals.device_number);
    return 2;
  }
  const double init_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - init_start).count();
  detect_gpu_type(ms);

  const int grid_rc = set_launch_sizes(ms);
  if (grid_rc != 0)
    return grid_rc;
  const unsigned cpu_threads_per_grid = ms->cpu_sieve_threads_per_grid;
  if (ms->verbosity >= 1)
    print_device_summary(ms);
  print_gcn_vector_warning(ms);

  // The selftest's kernels compile in helper processes while the buffers and
  // the sieve are set up (opencl/precompile.h).
  int selftest_kernel_ids[KERNEL_TABLE_ROWS];
  const int selftest_mode = ms->mode == MODE_NORMAL ? MODE_SELFTEST_SIMPLE : ms->mode;
  const first_stage stage =
      ms->mode == MODE_NORMAL ? peek_first_assignment(ms, &locals) : first_stage{0, 0, 0};
  static const std::string helper_exe = os_executable_path();
  start_kernel_precompile(selftest_kernel_ids,
                          selftest_kernels(ms, selftest_mode, selftest_kernel_ids), &stage,
                          helper_exe.c_str(), argv, init_seconds);

  // The candidate buffers hold a launch of either sieve.
  if (cpu_threads_per_grid > ms->threads_per_grid)
    ms->threads_per_grid = cpu_threads_per_grid;
  const int streams_rc = init_CLstreams(0);
  ms->threads_per_grid =
      ms->gpu_sieve_configured ? ms->gpu_sieve_threads_per_grid : cpu_threads_per_grid;
  if (streams_rc != 0) {
    finish_kernel_precompile();
    printf("ERROR: init_CLstreams (malloc buffers?) failed\n");
    return 3;
  }
  if (ms->sieve_on_gpu && gpusieve_check_device_local_memory(ms) != 0)
    return 3;
  // With the GPU sieve the CPU sieve is needed too, by the stages below the
  // GPU-sieve kernels and by their selftests; the sieving thread is bound to
  // SieveCPUMask only when it sieves every stage.
  if (!ms->sieve_on_gpu && ms->sieve_cpu_mask != 0)
    restrict_to_cpus(ms->sieve_cpu_mask);
  sieve_init();
  ms->sieve_primes_upper_limit = ms->sieve_primes_max;
  finish_kernel_precompile();

  if (ms->mode == MODE_NORMAL) {
    ms->mode = MODE_SELFTEST_SIMPLE;
    if (ms->verbosity >= 1)
      printf("Started a simple selftest ...\n");
    if (run_selftest(ms, MODE_SELFTEST_SIMPLE) != 0)
      return 4;
    ms->mode = MODE_NORMAL;
    install_stop_handler(ms);
    int rc = main_loop(ms, &locals, tf);
    if (rc == 5)
      return 5;
    teardown();
    return rc;
  }

  int r = run_selftest(ms, ms->mode);
  if (r != 0)
    printf("ERROR: selftest failed, exiting.\n");
  teardown();
  return r != 0 ? 4 : 0;
}
