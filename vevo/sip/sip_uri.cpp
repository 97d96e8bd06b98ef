#include "sip_uri.h"

#include <glib.h>

namespace vevo::sip {

namespace {

size_t after_scheme(const std::string &uri) {
  if (g_ascii_strncasecmp(uri.c_str(), "sip:", 4) == 0) return 4;
  if (g_ascii_strncasecmp(uri.c_str(), "sips:", 5) == 0) return 5;
  return std::string::npos;
}

// Where the parameters and headers begin, or npos.
size_t parameters_at(const std::string &uri, size_t rest) { return uri.find_first_of(";?", rest); }

}  // namespace

std::string sip_uri_user(const std::string &uri) {
  const size_t rest = after_scheme(uri);
  if (rest == std::string::npos) return "";
  // The user part ends at the last '@' before the parameters and headers.
  const size_t at = uri.rfind('@', parameters_at(uri, rest));
  return at != std::string::npos && at >= rest ? uri.substr(rest, at - rest) : "";
}

std::string sip_uri_without_parameters(const std::string &uri) {
  const size_t rest = after_scheme(uri);
  return rest == std::string::npos ? uri : uri.substr(0, parameters_at(uri, rest));
}

bool usable_sip_uri(const std::string &uri, std::string *why) {
  const size_t rest = after_scheme(uri);
  if (rest == std::string::npos) {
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
  const std::string user = sip_uri_user(uri);
  const size_t host = user.empty() ? rest : rest + user.size() + 1;
  if (host >= uri.size() || !(g_ascii_isalnum(uri[host]) || uri[host] == '[')) {
    *why = "it names no host";
    return false;
  }
  return true;
}

}  // namespace vevo::sip
