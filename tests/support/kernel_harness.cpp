// OpenCL helper for the kernel tests and the kernel benchmark (see kernel_harness.h). Every call
// reports the failed OpenCL function and its code in the error text, so a failing test says
// which step broke.
#include "support/kernel_harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#ifndef TOLVAN_SOURCE_DIR
// Runs single kernels on the first OpenCL device found. A session from harness_open supplies the
// context and queue; harness_build compiles a kernel file for it, harness_kernel picks a kernel,
// and arguments must be set before harness_run. Data moves through harness_write and harness_read,
// which block, so results can be used as soon as a call returns. harness_close releases only the
// queue and context, so programs, kernels and buffers remain the caller's to release.
#define TOLVAN_SOURCE_DIR "."
#endif

static std::string cl_failure(const char *call, cl_int code)
{
  char text[128];
  snprintf(text, sizeof text, "%s failed with %d", call, (int)code);
  return text;
}

bool harness_open(cl_session *s, std::string *error)
{
  cl_uint count = 0;
  cl_int rc = clGetPlatformIDs(1, &s->platform, &count);
  // Both conditions are needed: a call may succeed and still report no platform, in which case the
  // error text shows code 0.
  if (rc != CL_SUCCESS || count == 0) {
    *error = cl_failure("clGetPlatformIDs", rc);
    return false;
  }
  rc = clGetDeviceIDs(s->platform, CL_DEVICE_TYPE_ALL, 1, &s->device, &count);
  if (rc != CL_SUCCESS || count == 0) {
    *error = cl_failure("clGetDeviceIDs", rc);
    return false;
  }
  s->context = clCreateContext(nullptr, 1, &s->device, nullptr, nullptr, &rc);
  if (rc != CL_SUCCESS) {
    *error = cl_failure("clCreateContext", rc);
    return false;
  }
  s->queue = clCreateCommandQueue(s->context, s->device, 0, &rc);
  // On this failure the context stays in the session, where harness_close can still release it.
  if (rc != CL_SUCCESS) {
    *error = cl_failure("clCreateCommandQueue", rc);
    return false;
  }
  clGetDeviceInfo(s->device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof s->max_work_group, &s->max_work_group,
                  nullptr);
  cl_uint units = 0;
  clGetDeviceInfo(s->device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr);
  s->compute_units = units;
  char name[256] = {0};
  // One byte less than the array is offered, so the zero-filled last byte always ends the string.
  clGetDeviceInfo(s->device, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
  s->device_name = name;
  return true;
}

void harness_close(cl_session *s)
{
  // The null checks let this run on a partly opened session, and the reset at the end makes a
  // second call do nothing.
  if (s->queue) clReleaseCommandQueue(s->queue);
  if (s->context) clReleaseContext(s->context);
  *s = cl_session();
}

// TOLVAN_KERNEL_DIR lets a benchmark compare a variant of the kernel file with the committed one.
std::string harness_kernel_dir()
{
  const char *dir = getenv("TOLVAN_KERNEL_DIR");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? std::string(dir) : std::string(TOLVAN_SOURCE_DIR) + "/kernels";
}
std::string harness_kernel_file() { return harness_kernel_dir() + "/tolvan_Kernels.cl"; }

cl_program harness_build(cl_session *s, const std::string &file, const std::string &options,
                         std::string *log, double *seconds)
{
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *log = "cannot open " + file;
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  const char *src = source.c_str();
  size_t length = source.size();
  cl_int rc;
  cl_program program = clCreateProgramWithSource(s->context, 1, &src, &length, &rc);
  if (rc != CL_SUCCESS) {
    *log = cl_failure("clCreateProgramWithSource", rc);
    return nullptr;
  }
  // Takes the text before the last slash: "a/b/x.cl" gives "a/b", while a bare "x.cl" gives an
  // empty string, which becomes "." below.
  std::string dir = file.substr(0, file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/'));
  // The file's own folder first, so that a variant elsewhere builds with its own parts.
  std::string all = "-I" + (dir.empty() ? std::string(".") : dir) + " " + options;
  auto start = std::chrono::steady_clock::now();
  // Without a callback clBuildProgram returns only when the build has ended, so the two clock
  // readings enclose all of it.
  rc = clBuildProgram(program, 1, &s->device, all.c_str(), nullptr, nullptr);
  auto end = std::chrono::steady_clock::now();
  if (seconds) *seconds = std::chrono::duration<double>(end - start).count();
  size_t size = 0;
  clGetProgramBuildInfo(program, s->device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
  // The first query gives the log's size. The extra zero byte keeps the text terminated even if a
  // query fails and the buffer stays empty.
  std::vector<char> buffer(size + 1, 0);
  clGetProgramBuildInfo(program, s->device, CL_PROGRAM_BUILD_LOG, size, buffer.data(), nullptr);
  *log = buffer.data();
  // The log is fetched before this check because it explains a failed build; after a successful
  // one the caller still gets any warnings.
  if (rc != CL_SUCCESS) {
    *log = cl_failure("clBuildProgram", rc) + "\n" + *log;
    clReleaseProgram(program);
    return nullptr;
  }
  return program;
}

cl_kernel harness_kernel(cl_program program, const char *name, std::string *error)
{
  cl_int rc;
  cl_kernel kernel = clCreateKernel(program, name, &rc);
  if (rc != CL_SUCCESS) {
    *error = cl_failure("clCreateKernel", rc) + std::string(" for ") + name;
    return nullptr;
  }
  return kernel;
}

size_t harness_kernel_work_group(cl_session *s, cl_kernel kernel)
{
  size_t size = 0;
  clGetKernelWorkGroupInfo(kernel, s->device, CL_KERNEL_WORK_GROUP_SIZE, sizeof size, &size, nullptr);
  return size;
}

cl_mem harness_buffer(cl_session *s, size_t bytes, cl_mem_flags flags)
{
  cl_int rc;
  cl_mem buffer = clCreateBuffer(s->context, flags, bytes, nullptr, &rc);
  // The error code is dropped here, so callers learn of a failure only from the null handle.
  return rc == CL_SUCCESS ? buffer : nullptr;
}

bool harness_write(cl_session *s, cl_mem buffer, const void *data, size_t bytes)
{
  return clEnqueueWriteBuffer(s->queue, buffer, CL_TRUE, 0, bytes, data, 0, nullptr, nullptr) == CL_SUCCESS;
}

bool harness_read(cl_session *s, cl_mem buffer, void *data, size_t bytes)
{
  return clEnqueueReadBuffer(s->queue, buffer, CL_TRUE, 0, bytes, data, 0, nullptr, nullptr) == CL_SUCCESS;
}

bool harness_arg(cl_kernel kernel, unsigned index, size_t size, const void *value, std::string *error)
{
  // OpenCL copies size bytes from value during this call, so the caller's variable may change
  // afterwards. For a buffer, value points to the cl_mem handle.
  cl_int rc = clSetKernelArg(kernel, index, size, value);
  if (rc != CL_SUCCESS) {
    *error = cl_failure("clSetKernelArg", rc) + " at index " + std::to_string(index);
    return false;
  }
  return true;
}

bool harness_run(cl_session *s, cl_kernel kernel, size_t global, size_t local, std::string *error)
{
  // A local size of 0 leaves the work-group size to the OpenCL implementation.
  cl_int rc = clEnqueueNDRangeKernel(s->queue, kernel, 1, nullptr, &global, local ? &local : nullptr, 0,
                                     nullptr, nullptr);
  if (rc != CL_SUCCESS) {
    *error = cl_failure("clEnqueueNDRangeKernel", rc);
    return false;
  }
  // Enqueuing only submits the kernel; waiting here means it has finished when the function
  // returns, so callers can time the call or read the buffers.
  rc = clFinish(s->queue);
  if (rc != CL_SUCCESS) {
    *error = cl_failure("clFinish", rc);
    return false;
  }
  return true;
}
