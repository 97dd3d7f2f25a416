// The selftest's kernels compiled ahead of it, in parallel. PoCL compiles a
// kernel when it is first launched in a new shape (0.2 s per kernel of the IFMA
// path, 0.65 s of the other path on an AMD EPYC Zen 5) and holds one lock over
// every compile of the process: 17 first launches took 3.6 s on an
// out-of-order queue and 4.2 s spread over 17 contexts, against 4.0 s one after
// the other. It keeps what it compiled in a disk cache keyed by the program and
// the launch shape (work-group size, global offset, and whether the grid is
// small, so a selftest launch of one work-group and a stage's full grid are two
// compiles), and every process of the same program and options uses that
// cache. So on a cold start helper processes of this program each launch their
// share of the kernels once in the selftest's shape, one of them also the first
// stage's kernel in the stage's shape, while this process launches its own
// share and goes on setting up the streams and the sieve; the selftest's first
// launches then load the compiled code. Other devices compile the whole program
// when it is built, so nothing is started there.
#include "opencl/precompile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>


#include "engine/candidates.h"
#include "engine/kernel_table.h"
#include "opencl/device.h"
#include "opencl/kernel_build.h"
#include "opencl/launchers.h"
#include "platform/platform.h"


const char *const PRECOMPILE_ENV = "TOLVAN_PRECOMPILE";

namespace {

// Processes that compile at once, this one included. Each costs its start-up
// (about 0.1 s and 100 MB while it lives); the 16 kernels of the start-up
// selftest and the first stage's take 3 rounds of compiles with 6 processes, 2
// with 9; 16 processes were no faster on 15 cores (2.5-3.4 s against 2.0-2.1 s
// to the first class, the machine shared).
constexpr int PRECOMPILE_PROCESSES_MAX = 9;
// A launch that loads compiled code takes milliseconds, a compile at least a
// tenth of a second: a first launch within this time found PoCL's cache warm,
// and helpers would only cost their start-up.
constexpr double WARM_LAUNCH_SECONDS = 0.05;
// PoCL builds the program of tolvan_Kernels.cl from source in 0.85 s on an AMD
// EPYC Zen 5, from its cache in 0.04 s; a start-up through init_CL this long
// compiled the program, so the kernels are not in the cache either and the
// helpers start without waiting for the first launch to tell.
constexpr double COLD_BUILD_SECONDS = 0.3;
// A helper still running after this long is stopped; the selftest compiles
// what it left. Its share takes under 2 s on the machine above; this leaves
// room for a machine many times as busy or slow.
constexpr int HELPER_WAIT_SECONDS = 30;
// Any prime exponent: a warm-up launch only has to be a valid launch.
constexpr unsigned WARM_UP_EXPONENT = 66362159;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One queue with the buffers the warm-up launches share, and the kernel
// objects of those launches. Own kernel objects keep the launchers' argument
// caches of the kernel table true; compiled code belongs to the program, so
// the table's kernels use what these compile.
struct warm_up {
  cl_command_queue queue = NULL;
  cl_mem k_tab = NULL;
  cl_mem bit_array = NULL;
  cl_mem res = NULL;
  std::vector<cl_kernel> kernels;
};

// What the start was asked for: the kernels in the order of their first
// launch, the first assignment, and how helpers are started.
std::vector<int> requested;
first_stage requested_stage = {0, 0, 0};
const char *helper_exe = NULL;
char *const *helper_argv = NULL;

std::vector<int> own_share;
warm_up own;
std::vector<os_child> helpers;
clock_type::time_point started;
int started_processes = 0;

bool compiles_at_first_launch(void)
{
  cl_device_type type = 0;
  if (clGetDeviceInfo(devices[selected_device], CL_DEVICE_TYPE, sizeof(type), &type, NULL) !=
      CL_SUCCESS)
    return false;
  if ((type & CL_DEVICE_TYPE_CPU) == 0 || strstr(device_info.device_version, "PoCL") == NULL)
    return false;
  // Without PoCL's disk cache nothing a helper compiles reaches this process.
  const char *cache = getenv("POCL_KERNEL_CACHE");
  return cache == NULL || strcmp(cache, "0") != 0;
}

bool is_cpu_sieve_kernel(int kernel)
{
  const int family = kernel_family(kernel);
  return family != FAMILY_NONE && !family_info(family).gpu_sieve;
}

bool is_gpu_sieve_kernel(int kernel)
{
  const int family = kernel_family(kernel);
  return family != FAMILY_NONE && family_info(family).gpu_sieve;
}

// The launch size of the CPU sieve, also where the GPU sieve is configured
// and only the stages below its kernels sieve on the CPU.
unsigned cpu_sieve_grid(void)
{
  return mystuff.cpu_sieve_threads_per_grid != 0 ? mystuff.cpu_sieve_threads_per_grid
                                                 : mystuff.threads_per_grid;
}

void close_warm_up(warm_up *w)
{
  if (w->queue != NULL)
    clFinish(w->queue);
  for (cl_kernel k : w->kernels)
    clReleaseKernel(k);
  w->kernels.clear();
  if (w->res != NULL)
    clReleaseMemObject(w->res);
  if (w->bit_array != NULL)
    clReleaseMemObject(w->bit_array);
  if (w->k_tab != NULL)
    clReleaseMemObject(w->k_tab);
  if (w->queue != NULL)
    clReleaseCommandQueue(w->queue);
  *w = warm_up();
}

// A queue and zeroed buffers for launches of up to `candidates` candidates.
int open_warm_up(warm_up *w, size_t candidates)
{
  cl_int status;
  w->queue = clCreateCommandQueue(context, devices[selected_device], 0, &status);
  if (status != CL_SUCCESS) {
    w->queue = NULL;
    return 1;
  }
  std::vector<unsigned> zeros(candidates > 32 ? candidates : 32, 0);
  w->k_tab = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                            candidates * sizeof(unsigned), zeros.data(), &status);
  if (status != CL_SUCCESS)
    w->k_tab = NULL;
  cl_int res_status;
  w->res = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, 32 * sizeof(unsigned),
                          zeros.data(), &res_status);
  if (res_status != CL_SUCCESS)
    w->res = NULL;
  // One block of the GPU sieve's bit array, twice over for safety, all
  // candidates sieved out.
  const size_t bit_bytes = mystuff.gpu_sieve_processing_size / 4 + 64;
  std::vector<unsigned char> no_bits(bit_bytes, 0);
  cl_int bit_status;
  w->bit_array = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bit_bytes,
                                no_bits.data(), &bit_status);
  if (bit_status != CL_SUCCESS)
    w->bit_array = NULL;
  if (w->k_tab == NULL || w->res == NULL || w->bit_array == NULL) {
    close_warm_up(w);
    return 1;
  }
  return 0;
}

// Enqueues `global` work-items of `kernel` in work-groups of `local` with the
// arguments of a real class of the stage (exponent, bit levels); every
// candidate is k_base, a k at the stage's lower bit level, and the result
// words go to the warm-up's own buffer.
int enqueue_warm_up(warm_up *w, int kernel, size_t local, size_t global, unsigned exponent,
                    int bit_min, int bit_max_stage)
{
  mystuff_t *stage = new mystuff_t(mystuff);
  stage->exponent = exponent;
  stage->bit_min = bit_min;
  stage->bit_max_stage = bit_max_stage;
  class_launch_values lv;
  const int values_rc = compute_class_launch_values(stage, &lv);
  delete stage;
  if (values_rc != 0)
    return 1;

  cl_int status;
  cl_kernel k = clCreateKernel(program, kernel_table[kernel].name, &status);
  if (status != CL_SUCCESS)
    return 1;
  w->kernels.push_back(k);

  const int family = kernel_family(kernel);
  const uint64_t k_base = k_for_bit_level(bit_min, exponent);
  unsigned limbs[K_BASE_LIMBS_MAX];
  const size_t limbs_size = k_base_limbs(family, k_base, limbs) * sizeof(unsigned);
  unsigned power[START_POWER_WORDS];
  start_power_words(family, lv.preinit, power);
  if (is_gpu_sieve_kernel(kernel)) {
    const cl_uint size = mystuff.gpu_sieve_processing_size;
    const cl_int bit_max65 = bit_max_stage - 65;
    status = clSetKernelArg(k, 0, sizeof(exponent), &exponent);
    status |= clSetKernelArg(k, 1, limbs_size, limbs);
    status |= clSetKernelArg(k, 2, sizeof(cl_mem), &w->bit_array);
    status |= clSetKernelArg(k, 3, sizeof(size), &size);
    status |= clSetKernelArg(k, 4, lv.smem, NULL);
    status |= clSetKernelArg(k, 5, sizeof(lv.shiftcount), &lv.shiftcount);
    status |= clSetKernelArg(k, 6, sizeof(power), power);
    status |= clSetKernelArg(k, 7, sizeof(cl_mem), &w->res);
    status |= clSetKernelArg(k, 8, sizeof(bit_max65), &bit_max65);
    status |= clSetKernelArg(k, 9, sizeof(lv.smem), &lv.smem);
  } else {
    int level_arg;
    const char *level_name;
    const bool has_level_arg =
        bit_level_arg(kernel, bit_min, bit_max_stage, &level_arg, &level_name);
    status = clSetKernelArg(k, 0, sizeof(exponent), &exponent);
    status |= clSetKernelArg(k, 1, limbs_size, limbs);
    status |= clSetKernelArg(k, 2, sizeof(cl_mem), &w->k_tab);
    status |= clSetKernelArg(k, 3, sizeof(lv.shiftcount), &lv.shiftcount);
    status |= clSetKernelArg(k, 4, sizeof(power), power);
    status |= clSetKernelArg(k, 5, sizeof(cl_mem), &w->res);
    if (has_level_arg)
      status |= clSetKernelArg(k, 6, sizeof(level_arg), &level_arg);
  }
  if (status != CL_SUCCESS)
    return 1;
  status = clEnqueueNDRangeKernel(w->queue, k, 1, NULL, &global, &local, 0, NULL, NULL);
  if (status != CL_SUCCESS)
    return 1;
  clFlush(w->queue);
  return 0;
}

std::string share_text(const std::vector<int> &share)
{
  std::string text;
  for (int kernel : share) {
    if (!text.empty())
      text += ",";
    text += std::to_string(kernel);
  }
  return text;
}

// The work-group size of the kernel's selftest launches: the fixed group of
// a _gs kernel, else that of a full grid of the CPU sieve.
size_t selftest_local_size(int kernel)
{
  if (is_gpu_sieve_kernel(kernel))
    return GS_FACTOR_GROUP;
  return launch_local_size(cpu_sieve_grid() / mystuff.vector_size,
                           device_info.max_threads_per_block, kernel_work_group_limit[kernel]);
}

// One work-group, the shape of a selftest launch, at the kernel's lowest bit level.
int enqueue_selftest_shape(warm_up *w, int kernel)
{
  const size_t local = selftest_local_size(kernel);
  const int bit_min = kernel_table[kernel].bit_min;
  return enqueue_warm_up(w, kernel, local, local, WARM_UP_EXPONENT, bit_min, bit_min + 1);
}

// One work-group of each kernel of `share` on `w`; 0, or 1 at the first failure.
int enqueue_share(warm_up *w, const std::vector<int> &share, size_t first)
{
  for (size_t i = first; i < share.size(); i++)
    if (enqueue_selftest_shape(w, share[i]) != 0)
      return 1;
  return 0;
}

// A full grid of the kernel the first stage will run: the shape of the
// stage's own launches, which PoCL compiles apart from the selftest's short
// ones.
int enqueue_stage_shape(warm_up *w, const first_stage &assignment, stage_planner plan)
{
  int bit_max_stage = 0;
  const int kernel = plan(&assignment, &bit_max_stage);
  if (!is_cpu_sieve_kernel(kernel))
    return 0;
  return enqueue_warm_up(w, kernel, selftest_local_size(kernel),
                         cpu_sieve_grid() / mystuff.vector_size, assignment.exponent,
                         assignment.bit_min, bit_max_stage);
}

// The candidates of the largest CPU-sieve launch of a share.
size_t largest_launch(const std::vector<int> &share)
{
  size_t largest = 1;
  for (int kernel : share)
    if (is_cpu_sieve_kernel(kernel) && selftest_local_size(kernel) * mystuff.vector_size > largest)
      largest = selftest_local_size(kernel) * mystuff.vector_size;
  return largest;
}

void spawn_helpers(const std::vector<std::string> &shares)
{
  for (const std::string &share : shares) {
    os_child child;
    if (os_spawn_quiet(helper_exe, helper_argv, PRECOMPILE_ENV, share.c_str(), &child) == 0) {
      helpers.push_back(child);
      started_processes++;
    }
  }
}

void stop_helpers(void)
{
  for (os_child child : helpers)
    os_child_kill(child);
  helpers.clear();
}

} // namespace

void start_kernel_precompile(const int *kernels, int count, const first_stage *stage,
                             const char *exe, char *const argv[], double init_seconds)
{
  requested_stage = stage != NULL ? *stage : first_stage{0, 0, 0};
  requested.clear();
  for (int i = 0; i < count; i++)
    if (is_cpu_sieve_kernel(kernels[i]) || is_gpu_sieve_kernel(kernels[i]))
      requested.push_back(kernels[i]);
  helper_exe = exe;
  helper_argv = argv;
  if (requested.size() < 2 || exe == NULL || exe[0] == '\0' || !compiles_at_first_launch())
    return;
  size_t processes = (size_t)os_cpus_of_this_thread();
  if (processes > (size_t)PRECOMPILE_PROCESSES_MAX)
    processes = PRECOMPILE_PROCESSES_MAX;
  if (processes > requested.size())
    processes = requested.size();
  if (processes < 2)
    return;

  // Round-robin in the order of first launch: every process starts with the
  // kernels the selftest needs soonest.
  std::vector<std::vector<int>> shares(processes);
  for (size_t i = 0; i < requested.size(); i++)
    shares[i % processes].push_back(requested[i]);
  std::vector<std::string> texts;
  for (size_t p = 1; p < processes; p++) {
    texts.push_back(share_text(shares[p]));
    // The last helper has the fewest kernels of the selftest.
    if (p == processes - 1 && requested_stage.exponent != 0)
      texts.back() += ",stage:" + std::to_string(requested_stage.exponent) + ":" +
                      std::to_string(requested_stage.bit_min) + ":" +
                      std::to_string(requested_stage.bit_max);
  }
  own_share = shares[0];
  started = clock_type::now();
  started_processes = 1;

  // A program that PoCL compiled from source had no cache; one it loaded may
  // still lack the compiled kernels, and the first launch tells.
  if (init_seconds >= COLD_BUILD_SECONDS)
    spawn_helpers(texts);
  const clock_type::time_point probe = clock_type::now();
  if (open_warm_up(&own, largest_launch(own_share)) != 0 ||
      enqueue_selftest_shape(&own, own_share[0]) != 0 || clFinish(own.queue) != CL_SUCCESS ||
      seconds_since(probe) < WARM_LAUNCH_SECONDS) {
    stop_helpers();
    close_warm_up(&own);
    own_share.clear();
    started_processes = 0;
    return;
  }
  if (helpers.empty())
    spawn_helpers(texts);
  enqueue_share(&own, own_share, 1);
}

void finish_kernel_precompile(void)
{
  close_warm_up(&own);
  own_share.clear();
  const clock_type::time_point deadline =
      clock_type::now() + std::chrono::seconds(HELPER_WAIT_SECONDS);
  for (os_child child : helpers) {
    while (os_child_ended(child) == 0) {
      if (clock_type::now() > deadline) {
        os_child_kill(child);
        break;
      }
      os_sleep_ms(2);
    }
  }
  helpers.clear();
  if (started_processes > 0 && mystuff.verbosity > 1)
    printf("Compiled %zu kernels in %d processes ahead of the selftest (%.2f s)\n",
           requested.size() + (requested_stage.exponent != 0), started_processes,
           seconds_since(started));
  started_processes = 0;
}

int precompile_listed_kernels(const char *list, stage_planner plan)
{
  std::vector<int> share;
  first_stage stage = {0, 0, 0};
  const char *p = list;
  while (*p != '\0') {
    char *end;
    if (strncmp(p, "stage:", 6) == 0) {
      unsigned long exponent = strtoul(p + 6, &end, 10);
      if (*end != ':')
        return 1;
      long bit_min = strtol(end + 1, &end, 10);
      if (*end != ':')
        return 1;
      long bit_max = strtol(end + 1, &end, 10);
      if (exponent == 0 || exponent > 0xFFFFFFFFul || bit_min < 1 || bit_max <= bit_min ||
          bit_max > 95)
        return 1;
      stage = {(unsigned)exponent, (int)bit_min, (int)bit_max};
    } else {
      long kernel = strtol(p, &end, 10);
      if (end == p || kernel <= 0 || kernel >= KERNEL_TABLE_ROWS ||
          !(is_cpu_sieve_kernel((int)kernel) || is_gpu_sieve_kernel((int)kernel)))
        return 1;
      share.push_back((int)kernel);
    }
    if (*end != ',' && *end != '\0')
      return 1;
    p = *end == ',' ? end + 1 : end;
  }
  size_t largest = largest_launch(share);
  if (stage.exponent != 0 && cpu_sieve_grid() > largest)
    largest = cpu_sieve_grid();
  warm_up w;
  if ((share.empty() && stage.exponent == 0) || open_warm_up(&w, largest) != 0)
    return 1;
  int rc = enqueue_share(&w, share, 0);
  if (stage.exponent != 0 && enqueue_stage_shape(&w, stage, plan) != 0)
    rc = 1;
  if (clFinish(w.queue) != CL_SUCCESS)
    rc = 1;
  close_warm_up(&w);
  return rc;
}
