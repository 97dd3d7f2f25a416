// Kernel build: the build options, the program from the binary kernel cache or
// from tolvan_Kernels.cl, the build log, writing the cache, kernel creation.
// The cache saves the source compile on every start; its header records the
// build options, the device, the driver, a hash of the kernel source with its
// includes and the body's length and checksum, so that a cache built
// differently, cut or damaged never reaches the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/mystuff.h"

// Build options hold the generated ones (at most about 70 characters) and the
// OCLCompileOptions setting (at most 149) after them.
constexpr size_t BUILD_OPTIONS_MAX = 256;

// The only place that turns settings into kernel build options: the
// generated ones, then OCLCompileOptions added after them.
void make_build_options(const mystuff_t *ms, char *out, size_t size);

// -O3 is an option of AMD's kernel compiler; others (PoCL, NVIDIA) reject the
// whole build for it. build_kernels asks the selected device's compiler once,
// before it forms the options, and make_build_options leaves -O3 out when it
// was rejected. Returns the flag it sets.
extern int compiler_rejects_O3;
int probe_compiler_O3(cl_context ctx, cl_device_id device);

// Hash of a kernel source file and of every file it includes (searched beside
// the including file for "..." and in the -I folders of the options). 0 on
// success, 1 when the file cannot be read.
int kernel_source_hash(const char *path, const char *options, uint64_t *hash);
// The cache lines after the options line: "Device: ", "Driver: " and
// "Kernel source: " for the selected device; empty when the kernel file
// cannot be read.
std::string kernel_cache_key(const char *options);

// The header's last line, "Binary: <length> bytes, checksum <16 hex digits>"
// with its line feed, for a body of `length` bytes; check_kernel_cache_body
// gives 0 when `line` (without line feed) is exactly that line for the body
// that follows it, else 1 with the reason in *why.
std::string kernel_cache_body_line(const unsigned char *body, size_t length);
int check_kernel_cache_body(const std::string &line, const unsigned char *body, size_t length,
                            std::string *why);

// 0 on success (program and every needed kernel-table handle set), 1 on failure.
int build_kernels(void);
// The second program that SieveOnGPU=1 with MoreClasses=0 builds for the
// CPU-sieve kernels (4620 classes); released after the kernels. 0, or 1 after
// the OpenCL error.
int release_cpu_sieve_program(void);

// Per kernel-table row: the kernel's own work-group limit
// (CL_KERNEL_WORK_GROUP_SIZE), queried once after creation; 0 when unknown.
extern size_t kernel_work_group_limit[KERNEL_TABLE_ROWS];
