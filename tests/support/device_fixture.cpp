// Shared set-up for the device tests: settings, a temporary kernel directory
// and the device start-up, done the way the program entry does them so that
// the tests exercise the real sequence of calls.
#include "support/device_fixture.h"

#include <climits>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif
#include <unistd.h>

#include "opencl/device.h"
#include "opencl/streams.h"
#include "sieve/cpu_sieve.h"
#include "support/run_program.h"

// Opens the OpenCL device for a test suite and puts the process back afterwards. open_suite fills
// the global settings, enters a temporary directory holding the kernel file and then starts the
// device; close_suite tears the device down before it leaves and removes that directory. Both work
// on process-wide state, namely mystuff and the current directory, so one suite must be closed
// before the next is opened.
static std::string start_directory;

bool running_under_wine(void)
{
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports wine_get_version and the real Windows one does not, so finding the symbol
  // is the test.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string kernel_source_path(void)
{
  return std::string(TOLVAN_SOURCE_DIR) + "/kernels/tolvan_Kernels.cl";
}

std::string fake_kernel_path(void)
{
  return std::string(TOLVAN_SOURCE_DIR) + "/tests/support/fake_kernels.cl";
}

void device_test_settings(mystuff_t *ms)
{
  // The defaults must go in first, because a later call would overwrite the values chosen below.
  mystuff_set_defaults(ms);
  ms->verbosity = 0;
  ms->more_classes = 1;
  ms->num_classes = 4620;
  ms->sieve_on_gpu = 0;
  ms->sieve_primes = 25000;
  ms->sieve_primes_min = 5000;
  ms->sieve_primes_max = 200000;
  ms->sieve_primes_upper_limit = 200000;
  ms->sieve_primes_adjust = 0; // keeps runs comparable
  ms->sieve_size = SIEVE_SIZE;
  ms->num_streams = 3;
  ms->checkpoints = 0;
  ms->checkpoint_delay = 0;
  ms->stages = 0;
  ms->stop_after_factor = 0;
  ms->threads_per_grid_max = 1u << 20;
  ms->vector_size = 4;
  ms->gpu_type = GPU_AUTO;
  ms->print_mode = 0;
  snprintf(ms->progress_header, sizeof(ms->progress_header), "%s",
           "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait");
  snprintf(ms->progress_format, sizeof(ms->progress_format), "%s",
           "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%");
  snprintf(ms->work_file, sizeof(ms->work_file), "worktodo.txt");
  snprintf(ms->results_file, sizeof(ms->results_file), "results.txt");
}

std::string enter_kernel_dir(const char *tag, const std::string &kernel_file)
{
  char cwd[PATH_MAX];
  // Recorded once: a later call may already run inside a temporary directory, which must not
  // become the place to return to.
  if (start_directory.empty() && getcwd(cwd, sizeof(cwd)) != NULL)
    start_directory = cwd;
  std::string dir = make_temp_dir(tag);
  copy_kernel_files(kernel_file, dir);
  if (chdir(dir.c_str()) != 0)
    ADD_FAILURE() << "cannot enter " << dir;
  return dir;
}

void leave_kernel_dir(const std::string &dir)
{
  // The process moves out before the removal, since Windows refuses to delete a current directory.
  if (!start_directory.empty() && chdir(start_directory.c_str()) != 0)
    ADD_FAILURE() << "cannot return to " << start_directory;
  remove_tree(dir);
}

int open_device(mystuff_t *ms, unsigned threads_per_grid)
{
  if (init_CL(11) != 0)
    return 1;
  detect_gpu_type(ms);
  if (threads_per_grid == 0) {
    unsigned t = ms->threads_per_grid_max < device_info.max_threads_per_grid
                     ? ms->threads_per_grid_max
                     : device_info.max_threads_per_grid;
    // Rounds down to a multiple of block size times vector size. With 256 threads per block and
    // vectors of 4 the unit is 1024, so t = 1000000 becomes 999424.
    threads_per_grid = t - t % (device_info.max_threads_per_block * ms->vector_size);
  }
  ms->threads_per_grid = threads_per_grid;
  if (init_CLstreams(0) != 0)
    return 1;
  sieve_init();
  ms->sieve_primes_upper_limit = ms->sieve_primes_max;
  return 0;
}

void close_device(void)
{
  cleanup_CL();
  sieve_free();
}

std::string DeviceSuite::dir;
bool DeviceSuite::opened = false;

void DeviceSuite::open_suite(const char *tag, unsigned threads_per_grid,
                             const std::string &kernel_file)
{
  device_test_settings(&mystuff);
  dir = enter_kernel_dir(tag, kernel_file);
  // Buffers for every stream, so that each test may choose its stream count.
  mystuff.num_streams = MAX_STREAMS;
  // Start-up output is held back and shown only when the device fails to open.
  testing::internal::CaptureStdout();
  opened = open_device(&mystuff, threads_per_grid) == 0;
  mystuff.num_streams = 3;
  std::string out = testing::internal::GetCapturedStdout();
  if (!opened)
    fprintf(stderr, "device start-up failed:\n%s", out.c_str());
}

void DeviceSuite::close_suite(void)
{
  mystuff.num_streams = MAX_STREAMS; // the teardown frees the buffers of this many streams
  // After a failed start-up the device teardown is skipped, but the directory is still left and
  // removed.
  if (opened)
    close_device();
  opened = false;
  leave_kernel_dir(dir);
}
