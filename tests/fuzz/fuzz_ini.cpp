// Fuzz target for the ini reader and the settings: the input becomes the ini
// file, then every lookup and read_settings run on it. The lookups scan text
// of any shape (NUL bytes, no line ends, huge numbers, endless lists), so they
// must stay inside their buffers and free of undefined behaviour for all of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "config/ini.h"
#include "config/settings.h"

namespace {

// One file per process, rewritten for every input; the name stays short
// enough for the record's ini path.
const char *ini_path()
{
  static std::string path;
  if (path.empty()) {
    char pattern[] = "/tmp/fuzz_ini-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0)
      std::abort();
    close(fd);
    path = pattern;
    std::atexit([] { std::remove(path.c_str()); });
  }
  return path.c_str();
}

void write_input(const char *path, const uint8_t *data, size_t size)
{
  FILE *file = std::fopen(path, "wb");
  if (file == nullptr)
    std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size)
    std::abort();
  std::fclose(file);
}

// read_settings prints its summary and warnings; the fuzzer's own output
// should stay readable, so standard output goes to /dev/null meanwhile.
void read_settings_silently(mystuff_t *ms)
{
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE *null = std::fopen("/dev/null", "w");
  if (saved < 0 || null == nullptr)
    std::abort();
  dup2(fileno(null), STDOUT_FILENO);
  read_settings(ms);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(null);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const char *path = ini_path();
  write_input(path, data, size);

  static const char *const keys[] = {"SievePrimes",     "NumStreams", "WorkFile", "GPUType",
                                     "TestSievePrimes", "V5UserID",   "A",        "SieveCPUMask"};
  for (const char *key : keys) {
    int64_t number = 0;
    read_ini_int(path, key, &number);
    std::string text;
    read_ini_text(path, key, &text);
    char small[8];
    read_ini_string(path, key, small, sizeof(small));
    char tiny[1];
    read_ini_string(path, key, tiny, sizeof(tiny));
    char large[600];
    read_ini_string(path, key, large, sizeof(large));
    unsigned list[INI_ARRAY_MAX];
    int count = read_ini_array(path, key, list);
    if (count < -1 || count > INI_ARRAY_MAX)
      std::abort();
  }
  uint64_t mask = 0;
  read_ini_cpu_mask(path, &mask);

  // Once as given, once behind a line that selects the GPU-sieve group.
  static mystuff_t ms;
  std::string gpu_input = "SieveOnGPU=1\n";
  gpu_input.append(reinterpret_cast<const char *>(data), size);
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1)
      write_input(path, reinterpret_cast<const uint8_t *>(gpu_input.data()), gpu_input.size());
    mystuff_set_defaults(&ms);
    std::strcpy(ms.inifile, path);
    read_settings_silently(&ms);
    if (ms.num_streams < 1 || ms.num_streams > MAX_STREAMS)
      std::abort();
    // (A missing GPUSieveSize keeps 64 Mi bits even with 24 Ki bit blocks, so
    // divisibility is not an invariant; the bounds are.)
    if (ms.sieve_on_gpu &&
        (ms.gpu_sieve_processing_size < 8192 || ms.gpu_sieve_processing_size > 32768 ||
         ms.gpu_sieve_size < 4u * 1048576 || ms.gpu_sieve_size > 128u * 1048576))
      std::abort();
    if (std::strlen(ms.work_file) > (size_t)NAME_SETTING_MAX ||
        std::strlen(ms.progress_format) >= 250 || std::strlen(ms.ocl_compile_options) >= 150)
      std::abort();
  }
  return 0;
}
