// Lock files beside the work file, add-file and results file, so that other
// processes never see them half written; all in the start directory.
// A lock is the existence of "<path>.lck", created exclusively and holding
// "<pid> <host>"; whoever finds it present waits until it is gone, except that
// a lock whose process has died on this host is removed. At most five files
// are held at once.
#pragma once

#include <cstdio>

constexpr int LOCKED_FILES_MAX = 5;
constexpr int LOCKED_PATH_MAX = 250; // the lock name "<path>.lck" then fits 255 characters

FILE *fopen_and_lock(const char *path, const char *mode);
int unlock_and_fclose(FILE *f);

// Closes a stream taken by fopen_and_lock but keeps its lock, so that the file
// can be replaced (Windows renames only over files no one has open) before
// unlock_and_fclose(f) releases the lock; f is then only the lock's key.
int fclose_keeping_lock(FILE *f);
int file_exists(const char *path);

// Every operation first returns to the directory that was current at the first
// call. Tests that change directory between cases call this so that the next
// operation remembers the directory current then.
void forget_start_directory(void);

// Changes to the start directory (remembering it on the first call), with the
// warning when that is no longer possible. The work-file functions call it
// before they touch files that are named relative to it.
void return_to_start_directory(void);
