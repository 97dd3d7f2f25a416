// Lock files beside the work file, add-file and results file, so that other
// processes never see them half written; all in the start directory.
// A lock is the existence of "<path>.lck", which this program never leaves
// empty: it holds "<pid> <host>" from the moment it exists. Whoever finds it
// present waits until it is gone (or a stop is requested), except that a lock
// whose process has died on this host is removed. An empty lock is another
// program's and is waited for. At most five files are held at once.
#pragma once

#include <cstdio>

constexpr int LOCKED_FILES_MAX = 5;
constexpr int LOCKED_PATH_MAX = 250; // the lock name "<path>.lck" then fits 255 characters

FILE *fopen_and_lock(const char *path, const char *mode);
int unlock_and_fclose(FILE *f);
// 1 once a stop request has ended a wait for a lock: that fopen_and_lock gave
// no stream and left the file untouched.
int lock_wait_stopped(void);
// Removes "<path>.lck" when its process has died on this host, as a waiter
// would; no wait. 1 when it was removed. For leftovers at start-up.
int remove_lock_if_stale(const char *path);
int file_exists(const char *path);

// Every operation first returns to the directory that was current at the first
// call. Tests that change directory between cases call this so that the next
// operation remembers the directory current then.
void forget_start_directory(void);

// Changes to the start directory (remembering it on the first call), with the
// warning when that is no longer possible. The work-file functions call it
// before they touch files that are named relative to it.
void return_to_start_directory(void);

// Tests only (the program never sets it): called where the removal of a stale
// lock can race with another process, to hold this one there.
constexpr int LOCK_PAUSE_JUDGED_STALE = 1; // judged, its flock not yet taken
constexpr int LOCK_PAUSE_REMOVING = 2;     // flock held, about to unlink it
extern void (*lock_test_pause)(int point);
