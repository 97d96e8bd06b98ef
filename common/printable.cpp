/*
 * Walks text one character at a time, either to escape it or to find where to cut it. Both public
 * functions step with next_character, so they agree on where a character ends.
 */
#include "printable.h"

#include <glib.h>

namespace sipcall {

namespace {

void append_hex(std::string *out, const char *prefix, unsigned value, int digits) {
  char hex[16];
  g_snprintf(hex, sizeof hex, "%s%0*X", prefix, digits, value);
  *out += hex;
}

// The length of the character at @at, 1 for a byte that is not UTF-8; its
// code point in *c, or -1 for such a byte.
std::size_t next_character(const char *at, const char *end, gunichar *c) {
  if (static_cast<unsigned char>(*at) < 0x80) {
    *c = static_cast<unsigned char>(*at);
    return 1;
  }
  *c = g_utf8_get_char_validated(at, end - at);
  // GLib returns -2 for a sequence cut short by the end and -1 for other bad bytes. Either way one
  // byte is consumed, so the scan resumes at the very next one.
  if (*c == static_cast<gunichar>(-1) || *c == static_cast<gunichar>(-2)) {
    *c = static_cast<gunichar>(-1);
    return 1;
  }
  return g_utf8_next_char(at) - at;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char *at = text.data();
  const char *const end = at + text.size();
  while (at < end) {
    gunichar c = 0;
    const std::size_t length = next_character(at, end, &c);
    if (c == static_cast<gunichar>(-1)) {
      append_hex(&out, "\\x", static_cast<unsigned char>(*at), 2);
    } else if (c >= 0x80 && c < 0xa0) {
      append_hex(&out, "\\u", c, 4);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      append_hex(&out, "\\x", c, 2);
    } else {
      out.append(at, length);
    }
    at += length;
  }
  return out;
}

std::size_t whole_characters_within(std::string_view text, std::size_t bound) {
  const char *const start = text.data();
  const char *const end = start + text.size();
  const char *at = start;
  while (at < end) {
    gunichar c = 0;
    const std::size_t length = next_character(at, end, &c);
    // With a bound of 2, an "a" followed by a two-byte character stops here at 1 + 2 > 2 and gives
    // 1.
    if (static_cast<std::size_t>(at - start) + length > bound) break;
    at += length;
  }
  return at - start;
}

}  // namespace sipcall
