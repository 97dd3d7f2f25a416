// Small readers of captured program output and result files: its lines, the
// lines that hold a text, and how often a text occurs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Every line of the text, without its line feed; a last line without one
// counts too.
std::vector<std::string> lines_of(const std::string &text);

// The lines of the text that contain the needle.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle);

// How often the needle starts in the text (overlapping occurrences count).
size_t count_of(const std::string &text, const std::string &needle);
