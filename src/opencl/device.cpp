// Start-up of the OpenCL side: the -d number picks a platform and a device,
// the context and both queues are created on that device, its limits are read
// into device_info (which the thread-count and launch-size decisions rely on),
// and the kernels are built. Also the GPU type detection from the device name,
// which decides the kernel preference list when GPUType is AUTO.
#include "opencl/device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/kernel_table.h"
#include "opencl/cl_errors.h"
#include "opencl/kernel_build.h"

// Control runs through init_CL, where each step leaves its result in the globals below for the
// next one. The platform choice leads to the context and its device list, the units digit of the
// device number picks an index into that list, and the properties read for that index fill
// device_info, from which the thread limits are derived before the queues and kernels are made.
// The helpers print the reason for a failure themselves, so init_CL just returns 1. The GPU type
// functions at the end read device_info and therefore belong after a successful init_CL.
cl_context context = NULL;
// Allocated with malloc and owned by this unit; create_context frees the old list before it stores
// a new one, so a copied pointer does not outlive a second call.
cl_device_id *devices = NULL;
cl_uint device_count = 0;
// Index into devices counted from 0, while the -d option and the messages count from 1. It stays
// below device_count once init_CL has checked the number.
cl_uint selected_device = 0;
cl_command_queue queue = NULL;
cl_command_queue profiling_queue = NULL;
cl_program program = NULL;
device_info_t device_info;

// Compared with strcmp, so only a platform reporting exactly this vendor text counts as AMD.
static const char *const amd_vendor = "Advanced Micro Devices, Inc.";

// Launch sizes are 32-bit ints downstream; a device may report work-item
// sizes whose product is far larger (PoCL: 4096^3), so the product is formed
// in 64 bits and clamped.
constexpr uint64_t MAX_GRID_CLAMP = 2147483647;

// Multiplies the sizes of up to five dimensions. With 4096 in three dimensions the second step
// gives 16777216 and the third 68719476736, which is clamped to 2147483647. A zero in a later
// dimension is skipped, but a zero in the first makes the result 0.
unsigned max_threads_per_grid_of(const unsigned *work_item_sizes, unsigned dimensions)
{
  uint64_t product = work_item_sizes[0];
  const unsigned limit = dimensions < 5 ? dimensions : 5;
  for (unsigned i = 1; i < limit; i++) {
    if (work_item_sizes[i] != 0)
      product *= work_item_sizes[i];
    if (product > MAX_GRID_CLAMP)
      product = MAX_GRID_CLAMP; // clamping early also keeps the product from wrapping
  }
  // With one dimension the loop body never runs, so the clamp is needed here too: a single size of
  // 4294967295 still comes back as 2147483647.
  return (unsigned)(product > MAX_GRID_CLAMP ? MAX_GRID_CLAMP : product);
}

// The platform that "-d g" asks for: the first one, in platform order, that
// has a device of GPU type. NULL when there is none.
static cl_platform_id first_gpu_platform(const std::vector<cl_platform_id> &platforms)
{
  // Asking for 0 entries with a NULL list returns just the count. A platform without a GPU answers
  // with an error status, which here only means that the search goes on.
  for (cl_platform_id p : platforms) {
    cl_uint n = 0;
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 0, NULL, &n) == CL_SUCCESS && n > 0)
      return p;
  }
  return NULL;
}

// Reads one device's properties into *info; 0 on success, 1 after an error
// was reported (with keep_going the remaining queries are still made). The
// failure texts name the context query, as users know them.
int query_device(cl_device_id device, device_info_t *info, int keep_going)
{
  int failed = 0;
  // Zeroing first means that with keep_going a failed text query leaves an empty string behind.
  memset(info, 0, sizeof(*info));
  cl_ulong cache = 0, global = 0, local = 0;
  cl_uint clock = 0, units = 0, dims = 0;
  size_t group = 0;
  // Entries beyond the device's dimensions stay 0, which max_threads_per_grid_of skips and
  // print_device shows as 0.
  size_t sizes[10] = {0};
  // Each row pairs a property with its destination and size. Texts go straight into *info, whereas
  // numbers go into locals of the exact OpenCL type, because clGetDeviceInfo writes that type's
  // width and the fields of *info are assigned by conversion afterwards.
  struct query {
    cl_device_info param;
    size_t size;
    void *value;
    const char *what;
  } const queries[] = {
      {CL_DEVICE_NAME, sizeof(info->name), info->name, "clGetContextInfo(CL_DEVICE_NAME)\n"},
      {CL_DEVICE_VERSION, sizeof(info->device_version), info->device_version,
       "clGetContextInfo(CL_DEVICE_VERSION)\n"},
      {CL_DEVICE_VENDOR, sizeof(info->vendor), info->vendor,
       "clGetContextInfo(CL_DEVICE_VENDOR)\n"},
      {CL_DRIVER_VERSION, sizeof(info->driver_version), info->driver_version,
       "clGetContextInfo(CL_DRIVER_VERSION)\n"},
      {CL_DEVICE_EXTENSIONS, sizeof(info->extensions), info->extensions,
       "clGetContextInfo(CL_DEVICE_EXTENSIONS)\n"},
      {CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, sizeof(cache), &cache,
       "clGetContextInfo(CL_DEVICE_GLOBAL_MEM_CACHE_SIZE)\n"},
      {CL_DEVICE_GLOBAL_MEM_SIZE, sizeof(global), &global,
       "clGetContextInfo(CL_DEVICE_GLOBAL_MEM_SIZE)\n"},
      {CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof(clock), &clock,
       "clGetContextInfo(CL_DEVICE_MAX_CLOCK_FREQUENCY)\n"},
      {CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(units), &units,
       "clGetContextInfo(CL_DEVICE_MAX_COMPUTE_UNITS)\n"},
      {CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(group), &group,
       "clGetContextInfo(CL_DEVICE_MAX_WORK_GROUP_SIZE)\n"},
      {CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, sizeof(dims), &dims,
       "clGetContextInfo(CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS)\n"},
      {CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(sizes), sizes,
       "clGetContextInfo(CL_DEVICE_MAX_WORK_ITEM_SIZES)\n"},
      {CL_DEVICE_LOCAL_MEM_SIZE, sizeof(local), &local,
       "clGetContextInfo(CL_DEVICE_LOCAL_MEM_SIZE)\n"},
  };
  for (const query &q : queries) {
    cl_int status = clGetDeviceInfo(device, q.param, q.size, q.value, NULL);
    if (status != CL_SUCCESS) {
      // The text goes through "%s" because report_cl_error takes a printf format.
      report_cl_error(stderr, status, "%s", q.what);
      failed = 1;
      if (!keep_going)
        return 1;
    }
  }
  // The texts are later searched with strstr and printed with %s, so each buffer ends in a zero
  // byte whatever the driver wrote.
  info->name[sizeof(info->name) - 1] = '\0';
  info->device_version[sizeof(info->device_version) - 1] = '\0';
  info->vendor[sizeof(info->vendor) - 1] = '\0';
  info->driver_version[sizeof(info->driver_version) - 1] = '\0';
  info->extensions[sizeof(info->extensions) - 1] = '\0';
  info->global_mem_cache = cache;
  info->global_mem = global;
  info->local_mem = local;
  info->clock_rate = clock;
  info->compute_units = units;
  info->work_dimensions = dims;
  // A size_t may be wider than unsigned, so large values saturate. A plain cast would turn
  // 0x100000000 into 0; the work-item sizes below are treated the same way.
  info->work_group_size = group > 0xFFFFFFFFu ? 0xFFFFFFFFu : (unsigned)group;
  for (int i = 0; i < 10; i++)
    info->work_item_sizes[i] = sizes[i] > 0xFFFFFFFFu ? 0xFFFFFFFFu : (unsigned)sizes[i];
  return failed;
}

// Takes index counted from 0 and shows it from 1, so the printed number is the units digit to use
// with -d. Five work-item sizes are printed whatever the number of dimensions.
void print_device(const device_info_t *info, unsigned index, unsigned count)
{
  printf("Device %u/%u: %s (%s),\ndevice version: %s, driver version: %s\nExtensions: %s\n"
         "Global memory:%llu, Global memory cache: %llu, local memory: %llu, workgroup size: %u, "
         "Work dimensions: %u[%u, %u, %u, %u, %u] , Max clock speed:%u, compute units:%u\n",
         index + 1, count, info->name, info->vendor, info->device_version, info->driver_version,
         info->extensions, (unsigned long long)info->global_mem,
         (unsigned long long)info->global_mem_cache, (unsigned long long)info->local_mem,
         info->work_group_size, info->work_dimensions, info->work_item_sizes[0],
         info->work_item_sizes[1], info->work_item_sizes[2], info->work_item_sizes[3],
         info->work_item_sizes[4], info->clock_rate, info->compute_units);
}

// The platform for a device number: tens digit counted from 1 above 10, else
// the (last) AMD platform. NULL after the reason was printed.
static cl_platform_id choose_platform(const std::vector<cl_platform_id> &platforms,
                                      int device_number)
{
  const int count = (int)platforms.size();
  // Device number 23 gives index 23 / 10 - 1 = 1, the second platform, and its 3 is picked out
  // later by init_CL. Number 10 is not above 10 and so goes to the AMD search below.
  if (device_number > 10) {
    const int index = device_number / 10 - 1;
    if (index >= count) {
      fprintf(
          stderr,
          "Error: Only %d platforms found. Cannot use platform %d (bad parameter to option -d).\n",
          count, index + 1);
      return NULL;
    }
    return platforms[index];
  }
  // The loop has no break, so a later AMD platform replaces an earlier one. A failed vendor query
  // ends the whole search, even if a match was already found.
  cl_platform_id chosen = NULL;
  for (cl_platform_id p : platforms) {
    char vendor[128] = "";
    cl_int status = clGetPlatformInfo(p, CL_PLATFORM_VENDOR, sizeof(vendor), vendor, NULL);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "clGetPlatformInfo(VENDOR)\n");
      return NULL;
    }
    vendor[sizeof(vendor) - 1] = '\0';
    if (!strcmp(vendor, amd_vendor))
      chosen = p;
  }
  if (chosen == NULL)
    fprintf(stderr, "Error: No platform found\n");
  return chosen;
}

// Uses the same exact vendor comparison as choose_platform, so that device number 0 is sent there
// only when a match exists. A failed query counts as no match and prints nothing.
static bool has_amd_platform(const std::vector<cl_platform_id> &platforms)
{
  for (cl_platform_id p : platforms) {
    char vendor[128] = "";
    if (clGetPlatformInfo(p, CL_PLATFORM_VENDOR, sizeof(vendor), vendor, NULL) == CL_SUCCESS) {
      vendor[sizeof(vendor) - 1] = '\0';
      if (!strcmp(vendor, amd_vendor))
        return true;
    }
  }
  return false;
}

// Without -d the AMD platform is asked for; a machine without one still has
// a device to work on: the first device of the wanted type (GPU, or CPU for
// -d c) of any platform, else the first device of the first platform. Says
// which it took; false (after saying why) when there is no device at all.
static bool choose_default_device(const std::vector<cl_platform_id> &platforms, cl_device_type want,
                                  cl_platform_id *platform, cl_device_type *type)
{
  // want is passed by value, so the caller may hand in the same variable as the output type, as
  // init_CL does.
  cl_platform_id found = NULL;
  for (cl_platform_id p : platforms) {
    cl_uint n = 0;
    if (clGetDeviceIDs(p, want, 0, NULL, &n) == CL_SUCCESS && n > 0) {
      found = p;
      break;
    }
  }
  const char *which = want == CL_DEVICE_TYPE_CPU ? "its first CPU device" : "its first GPU";
  cl_device_type taken = want;
  // The type is widened together with the platform, since the first platform has no device of the
  // wanted type. The caller needs the widened type to create a context that contains the device
  // announced here.
  if (found == NULL && !platforms.empty()) {
    found = platforms[0];
    taken = CL_DEVICE_TYPE_ALL;
    which = "its first device";
  }
  cl_device_id device = NULL;
  // An empty platform list leaves found NULL and is caught here before any OpenCL call. Otherwise
  // one entry is requested, which yields the first device of that type.
  if (found == NULL || clGetDeviceIDs(found, taken, 1, &device, NULL) != CL_SUCCESS) {
    fprintf(stderr, "Error: No platform found\n");
    return false;
  }
  // These texts serve only the message below, so the query results are not checked; a failed query
  // leaves its buffer empty.
  char name[128] = "", vendor[128] = "", device_name[128] = "";
  clGetPlatformInfo(found, CL_PLATFORM_NAME, sizeof(name), name, NULL);
  clGetPlatformInfo(found, CL_PLATFORM_VENDOR, sizeof(vendor), vendor, NULL);
  clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof(device_name), device_name, NULL);
  name[sizeof(name) - 1] = vendor[sizeof(vendor) - 1] = device_name[sizeof(device_name) - 1] = '\0';
  unsigned number = 1;
  // found was taken from this list, so the search ends without a bounds check. The result counts
  // from 1, like the tens digit of -d.
  while (platforms[number - 1] != found)
    number++;
  printf("No platform of \"%s\": using platform %u (%s, %s), %s: %s\n", amd_vendor, number, name,
         vendor, which, device_name);
  *platform = found;
  *type = taken;
  return true;
}

// Creates the context and fetches its device list into the globals.
static int create_context(cl_platform_id platform, cl_device_type type)
{
  // The property list is pairs of name and value closed by a 0; it ties the context to the chosen
  // platform.
  cl_context_properties props[] = {CL_CONTEXT_PLATFORM, (cl_context_properties)platform, 0};
  cl_int status;
  context = clCreateContextFromType(props, type, NULL, NULL, &status);
  // Only the status for a missing device type leads to the CPU attempt; other errors end the
  // start-up.
  if (status == CL_DEVICE_NOT_FOUND) {
    if (context != NULL)
      clReleaseContext(context);
    printf("GPU not found, fallback to CPU.\n");
    context = clCreateContextFromType(props, CL_DEVICE_TYPE_CPU, NULL, NULL, &status);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "clCreateContextFromType(CPU)\n");
      return 1;
    }
  } else if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clCreateContextFromType(GPU)\n");
    return 1;
  }

  cl_uint count = 0;
  status = clGetContextInfo(context, CL_CONTEXT_NUM_DEVICES, sizeof(count), &count, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status,
                    "clGetContextInfo(CL_CONTEXT_NUM_DEVICES) - assuming one device\n");
    // Not fatal: the device list fetched next limits the count again.
    count = 1;
  }
  size_t list_size = 0;
  // The first call asks only for the size in bytes, the second one fills a buffer of that size.
  status = clGetContextInfo(context, CL_CONTEXT_DEVICES, 0, NULL, &list_size);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clGetContextInfo(numdevs)\n");
    return 1;
  }
  if (list_size == 0) {
    fprintf(stderr, "Error: no devices.\n");
    return 1;
  }
  // On the first call devices is NULL, which free accepts; on a repeated call this releases the
  // previous list.
  free(devices);
  devices = (cl_device_id *)malloc(list_size);
  if (devices == NULL) {
    fprintf(stderr, "Error: Out of memory.\n");
    return 1;
  }
  status = clGetContextInfo(context, CL_CONTEXT_DEVICES, list_size, devices, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clGetContextInfo(devices)\n");
    return 1;
  }
  // Never index past the list, whatever the count query said.
  const cl_uint listed = (cl_uint)(list_size / sizeof(cl_device_id));
  // The smaller number wins. If the count query failed and 1 was assumed, a list of two handles
  // still gives a device_count of 1.
  device_count = count < listed ? count : listed;
  return 0;
}

static int create_queues(const mystuff_t *ms)
{
  // Out-of-order execution is requested only when the sieve does not run on the GPU.
  cl_command_queue_properties props = ms->sieve_on_gpu ? 0 : CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE;
  cl_device_id device = devices[selected_device];
  cl_int status;
  queue = clCreateCommandQueue(context, device, props, &status);
  // Any failure leads to a second attempt with an in-order queue, not just a missing capability.
  // props stays 0 afterwards, so the profiling queue below is in-order as well.
  if (status != CL_SUCCESS) {
    props = 0;
    queue = clCreateCommandQueue(context, device, props, &status);
    if (status == CL_SUCCESS) {
      printf("\nINFO: Device does not support out-of-order operations. Fallback to in-order "
             "queues.\n");
    } else {
      char what[64];
      snprintf(what, sizeof(what), "clCreateCommandQueue(dev#%u)\n", selected_device + 1);
      report_cl_error(stderr, status, "%s", what);
      return 1;
    }
  }
  // Same ordering property as the main queue, with profiling added.
  profiling_queue =
      clCreateCommandQueue(context, device, props | CL_QUEUE_PROFILING_ENABLE, &status);
  if (status != CL_SUCCESS) {
    char what[64];
    snprintf(what, sizeof(what), "clCreateCommandQueuePrf(dev#%u)\n", selected_device + 1);
    report_cl_error(stderr, status, "%s", what);
    return 1;
  }
  return 0;
}

// Returns 1 when a step here fails, otherwise the result of build_kernels. A negative number asks
// for a CPU, 0 for the default, 1 to 10 for a device of the AMD platform, and larger ones carry
// the platform in front of the last digit; DEVICE_NUMBER_FIRST_GPU is handled separately.
int init_CL(int device_number)
{
  mystuff_t *ms = &mystuff;
  cl_device_type type = CL_DEVICE_TYPE_GPU;
  if (ms->verbosity > 0) {
    printf("Select device - ");
    fflush(stdout);
  }
  cl_uint platform_count = 0;
  cl_int status = clGetPlatformIDs(0, NULL, &platform_count);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clGetPlatformIDs(num)\n");
    return 1;
  }
  // A negative number becomes type CPU with number 0 and then follows the default path.
  // DEVICE_NUMBER_FIRST_GPU must therefore not be negative, or it would be rewritten here before
  // it is compared below.
  if (device_number < 0) {
    type = CL_DEVICE_TYPE_CPU;
    device_number = 0;
    if (ms->verbosity > 0) {
      printf("(CPU) - ");
      fflush(stdout);
    }
  }
  // With no platforms the vector stays empty; the search functions below then find nothing and
  // report the error.
  std::vector<cl_platform_id> platforms(platform_count);
  if (platform_count > 0) {
    status = clGetPlatformIDs(platform_count, platforms.data(), NULL);
    if (status != CL_SUCCESS) {
      report_cl_error(stderr, status, "clGetPlatformIDs\n");
      return 1;
    }
  }

  cl_platform_id platform;
  int device_in_context;
  // Tested before the general cases, because choose_platform would otherwise split this value into
  // platform and device digits.
  if (device_number == DEVICE_NUMBER_FIRST_GPU) {
    // The context is made of the GPU devices of that platform, so the wanted
    // device is the context's first.
    platform = first_gpu_platform(platforms);
    if (platform == NULL) {
      fprintf(stderr, "Error: No GPU device found (option -d g).\n");
      return 1;
    }
    device_in_context = 1;
  } else if (device_number == 0 && !has_amd_platform(platforms)) {
    // type is replaced by the type actually taken, so that create_context asks for the same kind
    // of device.
    if (!choose_default_device(platforms, type, &platform, &type))
      return 1;
    device_in_context = 0;
  } else {
    platform = choose_platform(platforms, device_number);
    if (platform == NULL)
      return 1;
    // Number 23 gives device 3 of the context. Number 20 gives 0, which means that all devices are
    // described and the first is selected.
    device_in_context = device_number % 10;
  }

  if (create_context(platform, type) != 0)
    return 1;

  // Device 0 describes every device of the context but selects the first; the
  // selected device's properties are the ones everything later relies on.
  unsigned first = 0, last = device_count;
  selected_device = 0;
  if (device_in_context > 0) {
    // device_in_context counts from 1, so a value equal to device_count is still valid. It is
    // positive here, which makes the cast to unsigned harmless.
    if ((cl_uint)device_in_context > device_count) {
      fprintf(stderr,
              "Error: Only %u devices found. Cannot use device %d (bad parameter to option -d).\n",
              device_count, device_in_context);
      return 1;
    }
    selected_device = (cl_uint)device_in_context - 1;
    first = selected_device;
    last = selected_device + 1;
  }

  if (ms->verbosity > 0) {
    printf("Get device info - ");
    fflush(stdout);
  }
  // With device 0 the range covers the whole context, and a failed query on one of the devices
  // ends the start-up even if it is not the selected one.
  for (unsigned i = first; i < last; i++) {
    device_info_t info;
    if (query_device(devices[i], &info, 0) != 0)
      return 1;
    if (ms->verbosity > 0)
      print_device(&info, i, device_count);
    if (i == selected_device)
      device_info = info;
  }

  // The search is for a part of the extension name, so it matches whatever prefix the device puts
  // in front. A missing extension only causes a warning.
  if (strstr(device_info.extensions, "global_int32_base_atomics") == NULL)
    printf("\nWARNING: Device does not support atomic operations. This may lead to errors\n"
           "         when multiple factors are found in the same block. Possible errors\n"
           "         include reporting just one of the factors, or (less likely) scrambled\n"
           "         factors. If the reported factor(s) are not accepted by primenet,\n"
           "         please re-run this test on the CPU, or on a GPU with atomics.\n");

  // Both limits are derived from device_info, so they have to be set after the loop; the
  // assignment there replaces the whole structure.
  device_info.max_threads_per_block = device_info.work_item_sizes[0];
  device_info.max_threads_per_grid =
      max_threads_per_grid_of(device_info.work_item_sizes, device_info.work_dimensions);

  if (create_queues(ms) != 0)
    return 1;
  return build_kernels();
}

// Case-sensitive substring search. The word list must end with NULL, since that is the only thing
// that stops the loop.
static int contains_any(const char *text, const char *const *words)
{
  for (; *words != NULL; words++)
    if (strstr(text, *words) != NULL)
      return 1;
  return 0;
}

// The first matching test decides, with chip names tried before the CPU and vendor checks. Besides
// returning a type it can change the shared gpu_types table, so calling it for a device that is
// not going to be used may alter the VLIW5 entry.
int gpu_type_from_name(const mystuff_t *ms, const char *name, const char *vendor)
{
  // Chip code names by architecture; the entries with a trailing blank would
  // otherwise match unrelated longer names.
  static const char *const gcn[] = {
      "Capeverde", "Bonaire",  "Pitcairn", "Newzealand", "Oland",  "Sun ",    "Mars ",   "Venus ",
      "Saturn ",   "Neptune ", "Malta",    "Tahiti",     "Hawaii", "Curacao", "Kalindi", NULL};
  static const char *const vliw4[] = {"Cayman", "Devastator", "Scrapper", "Antilles", NULL};
  static const char *const apu[] = {"WinterPark", "BeaverCreek", "Zacate",
                                    "Ontario",    "Wrestler",    NULL};
  static const char *const vliw5[] = {"Caicos",  "Cedar",   "Redwood", "Turks", "Juniper",
                                      "Cypress", "Hemlock", "Barts",   NULL};
  // These are beginnings of names rather than full ones: "RV770" matches none of the lists above
  // but contains "RV7".
  static const char *const vliw5_small[] = {"RV7", "Loveland", NULL};
  static const char *const cpu_vendors[] = {"GenuineIntel", "AuthenticAMD", NULL};

  if (contains_any(name, gcn))
    return GPU_GCN;
  if (contains_any(name, vliw4))
    return GPU_VLIW4;
  if (contains_any(name, apu))
    return GPU_APU;
  if (contains_any(name, vliw5))
    return GPU_VLIW5;
  if (contains_any(name, vliw5_small)) {
    // These older VLIW5 parts have half the compute elements per unit.
    gpu_types[GPU_VLIW5].ce_per_cu = 40;
    // Only advice is printed; the configured vector size stays as it is.
    if (ms->vector_size > 3)
      printf("WARNING: Your device may perform better with a vector size of 2. Please test if "
             "changing to VectorSize=2 in %s and restarting tolvan is faster.\n\n",
             ms->inifile);
    return GPU_VLIW5;
  }
  // The vendor is checked as well as the name, so a processor whose device name lacks "CPU" is
  // still recognised by its CPUID vendor text.
  if (strstr(name, "CPU") != NULL || contains_any(vendor, cpu_vendors))
    return GPU_CPU;
  if (strstr(vendor, "NVIDIA") != NULL)
    return GPU_NVIDIA;
  // Only this spelling is recognised; a differently named Intel GPU falls through to the warning
  // and is treated as GCN.
  if (strstr(name, "Intel(R) HD Graphics") != NULL)
    return GPU_INTEL;
  printf("WARNING: Unknown GPU name, assuming GCN. Please post the device name \"%s (%s)\" "
         "to " TOLVAN_SUPPORT_URL
         " to have it added to tolvan. Set GPUType in %s to select a GPU type "
         "yourself to avoid this warning.\n",
         name, vendor, ms->inifile);
  return GPU_GCN;
}

// A type set by the user is kept, and only GPU_AUTO is resolved. Needs the name and vendor that
// init_CL stored in device_info.
void detect_gpu_type(mystuff_t *ms)
{
  if (ms->gpu_type == GPU_AUTO)
    ms->gpu_type = gpu_type_from_name(ms, device_info.name, device_info.vendor);
  // Depends on the order of the GPU type constants: those below GPU_NVIDIA are taken to be AMD
  // hardware. The test comes after the detection so that it sees the resolved type.
  if (ms->vector_size == 1 && ms->gpu_type < GPU_NVIDIA)
    printf("WARNING: VectorSize=1 is known to fail on AMD H/W and drivers. If the selftest fails, "
           "please increase VectorSize to 2 at least. See " TOLVAN_SUPPORT_URL
           " for latest news about this issue.");
}

// Prints nothing while the type is still GPU_AUTO, so it belongs after detect_gpu_type. An unknown
// device that was assumed to be GCN gets the warning too.
void print_gcn_vector_warning(const mystuff_t *ms)
{
  if (ms->gpu_type == GPU_GCN && ms->vector_size >= 4)
    printf("\nWARNING: Your GPU was detected as GCN (Graphics Core Next). These chips perform very "
           "slow with vector sizes of 4 or higher. Please change to VectorSize=2 in %s and restart "
           "tolvan for optimal performance.\n\n",
           ms->inifile);
}
