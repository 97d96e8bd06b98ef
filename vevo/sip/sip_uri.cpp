/*
 * Takes SIP URIs apart and checks them as plain text, resolving and rewriting nothing. The end of
 * the scheme is found first, in any letter case, and the user part, host and parameters are
 * located from there. The check for a dialable URI builds on the one for a usable URI. A list of
 * caller patterns is parsed into a vector, which is then matched against URIs cut before their
 * parameters.
 */
#include "sip_uri.h"

#include <glib.h>

#include <algorithm>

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
    // The unsigned byte keeps UTF-8 bytes from 0x80 up from comparing as negative, and so as
    // control characters.
    if (byte <= ' ' || byte == 0x7f || c == '"' || c == '<' || c == '>') {
      *why = "it holds a space, a control character, a quote or an angle bracket";
      return false;
    }
  }
  const std::string user = sip_uri_user(uri);
  // For "sip:bob@pbx" this is 4 + 3 + 1 = 8, the 'p'. With an empty user, as in "sip:@pbx", it
  // stays on the '@', which is refused below.
  const size_t host = user.empty() ? rest : rest + user.size() + 1;
  if (host >= uri.size() || !(g_ascii_isalnum(uri[host]) || uri[host] == '[')) {
    *why = "it names no host";
    return false;
  }
  return true;
}

bool dialable_sip_uri(const std::string &uri, std::string *why) {
  if (!usable_sip_uri(uri, why)) return false;
  if (after_scheme(uri) != 4) {
    *why = "sips: needs SIP over TLS, which this service does not place";
    return false;
  }
  if (sip_uri_user(uri).empty()) {
    *why = "it names no user";
    return false;
  }
  return true;
}

bool sip_uri_patterns(const std::string &list, std::vector<std::string> *patterns, std::string *why) {
  patterns->clear();
  if (list.find_first_of("\"'") != std::string::npos) {
    *why = "it holds a quote: patterns are written bare, separated by commas";
    return false;
  }
  if (list.find(';') != std::string::npos) {
    *why = "it holds ';': patterns are separated by commas, and match the caller's URI without its parameters";
    return false;
  }
  if (list.find_first_not_of(" \t") == std::string::npos) {
    *why = "it names no caller: give sip: patterns, separated by commas, or leave it out to take any caller";
    return false;
  }
  size_t begin = 0;
  for (size_t entry = 1;; ++entry) {
    const size_t end = std::min(list.find(',', begin), list.size());
    const size_t first = list.find_first_not_of(" \t", begin);
    // Catches "sip:a,,sip:b" and a trailing comma alike, where nothing but blanks precedes the
    // entry's end.
    if (first >= end) {
      *why = "entry " + std::to_string(entry) + " is empty";
      return false;
    }
    const std::string pattern = list.substr(first, list.find_last_not_of(" \t", end - 1) - first + 1);
    // Case matters here, unlike in after_scheme, because patterns match byte for byte.
    if (pattern.compare(0, 4, "sip:") != 0) {
      *why = "entry " + std::to_string(entry) + " does not start with sip:, so it would match no caller";
      return false;
    }
    patterns->push_back(pattern);
    if (end == list.size()) return true;
    begin = end + 1;
  }
}

bool sip_uri_matches(const std::vector<std::string> &patterns, const std::string &uri) {
  if (patterns.empty()) return true;
  // A port survives the cut, so a pattern without one does not match a URI that has it, unless a
  // '*' covers it.
  const std::string bare = sip_uri_without_parameters(uri);
  for (const auto &pattern : patterns) {
    if (g_pattern_match_simple(pattern.c_str(), bare.c_str())) return true;
  }
  return false;
}

}  // namespace vevo::sip
