#include "bench/table.h"

#include "bench/progress.h"
#include "common/glib_ptr.h"

#include <algorithm>
#include <cstdarg>

namespace bench {

namespace {

// The narrow rows: figure, sipcall, baseline and ratio within 120 columns,
// what the baseline is on a line of its own.
constexpr int kNarrowColumns[4] = {72, 16, 16, 11};
constexpr int kNarrowWidth = 120;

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

// `first_gap` after the figure, which is padded on the right; two spaces
// between the numbers.
void print_row(std::FILE *out, const Row &row, const int columns[4], const char *first_gap) {
  cell(out, row.figure, columns[0], false);
  std::fputs(first_gap, out);
  cell(out, row.plugin, columns[1], true);
  std::fputs("  ", out);
  cell(out, row.baseline, columns[2], true);
  std::fputs("  ", out);
  cell(out, row.ratio, columns[3], true);
}

// Cuts text at spaces into lines of at most `columns` characters, each
// indented as the text is; a word longer than that stands alone.
std::vector<std::string> wrap(const std::string &text, int columns) {
  const std::size_t indent = std::min(text.find_first_not_of(' '), text.size());
  std::vector<std::string> lines;
  std::string current;
  std::size_t at = indent;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos)
      end = text.size();
    const std::string word = text.substr(at, end - at);
    if (!current.empty() && static_cast<int>(indent) + width(current) + 1 + width(word) > columns) {
      lines.push_back(text.substr(0, indent) + current);
      current.clear();
    }
    current += (current.empty() ? "" : " ") + word;
    at = end + 1;
  }
  if (!current.empty() || lines.empty())
    lines.push_back(text.substr(0, indent) + current);
  return lines;
}

const Row kHeader{"figure", "sipcall", "baseline", "vs baseline", "baseline is"};

} // namespace

Table::Table(std::FILE *out, std::FILE *csv) : out_(out), csv_(csv) {
  progress_clear();
  print_row(out_, kHeader, kNarrowColumns, " ");
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Table::section(const std::string &title) {
  lines_.push_back({title, {}, {}, {}, {}});
  section_ = title;
  last_against_.clear();
  progress_clear();
  for (const std::string &line : wrap(title, kNarrowWidth))
    std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void Table::add(Row row) {
  progress_clear();
  // The figure's first line carries the values; the rest of it follows,
  // indented, and then what the baseline is, when it is new.
  const std::vector<std::string> figure = wrap(row.figure, kNarrowColumns[0]);
  print_row(out_, {figure[0], row.plugin, row.baseline, row.ratio, {}}, kNarrowColumns, " ");
  std::fputc('\n', out_);
  for (std::size_t i = 1; i < figure.size(); i++)
    std::fprintf(out_, "    %s\n", figure[i].c_str());
  if (!row.against.empty() && row.against != last_against_)
    for (const std::string &line : wrap("baseline: " + row.against, kNarrowWidth - 6))
      std::fprintf(out_, "      %s\n", line.c_str());
  last_against_ = row.against;
  std::fflush(out_);

  if (csv_ != nullptr) {
    std::fprintf(csv_, "%s,%s,%s,%s,%s,%s\n", csv_field(section_).c_str(), csv_field(row.figure).c_str(),
                 csv_field(row.plugin).c_str(), csv_field(row.baseline).c_str(), csv_field(row.ratio).c_str(),
                 csv_field(row.against).c_str());
    std::fflush(csv_);
  }
  lines_.push_back(std::move(row));
}

void Table::print_full(std::FILE *out) const {
  int columns[4] = {width(kHeader.figure), width(kHeader.plugin), width(kHeader.baseline), width(kHeader.ratio)};
  for (const Row &row : lines_) {
    if (is_section(row))
      continue;
    columns[0] = std::max(columns[0], width(row.figure));
    columns[1] = std::max(columns[1], width(row.plugin));
    columns[2] = std::max(columns[2], width(row.baseline));
    columns[3] = std::max(columns[3], width(row.ratio));
  }
  auto full_row = [&](const Row &row) {
    print_row(out, row, columns, "  ");
    std::fprintf(out, "  %s\n", row.against.c_str());
  };
  full_row(kHeader);
  for (const Row &row : lines_) {
    if (is_section(row))
      std::fprintf(out, "%s\n", row.figure.c_str());
    else
      full_row(row);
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

std::string csv_field(const std::string &value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos)
    return value;
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

} // namespace bench
