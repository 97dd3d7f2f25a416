// Lock files for the work file, add-file and results file. Creating a file with
// O_CREAT|O_EXCL is atomic on the file system, so of several processes only one
// owns "<path>.lck" at a time; the others poll with a growing sleep. The table
// remembers, per open stream, whether this process created the lock, so that a
// lock file made by somebody else is never deleted here. A lock records
// "<pid> <host>" of its holder, so that a waiter can tell a lock left by a
// process that died (a crash, a power cut, a second Ctrl-C) from a live one.
#include "workfiles/locking.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <ctime>

#include <fcntl.h>

#include "platform/platform.h"

namespace {

struct lock_entry {
  FILE *stream;
  bool stream_closed; // by fclose_keeping_lock: the stream is only the key now
  int lock_fd; // -1 when the lock file could not be created (file used unlocked)
  char lock_name[LOCKED_PATH_MAX + 5 + 1];
};

lock_entry lock_table[LOCKED_FILES_MAX];
int locks_used = 0;

bool start_directory_known = false;
std::string start_directory;

// The first wait is short because locks are normally held for milliseconds;
// a lock held longer (another process appending a big block) gets polled less
// and less often, but never less than once a second.
constexpr int LOCK_WAIT_FIRST_MS = 1;
constexpr int LOCK_WAIT_MAX_MS = 1000;

// An empty lock may just have been created by a holder that has not written
// its PID yet; only one that stays empty this long counts as holding none.
constexpr int LOCK_WITHOUT_PID_AFTER_S = 2;

std::string this_host(void)
{
  return os_host_name();
}

// The boot time is known to the second and the start to a clock tick, so a
// process counts as younger than a lock only by more than this.
constexpr int PROCESS_START_SLACK_S = 2;

// What a waiter learns from a lock file it could not create.
constexpr int HOLDER_ALIVE = 0;     // a live process here, or just created: wait
constexpr int HOLDER_DEAD = 1;      // its process no longer exists on this host: remove it
constexpr int HOLDER_ELSEWHERE = 2; // held from another host: cannot tell, wait
constexpr int HOLDER_NO_PID = 3;    // no readable PID (another tool, or damaged): wait
constexpr int HOLDER_GONE = 4;      // the lock vanished meanwhile: try again

// Looks at the lock file; *pid and *host describe its holder. The device and
// inode let the caller remove exactly the file judged, not one that replaced it.
int examine_lock(const char *name, int *pid, std::string *host, os_file_id *seen)
{
  int fd = os_open_read_nofollow(name);
  if (fd < 0)
    return errno == ENOENT ? HOLDER_GONE : HOLDER_NO_PID;
  char text[300];
  ssize_t n = read(fd, text, sizeof(text) - 1);
  int stat_ok = os_file_id_of_fd(fd, seen) == 0;
  close(fd);
  text[n > 0 ? n : 0] = '\0';
  char host_text[256] = "";
  if (sscanf(text, "%d %255s", pid, host_text) != 2 || *pid <= 0) {
    bool fresh = !stat_ok || time(nullptr) - seen->modified_s < LOCK_WITHOUT_PID_AFTER_S;
    return fresh ? HOLDER_ALIVE : HOLDER_NO_PID;
  }
  *host = host_text;
  if (*host != this_host())
    return HOLDER_ELSEWHERE;
  if (os_process_exists(*pid) == 0)
    return HOLDER_DEAD;
  // After a reboot (a power cut) the PID may belong to a new process, maybe
  // to this one: a process that started after the lock was written is not
  // the one that wrote it.
  time_t started = os_process_start_time(*pid);
  if (stat_ok && started > 0 && started > seen->modified_s + PROCESS_START_SLACK_S)
    return HOLDER_DEAD;
  return HOLDER_ALIVE;
}

// Removes a lock judged stale, unless it was replaced meanwhile (another
// waiter may have removed it and taken a new lock of the same name, which may
// even get the freed inode number back; its change time then differs).
// Returns 1 when it is gone.
int remove_stale_lock(const char *name, int pid, const os_file_id *judged)
{
  os_file_id now;
  if (os_file_id_of_path(name, &now) != 0)
    return errno == ENOENT;
  if (!os_same_file_state(now, *judged))
    return 0;
  if (unlink(name) != 0 && errno != ENOENT)
    return 0;
  fprintf(stderr, "Removed stale lock file %.254s: the process %d that made it no longer exists.\n",
          name, pid);
  return 1;
}

void close_lock_file(lock_entry *e)
{
  if (e->lock_fd < 0)
    return; // not ours: somebody else's lock file of this name must survive
  if (close(e->lock_fd) != 0)
    perror("Failed to close lockfile");
  if (unlink(e->lock_name) != 0)
    perror("Failed to delete lockfile");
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
  while ((fd = os_create_exclusive(e->lock_name)) < 0) {
    if (errno == EINTR)
      continue;
    if (errno != EEXIST) {
      perror("Cannot open lockfile");
      break;
    }
    int holder_pid = 0;
    std::string holder_host;
    os_file_id judged = {};
    int holder = examine_lock(e->lock_name, &holder_pid, &holder_host, &judged);
    if (holder == HOLDER_GONE)
      continue;
    if (holder == HOLDER_DEAD && remove_stale_lock(e->lock_name, holder_pid, &judged))
      continue;
    if (!waited) {
      fprintf(stderr, "%.250s already exists, waiting ...\n", e->lock_name);
      waited = true;
      waited_ms = LOCK_WAIT_FIRST_MS;
    } else if (waited_ms < LOCK_WAIT_MAX_MS) {
      waited_ms++;
    }
    if (!explained && holder == HOLDER_ELSEWHERE) {
      fprintf(stderr,
              "%.254s is held by process %d on host %s, which cannot be checked from here. If "
              "no program there uses it any more, delete %.254s.\n",
              e->lock_name, holder_pid, holder_host.c_str(), e->lock_name);
      explained = true;
    } else if (!explained && holder == HOLDER_NO_PID) {
      fprintf(stderr,
              "%.254s names no process holding it (made by another program?). If no program "
              "uses %.250s any more, delete %.254s.\n",
              e->lock_name, path, e->lock_name);
      explained = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(waited_ms));
  }
  if (fd >= 0) {
    // The holder's identity, for a waiter that finds this lock after we died.
    std::string id = std::to_string(os_process_id()) + " " + this_host() + "\n";
    // Without it the lock still holds; a waiter only cannot tell that it is stale.
    ssize_t written = write(fd, id.data(), id.size());
    (void)written;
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
  e->stream_closed = false;
  locks_used++;
  return f;
}

int unlock_and_fclose(FILE *f)
{
  if (f == nullptr)
    return -1;
  return_to_start_directory();
  for (int i = 0; i < locks_used; i++) {
    if (lock_table[i].stream != f)
      continue;
    int result = lock_table[i].stream_closed ? 0 : fclose(f);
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

int fclose_keeping_lock(FILE *f)
{
  for (int i = 0; i < locks_used; i++) {
    if (lock_table[i].stream != f || lock_table[i].stream_closed)
      continue;
    lock_table[i].stream_closed = true;
    return fclose(f);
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
