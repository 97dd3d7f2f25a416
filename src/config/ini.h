// Lookups of key=value lines in the ini file. They print nothing.
// A line carries a key when it starts with the key followed directly by '=';
// the first such line with a usable value wins. Integer lookups read lines in
// pieces of 99 characters, string and list lookups in pieces of 511, the text
// lookup whole lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Entries a list lookup may store; the array passed must have room for them.
constexpr int INI_ARRAY_MAX = 30;

// 0 and *value set when found; 1 when not found or the file cannot be opened.
// A usable value is one whole decimal number of 64 bits (white space around
// it, an optional sign); junk behind it ("12abc", "1e9") or a number beyond
// 64 bits makes the line unusable, and the next line with the key is tried.
int read_ini_int(const char *path, const char *key, int64_t *value);
// The same for the key "SieveCPUMask", read as an unsigned 64-bit decimal
// without a sign.
int read_ini_cpu_mask(const char *path, uint64_t *value);
// 0 when found: the value without its line end, cut to capacity - 1
// characters, NUL-terminated. An empty value is passed over (the buffer then
// holds "" unless a later line is usable); 1 when nothing usable is found.
int read_ini_string(const char *path, const char *key, char *buffer, size_t capacity);
// 0 when found: the whole value of the first line that carries the key with a
// value that is neither empty nor holds a NUL byte, without its line end,
// whatever the length of the line; 1 otherwise. For values that must never
// be cut (file names).
int read_ini_text(const char *path, const char *key, std::string *value);
// The count of numbers stored (1 to INI_ARRAY_MAX) from the first line with
// at least one; 0 when there is none; -1 when the file cannot be opened. The
// list ends before a number with junk behind it or beyond 32 bits.
int read_ini_array(const char *path, const char *key, unsigned *values);
