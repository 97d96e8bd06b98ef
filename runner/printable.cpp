/*
 * Rewrites text byte by byte into a form without raw control characters, decoding whole UTF-8
 * sequences where they are valid. Lengths come from the string's size, so an embedded NUL becomes
 * \x00 instead of ending the output.
 */
#include "printable.h"

#include <glib.h>

namespace runner {

namespace {

void append_hex(std::string *out, const char *prefix, unsigned value, int digits) {
  char hex[16];
  g_snprintf(hex, sizeof hex, "%s%0*X", prefix, digits, value);
  *out += hex;
}

}  // namespace

std::string printable(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  const char *at = text.data();
  const char *const end = at + text.size();
  while (at < end) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte >= 0x80) {
      const gunichar c = g_utf8_get_char_validated(at, end - at);
      if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
        // Only one byte is consumed, so decoding resumes at the next: C3 followed by "(" gives
        // "\xC3(".
        append_hex(&out, "\\x", byte, 2);
        at++;
      } else {
        const char *next = g_utf8_next_char(at);
        if (c < 0xa0) {
          append_hex(&out, "\\u", c, 4);
        } else {
          out.append(at, next);
        }
        at = next;
      }
      continue;
    }
    switch (byte) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Doubled so that a literal backslash and "n" in the input cannot be mistaken for an escaped
      // newline.
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          append_hex(&out, "\\x", byte, 2);
        } else {
          out += static_cast<char>(byte);
        }
    }
    at++;
  }
  return out;
}

}  // namespace runner
