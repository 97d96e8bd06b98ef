// vevo-sip's packet filter: the nftables ruleset that `vevo-sip
// --print-filter` prints and vevo-sip-filter.service loads with `nft -f`.
// baresip 1.0 takes SIP from any address and its control port from any
// local user; a packet filter, which the kernel applies before baresip
// sees a byte, closes both without a SIP parser of our own:
//   - SIP to an account's stack (UDP and TCP on its listen port, TLS on the
//     port above) only from its outbound proxy, else its registrar, and its
//     sip_sources; an account with none of them takes SIP from anyone;
//   - an account whose next hop is reached over TLS takes no SIP from it at
//     all: its stack speaks to the next hop only over the connection it
//     opens to its TLS relay (tls_relay.h), so only its sip_sources reach
//     its SIP ports;
//   - what comes back on a connection the door opened is let in before any
//     of that: the relay's TLS connection to the next hop, and baresip's
//     to the relay, each come back to a port of their own;
//   - the stacks' control ports and their relays' ports (fixed with [sip]
//     control=) only from the service's user, by the socket's owner.
// It is one table of its own, inet vevo-sip, which a load replaces whole:
// nft -f applies a file in one transaction.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "sip_config.h"

namespace vevo::sip {

// What the filter admits to one account's stack.
struct FilteredStack {
  std::string account_id;
  std::string listen;                // the stack's HOST:PORT
  std::string admitted;              // whom `sources` are, for the reader: "its registrar sip:pbx (10.199.0.2)"
  std::vector<std::string> sources;  // addresses and prefixes, as GIO writes them; empty: anyone, unless relayed
  // Where its TLS relay takes its SIP, on 127.0.0.1; 0 for an account
  // without one. `relayed_to` is the next hop the relay speaks to.
  guint16 relay_port = 0;
  std::string relayed_to;  // "its registrar sip:pbx;transport=tls"
};

// The stacks of `config` with the addresses of each account's next hop
// (next_hop.h), unless a TLS relay reaches it, and its sip_sources; false
// with *why for a next hop that has no address. `config` fixes its
// control ports, so that each relay has its port.
bool filtered_stacks(const SipConfig &config, GResolver *resolver, std::vector<FilteredStack> *stacks,
                     std::string *why);

// The ruleset: the stacks' input rules, and an output rule that lets only
// `owner` connect to the `control_ports` ports from 127.0.0.1:`first_control_port`
// on and to the stacks' relay ports. `config_path` is named in its heading.
std::string packet_filter(const std::string &config_path, const std::vector<FilteredStack> &stacks,
                          guint16 first_control_port, size_t control_ports, uid_t owner);

// What that ruleset admits, in lines for a person: one for each account,
// and one for the loopback ports only `owner` reaches.
std::vector<std::string> packet_filter_report(const std::vector<FilteredStack> &stacks, guint16 first_control_port,
                                              size_t control_ports, uid_t owner);

}  // namespace vevo::sip
