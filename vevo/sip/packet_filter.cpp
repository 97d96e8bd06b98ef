/*
 * Works out whom each account's SIP ports take traffic from, and writes that as an nftables
 * ruleset and as lines for people to read. filtered_stacks runs first and does the DNS lookups;
 * packet_filter and packet_filter_report then work from its result, so both show the addresses
 * found at that moment. They share stack_named, admits and owned_ports_named, which keeps the
 * ruleset's comments and the report in the same words.
 */
#include "packet_filter.h"

#include <pwd.h>

#include <algorithm>
#include <optional>

#include "common/glib_ptr.h"
#include "common/printable.h"
#include "next_hop.h"
#include "tls_next_hop.h"

namespace vevo::sip {

namespace {

constexpr char kTable[] = "inet vevo-sip";

std::string joined(const std::vector<std::string> &items, const char *separator) {
  std::string text;
  for (const auto &item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

bool is_ipv6(const std::string &source) { return source.find(':') != std::string::npos; }

// The host (IPv6 without brackets) and port of a stack's HOST:PORT.
std::string host_of(const std::string &listen) {
  // Cuts at the last colon, as an IPv6 host has its own: "[::1]:5070" gives "[::1]", then "::1".
  // The host must not be empty, since front() needs a character.
  std::string host = listen.substr(0, listen.rfind(':'));
  return host.front() == '[' ? host.substr(1, host.size() - 2) : host;
}
guint64 port_of(const std::string &listen) {
  return g_ascii_strtoull(listen.c_str() + listen.rfind(':') + 1, nullptr, 10);
}

// "ip daddr 10.199.0.3 " for a stack bound to one address; "" for one bound
// to every address (0.0.0.0, ::), which takes SIP to any of them.
std::string destination_of(const std::string &host) {
  auto address = sipcall::adopt(g_inet_address_new_from_string(host.c_str()));
  if (!address || g_inet_address_get_is_any(address.get())) return "";
  return std::string(is_ipv6(host) ? "ip6" : "ip") + " daddr " + host + " ";
}

// The number is always given and the name only if the system knows one: "uid 990 (door)" or "uid
// 990".
std::string user_named(uid_t uid) {
  const passwd *entry = getpwuid(uid);
  return "uid " + std::to_string(uid) + (entry ? " (" + sipcall::printable(entry->pw_name) + ")" : "");
}

// Ports in runs: "5080", "5080-5083"; as many runs as there are gaps.
std::vector<std::string> port_runs(std::vector<guint64> ports) {
  // Sorting brings neighbours together, which is why the list is taken by value: 5083, 5080, 5081
  // become "5080-5081" and "5083".
  std::sort(ports.begin(), ports.end());
  std::vector<std::string> runs;
  for (size_t first = 0; first < ports.size();) {
    size_t last = first;
    while (last + 1 < ports.size() && ports[last + 1] == ports[last] + 1) ++last;
    runs.push_back(std::to_string(ports[first]) + (last > first ? "-" + std::to_string(ports[last]) : ""));
    first = last + 1;
  }
  return runs;
}

// As nft takes them: one run alone, more as an anonymous set.
std::string nft_ports(const std::vector<guint64> &ports) {
  // Needs at least one port, as an empty list would come out as a set without elements.
  const std::vector<std::string> runs = port_runs(ports);
  return runs.size() == 1 ? runs.front() : "{ " + joined(runs, ", ") + " }";
}

std::vector<guint64> relay_ports(const std::vector<FilteredStack> &stacks) {
  std::vector<guint64> ports;
  for (const auto &stack : stacks) {
    if (!stack.relayed_to.empty()) ports.push_back(stack.relay_port);
  }
  return ports;
}

// The control ports are consecutive: first 5080 and a count of 2 give 5080 and 5081. Relay ports
// may come before them, since port_runs sorts.
std::vector<guint64> owned_ports(const std::vector<FilteredStack> &stacks, guint16 first_control_port,
                                 size_t control_ports) {
  std::vector<guint64> ports = relay_ports(stacks);
  for (size_t i = 0; i < control_ports; ++i) ports.push_back(first_control_port + i);
  return ports;
}

// "[account door] SIP on 10.199.0.3:5070 (UDP and TCP) and 5071 (TLS)"
std::string stack_named(const FilteredStack &stack) {
  return "[account " + sipcall::printable(stack.account_id) + "] SIP on " + sipcall::printable(stack.listen) +
         " (UDP and TCP) and " + std::to_string(port_of(stack.listen) + 1) + " (TLS)";
}

// Whom the stack takes SIP from, after stack_named, in clauses.
std::vector<std::string> admits(const FilteredStack &stack) {
  const bool relayed = !stack.relayed_to.empty();
  // The same condition makes packet_filter skip the stack's chain. If one changed alone, the text
  // would describe rules that are not there.
  if (!relayed && stack.sources.empty()) {
    return {"taken from anyone, as it has no registrar, outbound proxy or sip_sources"};
  }
  // A relayed stack without sip_sources reads "from no one", and its chain holds nothing but the
  // drop.
  std::vector<std::string> clauses = {stack.sources.empty() ? "from no one"
                                                            : "only from " + sipcall::printable(stack.admitted)};
  if (relayed) {
    clauses.push_back(sipcall::printable(stack.relayed_to) + " is reached through its TLS relay on 127.0.0.1:" +
                      std::to_string(stack.relay_port) + ", over the connection the stack opens to the relay");
  }
  return clauses;
}

// "the control ports 127.0.0.1:5080-5081 and the TLS relays' 127.0.0.1:5083"
std::string owned_ports_named(const std::vector<FilteredStack> &stacks, guint16 first_control_port,
                              size_t control_ports) {
  std::vector<guint64> controls;
  for (size_t i = 0; i < control_ports; ++i) controls.push_back(first_control_port + i);
  const std::vector<guint64> relays = relay_ports(stacks);
  std::string text = "the control ports 127.0.0.1:" + joined(port_runs(controls), ", ");
  if (!relays.empty()) text += " and the TLS relays' 127.0.0.1:" + joined(port_runs(relays), ", ");
  return text;
}

}  // namespace

// Appends one entry per account, in the order of the configuration, from which packet_filter
// numbers its chains. After false, the entries of earlier accounts remain in *stacks.
bool filtered_stacks(const SipConfig &config, GResolver *resolver, std::vector<FilteredStack> *stacks,
                     std::string *why) {
  for (size_t i = 0; i < config.accounts.size(); ++i) {
    const Account &account = config.accounts[i];
    FilteredStack stack{account.id, account.listen, "", {}, 0, ""};
    const std::optional<NextHop> hop = next_hop_of(account);
    // Without a next hop this says registrar, but it is used only in the branches that have one.
    const char *whose = hop && std::string(hop->key) == "outbound" ? "its outbound proxy " : "its registrar ";
    if (tls_next_hop(account)) {
      // Every request from the next hop comes over the relay's connection,
      // to which the stack is a client: none comes to the stack's ports.
      stack.relay_port = account_relay_port(config, i);
      // Dereferences hop without a test, relying on tls_next_hop being true only for an account
      // that has a next hop.
      stack.relayed_to = whose + hop->uri;
    } else if (hop) {
      // baresip sends every request of an account through its next hop:
      // whatever comes from its SIP peers comes from there.
      if (!next_hop_addresses(resolver, *hop, &stack.sources, why)) {
        *why = "[account " + account.id + "] " + hop->key + " " + hop->uri + ": " + *why;
        return false;
      }
      stack.admitted = whose + hop->uri + " (" + joined(stack.sources, ", ") + ")";
    }
    // Added for relayed accounts too, whose own ports then admit these sources and nothing else.
    if (!account.sip_sources.empty()) {
      stack.sources.insert(stack.sources.end(), account.sip_sources.begin(), account.sip_sources.end());
      stack.admitted += (stack.admitted.empty() ? "" : " and ") + std::string("its sip_sources");
    }
    stacks->push_back(std::move(stack));
  }
  return true;
}

std::string packet_filter(const std::string &config_path, const std::vector<FilteredStack> &stacks,
                          guint16 first_control_port, size_t control_ports, uid_t owner) {
  // Collected apart because the account chains have to stand before the input chain that jumps to
  // them.
  std::string chains;
  std::string input;
  for (size_t i = 0; i < stacks.size(); ++i) {
    const FilteredStack &stack = stacks[i];
    chains += "\t# " + stack_named(stack) + ":\n\t# " + joined(admits(stack), ";\n\t# ") + ".\n";
    // No chain and no jump: packets to this stack fall through to the input chain's accept policy.
    if (stack.relayed_to.empty() && stack.sources.empty()) continue;
    // Numbered by position, not by id, so the name suits nft whatever the id holds. Skipped stacks
    // leave gaps: account_1 may be followed by account_3.
    const std::string chain = "account_" + std::to_string(i + 1);
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    for (const auto &source : stack.sources) (is_ipv6(source) ? ipv6 : ipv4).push_back(source);
    chains += "\tchain " + chain + " {\n";
    // An nft address set holds one family, so the sources are split in two, and an empty set is
    // left out, as nft would not parse it.
    if (!ipv4.empty()) chains += "\t\tip saddr { " + joined(ipv4, ", ") + " } accept\n";
    if (!ipv6.empty()) chains += "\t\tip6 saddr { " + joined(ipv6, ", ") + " } accept\n";
    chains += "\t\tcounter drop\n\t}\n";
    const std::string host = host_of(stack.listen);
    const std::string port = std::to_string(port_of(stack.listen));
    const std::string tls_port = std::to_string(port_of(stack.listen) + 1);
    const std::string to = destination_of(host);
    input += "\t\t" + to + "udp dport " + port + " jump " + chain + "\n";
    input += "\t\t" + to + "tcp dport { " + port + ", " + tls_port + " } jump " + chain + "\n";
  }
  const std::string owned = nft_ports(owned_ports(stacks, first_control_port, control_ports));
  std::string text = "# vevo-sip's packet filter for " + sipcall::printable(config_path) +
                     ", as vevo-sip --print-filter\n# wrote it, run as " + user_named(owner) +
                     ". nft -f loads it whole or not at all, replacing\n# what an earlier load left.\n";
  // Declaring the table before deleting it lets the first load work: deleting a table that does
  // not exist would fail the whole file.
  text += std::string("table ") + kTable + "\ndelete table " + kTable + "\ntable " + kTable + " {\n" + chains;
  text +=
      "\t# What comes back on a connection the door opened goes through first: a TLS\n"
      "\t# relay's connection to its next hop, and baresip's to its relay, come back\n"
      "\t# to ports the kernel picked, which are a SIP port only if it was free then\n"
      "\t# (its stack restarting); the rules below never meet them.\n";
  // The accept policy leaves the host's other traffic alone. An accept here ends only this chain,
  // so another table can still drop the packet.
  text += "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n";
  text += "\t\tct state established,related accept\n" + input + "\t}\n";
  text += "\t# Only " + user_named(owner) + " may connect to " +
          owned_ports_named(stacks, first_control_port, control_ports) + ";\n\t# anyone else's connect is refused.\n";
  text += "\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n";
  // The test is on the uid that owns the connecting socket, so root is refused too unless it is
  // the owner. The reset makes a connect fail at once rather than time out.
  text += "\t\tip daddr 127.0.0.1 tcp dport " + owned + " meta skuid != " + std::to_string(owner) +
          " counter reject with tcp reset\n\t}\n}\n";
  return text;
}

// Gives one line per stack, open ones included, and a last one for the control and relay ports;
// nothing is resolved again.
std::vector<std::string> packet_filter_report(const std::vector<FilteredStack> &stacks, guint16 first_control_port,
                                              size_t control_ports, uid_t owner) {
  std::vector<std::string> lines;
  for (const auto &stack : stacks) lines.push_back(stack_named(stack) + ": " + joined(admits(stack), "; "));
  lines.push_back(owned_ports_named(stacks, first_control_port, control_ports) + ": only " + user_named(owner) +
                  " may connect");
  return lines;
}

}  // namespace vevo::sip
