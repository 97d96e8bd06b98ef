#include "tls_next_hop.h"

#include "sip_owned.h"
#include "sip_uri.h"

namespace vevo::sip {

namespace {

// sips:, or ;transport=tls among the URI's parameters (before its headers).
bool names_tls(const std::string &uri) {
  if (g_ascii_strncasecmp(uri.c_str(), "sips:", 5) == 0) return true;
  std::string parameters = uri.substr(sip_uri_without_parameters(uri).size());
  parameters = parameters.substr(0, parameters.find('?'));
  auto each = sipcall::adopt(g_strsplit(parameters.c_str(), ";", -1));
  for (gchar **parameter = each.get(); *parameter; ++parameter) {
    if (g_ascii_strcasecmp(*parameter, "transport=tls") == 0) return true;
  }
  return false;
}

// What a certificate's name can be checked against: letters, digits, '-'
// and '.', as DNS writes a host name (an international name in its ASCII
// form); no wildcard, no trailing dot.
bool checkable_name(const std::string &host) {
  if (host.empty() || !g_ascii_isalnum(host.front()) || host.back() == '.') return false;
  for (const char c : host) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// The host and port of a usable URI; false when the host is neither a
// name that can be checked nor a numeric address, or the port no port.
bool parse_target(const std::string &uri, TlsTarget *target) {
  const std::string bare = sip_uri_without_parameters(uri);
  const std::string user = sip_uri_user(uri);
  const std::string hostport = bare.substr(bare.find(':') + 1 + (user.empty() ? 0 : user.size() + 1));
  std::string rest;
  const bool bracketed = !hostport.empty() && hostport.front() == '[';
  if (bracketed) {
    const size_t close = hostport.find(']');
    if (close == std::string::npos) return false;
    target->host = hostport.substr(1, close - 1);
    rest = hostport.substr(close + 1);
  } else {
    const size_t colon = hostport.find(':');
    target->host = hostport.substr(0, colon);
    rest = colon == std::string::npos ? "" : hostport.substr(colon);
  }
  target->numeric = g_hostname_is_ip_address(target->host.c_str());
  const bool ipv6 = target->host.find(':') != std::string::npos;
  if (bracketed != (target->numeric && ipv6)) return false;
  if (!target->numeric && !checkable_name(target->host)) return false;
  target->port = kSipTlsPort;
  if (rest.empty()) return true;
  guint64 port = 0;
  if (rest.front() != ':' || !g_ascii_string_to_unsigned(rest.c_str() + 1, 10, 1, 65535, &port, nullptr)) return false;
  target->port = static_cast<guint16>(port);
  return true;
}

}  // namespace

std::string TlsTarget::shown() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string tls_next_hop_problem(const Account &account, const char **key) {
  const bool outbound = !account.outbound.empty();
  *key = outbound ? "outbound" : "registrar";
  const std::string &next_hop = outbound ? account.outbound : account.registrar;
  // baresip sends REGISTER to the outbound proxy, which alone would see
  // the registrar's certificate.
  if (outbound && names_tls(account.registrar) && !names_tls(next_hop)) {
    return "registrar asks for TLS, but every request goes to outbound, which is not reached over TLS: the "
           "registrar's certificate cannot be checked; give outbound=...;transport=tls";
  }
  TlsTarget target;
  if (names_tls(next_hop) && !parse_target(next_hop, &target)) {
    return std::string(*key) +
           " is reached over TLS, but its certificate can be checked only against a host name (letters, digits, "
           "'-' and '.') or a numeric address, and a port from 1 to 65535";
  }
  return "";
}

std::optional<TlsTarget> tls_next_hop(const Account &account) {
  const std::string &next_hop = account.outbound.empty() ? account.registrar : account.outbound;
  TlsTarget target;
  if (!names_tls(next_hop) || !parse_target(next_hop, &target)) return std::nullopt;
  return target;
}

std::string next_hop_ca_file(const SipConfig &config) {
  return config.ca_file.empty() ? kSystemCaFile : config.ca_file;
}

}  // namespace vevo::sip
