/*
 * Fills a hash table of strings from KEY=VALUE text. Command-line assignments go in verbatim,
 * while those from a file pass through a line splitter that trims them and skips comments. The
 * first bad line stops the reading with an error, and the assignments before it stay in the table.
 */
#include "runner/parameters.h"

#include <cstring>
#include <string>

namespace runner {

namespace {

G_DEFINE_QUARK(sipcall-runner-parameter-error, parameter_error)

void insert(GHashTable *table, std::string key, std::string value) {
  // The table must free its keys and values with g_free, as new_parameter_table's does: both are
  // copies, and a repeated key frees the old value.
  g_hash_table_insert(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
}

std::string stripped(const std::string &text) {
  const char *spaces = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(spaces);
  if (first == std::string::npos) return "";
  // For " a b " first is 1 and the last non-blank 3, so 3 - 1 + 1 = 3 characters, "a b", remain.
  return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

}  // namespace

// ---------------------------------------------------------------------------

sipcall::Owned<GHashTable> new_parameter_table() {
  return sipcall::adopt(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

bool add_assignment(GHashTable *table, const char *assignment, GError **error) {
  const char *equals = std::strchr(assignment, '=');
  if (equals == nullptr || equals == assignment) {
    g_set_error(error, parameter_error_quark(), 0, "\"%s\" is not KEY=VALUE with a key", assignment);
    return false;
  }
  // "a=b=c" gives key "a" and value "b=c".
  insert(table, std::string(assignment, equals), equals + 1);
  return true;
}

bool add_assignments_from_text(GHashTable *table, const std::string &all, const char *origin,
                               GError **error) {
  unsigned number = 0;
  for (std::string::size_type start = 0; start < all.size();) {
    auto end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = stripped(all.substr(start, end - start));
    // Past the last line this exceeds the size and ends the loop, so a final newline adds no empty
    // line.
    start = end + 1;
    // Skipped lines count too, so the number in an error is the line's place in the file.
    number++;
    // A table's strings end at a NUL: what followed it would be lost unseen.
    if (line.find('\0') != std::string::npos) {
      g_set_error(error, parameter_error_quark(), 0, "%s:%u: a NUL byte; a parameter file is text", origin,
                  number);
      return false;
    }
    if (line.empty() || line[0] == '#') continue;
    const auto equals = line.find('=');
    const std::string key = equals == std::string::npos ? "" : stripped(line.substr(0, equals));
    if (key.empty()) {
      g_set_error(error, parameter_error_quark(), 0, "%s:%u: \"%s\" is not KEY=VALUE with a key",
                  origin, number, line.c_str());
      return false;
    }
    insert(table, key, stripped(line.substr(equals + 1)));
  }
  return true;
}

bool add_assignments_from_file(GHashTable *table, const char *path, GError **error) {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &contents, &length, error)) return false;
  auto owned = sipcall::adopt(contents);
  // The length is passed on so that a NUL byte reaches the check instead of cutting the text
  // short.
  return add_assignments_from_text(table, std::string(owned.get(), length), path, error);
}

}  // namespace runner
