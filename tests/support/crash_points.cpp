// The wrapped file operations of crash_points.h: each counts down and kills
// the process at zero, then calls the C library's function found by dlsym.
#include "support/crash_points.h"

#ifndef _WIN32
#include <csignal>
#include <dlfcn.h>
#include <unistd.h>

namespace {
long crash_countdown = -1; // -1: never crash

void crash_point(void)
{
  if (crash_countdown >= 0 && crash_countdown-- == 0)
    kill(getpid(), SIGKILL);
}

template <typename F> F real_function(const char *name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

void crash_before_durable_step(long n)
{
  crash_countdown = n;
}

extern "C" int rename(const char *from, const char *to)
{
  static auto real = real_function<int (*)(const char *, const char *)>("rename");
  crash_point();
  return real(from, to);
}

extern "C" int link(const char *from, const char *to) noexcept
{
  static auto real = real_function<int (*)(const char *, const char *)>("link");
  crash_point();
  return real(from, to);
}

extern "C" int unlink(const char *name) noexcept
{
  static auto real = real_function<int (*)(const char *)>("unlink");
  crash_point();
  return real(name);
}

extern "C" int remove(const char *name)
{
  static auto real = real_function<int (*)(const char *)>("remove");
  crash_point();
  return real(name);
}

extern "C" int fsync(int fd)
{
  static auto real = real_function<int (*)(int)>("fsync");
  crash_point();
  return real(fd);
}
#endif
