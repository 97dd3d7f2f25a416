// CPUID and XGETBV probes, and the choice of the kernels' arithmetic from them and the device.
#include "opencl/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <cstdint>

// XCR0 bits the OS must enable for zmm code: SSE, AVX, opmask, upper halves of zmm0-15, zmm16-31.
constexpr uint64_t XCR0_AVX512_STATE = 0xE6;

static uint64_t read_xcr0(void)
{
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return ((uint64_t)hi << 32) | lo;
}

int host_cpu_has_ifma(void)
{
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE))
    return 0;
  if ((read_xcr0() & XCR0_AVX512_STATE) != XCR0_AVX512_STATE)
    return 0;
  if (__get_cpuid_max(0, nullptr) < 7)
    return 0;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX512F) && (b & bit_AVX512IFMA) ? 1 : 0;
}
#else
int host_cpu_has_ifma(void)
{
  return 0;
}
#endif

int kernel_arithmetic_for(const mystuff_t *ms, cl_device_id device)
{
#if defined(__x86_64__)
  cl_device_type type = 0;
  cl_bool unified = CL_FALSE;
  if (clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof(type), &type, NULL) != CL_SUCCESS ||
      !(type & CL_DEVICE_TYPE_CPU))
    return ARITH_PORTABLE;
  // A CPU device that does not share the host's memory is not this CPU (a remote runtime).
  if (clGetDeviceInfo(device, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof(unified), &unified, NULL) !=
          CL_SUCCESS ||
      !unified)
    return ARITH_CPU;
  return ms->use_ifma && host_cpu_has_ifma() ? ARITH_CPU_IFMA : ARITH_CPU;
#else
  (void)ms;
  (void)device;
  return ARITH_PORTABLE;
#endif
}

const char *kernel_arithmetic_name(const mystuff_t *ms)
{
  if (ms->kernel_arithmetic == ARITH_CPU_IFMA)
    return "CPU, AVX-512 IFMA (2 x 52-bit limbs)";
  if (ms->kernel_arithmetic == ARITH_PORTABLE)
    return "portable (32-bit limbs)";
  if (!ms->use_ifma && host_cpu_has_ifma())
    return "CPU vector limbs (AVX-512 IFMA off: UseIFMA=0)";
  return "CPU vector limbs (no AVX-512 IFMA)";
}
