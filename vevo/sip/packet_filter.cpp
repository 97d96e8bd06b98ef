#include "packet_filter.h"

#include <pwd.h>

#include <optional>

#include "common/glib_ptr.h"
#include "common/printable.h"
#include "next_hop.h"

namespace vevo::sip {

namespace {

constexpr char kTable[] = "inet vevo-sip";

std::string joined(const std::vector<std::string> &items, const char *separator) {
  std::string text;
  for (const auto &item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

bool is_ipv6(const std::string &source) { return source.find(':') != std::string::npos; }

// "ip daddr 10.199.0.3 " for a stack bound to one address; "" for one bound
// to every address (0.0.0.0, ::), which takes SIP to any of them.
std::string destination_of(const std::string &host) {
  auto address = sipcall::adopt(g_inet_address_new_from_string(host.c_str()));
  if (!address || g_inet_address_get_is_any(address.get())) return "";
  return std::string(is_ipv6(host) ? "ip6" : "ip") + " daddr " + host + " ";
}

std::string user_named(uid_t uid) {
  const passwd *entry = getpwuid(uid);
  return "uid " + std::to_string(uid) + (entry ? " (" + sipcall::printable(entry->pw_name) + ")" : "");
}

}  // namespace

bool filtered_stacks(const SipConfig &config, GResolver *resolver, std::vector<FilteredStack> *stacks,
                     std::string *why) {
  for (const Account &account : config.accounts) {
    FilteredStack stack{account.id, account.listen, "", {}};
    // baresip sends every request of an account through its next hop:
    // whatever comes from its SIP peers comes from there.
    if (const std::optional<NextHop> hop = next_hop_of(account)) {
      if (!next_hop_addresses(resolver, *hop, &stack.sources, why)) {
        *why = "[account " + account.id + "] " + hop->key + " " + hop->uri + ": " + *why;
        return false;
      }
      stack.admitted = std::string(account.outbound.empty() ? "its registrar " : "its outbound proxy ") + hop->uri +
                       " (" + joined(stack.sources, ", ") + ")";
    }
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
  std::string chains;
  std::string input;
  for (size_t i = 0; i < stacks.size(); ++i) {
    const FilteredStack &stack = stacks[i];
    const size_t colon = stack.listen.rfind(':');
    std::string host = stack.listen.substr(0, colon);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    const guint64 port = g_ascii_strtoull(stack.listen.c_str() + colon + 1, nullptr, 10);
    const std::string ports = std::to_string(port) + " (UDP and TCP) and " + std::to_string(port + 1) + " (TLS)";
    const std::string account = "[account " + sipcall::printable(stack.account_id) + "]";
    if (stack.sources.empty()) {
      chains += "\t# " + account + ", SIP on " + sipcall::printable(stack.listen) +
                ": taken from anyone, as it has no\n" + "\t# registrar, outbound proxy or sip_sources.\n";
      continue;
    }
    const std::string chain = "account_" + std::to_string(i + 1);
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    for (const auto &source : stack.sources) (is_ipv6(source) ? ipv6 : ipv4).push_back(source);
    chains += "\t# " + account + ", SIP on " + host + " port " + ports + ": only from\n\t# " +
              sipcall::printable(stack.admitted) + ".\n";
    chains += "\tchain " + chain + " {\n";
    if (!ipv4.empty()) chains += "\t\tip saddr { " + joined(ipv4, ", ") + " } accept\n";
    if (!ipv6.empty()) chains += "\t\tip6 saddr { " + joined(ipv6, ", ") + " } accept\n";
    chains += "\t\tcounter drop\n\t}\n";
    const std::string to = destination_of(host);
    input += "\t\t" + to + "udp dport " + std::to_string(port) + " jump " + chain + "\n";
    input += "\t\t" + to + "tcp dport { " + std::to_string(port) + ", " + std::to_string(port + 1) + " } jump " +
             chain + "\n";
  }
  const std::string controls = std::to_string(first_control_port) +
                               (control_ports > 1 ? "-" + std::to_string(first_control_port + control_ports - 1) : "");
  std::string text = "# vevo-sip's packet filter for " + sipcall::printable(config_path) +
                     ", as vevo-sip --print-filter\n# wrote it, run as " + user_named(owner) +
                     ". nft -f loads it whole or not at all, replacing\n# what an earlier load left.\n";
  text += std::string("table ") + kTable + "\ndelete table " + kTable + "\ntable " + kTable + " {\n" + chains;
  text += "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n" + input + "\t}\n";
  text += "\t# The control ports of the SIP stacks, 127.0.0.1:" + controls + ": only " + user_named(owner) +
          "\n\t# may connect, anyone else's connect is refused.\n";
  text += "\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n";
  text += "\t\tip daddr 127.0.0.1 tcp dport " + controls + " meta skuid != " + std::to_string(owner) +
          " counter reject with tcp reset\n\t}\n}\n";
  return text;
}

}  // namespace vevo::sip
