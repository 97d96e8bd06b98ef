#include "table.h"

#include "common/glib_ptr.h"

#include <algorithm>
#include <cstdarg>

namespace bench {

namespace {

bool is_section(const Row &row) { return row.plugin.empty() && row.baseline.empty() && row.ratio.empty(); }

// Counts characters, not bytes, so that "µs" takes one column.
int width(const std::string &cell) { return static_cast<int>(g_utf8_strlen(cell.c_str(), -1)); }

void cell(std::FILE *out, const std::string &value, int column, bool right) {
  const int pad = std::max(0, column - width(value));
  if (right)
    std::fprintf(out, "%*s%s", pad, "", value.c_str());
  else
    std::fprintf(out, "%s%*s", value.c_str(), pad, "");
}

} // namespace

void Table::print(std::FILE *out) const {
  const Row header{"figure", "sipcall", "baseline", "vs baseline", "baseline is"};
  int columns[4] = {width(header.figure), width(header.plugin), width(header.baseline), width(header.ratio)};
  for (const Row &row : lines_) {
    if (is_section(row))
      continue;
    columns[0] = std::max(columns[0], width(row.figure));
    columns[1] = std::max(columns[1], width(row.plugin));
    columns[2] = std::max(columns[2], width(row.baseline));
    columns[3] = std::max(columns[3], width(row.ratio));
  }

  auto print_row = [&](const Row &row) {
    cell(out, row.figure, columns[0], false);
    std::fputs("  ", out);
    cell(out, row.plugin, columns[1], true);
    std::fputs("  ", out);
    cell(out, row.baseline, columns[2], true);
    std::fputs("  ", out);
    cell(out, row.ratio, columns[3], true);
    std::fprintf(out, "  %s\n", row.against.c_str());
  };
  print_row(header);
  for (const Row &row : lines_) {
    if (is_section(row))
      std::fprintf(out, "%s\n", row.figure.c_str());
    else
      print_row(row);
  }
}

std::string text(const char *format, ...) {
  va_list args;
  va_start(args, format);
  auto formatted = sipcall::adopt(g_strdup_vprintf(format, args));
  va_end(args);
  return formatted.get();
}

std::string ratio(double plugin, double baseline) {
  if (baseline == 0)
    return "-";
  const double value = plugin / baseline;
  // Two significant digits are kept for small ratios, e.g. "0.0081x".
  return value >= 0.1 ? text("%.2fx", value) : text("%.2gx", value);
}

std::string count(unsigned value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

} // namespace bench
