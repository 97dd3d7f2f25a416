// The platform unit on Linux (and other POSIX systems): fsync, rename, link,
// pread/pwrite, flock, kill(pid, 0), /proc start times, sigaction,
// sched_setaffinity and strftime_l. See platform.h for the contract.
#ifndef _WIN32

#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int os_open_read_nofollow(const char *path)
{
  return open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int os_create_exclusive(const char *path)
{
  return open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
}

int os_create_truncate(const char *path)
{
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int os_open_rw_create(const char *path)
{
  return open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

int os_write_all(int fd, const void *data, size_t size)
{
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

long long os_pread(int fd, void *buf, size_t size, long long offset)
{
  return pread(fd, buf, size, (off_t)offset);
}

long long os_pwrite(int fd, const void *buf, size_t size, long long offset)
{
  return pwrite(fd, buf, size, (off_t)offset);
}

int os_truncate(int fd, long long size)
{
  return ftruncate(fd, (off_t)size);
}

int os_file_size(int fd, long long *size, bool *regular)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -1;
  *size = (long long)st.st_size;
  *regular = S_ISREG(st.st_mode);
  return 0;
}

int os_sync(int fd)
{
  return fsync(fd);
}

int os_sync_stream(FILE *f)
{
  if (fflush(f) != 0)
    return -1;
  return fsync(fileno(f));
}

int os_sync_directory(const char *dir)
{
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int r = fsync(fd);
  close(fd);
  return r;
}

int os_replace_file(const char *from, const char *to)
{
  return rename(from, to);
}

int os_remove_file(const char *path)
{
  return unlink(path);
}

int os_hard_link(const char *existing, const char *new_name)
{
  return link(existing, new_name);
}

bool os_is_symlink(const char *path)
{
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

std::string os_resolve_path(const char *path)
{
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr)
    return std::string();
  std::string r = resolved;
  free(resolved);
  return r;
}

void os_copy_permissions(int from_fd, int to_fd)
{
  struct stat st;
  if (fstat(from_fd, &st) == 0)
    fchmod(to_fd, st.st_mode & 07777);
}

static void file_id_from_stat(const struct stat &st, os_file_id *id)
{
  id->volume = (uint64_t)st.st_dev;
  id->index = (uint64_t)st.st_ino;
  id->change_ns = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  id->size = (long long)st.st_size;
  id->modified_s = (long long)st.st_mtime;
  id->links = (unsigned)st.st_nlink;
}

int os_file_id_of_fd(int fd, os_file_id *id)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -1;
  file_id_from_stat(st, id);
  return 0;
}

int os_file_id_of_path(const char *path, os_file_id *id)
{
  struct stat st;
  if (lstat(path, &st) != 0)
    return -1;
  file_id_from_stat(st, id);
  return 0;
}

bool os_same_file_state(const os_file_id &a, const os_file_id &b)
{
  return a.volume == b.volume && a.index == b.index && a.change_ns == b.change_ns &&
         a.size == b.size;
}

bool os_same_file(const os_file_id &a, const os_file_id &b)
{
  return a.volume == b.volume && a.index == b.index;
}

int os_modified_ns(const char *path, long long *ns)
{
  struct stat st;
  if (stat(path, &st) != 0)
    return -1;
  *ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  return 0;
}

int os_create_private(const char *path)
{
  return open(path, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int os_open_unnamed_in_dir(const char *dir)
{
#ifdef O_TMPFILE
  return open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
  (void)dir;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int os_link_unnamed(int fd, const char *name)
{
  char self[64];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

int os_try_lock(int fd)
{
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    return errno == EWOULDBLOCK ? 1 : -1;
  }
  return 0;
}

std::string os_host_name(void)
{
  char host[256] = "";
  if (gethostname(host, sizeof(host) - 1) != 0)
    host[0] = '\0';
  host[sizeof(host) - 1] = '\0';
  for (char *p = host; *p != '\0'; p++)
    if (*p == ' ' || *p == '\n' || *p == '/')
      *p = '_';
  return host[0] != '\0' ? host : "unknown-host";
}

long os_process_id(void)
{
  return (long)getpid();
}

int os_process_exists(long pid)
{
  if (kill((pid_t)pid, 0) == 0)
    return 1;
  return errno == ESRCH ? 0 : -1;
}

time_t os_process_start_time(long pid)
{
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return 0;
  char text[1024];
  size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[n] = '\0';
  // The command name in parentheses may hold blanks; the fields after it are
  // numbers, the start time (in clock ticks since boot) is the 20th of them.
  const char *p = strrchr(text, ')');
  unsigned long long ticks = 0;
  for (int field = 0; p != nullptr && field < 20; field++)
    p = strchr(p + 1, ' ');
  if (p == nullptr || sscanf(p + 1, "%llu", &ticks) != 1)
    return 0;
  f = fopen("/proc/stat", "r");
  if (f == nullptr)
    return 0;
  char line[256];
  long long boot = 0;
  while (fgets(line, sizeof(line), f) != nullptr)
    if (sscanf(line, "btime %lld", &boot) == 1)
      break;
  fclose(f);
  long hz = sysconf(_SC_CLK_TCK);
  if (boot <= 0 || hz <= 0)
    return 0;
  return (time_t)(boot + (long long)(ticks / (unsigned long long)hz));
}

void os_install_stop_handler(void (*handler)(int))
{
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  // No SA_RESETHAND: the handler stays installed. SA_RESTART: a request must
  // not make a blocking read or write of the work, results or checkpoint files
  // fail with EINTR half way. Both stop signals are blocked while it runs, so
  // its read-modify-write of the request count cannot be interleaved.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void os_write_stdout_raw(const char *text, size_t length)
{
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, text, length);
    if (n <= 0)
      return; // nothing sensible to do about a broken stdout inside a handler
    text += n;
    length -= (size_t)n;
  }
}

void os_exit_now(int status)
{
  _exit(status);
}

int os_set_cpu_affinity(uint64_t mask)
{
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 32; cpu++)
    if (mask & ((uint64_t)1 << cpu))
      CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set);
}

unsigned os_cpus_of_this_thread(void)
{
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0)
    return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? (unsigned)n : 1u;
}

std::string os_executable_path(void)
{
  return "/proc/self/exe";
}

int os_spawn_quiet(const char *exe, char *const argv[], const char *name, const char *value,
                   os_child *child)
{
  std::vector<std::string> settings;
  const std::string prefix = std::string(name) + "=";
  for (char **e = environ; *e != nullptr; e++)
    if (strncmp(*e, prefix.c_str(), prefix.size()) != 0)
      settings.push_back(*e);
  settings.push_back(prefix + value);
  std::vector<char *> env;
  for (std::string &s : settings)
    env.push_back(&s[0]);
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int r = posix_spawn(&pid, exe, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0)
    return -1;
  *child = (os_child)pid;
  return 0;
}

int os_child_ended(os_child child)
{
  const pid_t r = waitpid((pid_t)child, nullptr, WNOHANG);
  return r == 0 ? 0 : r == (pid_t)child ? 1 : -1;
}

void os_child_kill(os_child child)
{
  kill((pid_t)child, SIGKILL);
  waitpid((pid_t)child, nullptr, 0);
}

uint64_t os_monotonic_ns(void)
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void os_sleep_ms(unsigned long ms)
{
  timespec want = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  timespec left;
  // A stop signal interrupts nanosleep even with SA_RESTART; sleep the rest.
  while (nanosleep(&want, &left) != 0 && errno == EINTR)
    want = left;
}

void os_sleep_ms_or_until_stop(unsigned long ms)
{
  timespec want = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  nanosleep(&want, nullptr);
}

int os_local_time(time_t t, struct tm *out)
{
  return localtime_r(&t, out) != nullptr ? 0 : -1;
}

int os_utc_time(time_t t, struct tm *out)
{
  return gmtime_r(&t, out) != nullptr ? 0 : -1;
}

size_t os_strftime_c(char *out, size_t size, const char *format, const struct tm *tm)
{
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  if (c_locale == (locale_t)0)
    return strftime(out, size, format, tm);
  return strftime_l(out, size, format, tm, c_locale);
}

#endif // !_WIN32
