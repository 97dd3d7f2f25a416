// The platform unit on Windows (built with MinGW-w64): the C runtime's
// descriptors over Win32 handles, MoveFileEx for atomic replace, LockFileEx,
// OpenProcess/GetProcessTimes for the holder of a lock, SetConsoleCtrlHandler
// for stop requests and SetThreadAffinityMask. See platform.h for the contract.
#ifdef _WIN32

#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

// msvcrt opens files and the standard streams in text mode, which would turn
// every "\n" of the results, checkpoint and work files into "\r\n" and make
// byte offsets differ from what was read. One switch for the whole process,
// before main runs and before any test opens a file.
static int binary_mode_for_everything = []() {
  _fmode = _O_BINARY;
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return 0;
}();

namespace {

HANDLE handle_of(int fd)
{
  return (HANDLE)_get_osfhandle(fd);
}

void set_errno_from_win32(DWORD error)
{
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME:
    errno = ENOENT;
    break;
  case ERROR_ALREADY_EXISTS:
  case ERROR_FILE_EXISTS:
    errno = EEXIST;
    break;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    errno = EACCES;
    break;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    errno = ENOSPC;
    break;
  default:
    errno = EIO;
  }
}

// FILETIME counts 100 ns steps from 1601; the Unix epoch is 11644473600 s later.
constexpr long long FILETIME_TO_UNIX_100NS = 116444736000000000LL;

long long filetime_100ns(const LARGE_INTEGER &t)
{
  return t.QuadPart;
}

int file_id_of_handle(HANDLE h, os_file_id *id)
{
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic))) {
    set_errno_from_win32(GetLastError());
    return -1;
  }
  id->volume = info.dwVolumeSerialNumber;
  id->index = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  id->change_ns = filetime_100ns(basic.ChangeTime) * 100;
  id->size = (long long)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
  id->modified_s = (filetime_100ns(basic.LastWriteTime) - FILETIME_TO_UNIX_100NS) / 10000000LL;
  id->links = (unsigned)info.nNumberOfLinks;
  return 0;
}

long long positioned_io(int fd, void *buf, size_t size, long long offset, bool writing)
{
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at;
  memset(&at, 0, sizeof(at));
  at.Offset = (DWORD)((uint64_t)offset & 0xFFFFFFFFu);
  at.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
  DWORD moved = 0;
  DWORD n = size > 0x7FFFFFFFu ? 0x7FFFFFFFu : (DWORD)size;
  BOOL ok = writing ? WriteFile(h, buf, n, &moved, &at) : ReadFile(h, buf, n, &moved, &at);
  if (!ok) {
    DWORD error = GetLastError();
    if (!writing && error == ERROR_HANDLE_EOF)
      return 0;
    set_errno_from_win32(error);
    return -1;
  }
  return (long long)moved;
}

void (*stop_handler)(int) = nullptr;
CRITICAL_SECTION stop_serialiser;
// Set for good by the first stop request; os_sleep_ms_or_until_stop waits on it.
HANDLE stop_event = nullptr;

// Runs on a thread of its own that the system starts for each event. Requests
// are handled one at a time, as the POSIX signal mask does there.
BOOL WINAPI on_console_event(DWORD event)
{
  int signal_number;
  switch (event) {
  case CTRL_C_EVENT:
    signal_number = SIGINT;
    break;
  case CTRL_BREAK_EVENT:
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    signal_number = SIGTERM;
    break;
  default:
    return FALSE;
  }
  EnterCriticalSection(&stop_serialiser);
  stop_handler(signal_number);
  LeaveCriticalSection(&stop_serialiser);
  SetEvent(stop_event);
  // Returning from a close, log-off or shutdown event lets the system end the
  // process; keep it alive a while so the class in progress can finish.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(5000);
  return TRUE;
}

// Lock files are opened through CreateFile with delete sharing: a waiter that
// reads a lock must not keep its holder from deleting it (the C runtime's own
// opens share no delete). Such a deleted file may linger, "delete pending",
// until the reader closes it; creating the name meanwhile is refused with
// ERROR_ACCESS_DENIED, which is the lock still being there.
int open_shared(const char *path, DWORD access, DWORD disposition, int flags)
{
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (disposition == CREATE_NEW && error == ERROR_ACCESS_DENIED &&
        (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ||
         GetLastError() == ERROR_ACCESS_DENIED))
      error = ERROR_FILE_EXISTS;
    set_errno_from_win32(error);
    return -1;
  }
  int fd = _open_osfhandle((intptr_t)h, flags | _O_BINARY);
  if (fd < 0)
    CloseHandle(h);
  return fd;
}

} // namespace

int os_open_read_nofollow(const char *path)
{
  return open_shared(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY);
}

int os_create_exclusive(const char *path)
{
  return open_shared(path, GENERIC_WRITE, CREATE_NEW, _O_WRONLY);
}

int os_create_truncate(const char *path)
{
  return open_shared(path, GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY);
}

int os_open_rw_create(const char *path)
{
  return open_shared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, _O_RDWR);
}

int os_write_all(int fd, const void *data, size_t size)
{
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    unsigned piece = size > 0x40000000u ? 0x40000000u : (unsigned)size;
    int n = _write(fd, p, piece);
    if (n <= 0)
      return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

long long os_pread(int fd, void *buf, size_t size, long long offset)
{
  return positioned_io(fd, buf, size, offset, false);
}

long long os_pwrite(int fd, const void *buf, size_t size, long long offset)
{
  return positioned_io(fd, const_cast<void *>(buf), size, offset, true);
}

int os_truncate(int fd, long long size)
{
  int r = _chsize_s(fd, size);
  if (r != 0) {
    errno = r;
    return -1;
  }
  return 0;
}

int os_file_size(int fd, long long *size, bool *regular)
{
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0)
    return -1;
  *size = (long long)st.st_size;
  *regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  return 0;
}

int os_sync(int fd)
{
  return _commit(fd);
}

int os_sync_stream(FILE *f)
{
  if (fflush(f) != 0)
    return -1;
  return _commit(_fileno(f));
}

int os_sync_directory(const char *dir)
{
  (void)dir;
  return 0;
}

int os_replace_file(const char *from, const char *to)
{
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  set_errno_from_win32(GetLastError());
  return -1;
}

int os_remove_file(const char *path)
{
  for (DWORD wait_ms = 1;; wait_ms *= 2) {
    if (DeleteFileA(path))
      return 0;
    DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || wait_ms > 512) {
      set_errno_from_win32(error);
      return -1;
    }
    Sleep(wait_ms);
  }
}

int os_hard_link(const char *existing, const char *new_name)
{
  if (CreateHardLinkA(new_name, existing, nullptr))
    return 0;
  set_errno_from_win32(GetLastError());
  return -1;
}

bool os_is_symlink(const char *path)
{
  (void)path;
  return false;
}

std::string os_resolve_path(const char *path)
{
  char full[MAX_PATH * 4];
  if (_fullpath(full, path, sizeof(full)) == nullptr)
    return std::string();
  return full;
}

void os_copy_permissions(int from_fd, int to_fd)
{
  (void)from_fd;
  (void)to_fd;
}

int os_file_id_of_fd(int fd, os_file_id *id)
{
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return file_id_of_handle(h, id);
}

int os_file_id_of_path(const char *path, os_file_id *id)
{
  // Opening for attributes only, with every kind of sharing, disturbs no
  // other process's use of the file; the reparse-point flag keeps a link
  // from being followed.
  HANDLE h = CreateFileA(
      path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_win32(GetLastError());
    return -1;
  }
  int r = file_id_of_handle(h, id);
  CloseHandle(h);
  return r;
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
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
    set_errno_from_win32(GetLastError());
    return -1;
  }
  const long long t =
      ((long long)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
  *ns = (t - FILETIME_TO_UNIX_100NS) * 100;
  return 0;
}

int os_create_private(const char *path)
{
  return open_shared(path, GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY);
}

int os_open_unnamed_in_dir(const char *dir)
{
  (void)dir;
  errno = EOPNOTSUPP;
  return -1;
}

int os_link_unnamed(int fd, const char *name)
{
  (void)fd;
  (void)name;
  errno = ENOSYS;
  return -1;
}

int os_try_lock(int fd)
{
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // Windows byte-range locks are mandatory: a lock on the data would keep
  // others from reading the holder's PID. Offset 2^62 is far past any data.
  OVERLAPPED at;
  memset(&at, 0, sizeof(at));
  at.OffsetHigh = 0x40000000u;
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return 0;
  DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
    return 1;
  set_errno_from_win32(error);
  return -1;
}

std::string os_host_name(void)
{
  char host[256] = "";
  DWORD size = sizeof(host);
  if (!GetComputerNameExA(ComputerNameDnsHostname, host, &size))
    host[0] = '\0';
  host[sizeof(host) - 1] = '\0';
  for (char *p = host; *p != '\0'; p++)
    if (*p == ' ' || *p == '\n' || *p == '/')
      *p = '_';
  return host[0] != '\0' ? host : "unknown-host";
}

long os_process_id(void)
{
  return (long)GetCurrentProcessId();
}

int os_process_exists(long pid)
{
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
  if (h == nullptr)
    return GetLastError() == ERROR_INVALID_PARAMETER ? 0 : -1;
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  if (!ok)
    return -1;
  return code == STILL_ACTIVE ? 1 : 0;
}

time_t os_process_start_time(long pid)
{
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
  if (h == nullptr)
    return 0;
  FILETIME created, ended, kernel, user;
  BOOL ok = GetProcessTimes(h, &created, &ended, &kernel, &user);
  CloseHandle(h);
  if (!ok)
    return 0;
  long long t = ((long long)created.dwHighDateTime << 32) | created.dwLowDateTime;
  return (time_t)((t - FILETIME_TO_UNIX_100NS) / 10000000LL);
}

void os_install_stop_handler(void (*handler)(int))
{
  static bool installed = false;
  stop_handler = handler;
  if (installed)
    return;
  installed = true;
  InitializeCriticalSection(&stop_serialiser);
  stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void os_write_stdout_raw(const char *text, size_t length)
{
  while (length > 0) {
    int n = _write(1, text, (unsigned)length);
    if (n <= 0)
      return;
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
  DWORD_PTR m = (DWORD_PTR)(mask & 0xFFFFFFFFu);
  if (SetThreadAffinityMask(GetCurrentThread(), m) != 0)
    return 0;
  errno = EINVAL;
  return -1;
}

std::string os_executable_path(void)
{
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(NULL, path, sizeof(path));
  if (n == 0 || n >= sizeof(path))
    return "";
  return std::string(path, n);
}

// One argument as the C runtime's command-line parser reads it back:
// quoted, with the backslashes before a quote (and before the closing quote)
// doubled and every quote escaped.
static void append_quoted_argument(std::string *line, const char *arg)
{
  *line += '"';
  size_t backslashes = 0;
  for (const char *c = arg; *c != '\0'; c++) {
    if (*c == '\\') {
      backslashes++;
      continue;
    }
    if (*c == '"')
      line->append(2 * backslashes + 1, '\\');
    else
      line->append(backslashes, '\\');
    backslashes = 0;
    *line += *c;
  }
  line->append(2 * backslashes, '\\');
  *line += '"';
}

int os_spawn_quiet(const char *exe, char *const argv[], const char *name, const char *value,
                   os_child *child)
{
  std::string line;
  for (int i = 0; argv[i] != NULL; i++) {
    if (i > 0)
      line += ' ';
    append_quoted_argument(&line, argv[i]);
  }
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
  HANDLE null_in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, NULL);
  HANDLE null_out = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_EXISTING, 0, NULL);
  if (null_in == INVALID_HANDLE_VALUE || null_out == INVALID_HANDLE_VALUE) {
    if (null_in != INVALID_HANDLE_VALUE)
      CloseHandle(null_in);
    if (null_out != INVALID_HANDLE_VALUE)
      CloseHandle(null_out);
    return -1;
  }
  STARTUPINFOA start;
  memset(&start, 0, sizeof(start));
  start.cb = sizeof(start);
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = null_in;
  start.hStdOutput = null_out;
  start.hStdError = null_out;
  PROCESS_INFORMATION info;
  // The child inherits the environment block of the moment it starts; the
  // variable is set for that moment only and then given its old value back.
  char old_value[32768];
  const DWORD old_length = GetEnvironmentVariableA(name, old_value, sizeof(old_value));
  SetEnvironmentVariableA(name, value);
  const BOOL started = CreateProcessA(exe, &line[0], NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL,
                                      NULL, &start, &info);
  SetEnvironmentVariableA(name, old_length > 0 && old_length < sizeof(old_value) ? old_value
                                                                                 : NULL);
  CloseHandle(null_in);
  CloseHandle(null_out);
  if (!started)
    return -1;
  CloseHandle(info.hThread);
  *child = (os_child)info.hProcess;
  return 0;
}

int os_child_ended(os_child child)
{
  const DWORD r = WaitForSingleObject((HANDLE)child, 0);
  if (r == WAIT_TIMEOUT)
    return 0;
  CloseHandle((HANDLE)child);
  return r == WAIT_OBJECT_0 ? 1 : -1;
}

void os_child_kill(os_child child)
{
  TerminateProcess((HANDLE)child, 1);
  WaitForSingleObject((HANDLE)child, INFINITE);
  CloseHandle((HANDLE)child);
}

unsigned os_cpus_of_this_thread(void)
{
  // A thread's own mask can only be read by setting another one, which hands
  // back the old: set the process's (a superset), then put the old one back.
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
    return 1;
  DWORD_PTR mask = SetThreadAffinityMask(GetCurrentThread(), process);
  if (mask == 0)
    mask = process;
  else
    SetThreadAffinityMask(GetCurrentThread(), mask);
  unsigned n = 0;
  for (; mask != 0; mask &= mask - 1)
    n++;
  return n;
}

uint64_t os_monotonic_ns(void)
{
  static LARGE_INTEGER frequency = {};
  if (frequency.QuadPart == 0)
    QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Whole seconds and the remainder apart, so that the product cannot overflow.
  const uint64_t f = (uint64_t)frequency.QuadPart, c = (uint64_t)now.QuadPart;
  return c / f * 1000000000u + c % f * 1000000000u / f;
}

void os_sleep_ms(unsigned long ms)
{
  Sleep((DWORD)ms);
}

void os_sleep_ms_or_until_stop(unsigned long ms)
{
  if (stop_event == nullptr)
    Sleep((DWORD)ms);
  else
    WaitForSingleObject(stop_event, (DWORD)ms);
}

int os_local_time(time_t t, struct tm *out)
{
  return localtime_s(out, &t) == 0 ? 0 : -1;
}

int os_utc_time(time_t t, struct tm *out)
{
  return gmtime_s(out, &t) == 0 ? 0 : -1;
}

// msvcrt has no strftime_l to link against; the names of the C locale are
// spelled out here for the conversions the program uses, and any other is
// handed to strftime (the program never changes the process's locale).
size_t os_strftime_c(char *out, size_t size, const char *format, const struct tm *tm)
{
  static const char *const weekday[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const month[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string text;
  for (const char *p = format; *p != '\0'; p++) {
    if (*p != '%' || p[1] == '\0') {
      text += *p;
      continue;
    }
    char piece[64];
    const char code = *++p;
    switch (code) {
    case 'a':
      snprintf(piece, sizeof(piece), "%s",
               tm->tm_wday >= 0 && tm->tm_wday < 7 ? weekday[tm->tm_wday] : "?");
      break;
    case 'b':
      snprintf(piece, sizeof(piece), "%s",
               tm->tm_mon >= 0 && tm->tm_mon < 12 ? month[tm->tm_mon] : "?");
      break;
    case 'd':
      snprintf(piece, sizeof(piece), "%02d", tm->tm_mday);
      break;
    case 'H':
      snprintf(piece, sizeof(piece), "%02d", tm->tm_hour);
      break;
    case 'M':
      snprintf(piece, sizeof(piece), "%02d", tm->tm_min);
      break;
    case 'S':
      snprintf(piece, sizeof(piece), "%02d", tm->tm_sec);
      break;
    case 'm':
      snprintf(piece, sizeof(piece), "%02d", tm->tm_mon + 1);
      break;
    case 'Y':
      snprintf(piece, sizeof(piece), "%d", tm->tm_year + 1900);
      break;
    case '%':
      snprintf(piece, sizeof(piece), "%%");
      break;
    default: {
      const char one[3] = {'%', code, '\0'};
      if (strftime(piece, sizeof(piece), one, tm) == 0)
        piece[0] = '\0';
    }
    }
    text += piece;
  }
  // As strftime: 0 and an unspecified buffer when the result does not fit.
  if (text.size() + 1 > size)
    return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return text.size();
}

#endif // _WIN32
