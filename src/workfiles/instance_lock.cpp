// The instance lock is an flock, not a lock file that exists or not: flock is
// released by the kernel when the last descriptor closes, so a crash, a kill
// or a power cut leaves nothing that blocks the next start. The file is never
// removed: a holder that unlinked it would let the next process lock a fresh
// file of the same name while a third still waits on the old one.
#include "workfiles/instance_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

int held_fd = -1; // open for the life of the process once taken

std::string read_holder(int fd)
{
  char text[300];
  ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  if (n <= 0)
    return "unknown process";
  text[n] = '\0';
  long pid = 0;
  char host[256] = "";
  if (sscanf(text, "%ld %255s", &pid, host) != 2)
    return "unknown process";
  return std::to_string(pid) + " on host " + host;
}

} // namespace

int take_instance_lock(const char *name, std::string *holder)
{
  if (held_fd >= 0)
    return INSTANCE_LOCK_TAKEN;
  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *holder = strerror(errno);
    return INSTANCE_LOCK_UNAVAILABLE;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    int err = errno;
    if (err == EWOULDBLOCK) {
      *holder = read_holder(fd);
      close(fd);
      return INSTANCE_LOCK_HELD;
    }
    *holder = strerror(err);
    close(fd);
    return INSTANCE_LOCK_UNAVAILABLE;
  }
  char host[256] = "";
  if (gethostname(host, sizeof(host) - 1) != 0)
    strcpy(host, "unknown-host");
  host[sizeof(host) - 1] = '\0';
  std::string id = std::to_string((long)getpid()) + " " + host + "\n";
  // Only a message for the user who finds the folder busy: a failed write
  // weakens that message, not the lock.
  if (ftruncate(fd, 0) == 0) {
    ssize_t written = pwrite(fd, id.data(), id.size(), 0);
    (void)written;
  }
  held_fd = fd;
  return INSTANCE_LOCK_TAKEN;
}
