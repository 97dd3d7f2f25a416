// Merging an add-file (worktodo.add or worktodo.add.txt) into the work file.
// Another process drops new assignments into the add-file; the program appends
// its content to the work file and deletes it. After a failed merge no further
// add-file is touched for the rest of the run.
#pragma once

int process_add_file(const char *work_file);
int add_file_exists(const char *work_file);

// Removes the lock files of the work file, its add-files and its temporary
// file that a process of this host left when it died (a start-up does this;
// the add-file's lock would otherwise block another program's next write).
void remove_stale_work_file_locks(const char *work_file);

// Clears the process-wide merge error flag; the program never does, tests do.
void forget_add_file_merge_error(void);
