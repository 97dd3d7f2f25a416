/*
 * Splits text at line feeds and searches it for plain substrings; lines_with filters what lines_of
 * returns, while count_of scans the whole text itself.
 */
#include "support/text_lines.h"

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    // "A\n\nB\n" gives "A", "" and "B": empty lines count, but the final line feed opens no
    // further line.
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
  std::vector<std::string> lines;
  for (const std::string &line : lines_of(text))
    if (line.find(needle) != std::string::npos)
      lines.push_back(line);
  return lines;
}

size_t count_of(const std::string &text, const std::string &needle)
{
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}
