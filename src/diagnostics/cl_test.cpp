// --CLtest: a self-contained check of the OpenCL installation. It lists the
// platforms and devices, builds the kernel file with its log, creates the
// kernels and runs the small test kernel ten times with growing sizes. Every
// failure is reported and the test goes on with whatever does not depend on
// the missing object; nothing is released, the process ends right after.
#include "diagnostics/cl_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/kernel_table.h"
#include "opencl/cl_errors.h"
#include "opencl/device.h"
#include "opencl/kernel_build.h"
#include "output/results.h"

// Probes an OpenCL set-up from platform down to finished kernel runs, so that the output shows at
// which step an installation stops working. cl_test picks platform, context and device from one
// number, has build_program compile the kernel source, then creates kernels and buffers and runs
// the test kernel. Each stage hands its object to the next, and a NULL handle marks a failed stage
// whose dependants are skipped. Host arrays and buffers go into the caller's run-state record,
// whose sieve mode and stream count must be set before the call.
static const char *const amd_vendor = "Advanced Micro Devices, Inc.";

static void print_platform(cl_platform_id platform, int number, int count)
{
  // Both texts start empty so that a failed query, for instance because the string needs more than
  // 128 bytes, still leaves something printable for the summary line.
  char vendor[128] = "", version[128] = "";
  cl_int status = clGetPlatformInfo(platform, CL_PLATFORM_VENDOR, sizeof(vendor), vendor, NULL);
  if (status != CL_SUCCESS)
    report_cl_error(stderr, status, "clGetPlatformInfo(VENDOR)\n");
  status = clGetPlatformInfo(platform, CL_PLATFORM_VERSION, sizeof(version), version, NULL);
  if (status != CL_SUCCESS)
    report_cl_error(stderr, status, "clGetPlatformInfo(VERSION)\n");
  printf("OpenCL Platform %d/%d: %s, Version: %s\n", number, count, vendor, version);
}

// Returns NULL when the file cannot be opened, the program object cannot be created or the build
// fails. The caller then creates no kernels but still tries the buffers.
static cl_program build_program(cl_context test_context, cl_device_id device, const mystuff_t *ms)
{
  // The name is relative, so the file is looked up in the current working directory. Binary mode
  // keeps the byte count equal to what is handed to OpenCL.
  FILE *f = fopen("tolvan_Kernels.cl", "rb");
  if (!f) {
    fprintf(stderr, "\nKernel file \"tolvan_Kernels.cl\" not found, it needs to be in the same "
                    "directory as the executable.\n");
    return NULL;
  }
  std::vector<char> source;
  char chunk[65536];
  size_t n;
  // Reads until fread returns 0, so the file size need not be known. A file of 150000 bytes
  // arrives as 65536, 65536 and 18928 bytes.
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
    source.insert(source.end(), chunk, chunk + n);
  fclose(f);
  source.push_back('\0');

  // The pointer is taken only after the last push_back, because growing the vector may move its
  // bytes. The length leaves out the appended NUL.
  const char *text = source.data();
  size_t length = source.size() - 1;
  cl_int status;
  cl_program test_program = clCreateProgramWithSource(test_context, 1, &text, &length, &status);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clCreateProgramWithSource\n");
    return NULL;
  }
  char options[BUILD_OPTIONS_MAX + 1];
  probe_compiler_O3(test_context, device); // some runtimes refuse -O3 outright
  make_build_options(ms, options, sizeof(options));
  printf("Compiling kernels (build options: \"%s\").", options);
  fflush(stdout);
  // With no callback the call returns once the build has ended. Its result gets its own variable
  // because the log queries below reuse status, and the log has to be printed before a failed
  // build leads to the return; that is when it is needed most.
  cl_int build_status = clBuildProgram(test_program, 1, &device, options, NULL, NULL);

  size_t log_size = 0;
  std::vector<char> log;
  // The first query asks only for the size, the second fetches the text. The extra zero byte in
  // the vector ends the string for printf whatever the driver writes.
  status = clGetProgramBuildInfo(test_program, device, CL_PROGRAM_BUILD_LOG, 0, NULL, &log_size);
  if (status == CL_SUCCESS) {
    log.resize(log_size + 1, '\0');
    status = clGetProgramBuildInfo(test_program, device, CL_PROGRAM_BUILD_LOG, log_size, log.data(),
                                   NULL);
  }
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clGetProgramBuildInfo failed.");
    // An empty vector keeps printf away from a log that was not fetched properly.
    log.clear();
  }
  printf(" \n\tBUILD OUTPUT\n");
  if (!log.empty())
    printf("%s\n", log.data());
  printf(" \tEND OF BUILD OUTPUT\n");
  if (build_status != CL_SUCCESS) {
    report_cl_error(stderr, build_status, "clBuildProgram\n");
    return NULL;
  }
  return test_program;
}

// The device number carries two choices: the tens select the platform and the last digit the
// device, both counted from 1. So 23 means platform index 1 and device index 2. A last digit of 0
// lists all devices and uses the first. A negative number asks for a CPU device and is then
// treated as 0.
void cl_test(mystuff_t *ms, int device_number)
{
  cl_device_type device_type = CL_DEVICE_TYPE_GPU;
  if (device_number < 0) {
    device_type = CL_DEVICE_TYPE_CPU;
    device_number = 0;
  }

  // Platforms.
  cl_uint platform_count = 0;
  cl_int status = clGetPlatformIDs(0, NULL, &platform_count);
  if (status != CL_SUCCESS)
    report_cl_error(stderr, status, "clGetPlatformIDs(num)\n");
  std::vector<cl_platform_id> platforms(platform_count);
  // With no platforms the vector is empty and the second query is skipped; platform then stays
  // NULL.
  if (platform_count > 0) {
    status = clGetPlatformIDs(platform_count, platforms.data(), NULL);
    if (status != CL_SUCCESS)
      report_cl_error(stderr, status, "clGetPlatformIDs\n");
  }
  cl_platform_id platform = NULL;
  if (device_number > 10) {
    // Only numbers above 10 get here, so the subtraction cannot go below zero: 11 to 19 give index
    // 0, 20 to 29 give index 1.
    cl_uint index = (cl_uint)(device_number / 10 - 1);
    if (index >= platform_count) {
      fprintf(stderr,
              "Error: Only %d platforms found. Cannot use platform %d (bad parameter to option "
              "-d).\n",
              (int)platform_count, (int)index);
    } else {
      platform = platforms[index];
      print_platform(platform, device_number / 10, (int)platform_count);
    }
  } else {
    // Without a platform number all platforms are printed and the one with the matching vendor
    // string is taken. The loop does not stop at a match, so the last of several wins; with no
    // match platform stays NULL.
    for (cl_uint i = 0; i < platform_count; i++) {
      print_platform(platforms[i], (int)i + 1, (int)platform_count);
      char vendor[128] = "";
      if (clGetPlatformInfo(platforms[i], CL_PLATFORM_VENDOR, sizeof(vendor), vendor, NULL) ==
              CL_SUCCESS &&
          !strcmp(vendor, amd_vendor))
        platform = platforms[i];
    }
  }
  if (!platform)
    fprintf(stderr, "Error: No platform found\n");

  // Context, with the CPU as fallback when no GPU exists.
  cl_context_properties properties[3] = {CL_CONTEXT_PLATFORM, (cl_context_properties)platform, 0};
  // A NULL property list leaves the choice of platform to the OpenCL implementation, so the test
  // can continue even when none was selected above.
  cl_context_properties *props = platform ? properties : NULL;
  cl_context test_context = clCreateContextFromType(props, device_type, NULL, NULL, &status);
  if (status == CL_DEVICE_NOT_FOUND) {
    if (test_context)
      clReleaseContext(test_context);
    printf("GPU not found, fallback to CPU.\n");
    test_context = clCreateContextFromType(props, CL_DEVICE_TYPE_CPU, NULL, NULL, &status);
    if (status != CL_SUCCESS)
      report_cl_error(stderr, status, "clCreateContextFromType(CPU)\n");
  } else if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clCreateContextFromType(GPU)\n");
  }
  // The fallback overwrites status, so this one check covers both the first attempt and the
  // second.
  if (status != CL_SUCCESS || !test_context)
    return; // nothing below works without a context

  // Devices.
  cl_uint list_count = 1;
  status =
      clGetContextInfo(test_context, CL_CONTEXT_NUM_DEVICES, sizeof(list_count), &list_count, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status,
                    "clGetContextInfo(CL_CONTEXT_NUM_DEVICES) - assuming one device\n");
    list_count = 1;
  }
  size_t list_size = 0;
  status = clGetContextInfo(test_context, CL_CONTEXT_DEVICES, 0, NULL, &list_size);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clGetContextInfo(numdevs)\n");
    return;
  }
  if (list_size == 0) {
    fprintf(stderr, "Error: no devices.\n");
    return;
  }
  // The size query counts bytes, not devices: with 8-byte handles, 16 bytes make two entries.
  std::vector<cl_device_id> device_list(list_size / sizeof(cl_device_id));
  status = clGetContextInfo(test_context, CL_CONTEXT_DEVICES, list_size, device_list.data(), NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clGetContextInfo(devices)\n");
    return;
  }
  // The count and the list come from separate queries. Taking the smaller number keeps the loop
  // and the index below inside device_list.
  if (device_list.size() < list_count)
    list_count = (cl_uint)device_list.size();

  int n = device_number % 10;
  // These defaults show every device and use index 0. They stay in force when the last digit is 0
  // or larger than the device count; a valid digit narrows all three to one index, so 2 becomes 1.
  int first = 0, last = (int)list_count - 1, used = 0;
  if (n > (int)list_count) {
    fprintf(
        stderr,
        "Error: Only %d devices found. Cannot use device %d (bad parameter to option -d).\n",
        (int)list_count, n);
  } else if (n >= 1) {
    first = last = used = n - 1;
  }
  // The thread limits come from the last device listed; the test does not use
  // them further, but they are worked out as the start-up does.
  device_info_t info;
  for (int i = first; i <= last; i++) {
    query_device(device_list[i], &info, 1);
    print_device(&info, (unsigned)i, list_count);
  }
  (void)max_threads_per_grid_of(info.work_item_sizes, info.work_dimensions);
  cl_device_id device = device_list[used];

  // Queues; the test runs on the profiling one.
  cl_command_queue_properties queue_properties =
      ms->sieve_on_gpu ? 0 : CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE;
  // Out-of-order execution is requested only when sieving is done on the CPU.
  cl_command_queue plain_queue =
      clCreateCommandQueue(test_context, device, queue_properties, &status);
  if (status != CL_SUCCESS) {
    // Clearing the flags here also affects the profiling queue below, which would otherwise ask
    // again for the mode that was just refused.
    queue_properties = 0;
    plain_queue = clCreateCommandQueue(test_context, device, 0, &status);
    if (status == CL_SUCCESS) {
      printf("\nINFO: Device does not support out-of-order operations. Fallback to in-order "
             "queues.\n");
    } else {
      char what[64];
      snprintf(what, sizeof(what), "clCreateCommandQueue(dev#%d)\n", used + 1);
      report_cl_error(stderr, status, "%s", what);
    }
  }
  // The profiling flag is required for the start and end times read after each run.
  cl_command_queue test_queue = clCreateCommandQueue(
      test_context, device, queue_properties | CL_QUEUE_PROFILING_ENABLE, &status);
  if (status != CL_SUCCESS) {
    char what[64];
    snprintf(what, sizeof(what), "clCreateCommandQueuePrf(dev#%d)\n", used + 1);
    report_cl_error(stderr, status, "%s", what);
    test_queue = NULL;
  }
  (void)plain_queue;

  cl_program test_program = build_program(test_context, device, ms);
  cl_kernel test_kernel = NULL;
  if (test_program) {
    // The loop covers the table from the test kernel to KERNEL_MG88, both included, so each of
    // these names is checked against the compiled program. Only the test kernel's handle is kept
    // for running; one that cannot be created is reported and the next is tried.
    for (int id = KERNEL_TEST_K; id <= KERNEL_MG88; id++) {
      printf(".");
      fflush(stdout);
      cl_kernel k = clCreateKernel(test_program, kernel_table[id].name, &status);
      if (status != CL_SUCCESS) {
        report_cl_error(stderr, status, "Creating Kernel %s from program. (clCreateKernel)\n",
                        kernel_table[id].name);
        continue;
      }
      if (id == KERNEL_TEST_K)
        test_kernel = k;
    }
  }

  // Buffers, as the factoring set-up would make them.
  ms->threads_per_grid = 1048576;
  // The second condition keeps the index inside the per-stream arrays even if the stream count is
  // larger than MAX_STREAMS.
  for (unsigned i = 0; i < ms->num_streams && i < (unsigned)MAX_STREAMS; i++) {
    ms->h_ktab[i] = (unsigned *)calloc(ms->threads_per_grid, sizeof(unsigned));
    if (!ms->h_ktab[i]) {
      printf("ERROR: malloc(h_ktab[%d]) failed\n", (int)i);
      continue;
    }
    // CL_MEM_USE_HOST_PTR makes the buffer use the calloc'ed array as its storage, so that array
    // must stay allocated as long as the buffer exists. Each one takes 1048576 * 4 bytes, or 4
    // MiB.
    ms->d_ktab[i] = clCreateBuffer(test_context, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR,
                                   ms->threads_per_grid * sizeof(unsigned), ms->h_ktab[i], &status);
    if (status != CL_SUCCESS)
      report_cl_error(stdout, status, "clCreateBuffer (h_ktab[%d]) \n", (int)i);
  }
  ms->h_RES = (unsigned *)calloc(RES_WORDS, sizeof(unsigned));
  if (!ms->h_RES) {
    printf("ERROR: malloc(h_RES) failed\n");
    // Unlike the stream buffers, the result array is an argument of the test kernel, so the test
    // ends without it.
    return;
  }
  ms->d_RES = clCreateBuffer(test_context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                             RES_WORDS * sizeof(unsigned), ms->h_RES, &status);
  if (status != CL_SUCCESS) {
    report_cl_error(stdout, status, "clCreateBuffer (d_RES)\n");
    return;
  }
  if (!test_kernel || !test_queue)
    return; // the runs need both

  // 0.9998/q as the float approximation of 1/q the test kernel works with.
  cl_ulong hi = 10, lo = 25, q = 25165824;
  // The factor keeps the value about 0.02% below the true reciprocal, roughly 3.973e-8 instead of
  // 3.974e-8. That margin is far larger than float rounding, so qr stays on the low side of 1/q.
  cl_float qr = 0.9998f / (cl_float)q;
  cl_int zero = 0;
  // A row's position is the kernel argument index, so the order must match the parameter list of
  // the test kernel. For the buffer, the address and size of the handle are passed, not those of
  // the data.
  struct arg {
    size_t size;
    const void *value;
    const char *what;
  } const args[] = {
      {sizeof(hi), &hi, "Setting kernel argument. (hi)\n"},
      {sizeof(lo), &lo, "Setting kernel argument. (lo)\n"},
      {sizeof(q), &q, "Setting kernel argument. (q)\n"},
      {sizeof(qr), &qr, "Setting kernel argument. (qr)\n"},
      {sizeof(cl_mem), &ms->d_RES, "Setting kernel argument. (RES)\n"},
  };
  for (cl_uint i = 0; i < 5; i++) {
    status = clSetKernelArg(test_kernel, i, args[i].size, args[i].value);
    if (status != CL_SUCCESS)
      report_cl_error(stdout, status, "%s", args[i].what);
  }
  clSetKernelArg(test_kernel, 5, sizeof(zero), &zero);

  for (int i = 1; i <= 10; i++) {
    printf("loop %d: \n", i);
    fflush(NULL);
    // Results are cleared before each run and copied to the device, so what is printed at the end
    // belongs to this run alone.
    memset(ms->h_RES, 0, RES_WORDS * sizeof(unsigned));
    cl_event write_event = NULL, run_event = NULL, read_event = NULL;
    // The write does not block, so its event is what makes the kernel wait for the zeros.
    status = clEnqueueWriteBuffer(test_queue, ms->d_RES, CL_FALSE, 0, RES_WORDS * sizeof(unsigned),
                                  ms->h_RES, 0, NULL, &write_event);
    if (status != CL_SUCCESS)
      report_cl_error(stdout, status, "Copying h_RES(clEnqueueWriteBuffer)\n");
    // For runs 1 to 10 this gives i by 1 work items: run 7 uses {7, 1}, since 7 / 256 is 0.
    size_t global[2] = {(size_t)(i % 256), (size_t)(i / 256 + 1)};
    // The queue may be out of order, so write, run and read are chained through events. A failed
    // enqueue leaves its event NULL; the count then has to be 0 and the list NULL together,
    // because OpenCL rejects a wait list where only one of them is empty.
    status =
        clEnqueueNDRangeKernel(test_queue, test_kernel, 2, NULL, global, NULL, write_event ? 1 : 0,
                               write_event ? &write_event : NULL, &run_event);
    if (status != CL_SUCCESS)
      report_cl_error(stderr, status, "Enqueuing kernel(clEnqueueNDRangeKernel)\n");
    // The blocking read returns once h_RES holds the results.
    status = clEnqueueReadBuffer(test_queue, ms->d_RES, CL_TRUE, 0, RES_WORDS * sizeof(unsigned),
                                 ms->h_RES, run_event ? 1 : 0, run_event ? &run_event : NULL,
                                 &read_event);
    if (status != CL_SUCCESS)
      report_cl_error(stderr, status, "clEnqueueReadBuffer RES failed. (clEnqueueReadBuffer)\n");
    status = clFinish(test_queue);
    if (status != CL_SUCCESS)
      report_cl_error(stderr, status, "clFinish\n");
    // Profiling times are available only for a completed command, so they are queried after
    // clFinish. When the kernel was not enqueued there is no event to ask.
    if (run_event) {
      cl_ulong start_time = 0, end_time = 0;
      status = clGetEventProfilingInfo(run_event, CL_PROFILING_COMMAND_START, sizeof(start_time),
                                       &start_time, NULL);
      if (status != CL_SUCCESS)
        report_cl_error(stderr, status, "in clGetEventProfilingInfo.(startTime)\n");
      status = clGetEventProfilingInfo(run_event, CL_PROFILING_COMMAND_END, sizeof(end_time),
                                       &end_time, NULL);
      if (status != CL_SUCCESS)
        report_cl_error(stderr, status, "in clGetEventProfilingInfo.(endTime)\n");
    }
    // Every pass creates new events, so they are released here, after their last use as wait list
    // and profiling source.
    struct release {
      cl_event event;
      const char *what;
    } const releases[] = {
        {write_event, "Release in event object. (clReleaseEvent)\n"},
        {run_event, "Release mod event object. (clReleaseEvent)\n"},
        {read_event, "Release res event object. (clReleaseEvent)\n"},
    };
    for (const release &r : releases) {
      // An enqueue that failed produced no event, and clReleaseEvent does not accept NULL.
      if (!r.event)
        continue;
      status = clReleaseEvent(r.event);
      if (status != CL_SUCCESS)
        report_cl_error(stderr, status, "%s", r.what);
    }
    printf("%d threads: ", (int)(global[0] * global[1]));
    print_res_array(ms->h_RES);
  }
}
