// Every operating-system call tolvan makes, behind one small interface: durable
// writes and directory sync, atomic replace, positioned I/O, file locks, host
// and process identity, the stop handler, CPU affinity and locale-free time.
// platform_posix.cpp implements it for Linux, platform_windows.cpp for Windows
// (MinGW-w64); the rest of the program is written once against this header.
// Descriptors are the C runtime's int descriptors on both systems; functions
// return 0 on success and -1 with errno set on failure unless stated otherwise.
// On Windows the unit puts every stream and descriptor of the process in binary
// mode before main runs, so files and standard output hold "\n" as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

// read, write, close and unlink of descriptors and names keep their POSIX
// names on both systems (msvcrt has them in io.h).
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

// Opens an existing file for reading without following a symbolic link (where
// the system has them), in binary mode; -1 with errno on failure.
int os_open_read_nofollow(const char *path);

// Creates `path` only if it does not exist (O_CREAT|O_EXCL), write-only, binary,
// with owner read/write permission; -1 with errno EEXIST when it exists.
int os_create_exclusive(const char *path);

// Opens `path` for writing, creating or truncating it, binary.
int os_create_truncate(const char *path);

// Opens or creates `path` for reading and writing without truncating it,
// binary and not inherited by child processes.
int os_open_rw_create(const char *path);

// Writes all of `size` bytes at the current position, retrying short writes
// and interruptions; 0 when everything was written.
int os_write_all(int fd, const void *data, size_t size);

// Reads and writes at an offset without moving the file position (POSIX) or
// with it moved (Windows); the number of bytes moved, or -1.
long long os_pread(int fd, void *buf, size_t size, long long offset);
long long os_pwrite(int fd, const void *buf, size_t size, long long offset);

// Cuts or extends the file to `size` bytes.
int os_truncate(int fd, long long size);

// Size of an open file; *regular tells whether it is a regular file.
int os_file_size(int fd, long long *size, bool *regular);

// The data of an open descriptor or stream reaches the disk (fsync; on
// Windows FlushFileBuffers). os_sync_stream flushes stdio first.
int os_sync(int fd);
int os_sync_stream(FILE *f);

// Makes the names in `dir` (renames, new files, links) durable. Windows has no
// directory sync (NTFS journals its metadata): there this is a no-op.
int os_sync_directory(const char *dir);

// Replaces `to` by `from` in one step: `to` is either the old or the new file
// at every instant. On Windows `to` must not be open in this process (the C
// runtime opens files without delete sharing).
int os_replace_file(const char *from, const char *to);

// Removes the name `path` (unlink). On Windows a file that another program
// has open without delete sharing cannot be removed: the removal is retried
// for up to a second, since such readers (a tool reading a lock) are brief.
int os_remove_file(const char *path);

// A second name `new_name` for the file `existing`; errno ENOENT when
// `existing` does not exist.
int os_hard_link(const char *existing, const char *new_name);

// Whether `path` is a symbolic link (never on Windows, where the work file is
// used as named).
bool os_is_symlink(const char *path);

// The absolute path of `path` with links resolved; empty on failure.
std::string os_resolve_path(const char *path);

// Gives the file `to_fd` the permission bits of `from_fd` (no-op on Windows).
void os_copy_permissions(int from_fd, int to_fd);

// Which file a name or descriptor is, and its state, by the same call for both
// so that the two can be compared: a waiter removes exactly the lock it judged.
struct os_file_id {
  uint64_t volume;      // device / volume serial number
  uint64_t index;       // inode / file index
  long long change_ns;  // status change time (ctime / ChangeTime)
  long long size;       // bytes
  long long modified_s; // last data change, seconds since the epoch
  unsigned links;       // names the file has (hard links)
};
int os_file_id_of_fd(int fd, os_file_id *id);
int os_file_id_of_path(const char *path, os_file_id *id); // does not follow a link
bool os_same_file_state(const os_file_id &a, const os_file_id &b);
// Whether the two are one file (volume and index), whatever its state.
bool os_same_file(const os_file_id &a, const os_file_id &b);

// A new file for writing, private to this process: created or truncated,
// owner read/write only, not through a symbolic link.
int os_create_private(const char *path);

// A file without a name in folder `dir` (Linux O_TMPFILE), which
// os_link_unnamed can give a name later; -1 (errno EOPNOTSUPP) where the
// system or the file system offers none (always on Windows). os_link_unnamed
// fails with EEXIST when `name` exists.
int os_open_unnamed_in_dir(const char *dir);
int os_link_unnamed(int fd, const char *name);

// When the file `path` (a link followed) last changed, in nanoseconds since
// the epoch, at the resolution the file system keeps.
int os_modified_ns(const char *path, long long *ns);

// An advisory exclusive lock on an open file, held until the descriptor is
// closed (also by a crash). 0 taken, 1 held by another process, -1 with errno.
// On Windows the locked byte lies far past the data, so that the holder's
// PID written at the start of the file stays readable to others.
int os_try_lock(int fd);

// This machine's host name without blanks, line breaks or slashes, so that it
// can stand in a file name and a lock's text ("unknown-host" when
// it cannot be told), and this process's ID.
std::string os_host_name(void);
long os_process_id(void);

// 1 when a process `pid` exists on this host, 0 when it surely does not, -1
// when that cannot be told (for example it belongs to another user).
int os_process_exists(long pid);

// When process `pid` started, in seconds since the epoch; 0 when unknown.
time_t os_process_start_time(long pid);

// Calls handler(SIGINT) on Ctrl-C and handler(SIGTERM) on a termination
// request (on Windows: Ctrl-C, Ctrl-Break, closing the console, log-off and
// shutdown). The handler stays installed; while it runs, further requests wait
// (POSIX: both signals are masked; Windows: requests are serialised). The
// handler may use only os_write_stdout_raw and os_exit_now.
void os_install_stop_handler(void (*handler)(int));

// An unbuffered write to standard output, safe inside the stop handler.
void os_write_stdout_raw(const char *text, size_t length);

// Ends the process at once with `status`, without running exit handlers.
[[noreturn]] void os_exit_now(int status);

// Restricts the calling thread to the CPUs whose bits are set in `mask`
// (CPUs 0 to 31); -1 with errno when the system refuses.
int os_set_cpu_affinity(uint64_t mask);

// How many CPUs the calling thread may run on (at least 1).
unsigned os_cpus_of_this_thread(void);

// Helper copies of this program: the path that starts it again ("" when it
// cannot be told), a start with this process's environment plus `name`=`value`
// and standard input and output on the null device (0 when it runs), a look
// whether it has ended (1 ended and reaped, 0 running, -1 error) and an end
// at once, reaped. A child is a PID on POSIX and a process handle on Windows.
typedef intptr_t os_child;
std::string os_executable_path(void);
int os_spawn_quiet(const char *exe, char *const argv[], const char *name, const char *value,
                   os_child *child);
int os_child_ended(os_child child);
void os_child_kill(os_child child);

// A monotonic clock in nanoseconds from an arbitrary origin (CLOCK_MONOTONIC;
// QueryPerformanceCounter on Windows), and a sleep of whole milliseconds that
// a stop signal does not cut short.
uint64_t os_monotonic_ns(void);
void os_sleep_ms(unsigned long ms);
// As os_sleep_ms, but a stop request (see os_install_stop_handler) ends the
// sleep early: on POSIX the signal interrupts it, on Windows the console
// handler wakes it; once a request has come, it returns at once.
void os_sleep_ms_or_until_stop(unsigned long ms);

// Local and UTC calendar time of `t`; 0 on success.
int os_local_time(time_t t, struct tm *out);
int os_utc_time(time_t t, struct tm *out);

// strftime in the "C" locale, whatever the process's locale is.
size_t os_strftime_c(char *out, size_t size, const char *format, const struct tm *tm);
