// Device start-up on the real OpenCL platform: which -d numbers select a
// device and which fail with which message, what the device-info record ends
// up holding, the kernel build and its failures, the stream buffers and the
// teardown. Uses the stand-in kernel file, so only the host side is tested.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "engine/kernel_table.h"
#include "opencl/cpu_features.h"
#include "opencl/device.h"
#include "opencl/kernel_build.h"
#include "opencl/streams.h"
#include "support/device_fixture.h"
#include "support/run_program.h"

namespace {

// Drives init_CL, init_CLstreams and cleanup_CL and checks the globals they leave behind, such as
// mystuff, device_info and kernel_table. Before each test the settings in mystuff are reset, so a
// test changes its own fields first and then calls init, which hands back the return code along
// with the captured output. After each test the device is closed. The tests share one working
// directory, entered once for the suite, and the kernel file is found there by its relative name.
// A test that edits that file or leaves the directory therefore has to undo it.
class InitCL : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    dir = enter_kernel_dir("device_init", fake_kernel_path());
  }
  static void TearDownTestSuite()
  {
    leave_kernel_dir(dir);
  }
  void SetUp() override
  {
    device_test_settings(&mystuff);
  }
  void TearDown() override
  {
    // This also runs after a failed init and after tests that already closed the device, so
    // cleanup_CL has to return 0 when there is nothing left to release.
    EXPECT_EQ(cleanup_CL(), 0);
  }
  int init(int device_number, std::string *out, std::string *err)
  {
    int r = 0;
    capture_output([&] { r = init_CL(device_number); }, out, err);
    return r;
  }
  static std::string dir;
};
std::string InitCL::dir;

cl_uint platform_count(void)
{
  cl_uint n = 0;
  // With zero entries and a NULL list the call reports only the number of platforms; n starts at 0
  // in case it fails.
  clGetPlatformIDs(0, NULL, &n);
  return n;
}

TEST_F(InitCL, FirstPlatformFirstDevice)
{
  std::string out, err;
  ASSERT_EQ(init(11, &out, &err), 0) << err;
  // PoCL offers no GPU: the GPU request falls back to the CPU device.
  EXPECT_EQ(out, "GPU not found, fallback to CPU.\n");
  EXPECT_EQ(err, "");
  EXPECT_GE(device_count, 1u);
  EXPECT_EQ(selected_device, 0u);
  EXPECT_NE(device_info.name[0], '\0');
  EXPECT_EQ(device_info.max_threads_per_block, device_info.work_item_sizes[0]);
  EXPECT_GT(device_info.max_threads_per_grid, 0u);
  // The limit is 2^31 - 1, the largest value a signed 32-bit int holds.
  EXPECT_LE(device_info.max_threads_per_grid, 2147483647u);
  EXPECT_NE(queue, nullptr);
  EXPECT_NE(profiling_queue, nullptr);
  EXPECT_NE(program, nullptr);
  for (int row = 1; row <= KERNEL_MG88; row++) {
    EXPECT_NE(kernel_table[row].kernel, nullptr) << kernel_table[row].name;
    EXPECT_GT(kernel_work_group_limit[row], 0u) << kernel_table[row].name;
  }
  // The table has further rows, but with these settings start-up creates no kernels for them, so
  // their pointers stay null.
  for (int row = 20; row < KERNEL_TABLE_ROWS; row++)
    EXPECT_EQ(kernel_table[row].kernel, nullptr) << kernel_table[row].name;
}

TEST_F(InitCL, DescribesTheSelectedDevice)
{
  mystuff.verbosity = 1;
  std::string out, err;
  ASSERT_EQ(init(11, &out, &err), 0) << err;
  // The expected text is built from the record that init has just filled, so the comparison holds
  // on any machine.
  const device_info_t &d = device_info;
  // Extension lists can be long; a line cut short by snprintf would make the exact comparison
  // below fail.
  char line[16384];
  snprintf(line, sizeof(line),
           "Device 1/%u: %s (%s),\ndevice version: %s, driver version: %s\nExtensions: %s\n"
           "Global memory:%llu, Global memory cache: %llu, local memory: %llu, workgroup size: %u, "
           "Work dimensions: %u[%u, %u, %u, %u, %u] , Max clock speed:%u, compute units:%u\n",
           device_count, d.name, d.vendor, d.device_version, d.driver_version, d.extensions,
           (unsigned long long)d.global_mem, (unsigned long long)d.global_mem_cache,
           (unsigned long long)d.local_mem, d.work_group_size, d.work_dimensions,
           d.work_item_sizes[0], d.work_item_sizes[1], d.work_item_sizes[2], d.work_item_sizes[3],
           d.work_item_sizes[4], d.clock_rate, d.compute_units);
  EXPECT_EQ(out,
            std::string("Select device - GPU not found, fallback to CPU.\nGet device info - ") +
                line + "Compiling kernels.\n");
}

// PoCL's CPU device is this CPU: IFMA is chosen exactly when CPUID offers it and UseIFMA allows
// it, and the build options (which key the binary kernel cache) say so.
TEST_F(InitCL, ChoosesTheArithmeticOfTheCpuDevice)
{
  struct row {
    int use_ifma;
    int expected;
  } const rows[] = {
      {1, host_cpu_has_ifma() ? ARITH_CPU_IFMA : ARITH_CPU},
      {0, ARITH_CPU},
  };
  for (const row &r : rows) {
    SCOPED_TRACE("UseIFMA=" + std::to_string(r.use_ifma));
    device_test_settings(&mystuff);
    mystuff.use_ifma = r.use_ifma;
    std::string out, err;
    ASSERT_EQ(init(11, &out, &err), 0) << err;
    EXPECT_EQ(mystuff.kernel_arithmetic, r.expected);
    char options[BUILD_OPTIONS_MAX + 1];
    // The options are formed after init because they depend on the kernel_arithmetic value that
    // start-up settles.
    make_build_options(&mystuff, options, sizeof(options));
    // Comparing two booleans catches both errors: the define missing when IFMA was chosen, and
    // present when it was not.
    EXPECT_EQ(std::string(options).find("-DTOLVAN_IFMA") != std::string::npos,
              r.expected == ARITH_CPU_IFMA)
        << options;
    EXPECT_EQ(cleanup_CL(), 0);
  }
  // The skip comes after the loop, so both rows are still checked on such a CPU, each expecting
  // ARITH_CPU.
  if (!host_cpu_has_ifma())
    GTEST_SKIP() << "this CPU has no AVX-512 IFMA: only the path without it was chosen";
}

TEST_F(InitCL, DeviceNumbersThatSelectNothing)
{
  char platforms[160], devices_msg[160];
  snprintf(platforms, sizeof(platforms),
           "Error: Only %u platforms found. Cannot use platform 3 (bad parameter to option -d).\n",
           platform_count());
  struct row {
    int device_number;
    std::string err;
  } rows[] = {
      {10, "Error: No platform found\n"}, // device 1..10 asks for the AMD platform
      {35, platforms},
      {DEVICE_NUMBER_FIRST_GPU, "Error: No GPU device found (option -d g).\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.device_number);
    std::string out, err;
    EXPECT_EQ(init(r.device_number, &out, &err), 1);
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(cleanup_CL(), 0);
  }

  // A device number beyond the context's devices fails after the context.
  std::string out, err;
  EXPECT_EQ(init(11, &out, &err), 0);
  const unsigned count = device_count;
  EXPECT_EQ(cleanup_CL(), 0);
  snprintf(devices_msg, sizeof(devices_msg),
           "Error: Only %u devices found. Cannot use device %u (bad parameter to option -d).\n",
           count, count + 1);
  EXPECT_EQ(init(11 + (int)count, &out, &err), 1);
  EXPECT_EQ(err, devices_msg);
  EXPECT_EQ(out, "GPU not found, fallback to CPU.\n");
}

// Without -d (device 0) the AMD platform is asked for; on a machine without
// one (here PoCL only) the program used to stop with "No platform found".
// It now takes the first GPU of any platform, else the first device of the
// first platform (-d c: the first CPU device), and says which.
TEST_F(InitCL, WithoutAnAmdPlatformTheDefaultTakesTheFirstDevice)
{
  cl_platform_id ids[16];
  cl_uint n = 0;
  ASSERT_EQ(clGetPlatformIDs(16, ids, &n), CL_SUCCESS);
  for (cl_uint i = 0; i < n && i < 16; i++) {
    char vendor[128] = "";
    clGetPlatformInfo(ids[i], CL_PLATFORM_VENDOR, sizeof(vendor), vendor, NULL);
    if (std::string(vendor) == "Advanced Micro Devices, Inc.")
      GTEST_SKIP() << "an AMD platform exists: device 0 takes it";
  }
  bool has_gpu = false;
  for (cl_uint i = 0; i < n && i < 16; i++) {
    cl_device_id gpu;
    has_gpu = has_gpu || clGetDeviceIDs(ids[i], CL_DEVICE_TYPE_GPU, 1, &gpu, NULL) == CL_SUCCESS;
  }
  struct row {
    int device_number;
    std::string which;
  } const rows[] = {
      {0, has_gpu ? "its first GPU" : "its first device"},
      {DEVICE_NUMBER_CPU, "its first CPU device"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.device_number);
    std::string out, err;
    ASSERT_EQ(init(r.device_number, &out, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.rfind("No platform of \"Advanced Micro Devices, Inc.\": using platform ", 0), 0u)
        << out;
    EXPECT_NE(out.find("), " + r.which + ": " + device_info.name + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("GPU not found"), std::string::npos) << out;
    EXPECT_EQ(selected_device, 0u);
    EXPECT_NE(program, nullptr);
    EXPECT_EQ(cleanup_CL(), 0);
  }
}

TEST_F(InitCL, MissingKernelFile)
{
  std::string empty = make_temp_dir("device_init_empty");
  ASSERT_EQ(chdir(empty.c_str()), 0);
  std::string out, err;
  // EXPECT rather than ASSERT here, so that a failure still reaches the chdir back to the suite's
  // directory.
  EXPECT_EQ(init(11, &out, &err), 1);
  EXPECT_EQ(err, "\nKernel file \"tolvan_Kernels.cl\" not found, it needs to be in the same "
                 "directory as the executable.\n");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  remove_tree(empty);
}

TEST_F(InitCL, BuildFailurePrintsTheLog)
{
  const std::string good = read_file("tolvan_Kernels.cl");
  write_file("tolvan_Kernels.cl", good + "\n__kernel void broken( { this is not C }\n");
  std::string out, err;
  EXPECT_EQ(init(11, &out, &err), 1);
  // The good source is restored before any check, since a failing ASSERT returns at once and would
  // leave the broken file to the following tests.
  write_file("tolvan_Kernels.cl", good);
  EXPECT_NE(out.find(" \n\tBUILD OUTPUT\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" \tEND OF BUILD OUTPUT\n"), std::string::npos) << out;
  // The compiler itself may add its own summary to standard error before it.
  const std::string failed = "Error -11 (Build program failure): clBuildProgram\n";
  // Without this guard a shorter err would wrap the unsigned subtraction below, and substr would
  // throw.
  ASSERT_GE(err.size(), failed.size());
  EXPECT_EQ(err.substr(err.size() - failed.size()), failed);
}

TEST_F(InitCL, LogShownOnSuccessAtVerbosityThree)
{
  mystuff.verbosity = 3;
  mystuff.use_ifma = 0; // the same options on every CPU
  std::string out, err;
  ASSERT_EQ(init(11, &out, &err), 0) << err;
  // PoCL's compiler does not take -O3, so the options go without it.
  EXPECT_NE(out.find("Compiling kernels (build options: \"-I. -DVECTOR_SIZE=4 "
                     "-DMORE_CLASSES\"). \n\tBUILD OUTPUT\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" \tEND OF BUILD OUTPUT\n\n"), std::string::npos) << out;
}

TEST_F(InitCL, MissingKernelFailsCreation)
{
  const std::string good = read_file("tolvan_Kernels.cl");
  std::string source = good;
  // The 16 characters are exactly the text FAKE_15(cl_mg88). Without it the program still builds,
  // so the failure comes from clCreateKernel and not from the compiler.
  source.replace(source.find("FAKE_15(cl_mg88)"), 16, "");
  write_file("tolvan_Kernels.cl", source);
  std::string out, err;
  EXPECT_EQ(init(11, &out, &err), 1);
  write_file("tolvan_Kernels.cl", good);
  EXPECT_EQ(err, "Error -46 (Invalid kernel name): Creating Kernel cl_mg88 from program. "
                 "(clCreateKernel)\n");
}

TEST_F(InitCL, StreamBuffersAndTeardown)
{
  std::string out, err;
  // Called before init there is no context yet, and the stream set-up must report that and return
  // 1.
  capture_output([&] { EXPECT_EQ(init_CLstreams(0), 1); }, &out, &err);
  EXPECT_EQ(err, "invalid context.\n");

  ASSERT_EQ(init(11, &out, &err), 0);
  // Both values are set before init_CLstreams, which takes the number and size of the buffers from
  // them.
  mystuff.num_streams = MAX_STREAMS;
  mystuff.threads_per_grid = 8192;
  ASSERT_EQ(init_CLstreams(0), 0);
  for (int i = 0; i < MAX_STREAMS; i++) {
    EXPECT_NE(mystuff.h_ktab[i], nullptr);
    EXPECT_NE(mystuff.d_ktab[i], nullptr);
    EXPECT_EQ(mystuff.stream_status[i], STREAM_FREE);
    size_t size = 0;
    clGetMemObjectInfo(mystuff.d_ktab[i], CL_MEM_SIZE, sizeof(size), &size, NULL);
    // Each thread takes 4 bytes, so 8192 threads need 32768 bytes. size starts at 0, so a failed
    // query fails here too.
    EXPECT_EQ(size, 8192u * 4);
  }
  EXPECT_NE(mystuff.h_RES, nullptr);
  size_t size = 0;
  clGetMemObjectInfo(mystuff.d_RES, CL_MEM_SIZE, sizeof(size), &size, NULL);
  EXPECT_EQ(size, 128u);

  // Closed explicitly so the globals can be inspected: handles must be null afterwards, not merely
  // released. TearDown then closes a second time.
  ASSERT_EQ(cleanup_CL(), 0);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(program, nullptr);
  EXPECT_EQ(mystuff.h_RES, nullptr);
  for (int i = 0; i < MAX_STREAMS; i++)
    EXPECT_EQ(mystuff.d_ktab[i], nullptr);
  for (int row = 0; row < KERNEL_TABLE_ROWS; row++)
    EXPECT_EQ(kernel_table[row].kernel, nullptr);
}

// The GPU-sieve part of the stream set-up needs the real sieve kernels:
// tests/device_streams_gpu_sieve.cpp.

} // namespace
