// The one table that a benchmark run prints: each row on the terminal as
// it is measured, within 120 columns; each row appended to a CSV file when
// one is given; and all rows aligned at full width at the end.
#pragma once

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
  // Neither stream is owned; csv may be null. The CSV gets rows only: its
  // header (section,figure,measured,baseline,ratio,against) is the
  // caller's, so that several programs can append to one file.
  Table(std::FILE *out, std::FILE *csv);
  void section(const std::string &title);
  void add(Row row);
  // Every row, the columns as wide as their widest cell.
  void print_full(std::FILE *out) const;

private:
  std::FILE *out_;           // not owned
  std::FILE *csv_;           // not owned, nullable
  std::string section_;      // the title rows are added under
  std::string last_against_; // of the row printed last, said again only when it changes
  std::vector<Row> lines_;   // a line with only a figure is a section title
};

std::string text(const char *format, ...) G_GNUC_PRINTF(1, 2);
// "1.03x"; "-" when the baseline is 0.
std::string ratio(double plugin, double baseline);
// 100000 as "100,000".
std::string count(unsigned value);
// One CSV field, quoted as RFC 4180 has it when it holds a comma, a quote or
// a line break.
std::string csv_field(const std::string &value);

} // namespace bench
