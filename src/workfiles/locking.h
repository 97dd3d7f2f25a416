// Lock files beside the work file, add-file and results file, so that other
// processes never see them half written; all in the start directory.
#pragma once

#include <cstdio>

FILE *fopen_and_lock(const char *path, const char *mode);
int unlock_and_fclose(FILE *f);
int file_exists(const char *path);
