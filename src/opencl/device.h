// Device-layer globals and start-up: platform and device choice from -d, the
// context, device queries, queues, and GPU type detection with its warnings.
// init_CL ends by building the kernels (kernel_build.h); everything it creates
// is released by cleanup_CL (streams.h).
#pragma once

#include "driver/mystuff.h"

// The project's own support page, named in the warnings that ask the user to
// report a device or a driver problem.
#define TOLVAN_SUPPORT_URL "https://tolvan.example.org/support"

struct device_info_t {
  char name[128];
  char device_version[128];
  char vendor[128];
  char driver_version[128];
  char extensions[2048];
  uint64_t global_mem_cache;
  uint64_t global_mem;
  uint64_t local_mem;
  unsigned clock_rate; // MHz
  unsigned compute_units;
  unsigned work_dimensions;
  unsigned work_group_size;
  unsigned work_item_sizes[10];
  unsigned max_threads_per_block;
  unsigned max_threads_per_grid;
};

extern cl_context context;
extern cl_device_id *devices;
extern cl_uint device_count;
extern cl_uint selected_device; // index into devices
extern cl_command_queue queue;
extern cl_command_queue profiling_queue;
extern cl_program program;
extern device_info_t device_info;

// -d values that are not platform/device numbers.
constexpr int DEVICE_NUMBER_CPU = -1;
constexpr int DEVICE_NUMBER_FIRST_GPU = 10000;

// 0 on success, 1 after the reason was printed.
int init_CL(int device_number);

// One device's properties into *info, and their description as init_CL
// prints it (index counted from 0). query_device returns 1 after reporting a
// failed query; keep_going makes it ask the remaining ones all the same.
int query_device(cl_device_id device, device_info_t *info, int keep_going);
void print_device(const device_info_t *info, unsigned index, unsigned count);

// The launch-size limit of a device: the product of its work-item sizes over
// at most five dimensions (zero entries skipped), clamped so that it fits a
// 32-bit launch size and prints correctly with %d.
unsigned max_threads_per_grid_of(const unsigned *work_item_sizes, unsigned dimensions);

// Run by the program entry after init_CL: detect the GPU type from the device
// name and vendor when GPUType is AUTO, then the VectorSize warnings.
void detect_gpu_type(mystuff_t *ms);
// The GPU type that a device name and vendor indicate (GPU_GCN with the
// unknown-name warning when nothing matches). May lower the VLIW5 row's
// compute elements and print the RV7 vector-size hint, as detection does.
int gpu_type_from_name(const mystuff_t *ms, const char *name, const char *vendor);
// The GCN / VectorSize >= 4 warning printed after the device summary.
void print_gcn_vector_warning(const mystuff_t *ms);
