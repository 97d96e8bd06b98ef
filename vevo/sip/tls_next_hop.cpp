#include "tls_next_hop.h"

namespace vevo::sip {

namespace {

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

// Whether the relay can check the certificate of `hop`: its host a name
// that can be checked or a numeric address, and its port, if any, a port.
bool checkable(const NextHop &hop) { return hop.well_formed && (hop.numeric || checkable_name(hop.host)); }

}  // namespace

std::string TlsTarget::shown() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string tls_next_hop_problem(const Account &account, const char **key) {
  const std::optional<NextHop> hop = next_hop_of(account);
  *key = hop ? hop->key : "registrar";
  if (!hop) return "";
  // baresip sends REGISTER to the outbound proxy, which alone would see
  // the registrar's certificate.
  if (!account.outbound.empty() && next_hop_in(account.registrar).tls && !hop->tls) {
    return "registrar asks for TLS, but every request goes to outbound, which is not reached over TLS: the "
           "registrar's certificate cannot be checked; give outbound=...;transport=tls";
  }
  if (hop->tls && !checkable(*hop)) {
    return std::string(*key) +
           " is reached over TLS, but its certificate can be checked only against a host name (letters, digits, "
           "'-' and '.') or a numeric address, and a port from 1 to 65535";
  }
  return "";
}

std::optional<TlsTarget> tls_next_hop(const Account &account) {
  const std::optional<NextHop> hop = next_hop_of(account);
  if (!hop || !hop->tls || !checkable(*hop)) return std::nullopt;
  return TlsTarget{hop->host, hop->port != 0 ? hop->port : kSipTlsPort, hop->numeric};
}

std::string next_hop_ca_file(const SipConfig &config) {
  return config.ca_file.empty() ? kSystemCaFile : config.ca_file;
}

}  // namespace vevo::sip
