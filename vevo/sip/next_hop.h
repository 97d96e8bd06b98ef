// The addresses an account's SIP comes from when it has an outbound proxy
// or a registrar: those of its next hop, found as baresip 1.0 (libre's
// sip_request) finds where to send, so that the packet filter names the
// addresses baresip talks to:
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

#include <string>
#include <vector>

namespace vevo::sip {

// The addresses, as GIO writes them, each once; false with *why (naming
// the host) when the host has none or cannot be asked.
bool next_hop_addresses(GResolver *resolver, const std::string &uri, std::vector<std::string> *addresses,
                        std::string *why);

}  // namespace vevo::sip
