// A small OpenCL helper for the kernel tests and the kernel benchmark: one context and queue on
// the first device of the first platform, programs built from a kernel file with given options,
// kernels, buffers and blocking launches. It is independent of tolvan's own device layer, so a
// fault there cannot hide a fault in the kernels (and the other way round).
#pragma once

#include <cstddef>
#include <string>

#include "opencl/cl_include.h"

struct cl_session {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  size_t max_work_group = 0;   // CL_DEVICE_MAX_WORK_GROUP_SIZE
  unsigned compute_units = 0;
  std::string device_name;
};

// Opens the session; on failure returns false with the reason in *error.
bool harness_open(cl_session *s, std::string *error);
void harness_close(cl_session *s);

// The kernel file of the source tree and the directory it lives in.
std::string harness_kernel_file();
std::string harness_kernel_dir();

// Builds the file with the options (plus -I for its directory). Returns the program or nullptr;
// *log receives the build log, *seconds (if given) the time clBuildProgram took.
cl_program harness_build(cl_session *s, const std::string &file, const std::string &options,
                         std::string *log, double *seconds = nullptr);

cl_kernel harness_kernel(cl_program program, const char *name, std::string *error);

// The kernel's CL_KERNEL_WORK_GROUP_SIZE on the session's device.
size_t harness_kernel_work_group(cl_session *s, cl_kernel kernel);

cl_mem harness_buffer(cl_session *s, size_t bytes, cl_mem_flags flags);
bool harness_write(cl_session *s, cl_mem buffer, const void *data, size_t bytes);
bool harness_read(cl_session *s, cl_mem buffer, void *data, size_t bytes);

// Sets argument index to the bytes given; reports a failure in *error.
bool harness_arg(cl_kernel kernel, unsigned index, size_t size, const void *value, std::string *error);

// Runs the kernel over a one-dimensional range and waits for it. local 0 lets the runtime choose.
bool harness_run(cl_session *s, cl_kernel kernel, size_t global, size_t local, std::string *error);
