#include "sip_uri.h"

#include <glib.h>

namespace vevo::sip {

bool usable_sip_uri(const std::string &uri, std::string *why) {
  size_t rest = 0;
  if (g_ascii_strncasecmp(uri.c_str(), "sip:", 4) == 0) {
    rest = 4;
  } else if (g_ascii_strncasecmp(uri.c_str(), "sips:", 5) == 0) {
    rest = 5;
  } else {
    *why = "it does not begin with sip: or sips:";
    return false;
  }
  for (const char c : uri) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f || c == '"' || c == '<' || c == '>') {
      *why = "it holds a space, a control character, a quote or an angle bracket";
      return false;
    }
  }
  // The user part ends at the last '@' before the parameters and headers.
  const size_t end = uri.find_first_of(";?", rest);
  const size_t at = uri.rfind('@', end == std::string::npos ? std::string::npos : end);
  const size_t host = at != std::string::npos && at >= rest ? at + 1 : rest;
  if (host >= uri.size() || !(g_ascii_isalnum(uri[host]) || uri[host] == '[')) {
    *why = "it names no host";
    return false;
  }
  return true;
}

}  // namespace vevo::sip
