// Lookups of key=value lines in the ini file. They print nothing.
// A line carries a key when it starts with the key followed directly by '=';
// the first such line with a usable value wins. Integer lookups read lines in
// pieces of 99 characters, string and list lookups in pieces of 511.
#pragma once

#include <cstddef>
#include <cstdint>

// Entries a list lookup may store; the array passed must have room for them.
constexpr int INI_ARRAY_MAX = 30;

// 0 and *value set when found; 1 when not found or the file cannot be opened.
int read_ini_int(const char *path, const char *key, int *value);
// The same for the key "SieveCPUMask", read as an unsigned 64-bit decimal.
int read_ini_cpu_mask(const char *path, uint64_t *value);
// 0 when found: the value without its line end, cut to capacity - 1
// characters, NUL-terminated. An empty value is passed over (the buffer then
// holds "" unless a later line is usable); 1 when nothing usable is found.
int read_ini_string(const char *path, const char *key, char *buffer, size_t capacity);
// The count of numbers stored (1 to INI_ARRAY_MAX) from the first line with
// at least one; 0 when there is none; -1 when the file cannot be opened.
int read_ini_array(const char *path, const char *key, unsigned *values);
