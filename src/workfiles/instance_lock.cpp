// The instance lock is an flock, not a lock file that exists or not: flock is
// released by the kernel when the last descriptor closes, so a crash, a kill
// or a power cut leaves nothing that blocks the next start. The file is never
// removed: a holder that unlinked it would let the next process lock a fresh
// file of the same name while a third still waits on the old one.
#include "workfiles/instance_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

int held_fd = -1; // open for the life of the process once taken

std::string read_holder(int fd)
{
  char text[300];
  long long n = os_pread(fd, text, sizeof(text) - 1, 0);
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
  int fd = os_open_rw_create(name);
  if (fd < 0) {
    *holder = strerror(errno);
    return INSTANCE_LOCK_UNAVAILABLE;
  }
  int locked = os_try_lock(fd);
  if (locked == 1) {
    *holder = read_holder(fd);
    close(fd);
    return INSTANCE_LOCK_HELD;
  }
  if (locked != 0) {
    *holder = strerror(errno);
    close(fd);
    return INSTANCE_LOCK_UNAVAILABLE;
  }
  std::string id = std::to_string(os_process_id()) + " " + os_host_name() + "\n";
  // Only a message for the user who finds the folder busy: a failed write
  // weakens that message, not the lock.
  if (os_truncate(fd, 0) == 0) {
    long long written = os_pwrite(fd, id.data(), id.size(), 0);
    (void)written;
  }
  held_fd = fd;
  return INSTANCE_LOCK_TAKEN;
}
