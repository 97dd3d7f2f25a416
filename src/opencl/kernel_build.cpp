// Builds the kernel program for the selected device and creates the kernels
// of the kernel table. A binary kernel cache (UseBinfile) spares the source
// compile: its first line records the build options it was built with, the
// next lines the device, the driver and a hash of tolvan_Kernels.cl with every
// file it includes, and the last header line the length and checksum of the
// binary body. A cache that differs in any of them (an upgrade, an edited
// kernel file, another card, a cut or damaged file), or one the runtime
// rejects, is rebuilt from the source. The cache is replaced through a temporary file, so a crash
// while writing never leaves a truncated cache behind.
#include "opencl/kernel_build.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "engine/kernel_table.h"
#include "opencl/cl_errors.h"
#include "opencl/cpu_features.h"
#include "opencl/device.h"
#include "opencl/launchers.h"
#include "platform/platform.h"
#include "workfiles/locking.h"

size_t kernel_work_group_limit[KERNEL_TABLE_ROWS];
int compiler_rejects_O3 = 0;

static const char *const kernel_file = "tolvan_Kernels.cl";

// The longest generated part is "-I. -DVECTOR_SIZE=16 -O3 -DMORE_CLASSES
// -DCL_GPU_SIEVE -DSMALL_EXP -DTOLVAN_IFMA"; with a blank and the longest
// setting it fits.
static_assert(80 + 1 + sizeof(mystuff_t::ocl_compile_options) - 1 <= BUILD_OPTIONS_MAX,
              "build options do not fit");

void make_build_options(const mystuff_t *ms, char *out, size_t size)
{
  char text[BUILD_OPTIONS_MAX + 1];
  int n = snprintf(text, sizeof(text), "-I. -DVECTOR_SIZE=%d", (int)ms->vector_size);
  // NVIDIA's compiler optimises on its own and has known trouble with -O3.
  if (ms->gpu_type != GPU_NVIDIA && !compiler_rejects_O3)
    n += snprintf(text + n, sizeof(text) - n, " -O3");
  if (ms->more_classes == 1)
    n += snprintf(text + n, sizeof(text) - n, " -DMORE_CLASSES");
  if (ms->sieve_on_gpu == 1)
    n += snprintf(text + n, sizeof(text) - n, " -DCL_GPU_SIEVE");
  if (ms->small_exp == 1)
    n += snprintf(text + n, sizeof(text) - n, " -DSMALL_EXP");
  if (ms->kernel_arithmetic == ARITH_CPU_IFMA)
    n += snprintf(text + n, sizeof(text) - n, " -DTOLVAN_IFMA");
  // The user's options come last, so that a -D or -U of theirs overrides ours;
  // the kernels cannot do without the generated ones.
  if (ms->ocl_compile_options[0] != '\0')
    snprintf(text + n, sizeof(text) - n, " %s", ms->ocl_compile_options);
  snprintf(out, size, "%s", text);
}

int probe_compiler_O3(cl_context ctx, cl_device_id device)
{
  const char *probe_source = "__kernel void tolvan_probe(void) {}\n";
  cl_int status;
  cl_program probe = clCreateProgramWithSource(ctx, 1, &probe_source, NULL, &status);
  compiler_rejects_O3 = 0;
  if (status == CL_SUCCESS) {
    compiler_rejects_O3 =
        clBuildProgram(probe, 1, &device, "-O3", NULL, NULL) == CL_INVALID_BUILD_OPTIONS;
    clReleaseProgram(probe);
  }
  return compiler_rejects_O3;
}

// Reads a whole file into a zero-terminated heap buffer. 0 on success, 1 when
// the file cannot be opened, 2 when memory runs out (after "\noom\n").
static int read_whole_file(const char *path, char **data, size_t *length)
{
  FILE *f = fopen(path, "rb");
  if (f == NULL)
    return 1;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0)
    size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0)
    size = 0;
  char *buffer = (char *)malloc((size_t)size + 1);
  if (buffer == NULL) {
    fclose(f);
    fprintf(stderr, "\noom\n");
    return 2;
  }
  size_t got = fread(buffer, 1, (size_t)size, f);
  fclose(f);
  buffer[got] = '\0';
  *data = buffer;
  *length = got;
  return 0;
}

namespace {

// FNV-1a: a change detector for files the user edits or upgrades, not a
// defence against someone forging a collision.
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

void hash_bytes(uint64_t *h, const void *data, size_t length)
{
  const unsigned char *p = (const unsigned char *)data;
  for (size_t i = 0; i < length; i++) {
    *h ^= p[i];
    *h *= FNV_PRIME;
  }
}

void hash_text(uint64_t *h, const std::string &text)
{
  uint64_t length = text.size();
  hash_bytes(h, &length, sizeof(length)); // keeps "ab"+"c" apart from "a"+"bc"
  hash_bytes(h, text.data(), text.size());
}

// The folders the kernel compiler searches for includes: every -I of the
// build options, in their order.
std::vector<std::string> include_dirs(const char *options)
{
  std::vector<std::string> dirs;
  std::string text(options);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ')
      i++;
    size_t end = text.find(' ', i);
    if (end == std::string::npos)
      end = text.size();
    std::string token = text.substr(i, end - i);
    if (token == "-I") { // "-I dir"
      i = end;
      while (i < text.size() && text[i] == ' ')
        i++;
      end = text.find(' ', i);
      if (end == std::string::npos)
        end = text.size();
      token = "-I" + text.substr(i, end - i);
    }
    if (token.size() > 2 && token.compare(0, 2, "-I") == 0)
      dirs.push_back(token.substr(2));
    i = end;
  }
  return dirs;
}

// The name of an #include line, and whether it was written with quotes.
bool included_name(const std::string &line, std::string *name, bool *quoted)
{
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#')
    return false;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0)
    return false;
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (line[i] != '"' && line[i] != '<'))
    return false;
  *quoted = line[i] == '"';
  size_t end = line.find(*quoted ? '"' : '>', i + 1);
  if (end == std::string::npos)
    return false;
  *name = line.substr(i + 1, end - i - 1);
  return !name->empty();
}

std::string folder_of(const std::string &path)
{
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Hashes a file and, depth first, every file it includes that the compiler
// would find; an include found nowhere (a header of the runtime) counts by its
// name only. Each file is counted once, which also ends include cycles.
void hash_source_file(uint64_t *h, const std::string &path, const std::vector<std::string> &dirs,
                      std::set<std::string> *seen, int depth)
{
  char *data = NULL;
  size_t length = 0;
  const std::string real = os_resolve_path(path.c_str());
  const std::string identity = !real.empty() ? real : path;
  if (depth > 32 || !seen->insert(identity).second)
    return;
  if (read_whole_file(path.c_str(), &data, &length) != 0) {
    hash_text(h, "missing " + path);
    return;
  }
  std::string text(data, length);
  free(data);
  hash_text(h, path);
  hash_text(h, text);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string name;
    bool quoted;
    if (included_name(text.substr(start, end - start), &name, &quoted)) {
      std::vector<std::string> where;
      if (quoted)
        where.push_back(folder_of(path));
      where.insert(where.end(), dirs.begin(), dirs.end());
      std::string found;
      for (const std::string &dir : where) {
        std::string candidate = name[0] == '/' ? name : dir + "/" + name;
        FILE *f = fopen(candidate.c_str(), "rb");
        if (f != NULL) {
          fclose(f);
          found = candidate;
          break;
        }
      }
      if (found.empty())
        hash_text(h, "system " + name);
      else
        hash_source_file(h, found, dirs, seen, depth + 1);
    }
    start = end + 1;
  }
}

uint64_t hash_body(const unsigned char *body, size_t length)
{
  uint64_t h = FNV_OFFSET;
  hash_bytes(&h, body, length);
  return h;
}

// One line of the cache key, kept to one line whatever the driver reports.
std::string key_line(const char *label, const std::string &value)
{
  std::string line = std::string(label) + value;
  for (char &c : line)
    if (c == '\n' || c == '\r')
      c = ' ';
  return line + "\n";
}

} // namespace

int kernel_source_hash(const char *path, const char *options, uint64_t *hash)
{
  FILE *f = fopen(path, "rb");
  if (f == NULL)
    return 1;
  fclose(f);
  uint64_t h = FNV_OFFSET;
  std::set<std::string> seen;
  hash_source_file(&h, path, include_dirs(options), &seen, 0);
  *hash = h;
  return 0;
}

std::string kernel_cache_key(const char *options)
{
  uint64_t hash;
  if (kernel_source_hash(kernel_file, options, &hash) != 0)
    return "";
  char hex[17];
  snprintf(hex, sizeof(hex), "%016" PRIx64, hash);
  return key_line("Device: ", std::string(device_info.name) + " | " + device_info.vendor + " | " +
                                  device_info.device_version) +
         key_line("Driver: ", device_info.driver_version) + key_line("Kernel source: ", hex);
}

// The body line: the runtime's binary loader trusts its input, and a cut or
// damaged binary crashed it inside clCreateProgramWithBinary (a cache file
// cut by a full disk or a copy, a directory of that name), so the length and
// the checksum of the body are checked before it ever sees one.
static std::string body_line_text(unsigned long long length, uint64_t sum)
{
  char line[80];
  snprintf(line, sizeof(line), "Binary: %llu bytes, checksum %016" PRIx64 "\n", length, sum);
  return line;
}

std::string kernel_cache_body_line(const unsigned char *body, size_t length)
{
  return body_line_text(length, hash_body(body, length));
}

int check_kernel_cache_body(const std::string &line, const unsigned char *body, size_t length,
                            std::string *why)
{
  unsigned long long recorded_length = 0;
  uint64_t recorded_sum = 0;
  char reason[160];
  // Only the exact form this program writes counts: parse, then write back.
  if (sscanf(line.c_str(), "Binary: %llu bytes, checksum %16" SCNx64, &recorded_length,
             &recorded_sum) != 2 ||
      line + "\n" != body_line_text(recorded_length, recorded_sum)) {
    *why = "its header has no line \"Binary: <length> bytes, checksum <hash>\"";
    return 1;
  }
  if (recorded_length != length) {
    snprintf(reason, sizeof(reason), "its body has %llu bytes, its header records %llu",
             (unsigned long long)length, recorded_length);
    *why = reason;
    return 1;
  }
  const uint64_t sum = hash_body(body, length);
  if (sum != recorded_sum) {
    snprintf(reason, sizeof(reason),
             "its body's checksum %016" PRIx64 " differs from the recorded %016" PRIx64, sum,
             recorded_sum);
    *why = reason;
    return 1;
  }
  return 0;
}

// The line of `text` that starts at `at`, without its line feed.
static std::string line_at(const std::string &text, size_t at)
{
  size_t end = text.find('\n', at);
  return text.substr(at, (end == std::string::npos ? text.size() : end) - at);
}

// A directory or a device of the cache's name is no cache: reading one as a
// file gave a size that no allocation could hold.
static bool cache_is_regular_file(const char *name)
{
  struct stat st;
  if (stat(name, &st) == 0 && S_ISREG(st.st_mode))
    return true;
  printf("\nCannot use binary kernel: \"%s\" is not a regular file. Rebuilding kernels.\n", name);
  return false;
}

// Windows opens no directory as a file, so file_exists does not see one there.
static bool is_directory(const char *name)
{
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks the body line at *offset against the rest of the text and moves
// *offset to the body.
static bool cache_body_is_whole(const std::string &text, size_t *offset)
{
  const std::string line = *offset < text.size() ? line_at(text, *offset) : "";
  const size_t body_at = std::min(text.size(), *offset + line.size() + 1);
  std::string why;
  if (check_kernel_cache_body(line, (const unsigned char *)text.data() + body_at,
                              text.size() - body_at, &why) != 0) {
    printf("\nCannot use binary kernel: %s. Rebuilding kernels.\n", why.c_str());
    return false;
  }
  *offset = body_at;
  return true;
}

// Tries to make the program from the cache file. 1 when the program came from
// the cache, 0 when the source must be compiled, -1 on a fatal allocation
// failure.
static int load_cached_program(const mystuff_t *ms, const char *options, const std::string &key,
                               cl_device_id device)
{
  if (ms->verbosity > 0)
    printf("Loading binary kernel file %s\n", ms->use_binfile);
  if (!cache_is_regular_file(ms->use_binfile))
    return 0;
  char *data = NULL;
  size_t length = 0;
  int r = read_whole_file(ms->use_binfile, &data, &length);
  if (r == 1) {
    fprintf(stderr, "\nBinary kernel file \"%s\" not readable, check permissions.\n",
            ms->use_binfile);
    return 0;
  }
  if (r == 2)
    return -1;

  const std::string first_line = line_at(std::string(data, length), 0);
  const std::string label = "Compile options: ";
  std::string cached;
  if (first_line.compare(0, label.size(), label) == 0)
    cached = first_line.substr(label.size());
  if (!cached.empty() && cached.back() == '\r')
    cached.pop_back();
  if (first_line.compare(0, label.size(), label) != 0 || cached != options) {
    printf(
        "\nCannot use binary kernel: its build options (%s) are different than the current build "
        "options (%s). Rebuilding kernels.\n",
        cached.c_str(), options);
    free(data);
    return 0;
  }

  // The options line is followed by the key lines; any line that differs
  // (or is missing, in a cache of an older tolvan) means another build.
  // Without a key the kernel file is unreadable: the cache cannot be checked
  // and the source step reports the missing file.
  if (key.empty()) {
    free(data);
    return 0;
  }
  const std::string text(data, length);
  size_t offset = text.find('\n') + 1;
  size_t key_at = 0;
  while (key_at < key.size()) {
    std::string want = line_at(key, key_at);
    std::string have = offset < text.size() ? line_at(text, offset) : "";
    if (have != want) {
      printf("\nCannot use binary kernel: its line \"%s\" does not match the current \"%s\". "
             "Rebuilding kernels.\n",
             have.c_str(), want.c_str());
      free(data);
      return 0;
    }
    key_at += want.size() + 1;
    offset += have.size() + 1;
  }
  if (!cache_body_is_whole(text, &offset)) {
    free(data);
    return 0;
  }
  const unsigned char *body = (const unsigned char *)data + offset;
  size_t body_length = length - offset;
  cl_int binary_status = CL_SUCCESS, status;
  program =
      clCreateProgramWithBinary(context, 1, &device, &body_length, &body, &binary_status, &status);
  free(data);
  if (status != CL_SUCCESS || binary_status != CL_SUCCESS) {
    fprintf(stderr, "Cannot use binary kernel: binary status=%d (%s), error code=%d (%s)\n",
            binary_status, cl_error_name(binary_status), status, cl_error_name(status));
    if (program != NULL) {
      cl_int release = clReleaseProgram(program);
      if (release != CL_SUCCESS)
        report_cl_error(stderr, release, "clReleaseProgram\n");
    }
    program = NULL;
    return 0;
  }
  return 1;
}

static int create_program_from_source(void)
{
  char *source = NULL;
  size_t length = 0;
  int r = read_whole_file(kernel_file, &source, &length);
  if (r == 1) {
    fprintf(stderr,
            "\nKernel file \"%s\" not found, it needs to be in the same directory as the "
            "executable.\n",
            kernel_file);
    return 1;
  }
  if (r == 2)
    return 1;
  cl_int status;
  const char *text = source;
  program = clCreateProgramWithSource(context, 1, &text, &length, &status);
  free(source);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clCreateProgramWithSource\n");
    program = NULL;
    return 1;
  }
  return 0;
}

// Prints the build log framed; 0 on success, 1 when it cannot be fetched.
// *for_other_target tells whether the log says the binary was not built for
// this device.
static int print_build_log(cl_device_id device, int *for_other_target)
{
  size_t size = 0;
  cl_int status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, NULL, &size);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clGetProgramBuildInfo failed.");
    return 1;
  }
  char *log = (char *)malloc(size + 1);
  if (log == NULL) {
    fprintf(stderr, "\noom\n");
    return 1;
  }
  status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clGetProgramBuildInfo failed.");
    free(log);
    return 1;
  }
  log[size] = '\0';
  printf(" \n\tBUILD OUTPUT\n%s\n \tEND OF BUILD OUTPUT\n", log);
  *for_other_target = strstr(log, " not for the target") != NULL;
  free(log);
  return 0;
}

// Writes header and binary to "<name>.tmp", syncs it and renames it over the
// cache, so that readers only ever see a complete file.
static int write_cache_file(const char *name, const char *options, const std::string &key,
                            const unsigned char *binary, size_t size)
{
  const std::string temp = std::string(name) + ".tmp";
  FILE *f = fopen(temp.c_str(), "wb");
  if (f == NULL) {
    fprintf(stderr, "Failed to open binary file %sto save kernel.\n", name);
    return 1;
  }
  int ok = fprintf(f, "Compile options: %s\n", options) > 0;
  ok = ok && fwrite(key.data(), 1, key.size(), f) == key.size();
  const std::string body_line = kernel_cache_body_line(binary, size);
  ok = ok && fwrite(body_line.data(), 1, body_line.size(), f) == body_line.size();
  ok = ok && fwrite(binary, 1, size, f) == size;
  ok = ok && os_sync_stream(f) == 0;
  ok = (fclose(f) == 0) && ok;
  if (!ok || os_replace_file(temp.c_str(), name) != 0) {
    remove(temp.c_str());
    fprintf(stderr, "Failed to write binary file %s to save kernel.\n", name);
    return 1;
  }
  return 0;
}

// Saves the program binary of the program's first device. Any problem is
// reported and the cache is skipped; the build itself stays valid.
static void write_cache(const mystuff_t *ms, const char *options, const std::string &key)
{
  const char *name = ms->use_binfile;
  cl_uint count = 0;
  if (clGetProgramInfo(program, CL_PROGRAM_NUM_DEVICES, sizeof(count), &count, NULL) !=
          CL_SUCCESS ||
      count == 0) {
    fprintf(stderr, "clGetProgramInfo(CL_PROGRAM_NUM_DEVICES) failed.");
    return;
  }
  cl_device_id *program_devices = (cl_device_id *)calloc(count, sizeof(cl_device_id));
  size_t *sizes = (size_t *)calloc(count, sizeof(size_t));
  unsigned char **binaries = (unsigned char **)calloc(count, sizeof(unsigned char *));
  int failed = 0;
  if (program_devices == NULL) {
    fprintf(stderr, "Failed to allocate host memory.(devices)");
    failed = 1;
  } else if (clGetProgramInfo(program, CL_PROGRAM_DEVICES, count * sizeof(cl_device_id),
                              program_devices, NULL) != CL_SUCCESS) {
    fprintf(stderr, "clGetProgramInfo(CL_PROGRAM_DEVICES) failed.");
    failed = 1;
  } else if (sizes == NULL) {
    fprintf(stderr, "Failed to allocate host memory.(binarySizes)");
    failed = 1;
  } else if (clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, count * sizeof(size_t), sizes,
                              NULL) != CL_SUCCESS) {
    fprintf(stderr, "clGetProgramInfo(CL_PROGRAM_BINARY_SIZES) failed.");
    failed = 1;
  } else if (binaries == NULL) {
    fprintf(stderr, "Failed to allocate host memory.(binaries)");
    failed = 1;
  }
  for (cl_uint i = 0; !failed && i < count; i++) {
    binaries[i] = (unsigned char *)malloc(sizes[i] > 0 ? sizes[i] : 1);
    if (binaries[i] == NULL) {
      fprintf(stderr, "Failed to allocate host memory.(binaries[i])");
      failed = 1;
    }
  }
  if (!failed && clGetProgramInfo(program, CL_PROGRAM_BINARIES, count * sizeof(unsigned char *),
                                  binaries, NULL) != CL_SUCCESS) {
    fprintf(stderr, "clGetProgramInfo(CL_PROGRAM_BINARIES) failed.");
    failed = 1;
  }

  if (!failed) {
    if (count > 1)
      printf("Warning: Dumping only the first of %u binary formats - if loading the binary file "
             "%sfails, delete it and specify the -d <n> option for tolvan.\n",
             count, name);
    if (sizes[0] == 0) {
      printf("binary kernel(%s) : %s\n", name, "Skipping as there is no binary data to write.");
      remove(name);
    } else {
      char device_name[1024] = "";
      if (clGetDeviceInfo(program_devices[0], CL_DEVICE_NAME, sizeof(device_name), device_name,
                          NULL) != CL_SUCCESS)
        fprintf(stderr, "clGetProgramInfo(CL_DEVICE_NAME) failed.");
      device_name[sizeof(device_name) - 1] = '\0';
      if (write_cache_file(name, options, key, binaries[0], sizes[0]) == 0 && ms->verbosity > 1)
        printf("Wrote binary kernel for \"%s\" to \"%s\".\n", device_name, name);
    }
  }

  if (binaries != NULL)
    for (cl_uint i = 0; i < count; i++)
      free(binaries[i]);
  free(binaries);
  free(sizes);
  free(program_devices);
}

cl_program cpu_sieve_program = NULL;

// With the GPU sieve the CPU-sieve kernels are created too: a stage below the
// GPU-sieve kernels (2^60) runs with the CPU sieve and one of them. The CPU
// sieve steps k by 4620, so with MoreClasses=0 (kernels built for 420 classes)
// they come from a build of their own, cpu_sieve_program.
static int create_kernels_of(cl_program from, int first, int last, cl_device_id device)
{
  for (int row = first; row <= last; row++) {
    if (row > KERNEL_CPU_LAST && row < KERNEL_GS_SETUP_FIRST)
      continue; // rows without a kernel
    cl_int status;
    kernel_table[row].kernel = clCreateKernel(from, kernel_table[row].name, &status);
    if (status != CL_SUCCESS) {
      kernel_table[row].kernel = NULL;
      report_cl_error(stderr, status, "Creating Kernel %s from program. (clCreateKernel)\n",
                      kernel_table[row].name);
      return 1;
    }
    size_t limit = 0;
    if (clGetKernelWorkGroupInfo(kernel_table[row].kernel, device, CL_KERNEL_WORK_GROUP_SIZE,
                                 sizeof(limit), &limit, NULL) != CL_SUCCESS)
      limit = 0;
    kernel_work_group_limit[row] = limit;
  }
  return 0;
}

static int build_cpu_sieve_kernels(mystuff_t *ms, cl_device_id device)
{
  char options[BUILD_OPTIONS_MAX + 1];
  const int sieve_on_gpu = ms->sieve_on_gpu, more_classes = ms->more_classes;
  ms->sieve_on_gpu = 0;
  ms->more_classes = 1;
  make_build_options(ms, options, sizeof(options));
  ms->sieve_on_gpu = sieve_on_gpu;
  ms->more_classes = more_classes;

  cl_program main_program = program;
  program = NULL;
  const int created = create_program_from_source();
  cpu_sieve_program = program;
  program = main_program;
  if (created != 0)
    return 1;
  if (ms->verbosity > 1)
    printf("Compiling the CPU-sieve kernels for 4620 classes (build options: \"%s\").\n", options);
  cl_int status = clBuildProgram(cpu_sieve_program, 1, &device, options, NULL, NULL);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clBuildProgram (CPU-sieve kernels)\n");
    return 1;
  }
  return create_kernels_of(cpu_sieve_program, KERNEL_CPU_FIRST, KERNEL_CPU_LAST, device);
}

static int create_kernels(mystuff_t *ms, cl_device_id device)
{
  // New kernel objects hold no arguments yet.
  launch_state_reset(ms);
  if (!ms->sieve_on_gpu)
    return create_kernels_of(program, KERNEL_CPU_FIRST, KERNEL_CPU_LAST, device);
  if (ms->more_classes)
    return create_kernels_of(program, KERNEL_CPU_FIRST, KERNEL_GS_LAST, device);
  if (create_kernels_of(program, KERNEL_GS_SETUP_FIRST, KERNEL_GS_LAST, device) != 0)
    return 1;
  return build_cpu_sieve_kernels(ms, device);
}

int release_cpu_sieve_program(void)
{
  if (cpu_sieve_program == NULL)
    return 0;
  cl_int status = clReleaseProgram(cpu_sieve_program);
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clReleaseProgram (CPU-sieve kernels)\n");
    return 1;
  }
  cpu_sieve_program = NULL;
  return 0;
}

int build_kernels(void)
{
  mystuff_t *ms = &mystuff;
  cl_device_id device = devices[selected_device];
  if (ms->gpu_type != GPU_NVIDIA)
    probe_compiler_O3(context, device);
  ms->kernel_arithmetic = kernel_arithmetic_for(ms, device);
  char options[BUILD_OPTIONS_MAX + 1];
  make_build_options(ms, options, sizeof(options));

  program = NULL;
  int from_cache = 0;
  const std::string key = ms->use_binfile[0] != '\0' ? kernel_cache_key(options) : "";
  if (ms->use_binfile[0] != '\0' &&
      (file_exists(ms->use_binfile) || is_directory(ms->use_binfile))) {
    from_cache = load_cached_program(ms, options, key, device);
    if (from_cache < 0)
      return 1;
  }
  if (program == NULL && create_program_from_source() != 0)
    return 1;

  if (ms->verbosity > 1)
    printf("Compiling kernels (build options: \"%s\").", options);
  else if (ms->verbosity > 0)
    printf("Compiling kernels.\n");
  fflush(stdout);

  cl_int status = clBuildProgram(program, 1, &device, options, NULL, NULL);
  if (status == CL_BUILD_PROGRAM_FAILURE || ms->verbosity > 2) {
    int for_other_target = 0;
    if (print_build_log(device, &for_other_target) != 0)
      return 1;
    if (for_other_target && from_cache) {
      printf("Removing binary kernel file %s as it seems to be for a different platform.\nPlease "
             "restart tolvan.",
             ms->use_binfile);
      remove(ms->use_binfile);
    }
  }
  if (status != CL_SUCCESS) {
    report_cl_error(stderr, status, "clBuildProgram\n");
    return 1;
  }

  // Without a key (the kernel file vanished after it was compiled) a cache
  // could never be checked, so none is written.
  if (!from_cache && ms->use_binfile[0] != '\0' && !key.empty())
    write_cache(ms, options, key);

  if (create_kernels(ms, device) != 0)
    return 1;
  if (ms->verbosity > 1)
    printf("\n");
  return 0;
}
