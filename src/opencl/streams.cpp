// Candidate buffers of the streams and the result buffer, the GPU sieve's
// tables and buffers, and the teardown of everything the device layer owns.
// The device buffers use the host blocks as their storage
// (CL_MEM_USE_HOST_PTR), so on a CPU device an upload costs no copy; the class
// run guarantees that a host block is rewritten only while no transfer or
// kernel uses it.
#include "opencl/streams.h"

#include <cstdio>
#include <cstdlib>

#include "engine/kernel_table.h"
#include "opencl/cl_errors.h"
#include "opencl/device.h"
#include "opencl/kernel_build.h"
#include "opencl/launchers.h"
#include "sieve/gpu_sieve.h"

int init_CLstreams(int gpu_sieve_only)
{
  mystuff_t *ms = &mystuff;
  if (context == NULL) {
    fprintf(stderr, "invalid context.\n");
    return 1;
  }
  cl_int status;
  if (!gpu_sieve_only) {
    for (unsigned i = 0; i < ms->num_streams && i < (unsigned)MAX_STREAMS; i++) {
      ms->stream_status[i] = STREAM_FREE;
      // One spare word: the word after the last candidate is never transferred.
      ms->h_ktab[i] = (unsigned *)calloc((size_t)ms->threads_per_grid + 1, sizeof(unsigned));
      if (ms->h_ktab[i] == NULL) {
        printf("ERROR: malloc(h_ktab[%d]) failed\n", (int)i);
        return 1;
      }
      ms->d_ktab[i] =
          clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR,
                         (size_t)ms->threads_per_grid * sizeof(unsigned), ms->h_ktab[i], &status);
      if (status != CL_SUCCESS) {
        report_cl_error(stdout, status, "clCreateBuffer (h_ktab[%d]) \n", (int)i);
        ms->d_ktab[i] = NULL;
        return 1;
      }
    }
    ms->h_RES = (unsigned *)calloc(RES_WORDS + 1, sizeof(unsigned));
    if (ms->h_RES == NULL) {
      printf("ERROR: malloc(h_RES) failed\n");
      return 1;
    }
    ms->d_RES = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                               RES_WORDS * sizeof(unsigned), ms->h_RES, &status);
    if (status != CL_SUCCESS) {
      report_cl_error(stdout, status, "clCreateBuffer (d_RES)\n");
      ms->d_RES = NULL;
      return 1;
    }
  }
  if (ms->sieve_on_gpu == 1) {
    // The buffers are bound even after a failed set-up (whatever handles it
    // left), but the failure still fails the start-up: a sieve with missing
    // tables would silently test unsieved or wrong candidates.
    const int sieve_rc = gpusieve_init(ms);
    if (gpusieve_set_buffer_args(ms) != 0)
      return 1;
    if (sieve_rc != 0)
      return 1;
  }
  return 0;
}

// Releases in reverse order of creation and stops at the first failure, so a
// broken runtime is reported once instead of cascading. Handles that were never
// created are skipped, which makes the teardown safe after a partial start-up.
int cleanup_CL(void)
{
  mystuff_t *ms = &mystuff;
  // First, so that even a teardown that stops at a failed release leaves no
  // event held and no argument believed set for kernels made after it.
  launch_state_reset(ms);
  cl_int status;
  for (int row = 0; row < KERNEL_TABLE_ROWS; row++) {
    if (kernel_table[row].kernel == NULL)
      continue;
    status = clReleaseKernel(kernel_table[row].kernel);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "clReleaseKernel(%d)\n", row);
      return 1;
    }
    kernel_table[row].kernel = NULL;
    kernel_work_group_limit[row] = 0;
  }
  if (release_cpu_sieve_program() != 0)
    return 1;
  if (program != NULL) {
    status = clReleaseProgram(program);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "clReleaseProgram\n");
      return 1;
    }
    program = NULL;
  }
  for (unsigned i = 0; i < ms->num_streams && i < (unsigned)MAX_STREAMS; i++) {
    if (ms->d_ktab[i] != NULL) {
      status = clReleaseMemObject(ms->d_ktab[i]);
      if (status != CL_SUCCESS) {
        report_cl_error(stderr, status, "clReleaseMemObject (d_ktab%u)\n", i);
        return 1;
      }
      ms->d_ktab[i] = NULL;
    }
    free(ms->h_ktab[i]);
    ms->h_ktab[i] = NULL;
  }
  if (ms->d_RES != NULL) {
    status = clReleaseMemObject(ms->d_RES);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "clReleaseMemObject (d_RES)\n");
      return 1;
    }
    ms->d_RES = NULL;
  }
  free(ms->h_RES);
  ms->h_RES = NULL;
  // Whatever sieve the stage in progress uses: a stage below the GPU-sieve
  // kernels sieves on the CPU (sieve_on_gpu 0) with the GPU sieve set up.
  if (gpusieve_free(ms) != 0)
    return 1;
  if (queue != NULL) {
    status = clReleaseCommandQueue(queue);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "clReleaseCommandQueue\n");
      return 1;
    }
    queue = NULL;
  }
  if (profiling_queue != NULL) {
    status = clReleaseCommandQueue(profiling_queue);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "clReleaseCommandQueuePrf\n");
      return 1;
    }
    profiling_queue = NULL;
  }
  free(devices);
  devices = NULL;
  device_count = 0;
  if (context != NULL)
    clReleaseContext(context);
  context = NULL;
  return 0;
}
