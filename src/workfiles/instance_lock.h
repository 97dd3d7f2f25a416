// One tolvan per folder: a running instance holds an flock on "tolvan.lock" in
// its start folder for its whole life, so that a second one started there on
// the same work file, checkpoints and results cannot do the same work twice.
// The kernel drops the lock when the process ends, however it ends, so it can
// never go stale; the file itself stays and only names the last holder.
#pragma once

#include <string>

#define INSTANCE_LOCK_FILE "tolvan.lock"

// Result codes of take_instance_lock.
constexpr int INSTANCE_LOCK_TAKEN = 0;
constexpr int INSTANCE_LOCK_HELD = 1;        // another process holds it; *holder says who
constexpr int INSTANCE_LOCK_UNAVAILABLE = 2; // cannot be created or locked; *holder says why

// Takes the lock on `name` (in the current folder unless a path is given) and
// keeps it until the process ends. *holder receives "<pid> on host <host>"
// when it is held, or the system's reason when it is unavailable.
int take_instance_lock(const char *name, std::string *holder);
