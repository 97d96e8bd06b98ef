// vevo-sip's packet filter: the nftables ruleset that `vevo-sip
// --print-filter` prints and vevo-sip-filter.service loads with `nft -f`.
// baresip 1.0 takes SIP from any address and its control port from any
// local user; a packet filter, which the kernel applies before baresip
// sees a byte, closes both without a SIP parser of our own:
//   - SIP to an account's stack (UDP and TCP on its listen port, TLS on the
//     port above) only from its outbound proxy, else its registrar, and its
//     sip_sources; an account with none of them takes SIP from anyone;
//   - the stacks' control ports (fixed with [sip] control=) only from the
//     service's user, by the socket's owner.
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
  std::string admitted;              // whom `sources` are, for the reader: "its registrar sip:pbx"
  std::vector<std::string> sources;  // addresses and prefixes, as GIO writes them; empty: anyone
};

// The stacks of `config` with the addresses of each account's next hop
// (see next_hop.h) and its sip_sources; false with *why for a next hop
// that has no address.
bool filtered_stacks(const SipConfig &config, GResolver *resolver, std::vector<FilteredStack> *stacks,
                     std::string *why);

// The ruleset: the stacks' input rules, and an output rule that lets only
// `owner` connect to the `control_ports` ports from 127.0.0.1:`first_control_port`
// on. `config_path` is named in its heading.
std::string packet_filter(const std::string &config_path, const std::vector<FilteredStack> &stacks,
                          guint16 first_control_port, size_t control_ports, uid_t owner);

}  // namespace vevo::sip
