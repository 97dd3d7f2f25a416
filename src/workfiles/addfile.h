// Merging an add-file (worktodo.add or worktodo.add.txt) into the work file.
#pragma once

int process_add_file(const char *work_file);
int add_file_exists(const char *work_file);
