// Lock files for the work file, add-file and results file. Creating a file with
// O_CREAT|O_EXCL is atomic on the file system, so of several processes only one
// owns "<path>.lck" at a time; the others poll with a growing sleep. The table
// remembers, per open stream, whether this process created the lock, so that a
// lock file made by somebody else is never deleted here.
#include "workfiles/locking.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct lock_entry {
  FILE *stream;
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
  while ((fd = open(e->lock_name, O_CREAT | O_EXCL | O_WRONLY, 0600)) < 0) {
    if (errno == EINTR)
      continue;
    if (errno != EEXIST) {
      perror("Cannot open lockfile");
      break;
    }
    if (!waited) {
      fprintf(stderr, "%.250s already exists, waiting ...\n", e->lock_name);
      waited = true;
      waited_ms = LOCK_WAIT_FIRST_MS;
    } else if (waited_ms < LOCK_WAIT_MAX_MS) {
      waited_ms++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(waited_ms));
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
