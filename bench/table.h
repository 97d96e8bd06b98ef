// The one table that a benchmark run prints.
#ifndef SIPCALL_BENCH_TABLE_H
#define SIPCALL_BENCH_TABLE_H

#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Row {
  std::string figure;
  std::string plugin;
  std::string baseline;
  std::string ratio;   // plugin / baseline, or the growth from baseline to plugin
  std::string against; // what the baseline is
};

class Table {
public:
  void section(const std::string &title) { lines_.push_back({title, {}, {}, {}, {}}); }
  void add(Row row) { lines_.push_back(std::move(row)); }
  void print(std::FILE *out) const;

private:
  std::vector<Row> lines_; // a line with only a figure is a section title
};

std::string text(const char *format, ...) G_GNUC_PRINTF(1, 2);
// "1.03x"; "-" when the baseline is 0.
std::string ratio(double plugin, double baseline);
// 100000 as "100,000".
std::string count(unsigned value);

} // namespace bench

#endif // SIPCALL_BENCH_TABLE_H
