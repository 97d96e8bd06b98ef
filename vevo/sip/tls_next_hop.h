// Which accounts reach their next hop over TLS, and where it is. baresip
// 1.0 speaks TLS without checking the server's certificate, so such an
// account's SIP goes over TCP on loopback to a relay of its own
// (tls_relay.h), which speaks TLS to the next hop and checks its
// certificate: its chain against ca_file or the system's CAs, and its name
// against the host the configuration names.
//
// The next hop is the outbound proxy, or without one the registrar
// (next_hop.h); it is reached over TLS when its URI is sips: or has
// ;transport=tls.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#include "next_hop.h"
#include "sip_config.h"

namespace vevo::sip {

// Debian's bundle of the system's CAs (package ca-certificates): what a
// next hop is checked against when [sip] has no ca_file. A macro too, to
// join the literals of --help.
#define VEVO_SYSTEM_CA_FILE "/etc/ssl/certs/ca-certificates.crt"
inline constexpr char kSystemCaFile[] = VEVO_SYSTEM_CA_FILE;
// SIP over TLS, when the URI names no port (RFC 3261, 19.1.2). No SRV
// record is looked up: the host is reached as named.
inline constexpr guint16 kSipTlsPort = 5061;

struct TlsTarget {
  std::string host;  // a DNS name, or a numeric address (IPv6 without brackets)
  guint16 port = kSipTlsPort;
  bool numeric = false;  // the certificate must name the address, not a host name

  // HOST:PORT, an IPv6 address in brackets.
  std::string shown() const;
};

// The account's next hop when it is reached over TLS, and can be checked.
std::optional<TlsTarget> tls_next_hop(const Account &account);

// What keeps the account's TLS from being checked, with the key at fault
// ("registrar" or "outbound"); "" when nothing does (also without TLS).
std::string tls_next_hop_problem(const Account &account, const char **key);

// The CAs the next hops of `config` are checked against.
std::string next_hop_ca_file(const SipConfig &config);

}  // namespace vevo::sip
