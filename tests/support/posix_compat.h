// The few POSIX calls the end-to-end and file tests use for set-up, spelled
// for Windows (msvcrt) when the tests are built there; nothing on POSIX.
#pragma once

#ifdef _WIN32
#include <cstdlib>
#include <ctime>
#include <direct.h>
#include <io.h>
#include <sys/utime.h>

inline int mkdir(const char *path, int mode)
{
  (void)mode; // Windows folders have no permission bits
  return _mkdir(path);
}

inline int setenv(const char *name, const char *value, int overwrite)
{
  if (!overwrite && getenv(name) != nullptr)
    return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char *name)
{
  return _putenv_s(name, "");
}

// Sets both times of `path` to the whole seconds of times[1] (Windows keeps
// no separate access time worth setting here); dirfd and flags are ignored.
#define AT_FDCWD (-100)
inline int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags)
{
  (void)dirfd;
  (void)flags;
  struct _utimbuf t = {times[1].tv_sec, times[1].tv_sec};
  return _utime(path, &t);
}

inline struct tm *gmtime_r(const time_t *t, struct tm *out)
{
  return gmtime_s(out, t) == 0 ? out : nullptr;
}
#endif
