// Lookups of key=value lines in the ini file. They print nothing.
#pragma once

#include <cstddef>
#include <cstdint>

int read_ini_int(const char *path, const char *key, int *value);
int read_ini_cpu_mask(const char *path, uint64_t *value);
int read_ini_string(const char *path, const char *key, char *buffer, size_t capacity);
int read_ini_array(const char *path, const char *key, unsigned *values);
