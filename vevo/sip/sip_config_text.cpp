#include "sip_config_text.h"

#include <cstring>

#include "sip_owned.h"

namespace vevo::sip {

namespace {

// A translation (`aor[de]=`) is kept as a key of its own, so that it is an
// unknown key, and not dropped or taken by the locale vevo-sip runs in.
constexpr GKeyFileFlags kFlags = G_KEY_FILE_KEEP_TRANSLATIONS;

// Where the line after the one starting at `at` starts, or `length`.
gsize next_line(const gchar *text, gsize length, gsize at) {
  const void *newline = std::memchr(text + at, '\n', length - at);
  return newline ? static_cast<gsize>(static_cast<const gchar *>(newline) - text) + 1 : length;
}

// Where line `line` (the first is 1) starts, or `length` past the last.
gsize line_start(const gchar *text, gsize length, int line) {
  gsize at = 0;
  for (int n = 1; n < line && at < length; ++n) at = next_line(text, length, at);
  return at;
}

std::string stripped(const gchar *text, gsize from, gsize to) {
  auto line = sipcall::adopt(g_strndup(text + from, to - from));
  return g_strstrip(line.get());
}

// GKeyFile parses line by line and stops at the first line it refuses, so
// that line ends the shortest beginning of the file that it refuses.
int refused_line(const gchar *text, gsize length) {
  int lines = 0;
  for (gsize at = 0; at < length; at = next_line(text, length, at)) ++lines;
  int loaded = 0;       // the first `loaded` lines load
  int refused = lines;  // the first `refused` do not
  while (refused - loaded > 1) {
    const int middle = loaded + (refused - loaded) / 2;
    auto file = sipcall::adopt(g_key_file_new());
    const bool loads =
        g_key_file_load_from_data(file.get(), text, line_start(text, length, middle + 1), kFlags, nullptr);
    (loads ? loaded : refused) = middle;
  }
  return refused;
}

// In place of GKeyFile's message, which quotes the line.
std::string why_refused(const GError *error, const std::string &line) {
  if (g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND))
    return "a key before the first [group]";
  if (g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING)) {
    return "Encoding= names an encoding other than UTF-8";
  }
  if (!line.empty() && line[0] == '[') {
    const size_t close = line.find(']');
    if (close != std::string::npos && stripped(line.c_str(), close + 1, line.size())[0] == '#')
      return "a # comment stands on a line of its own, not after [GROUP]";
    return "a group line is [NAME], with no brackets or control characters in NAME";
  }
  if (line.find('=') != std::string::npos) return "no valid key name before '='";
  return "neither KEY=VALUE, [GROUP] nor a # comment; is '=' missing?";
}

// What GKeyFile reads otherwise than the file's author meant; "" if nothing.
std::string wrong_value(GKeyFile *file, const std::string &group, const std::string &key) {
  // A backslash that starts no escape makes GKeyFile give another value,
  // or cut it, and say so only when asked.
  sipcall::Owned<GError> error;
  sipcall::adopt(g_key_file_get_string(file, group.c_str(), key.c_str(), sipcall::out(error)));
  if (error) return "the value of " + key + " has a backslash that starts none of \\s \\n \\t \\r \\\\";
  // GKeyFile has no comments after a value: it would be part of the value,
  // which then fails a check that does not say why. No value vevo-sip takes
  // has a '#' after white space.
  auto raw = sipcall::adopt(g_key_file_get_value(file, group.c_str(), key.c_str(), nullptr));
  for (const gchar *at = raw ? std::strchr(raw.get(), '#') : nullptr; at; at = std::strchr(at + 1, '#')) {
    if (at > raw.get() && g_ascii_isspace(at[-1]))
      return "a # comment stands on a line of its own; after " + key + "= it would be part of the value";
  }
  return "";
}

}  // namespace

int line_that_is_no_text(const gchar *text, gsize length, std::string *what) {
  int line = 1;
  for (gsize at = 0; at < length; ++line) {
    const gsize end = next_line(text, length, at);
    if (std::memchr(text + at, '\0', end - at)) {
      *what = "a NUL byte";
      return line;
    }
    if (!g_utf8_validate_len(text + at, end - at, nullptr)) {
      *what = "bytes that are not UTF-8";
      return line;
    }
    at = end;
  }
  return 0;
}

bool ConfigText::load(const gchar *text, gsize length, int *line, std::string *why) {
  // GKeyFile would stop reading at a NUL without a word, and give a value
  // that is not UTF-8 as none at all.
  if ((*line = line_that_is_no_text(text, length, why)) > 0) {
    *why += ": the file must be UTF-8 text";
    return false;
  }
  file_ = sipcall::adopt(g_key_file_new());
  sipcall::Owned<GError> error;
  if (!g_key_file_load_from_data(file_.get(), text, length, kFlags, sipcall::out(error))) {
    *line = refused_line(text, length);
    const gsize start = line_start(text, length, *line);
    *why = why_refused(error.get(), stripped(text, start, next_line(text, length, start)));
    return false;
  }
  if (!index(text, length, line, why)) return false;
  *line = 0;
  for (const auto &[name, key_line] : keys_) {
    const size_t cut = name.find('\n');
    const std::string wrong = wrong_value(file_.get(), name.substr(0, cut), name.substr(cut + 1));
    if (!wrong.empty() && (*line == 0 || key_line < *line)) {
      *line = key_line;
      *why = wrong;
    }
  }
  return *line == 0;
}

bool ConfigText::index(const gchar *text, gsize length, int *line, std::string *why) {
  std::string group;
  *line = 0;
  for (gsize at = 0, end = 0; at < length; at = end) {
    end = next_line(text, length, at);
    ++*line;
    const std::string content = stripped(text, at, end);
    if (content.empty() || content[0] == '#') continue;
    // GKeyFile merges a group given twice into one, and keeps both of a
    // key given twice, reading one of them: silently, either way.
    if (content[0] == '[') {
      group = content.substr(1, content.find(']') - 1);
      const auto [first, fresh] = groups_.emplace(group, *line);
      if (fresh) continue;
      *why = "[" + group + "] appears a second time (first at line " + std::to_string(first->second) + ")";
      return false;
    }
    const std::string key = stripped(content.c_str(), 0, content.find('='));
    const auto [first, fresh] = keys_.emplace(group + "\n" + key, *line);
    if (fresh) continue;
    *why = key + " appears a second time in [" + group + "] (first at line " + std::to_string(first->second) + ")";
    return false;
  }
  return true;
}

int ConfigText::group_line(const std::string &group) const {
  const auto found = groups_.find(group);
  return found == groups_.end() ? 0 : found->second;
}

int ConfigText::key_line(const std::string &group, const std::string &key) const {
  const auto found = keys_.find(group + "\n" + key);
  return found == keys_.end() ? 0 : found->second;
}

std::string first_unknown_key(const ConfigText &text, const std::string &group,
                              std::initializer_list<const char *> known) {
  const auto keys = sipcall::adopt(g_key_file_get_keys(text.file(), group.c_str(), nullptr, nullptr));
  std::string unknown;
  for (int i = 0; keys && keys.get()[i] && unknown.empty(); ++i) {
    bool found = false;
    for (const char *name : known) found = found || std::strcmp(keys.get()[i], name) == 0;
    if (!found) unknown = keys.get()[i];
  }
  return unknown;
}

}  // namespace vevo::sip
