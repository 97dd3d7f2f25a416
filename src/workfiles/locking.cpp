// Lock files for the work file, add-file and results file. A lock is the
// existence of "<path>.lck"; of several processes only one can make it exist,
// the others poll with a growing sleep. This process's locks are never empty:
// "<pid> <host>" is written into a file that has no name yet (or a private
// temporary name) and only then linked to the lock name, which fails when the
// name exists, so the lock appears complete or not at all. The holder also
// keeps an flock on it, which the kernel drops when the holder dies. A waiter
// may therefore read every lock: an empty or unreadable one was made by
// another program (AutoPrimeNet makes its locks empty and holds them while it
// talks to the server) and is waited for; one whose process has died on this
// host is removed, by the one waiter that holds its flock and only while the
// name still names the file judged. The table remembers, per open stream,
// whether this process made the lock, so that a lock file made by somebody
// else is never deleted here.
#include "workfiles/locking.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/stop.h"

void (*lock_test_pause)(int point) = nullptr;

namespace {

struct lock_entry {
  FILE *stream;
  int lock_fd; // -1 when the lock file could not be created (file used unlocked)
  char lock_name[LOCKED_PATH_MAX + 5 + 1];
};

lock_entry lock_table[LOCKED_FILES_MAX];
int locks_used = 0;
bool a_wait_was_stopped = false;

bool start_directory_known = false;
std::string start_directory;

// The first wait is short because locks are normally held for milliseconds;
// a lock held longer (another process appending a big block) gets polled less
// and less often, but never less than once a second.
constexpr int LOCK_WAIT_FIRST_MS = 1;
constexpr int LOCK_WAIT_MAX_MS = 1000;

// Another program's lock held briefly needs no explanation; one that has
// stood this long gets the message that names its likely holder.
constexpr int FOREIGN_LOCK_EXPLAINED_AFTER_S = 2;

// The boot time is known to the second and the start to a clock tick, so a
// process counts as younger than a lock only by more than this.
constexpr int PROCESS_START_SLACK_S = 2;

// --- The operating-system calls of this unit ---------------------------------

std::string this_host(void)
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

// 1 when `pid` names no process on this host.
bool process_is_gone(int pid)
{
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// When the process `pid` started, in seconds since the epoch, from /proc;
// 0 when that cannot be told (no /proc, the process just ended).
time_t process_start_time(int pid)
{
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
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

// The flock that marks a live holder. 0 taken, 1 held by another open file
// (a live holder, or a waiter removing it), -1 the file system offers none.
int try_flock(int fd)
{
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return 0;
    if (errno == EINTR)
      continue;
    return errno == EWOULDBLOCK ? 1 : -1;
  }
}

bool write_all_fd(int fd, const std::string &text)
{
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += (size_t)n;
  }
  return true;
}

// A file in `dir` for a lock's content before it gets the lock name: without
// a name where the system offers that (a kill leaves nothing behind), else
// under a name private to this process. *temp_name is empty for the first.
int open_lock_draft(const std::string &dir, std::string *temp_name)
{
#ifdef O_TMPFILE
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    temp_name->clear();
    return fd;
  }
#endif
  *temp_name = dir + "/.tolvan-lock-" + this_host() + "-" + std::to_string((long)getpid());
  return open(temp_name->c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Gives the draft the lock name; fails with EEXIST when the name is taken.
// 0 or an errno.
int link_lock_draft(int fd, const std::string &temp_name, const char *lock_name)
{
  int r;
  if (temp_name.empty()) {
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    r = linkat(AT_FDCWD, self, AT_FDCWD, lock_name, AT_SYMLINK_FOLLOW);
  } else {
    r = link(temp_name.c_str(), lock_name);
  }
  if (r == 0)
    return 0;
  int err = errno;
  // Over NFS a link that succeeded may be reported as failed; the link count
  // of the draft tells.
  struct stat st;
  if (err != EEXIST && !temp_name.empty() && fstat(fd, &st) == 0 && st.st_nlink == 2)
    return 0;
  return err;
}

void discard_lock_draft(int fd, const std::string &temp_name)
{
  if (!temp_name.empty())
    unlink(temp_name.c_str());
  close(fd);
}

// Where hard links are not offered (FAT, some network shares): create the
// lock name itself. A kill before the write then leaves an empty lock, which
// waiters take for another program's and wait for, with a message.
int create_lock_in_place(const char *lock_name, const std::string &id)
{
  int fd;
  while ((fd = open(lock_name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)) < 0)
    if (errno != EINTR)
      return -1;
  try_flock(fd);
  // Without it the lock still holds; a waiter only cannot tell that it is stale.
  (void)write_all_fd(fd, id);
  return fd;
}

bool link_unsupported(int err)
{
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV ||
         err == ENOENT; // no /proc for the unnamed draft
}

// 1 when `name` is still the file open as `fd` (same device and inode).
bool names_file(const char *name, int fd)
{
  struct stat by_name, by_fd;
  return lstat(name, &by_name) == 0 && fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
         by_name.st_ino == by_fd.st_ino;
}

// Sleeps, but returns early when a stop request arrives (the handler's
// signal interrupts the sleep).
void sleep_ms(int ms)
{
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// --- Making, judging and removing locks ---------------------------------------

std::string directory_of(const char *path)
{
  const char *slash = strrchr(path, '/');
  if (slash == nullptr)
    return ".";
  if (slash == path)
    return "/";
  return std::string(path, (size_t)(slash - path));
}

// Makes the lock with this process's identity in it, complete from the moment
// it has its name. The descriptor (holding the flock), or -1 with errno.
int create_lock(const char *lock_name)
{
  const std::string id = std::to_string((long)getpid()) + " " + this_host() + "\n";
  std::string temp_name;
  int fd = open_lock_draft(directory_of(lock_name), &temp_name);
  if (fd < 0)
    return create_lock_in_place(lock_name, id);
  // Synced before it gets its name, so that not even a power cut can leave
  // the name with an empty file behind.
  try_flock(fd);
  int err = 0;
  if (!write_all_fd(fd, id) || fsync(fd) != 0)
    err = errno != 0 ? errno : EIO;
  if (err == 0)
    err = link_lock_draft(fd, temp_name, lock_name);
  if (err == 0) {
    if (!temp_name.empty())
      unlink(temp_name.c_str()); // the lock name keeps the file
    return fd;
  }
  discard_lock_draft(fd, temp_name);
  if (link_unsupported(err))
    return create_lock_in_place(lock_name, id);
  errno = err;
  return -1;
}

// What a waiter learns from a lock file it could not create.
constexpr int HOLDER_ALIVE = 0;     // a live process holds it: wait
constexpr int HOLDER_DEAD = 1;      // its process no longer exists on this host: remove it
constexpr int HOLDER_ELSEWHERE = 2; // held from another host: cannot tell, wait
constexpr int HOLDER_FOREIGN = 3;   // empty or not ours (another program): wait
constexpr int HOLDER_GONE = 4;      // the lock vanished meanwhile: try again

struct holder_info {
  int fd = -1; // the lock file judged, kept open so that it stays the same file
  int pid = 0;
  std::string host;
  bool explain = false; // a foreign lock old enough to be explained
};

int examine_lock(const char *name, holder_info *h)
{
  h->fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (h->fd < 0) {
    h->explain = true;
    return errno == ENOENT ? HOLDER_GONE : HOLDER_FOREIGN;
  }
  char text[300];
  ssize_t n = read(h->fd, text, sizeof(text) - 1);
  text[n > 0 ? n : 0] = '\0';
  struct stat st;
  bool stat_ok = fstat(h->fd, &st) == 0;
  char host_text[256] = "";
  if (sscanf(text, "%d %255s", &h->pid, host_text) != 2 || h->pid <= 0) {
    h->explain = !stat_ok || time(nullptr) - st.st_mtime >= FOREIGN_LOCK_EXPLAINED_AFTER_S;
    return HOLDER_FOREIGN;
  }
  h->host = host_text;
  if (h->host != this_host())
    return HOLDER_ELSEWHERE;
  if (process_is_gone(h->pid))
    return HOLDER_DEAD;
  // After a reboot (a power cut) the PID may belong to a new process, maybe
  // to this one: a process that started after the lock was written is not
  // the one that wrote it.
  time_t started = process_start_time(h->pid);
  if (stat_ok && started > 0 && started > st.st_mtime + PROCESS_START_SLACK_S)
    return HOLDER_DEAD;
  return HOLDER_ALIVE;
}

// Removes a lock judged stale. Its flock is taken first: a live holder (in a
// PID namespace this one cannot see) or another waiter removing it holds
// that, and of several waiters only one can. Then the name must still be the
// file judged, which nobody else can remove or replace while the flock is
// held here. Returns 1 when it was removed.
int remove_stale_lock(const char *name, const holder_info *h)
{
  if (lock_test_pause != nullptr)
    lock_test_pause(LOCK_PAUSE_JUDGED_STALE);
  if (try_flock(h->fd) == 1)
    return 0;
  if (!names_file(name, h->fd))
    return 0;
  if (lock_test_pause != nullptr)
    lock_test_pause(LOCK_PAUSE_REMOVING);
  if (unlink(name) != 0)
    return 0;
  fprintf(stderr, "Removed stale lock file %.254s: the process %d that made it no longer exists.\n",
          name, h->pid);
  return 1;
}

void close_lock_file(lock_entry *e)
{
  if (e->lock_fd < 0)
    return; // not ours: somebody else's lock file of this name must survive
  // Still holding the flock, so no waiter can be removing it meanwhile; if the
  // name no longer is our file, somebody deleted it by hand, and what has the
  // name now belongs to someone else.
  if (names_file(e->lock_name, e->lock_fd)) {
    if (unlink(e->lock_name) != 0)
      perror("Failed to delete lockfile");
  } else {
    fprintf(stderr,
            "WARNING: %.254s is no longer the lock this process made (removed or replaced by "
            "somebody else); it is left as it is.\n",
            e->lock_name);
  }
  if (close(e->lock_fd) != 0)
    perror("Failed to close lockfile");
  e->lock_fd = -1;
}

} // namespace

void forget_start_directory(void)
{
  start_directory_known = false;
  start_directory.clear();
}

void return_to_start_directory(void)
{
  if (!start_directory_known) {
    start_directory_known = true;
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) != nullptr)
      start_directory = buf;
  }
  if (start_directory.empty())
    return; // the directory could not even be named at start: nothing to return to
  if (chdir(start_directory.c_str()) != 0)
    fprintf(stderr, "\nWarning: Current Directory \"%s\" is not available.\n",
            start_directory.c_str());
}

FILE *fopen_and_lock(const char *path, const char *mode)
{
  return_to_start_directory();
  if (strlen(path) > (size_t)LOCKED_PATH_MAX) {
    fprintf(stderr, "Cannot open %.250s: Name too long.\n", path);
    return nullptr;
  }
  if (locks_used >= LOCKED_FILES_MAX) {
    fprintf(stderr, "Cannot open %.250s: Too many locked files.\n", path);
    return nullptr;
  }

  lock_entry *e = &lock_table[locks_used];
  snprintf(e->lock_name, sizeof(e->lock_name), "%.250s.lck", path);

  int fd;
  int waited_ms = 0;
  bool waited = false;
  bool explained = false; // the message on why this lock blocks was printed
  while ((fd = create_lock(e->lock_name)) < 0) {
    if (errno != EEXIST) {
      perror("Cannot open lockfile");
      break;
    }
    holder_info holder;
    int verdict = examine_lock(e->lock_name, &holder);
    bool removed = verdict == HOLDER_DEAD && remove_stale_lock(e->lock_name, &holder);
    if (holder.fd >= 0)
      close(holder.fd);
    if (verdict == HOLDER_GONE || removed)
      continue;
    // A stop request ends the wait like any other wait of the program; the
    // file stays untouched, and the caller reports what was not done.
    if (stop_requested()) {
      fprintf(stderr, "Stop requested while waiting for %.254s: %.250s was not opened.\n",
              e->lock_name, path);
      a_wait_was_stopped = true;
      errno = EINTR;
      return nullptr;
    }
    if (!waited) {
      fprintf(stderr, "%.250s already exists, waiting ...\n", e->lock_name);
      waited = true;
      waited_ms = LOCK_WAIT_FIRST_MS;
    } else if (waited_ms < LOCK_WAIT_MAX_MS) {
      waited_ms++;
    }
    if (!explained && verdict == HOLDER_ELSEWHERE) {
      fprintf(stderr,
              "%.254s is held by process %d on host %s, which cannot be checked from here. If "
              "no program there uses it any more, delete %.254s.\n",
              e->lock_name, holder.pid, holder.host.c_str(), e->lock_name);
      explained = true;
    } else if (!explained && verdict == HOLDER_FOREIGN && holder.explain) {
      fprintf(stderr,
              "%.254s was made by another program (AutoPrimeNet, or another tool that works on "
              "%.250s), which may hold it for a while. Waiting for it; delete %.254s only if no "
              "such program is running.\n",
              e->lock_name, path, e->lock_name);
      explained = true;
    }
    sleep_ms(waited_ms);
  }
  e->lock_fd = fd;
  if (fd >= 0 && waited)
    printf("Locked %.250s\n", path);

  FILE *f = fopen(path, mode);
  if (f == nullptr) {
    int open_errno = errno;
    close_lock_file(e);
    errno = open_errno; // callers may report why the data file did not open
    return nullptr;
  }
  e->stream = f;
  locks_used++;
  return f;
}

int lock_wait_stopped(void)
{
  return a_wait_was_stopped ? 1 : 0;
}

int remove_lock_if_stale(const char *path)
{
  return_to_start_directory();
  if (strlen(path) > (size_t)LOCKED_PATH_MAX)
    return 0;
  char lock_name[LOCKED_PATH_MAX + 5 + 1];
  snprintf(lock_name, sizeof(lock_name), "%.250s.lck", path);
  holder_info holder;
  int verdict = examine_lock(lock_name, &holder);
  int removed = verdict == HOLDER_DEAD && remove_stale_lock(lock_name, &holder);
  if (holder.fd >= 0)
    close(holder.fd);
  return removed;
}

int unlock_and_fclose(FILE *f)
{
  if (f == nullptr)
    return -1;
  return_to_start_directory();
  for (int i = 0; i < locks_used; i++) {
    if (lock_table[i].stream != f)
      continue;
    int result = fclose(f);
    close_lock_file(&lock_table[i]);
    // Keep the remaining entries in the order their locks were taken.
    for (int j = i; j + 1 < locks_used; j++)
      lock_table[j] = lock_table[j + 1];
    locks_used--;
    return result;
  }
  fprintf(stderr, "File was not locked!\n");
  return fclose(f);
}

int file_exists(const char *path)
{
  return_to_start_directory();
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return 0;
  fclose(f);
  return 1;
}
