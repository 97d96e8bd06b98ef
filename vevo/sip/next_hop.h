// An account's next hop: where baresip 1.0 sends every request of the
// account, REGISTER included: its outbound proxy, or without one its
// registrar. Both the TLS relay (tls_next_hop.h), which stands in for a
// next hop reached over TLS, and the packet filter (packet_filter.h),
// which names the addresses SIP comes from, take it from here, so that
// they never disagree on which URI it is nor on its host, port or
// transport.
//
// Its addresses are found as libre's sip_request finds where to send:
//   - a numeric host: that address;
//   - a host name with a port: its A and AAAA records;
//   - a host name without a port: the SRV records of the transport that
//     ;transport= names (_sip._udp, _sip._tcp, or _sips._tcp for tls), of
//     all three when it names none, and their targets' A and AAAA records;
//     the name's own A and AAAA records when it has no SRV record.
// Without ;transport= baresip asks for NAPTR records first, which GIO's
// resolver cannot; a NAPTR record leads to one of those three SRV names,
// so taking all three admits every address it could lead to.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "sip_config.h"

namespace vevo::sip {

struct NextHop {
  const char *key = "";  // the key that names it: "outbound" or "registrar"
  std::string uri;
  std::string host;      // as written; an IPv6 address without its brackets
  bool numeric = false;  // host is a numeric address
  // The port the URI names; 0 when it names none. `well_formed` is false
  // when what follows the host is no port from 1 to 65535, or brackets
  // stand around anything but an IPv6 address.
  guint16 port = 0;
  bool well_formed = true;
  std::string transport;  // ;transport='s value in lower case; "" when the URI names none
  // sips:, or ;transport=tls: the account reaches it through its TLS relay.
  bool tls = false;
};

// The parts of a usable URI (sip_uri.h) as a next hop; `key` is left "".
NextHop next_hop_in(const std::string &uri);

// The account's outbound proxy, else its registrar; none without either.
std::optional<NextHop> next_hop_of(const Account &account);

// The addresses of `hop`, as GIO writes them, each once; false with *why
// (naming the host) when the host has none or cannot be asked.
bool next_hop_addresses(GResolver *resolver, const NextHop &hop, std::vector<std::string> *addresses, std::string *why);

}  // namespace vevo::sip
