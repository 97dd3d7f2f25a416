// make_selftest_table: writes src/driver/selftest_table.cpp, the table of known factors the
// selftest runs, from the fixed rows (listed-rows.csv), the shared factor list (known-factors.csv)
// and the miner's output (mined-factors.csv). Every row is checked again with GMP here. The output
// depends only on the inputs (fixed sort and selection rules, no time stamps), and the numbers of
// input lines used are recorded in the output so the same table can be rebuilt while the miner
// keeps appending.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "factor_check.h"

using miner::factor_row;

namespace {

constexpr int TABLE_ROWS = 32927;     // the -st2 set
constexpr int ST_ROWS = 1559;         // the -st set: rows 0 ... 1558
constexpr int STARTUP_ROWS = 17;
constexpr int LOWEST_KERNEL_LEVEL = 58; // no factoring kernel starts below this bit level

// Rows every level of the -st set must hold at least (kernels differ in their bit ranges, so each
// level is worth testing several times); rows above the top level here are all taken.
int st_minimum(int level)
{
  if (level >= 58 && level <= 63)
    return 30;
  if (level >= 64 && level <= 66)
    return 10;
  return 0;
}
constexpr int ST_TAKE_ALL_ABOVE = 66;

struct listed_row {
  int index;
  factor_row row;
  int startup; // 1..17: position in the start-up test; 0: not part of it
};

struct options {
  std::string data_dir = "tools/selftest-data";
  std::string output = "src/driver/selftest_table.cpp";
  long known_lines = -1; // -1: all
  long mined_lines = -1;
};

int read_listed(const std::string &path, std::vector<listed_row> *out)
{
  FILE *f = fopen(path.c_str(), "r");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  char line[256];
  int bad = 0;
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == '\n')
      continue;
    listed_row r;
    unsigned p;
    unsigned long long k;
    if (sscanf(line, "%d,%u,%d,%llu,%d", &r.index, &p, &r.row.bit_min, &k, &r.startup) != 5) {
      fprintf(stderr, "bad line in %s: %s", path.c_str(), line);
      bad = 1;
      continue;
    }
    r.row.p = p;
    r.row.k = k;
    out->push_back(r);
  }
  fclose(f);
  return bad;
}

// Reads at most max_lines lines (all when negative) of a factor file; *lines_used gets the count.
int read_limited(const std::string &path, long max_lines, std::vector<factor_row> *rows,
                 long *lines_used)
{
  FILE *f = fopen(path.c_str(), "r");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  char line[256];
  long n = 0;
  int unparsed = 0;
  while ((max_lines < 0 || n < max_lines) && fgets(line, sizeof line, f)) {
    size_t len = strlen(line);
    if (len == 0 || line[len - 1] != '\n')
      break; // a line still being written by the miner is not used (and not counted)
    n++;
    line[len - 1] = '\0';
    factor_row r;
    if (miner::parse_factor_row(line, &r) != 0) {
      unparsed++;
      continue;
    }
    rows->push_back(r);
  }
  fclose(f);
  if (unparsed)
    fprintf(stderr, "%s: %d lines that are no factor rows skipped\n", path.c_str(), unparsed);
  *lines_used = n;
  return 0;
}

// n rows spread evenly over the sorted list v (by exponent): positions (i + 1/2) * m / n.
std::vector<factor_row> spread_pick(const std::vector<factor_row> &v, size_t n,
                                    std::vector<factor_row> *rest)
{
  std::vector<factor_row> picked;
  std::vector<char> taken(v.size(), 0);
  for (size_t i = 0; i < n && i < v.size(); i++) {
    size_t pos = (size_t)(((2 * i + 1) * (uint64_t)v.size()) / (2 * n));
    taken[pos] = 1;
  }
  for (size_t i = 0; i < v.size(); i++)
    (taken[i] ? picked : *rest).push_back(v[i]);
  return picked;
}

// Takes rows level by level in turn (ascending levels), each level's rows in their given order,
// so that any prefix of the result covers every level early.
std::vector<factor_row> round_robin(const std::map<int, std::vector<factor_row>> &by_level)
{
  std::vector<factor_row> out;
  std::map<int, size_t> next;
  bool any = true;
  while (any) {
    any = false;
    for (auto &l : by_level) {
      size_t &i = next[l.first];
      if (i < l.second.size()) {
        out.push_back(l.second[i++]);
        any = true;
      }
    }
  }
  return out;
}

bool row_less(const factor_row &a, const factor_row &b)
{
  if (a.bit_min != b.bit_min)
    return a.bit_min < b.bit_min;
  if (a.p != b.p)
    return a.p < b.p;
  return a.k < b.k;
}

int usage()
{
  fprintf(stderr, "usage: make_selftest_table [--data-dir DIR] [--output FILE]\n"
                  "                           [--known-lines N] [--mined-lines N]\n");
  return 1;
}

} // namespace

int main(int argc, char **argv)
{
  options opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc)
      return usage();
    if (a == "--data-dir")
      opt.data_dir = argv[++i];
    else if (a == "--output")
      opt.output = argv[++i];
    else if (a == "--known-lines")
      opt.known_lines = atol(argv[++i]);
    else if (a == "--mined-lines")
      opt.mined_lines = atol(argv[++i]);
    else
      return usage();
  }

  // 1. the fixed rows: checked, but a listed q need not be prime (one of them is a product of two
  //    factors of 2^p - 1 and still a valid test: the kernels report it as one factor)
  std::vector<listed_row> listed;
  if (read_listed(opt.data_dir + "/listed-rows.csv", &listed))
    return 1;
  std::map<int, factor_row> fixed;
  std::vector<int> startup(STARTUP_ROWS, -1);
  std::set<std::pair<uint32_t, uint64_t>> seen;
  for (auto &l : listed) {
    std::string why;
    if (miner::check_factor_row(l.row, &why) != 0 && why != "q is composite") {
      fprintf(stderr, "listed row %d (%u,%d,%" PRIu64 "): %s\n", l.index, l.row.p, l.row.bit_min,
              l.row.k, why.c_str());
      return 1;
    }
    if (why == "q is composite")
      fprintf(stderr, "note: listed row %d has a composite q (kept: it is a fixed row)\n",
              l.index);
    if (l.index < 0 || l.index >= TABLE_ROWS || fixed.count(l.index)) {
      fprintf(stderr, "listed row index %d out of range or repeated\n", l.index);
      return 1;
    }
    fixed[l.index] = l.row;
    seen.insert({l.row.p, l.row.k});
    if (l.startup != 0) {
      if (l.startup < 1 || l.startup > STARTUP_ROWS || startup[l.startup - 1] != -1) {
        fprintf(stderr, "bad start-up position %d\n", l.startup);
        return 1;
      }
      startup[l.startup - 1] = l.index;
    }
  }
  for (int s : startup)
    if (s < 0) {
      fprintf(stderr, "listed-rows.csv must give all %d start-up rows\n", STARTUP_ROWS);
      return 1;
    }

  // 2. the pool: every verified row a kernel can test, once per (p, k)
  std::vector<factor_row> candidates;
  long known_used = 0, mined_used = 0;
  if (read_limited(opt.data_dir + "/known-factors.csv", opt.known_lines, &candidates, &known_used))
    return 1;
  size_t known_rows = candidates.size();
  if (read_limited(opt.data_dir + "/mined-factors.csv", opt.mined_lines, &candidates, &mined_used))
    return 1;
  int rejected = 0, untestable = 0, duplicates = 0;
  std::map<int, std::vector<factor_row>> by_level;
  for (size_t i = 0; i < candidates.size(); i++) {
    const factor_row &r = candidates[i];
    std::string why;
    if (miner::check_factor_row(r, &why) != 0) {
      fprintf(stderr, "%s row %u,%d,%" PRIu64 " rejected: %s\n",
              i < known_rows ? "known" : "mined", r.p, r.bit_min, r.k, why.c_str());
      rejected++;
      continue;
    }
    if (r.bit_min < LOWEST_KERNEL_LEVEL || !miner::start_power_fits(r.p, r.bit_min)) {
      untestable++;
      continue;
    }
    if (!seen.insert({r.p, r.k}).second) {
      duplicates++;
      continue;
    }
    by_level[r.bit_min].push_back(r);
  }
  size_t pool = 0;
  for (auto &l : by_level) {
    std::sort(l.second.begin(), l.second.end(), row_less);
    pool += l.second.size();
  }
  fprintf(stderr,
          "pool: %zu rows (%d rejected, %d no kernel can test, %d duplicates); per level:", pool,
          rejected, untestable, duplicates);
  for (auto &l : by_level)
    fprintf(stderr, " %d:%zu", l.first, l.second.size());
  fprintf(stderr, "\n");

  int st_free = 0;
  for (int i = 0; i < ST_ROWS; i++)
    st_free += fixed.count(i) == 0;
  if (pool < (size_t)st_free) {
    fprintf(stderr, "only %zu rows for %d free places of the -st set\n", pool, st_free);
    return 1;
  }

  // 3. the -st set: every row above the top level, the per-level minimum (counting the fixed rows
  //    of that level), and the remaining places shared in proportion to what each level has left
  std::map<int, int> fixed_st_per_level;
  for (auto &f : fixed)
    if (f.first < ST_ROWS)
      fixed_st_per_level[f.second.bit_min]++;
  std::map<int, size_t> take;
  size_t taken = 0;
  for (auto &l : by_level) {
    size_t want = l.first > ST_TAKE_ALL_ABOVE
                      ? l.second.size()
                      : (size_t)std::max(0, st_minimum(l.first) - fixed_st_per_level[l.first]);
    take[l.first] = std::min(want, l.second.size());
    taken += take[l.first];
  }
  if (taken > (size_t)st_free) {
    fprintf(stderr, "the -st minimums need %zu rows, more than the %d free places\n", taken,
            st_free);
    return 1;
  }
  // The remaining places go to the levels in proportion to the square root of the rows each has
  // left: the plentiful lowest level still gets most of them, while the scarce higher levels,
  // which more kernels test, get a larger part of their rows into the short test.
  size_t share = st_free - taken;
  double weight_total = 0;
  std::map<int, double> weight;
  for (auto &l : by_level) {
    weight[l.first] = std::sqrt((double)(l.second.size() - take[l.first]));
    weight_total += weight[l.first];
  }
  // largest remainder: whole shares first, then one more to the largest fractions (ties: lower
  // level first), never more than a level has
  std::vector<std::pair<double, int>> fractions;
  size_t given = 0;
  for (auto &l : by_level) {
    size_t left = l.second.size() - take[l.first];
    double exact = weight_total > 0 ? share * weight[l.first] / weight_total : 0;
    size_t whole = std::min(left, (size_t)exact);
    take[l.first] += whole;
    given += whole;
    fractions.push_back({exact - (double)whole, l.first});
  }
  std::sort(fractions.begin(), fractions.end(),
            [](const std::pair<double, int> &a, const std::pair<double, int> &b) {
              return a.first != b.first ? a.first > b.first : a.second < b.second;
            });
  for (size_t i = 0; given < share && i < fractions.size(); i++) {
    int level = fractions[i].second;
    if (take[level] < by_level[level].size()) {
      take[level]++;
      given++;
    }
  }
  for (auto &l : by_level) // levels capped above leave places: fill them from the lowest level up
    while (given < share && take[l.first] < l.second.size()) {
      take[l.first]++;
      given++;
    }

  std::map<int, std::vector<factor_row>> st_rows, rest_rows;
  for (auto &l : by_level)
    st_rows[l.first] = spread_pick(l.second, take[l.first], &rest_rows[l.first]);
  std::vector<factor_row> st_order = round_robin(st_rows);
  std::vector<factor_row> rest_order = round_robin(rest_rows);

  // 4. place the rows: fixed rows at their indices; the last fixed row (index 32926) stays there
  //    when the table is full, otherwise it follows the last available row
  const factor_row last_fixed = fixed.rbegin()->second;
  int last_fixed_index = fixed.rbegin()->first;
  std::vector<factor_row> table;
  size_t si = 0, ri = 0;
  int total = (int)std::min<size_t>(TABLE_ROWS, fixed.size() + pool);
  for (int i = 0; i < total; i++) {
    if (i == total - 1 && last_fixed_index >= total - 1) {
      table.push_back(last_fixed);
      break;
    }
    auto f = fixed.find(i);
    if (f != fixed.end()) {
      table.push_back(f->second);
      continue;
    }
    // the -st share was sized to fill its places; either list covers for the other when short
    bool from_st = i < ST_ROWS ? si < st_order.size() : ri >= rest_order.size();
    table.push_back(from_st ? st_order[si++] : rest_order[ri++]);
  }
  if (total < TABLE_ROWS)
    fprintf(stderr,
            "warning: only %d rows available; the table is short of %d rows and its last "
            "listed row is at index %d instead of %d\n",
            total, TABLE_ROWS, total - 1, last_fixed_index);
  size_t unused = (st_order.size() - si) + (rest_order.size() - ri);

  // 5. write the file under a temporary name, then move it into place
  std::string tmp = opt.output + ".tmp";
  FILE *out = fopen(tmp.c_str(), "w");
  if (!out) {
    fprintf(stderr, "cannot write %s\n", tmp.c_str());
    return 1;
  }
  fprintf(out,
          "// Known factors of Mersenne numbers for the selftest: q = 2 * k * p + 1 divides 2^p - 1\n"
          "// and 2^bit_min <= q < 2^(bit_min + 1). Rows 0 ... %d form the -st set.\n"
          "// GENERATED by tools/make_selftest_table (see tools/README.md); do not edit by hand.\n"
          "// Inputs: listed-rows.csv, known-factors.csv lines %ld, mined-factors.csv lines %ld.\n"
          "#include \"driver/selftest.h\"\n\n"
          "const selftest_case selftest_cases[] = {\n",
          ST_ROWS - 1, known_used, mined_used);
  for (auto &r : table)
    fprintf(out, "    {%u, %d, %" PRIu64 "},\n", r.p, r.bit_min, r.k);
  fprintf(out, "};\n\nconst int selftest_case_count = %zu;\n\n", table.size());
  fprintf(out, "const int selftest_simple_rows[%d] = {", STARTUP_ROWS);
  for (int i = 0; i < STARTUP_ROWS; i++)
    fprintf(out, "%s%d", i ? ", " : "", startup[i]);
  fprintf(out, "};\n");
  if (fclose(out) != 0 || rename(tmp.c_str(), opt.output.c_str()) != 0) {
    fprintf(stderr, "cannot write %s\n", opt.output.c_str());
    return 1;
  }
  std::map<int, int> st_levels;
  for (int i = 0; i < std::min<int>(ST_ROWS, (int)table.size()); i++)
    st_levels[table[i].bit_min]++;
  fprintf(stderr, "wrote %zu rows to %s (%zu pool rows unused); -st set per level:",
          table.size(), opt.output.c_str(), unused);
  for (auto &l : st_levels)
    fprintf(stderr, " %d:%d", l.first, l.second);
  fprintf(stderr, "\n");
  return 0;
}
