/*
 * Splits the URI of an account's next hop into host, port and transport, and resolves the host to
 * numeric addresses. next_hop_of picks the URI and next_hop_in takes it apart; a malformed host or
 * port is no failure there but clears well_formed, which callers have to look at themselves.
 * next_hop_addresses works from the finished NextHop, blocks while the resolver answers and
 * appends to the caller's list, which may have grown even when it returns false.
 */
#include "next_hop.h"

#include <algorithm>

#include "common/glib_ptr.h"
#include "sip_owned.h"
#include "sip_uri.h"

namespace vevo::sip {

namespace {

// The value of the URI's first ;transport= parameter (before its headers),
// in lower case, as libre reads it; "" when it has none.
std::string transport_of(const std::string &uri, size_t parameters_at) {
  // For ";transport=TLS?x=y" the headers are cut at "?", the split gives "" and "transport=TLS",
  // and the result is "tls". The offset must not lie beyond the URI's end, or substr throws.
  std::string parameters = uri.substr(parameters_at);
  parameters = parameters.substr(0, parameters.find('?'));
  auto each = sipcall::adopt(g_strsplit(parameters.c_str(), ";", -1));
  for (gchar **parameter = each.get(); *parameter; ++parameter) {
    if (g_ascii_strncasecmp(*parameter, "transport=", 10) == 0) {
      return sipcall::adopt(g_ascii_strdown(*parameter + 10, -1)).get();
    }
  }
  return "";
}

// Comparing text is enough, as GLib writes equal addresses alike; two SRV targets on one host thus
// add it once.
void add(std::vector<std::string> *addresses, GInetAddress *address) {
  std::string text = sipcall::adopt(g_inet_address_to_string(address)).get();
  if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) addresses->push_back(std::move(text));
}

// A and AAAA records of `name`; false with *why.
bool add_addresses_of(GResolver *resolver, const std::string &name, std::vector<std::string> *addresses,
                      std::string *why) {
  sipcall::Owned<GError> error;
  auto list = sipcall::adopt(g_resolver_lookup_by_name(resolver, name.c_str(), nullptr, sipcall::out(error)));
  if (!list) {
    *why = error->message;
    return false;
  }
  // The lookup hands over a reference to each address besides the list itself, so each is adopted
  // in turn.
  for (GList *item = list.get(); item != nullptr; item = item->next) {
    auto address = sipcall::adopt(static_cast<GInetAddress *>(item->data));
    add(addresses, address.get());
  }
  return true;
}

}  // namespace

NextHop next_hop_in(const std::string &uri) {
  NextHop hop;
  hop.uri = uri;
  const std::string bare = sip_uri_without_parameters(uri);
  const std::string user = sip_uri_user(uri);
  // Skips the scheme and, if there is one, the user with its "@": "sip:door@[2001:db8::1]:5070"
  // leaves "[2001:db8::1]:5070".
  const std::string hostport = bare.substr(bare.find(':') + 1 + (user.empty() ? 0 : user.size() + 1));
  std::string rest;
  const bool bracketed = !hostport.empty() && hostport.front() == '[';
  // Brackets come first, because the colons of an IPv6 address would otherwise be taken for the
  // port's.
  if (bracketed) {
    const size_t close = hostport.find(']');
    hop.host = hostport.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close == std::string::npos) hop.well_formed = false;
    rest = close == std::string::npos ? "" : hostport.substr(close + 1);
  } else {
    // An IPv6 address without brackets is cut at its first colon: "2001:db8::1" gives host "2001"
    // and a rest that is no port, so it ends up not well formed.
    const size_t colon = hostport.find(':');
    hop.host = hostport.substr(0, colon);
    rest = colon == std::string::npos ? "" : hostport.substr(colon);
  }
  hop.numeric = g_hostname_is_ip_address(hop.host.c_str());
  const bool ipv6 = hop.host.find(':') != std::string::npos;
  if (bracketed != (hop.numeric && ipv6)) hop.well_formed = false;
  if (!rest.empty()) {
    // libre reads a port that is none as no port at all, as this does.
    guint64 port = 0;
    if (rest.front() == ':' && g_ascii_string_to_unsigned(rest.c_str() + 1, 10, 1, 65535, &port, nullptr)) {
      hop.port = static_cast<guint16>(port);
    } else {
      hop.well_formed = false;
    }
  }
  hop.transport = transport_of(uri, bare.size());
  // A sips: URI without ;transport= sets tls while transport stays "", so the two fields are not
  // interchangeable.
  hop.tls = g_ascii_strncasecmp(uri.c_str(), "sips:", 5) == 0 || hop.transport == "tls";
  return hop;
}

std::optional<NextHop> next_hop_of(const Account &account) {
  const bool outbound = !account.outbound.empty();
  if (!outbound && account.registrar.empty()) return std::nullopt;
  NextHop hop = next_hop_in(outbound ? account.outbound : account.registrar);
  hop.key = outbound ? "outbound" : "registrar";
  return hop;
}

bool next_hop_addresses(GResolver *resolver, const NextHop &hop, std::vector<std::string> *addresses,
                        std::string *why) {
  if (hop.numeric) {
    auto address = sipcall::adopt(g_inet_address_new_from_string(hop.host.c_str()));
    if (address) {
      add(addresses, address.get());
      return true;
    }
  }
  const auto failed = [&](const std::string &what) {
    *why = "the next hop " + hop.host + " has no address: " + what;
    return false;
  };
  // A port in the URI rules out SRV records, which would bring ports of their own.
  if (hop.port != 0) {
    std::string what;
    return add_addresses_of(resolver, hop.host, addresses, &what) || failed(what);
  }
  struct Service {
    const char *name;
    const char *protocol;
    const char *transport;
  };
  static constexpr Service kServices[] = {{"sip", "udp", "udp"}, {"sip", "tcp", "tcp"}, {"sips", "tcp", "tls"}};
  bool found = false;
  for (const Service &service : kServices) {
    // A transport outside the table matches no service, which leaves only the name's own addresses
    // at the end.
    if (!hop.transport.empty() && hop.transport != service.transport) continue;
    sipcall::Owned<GError> error;
    auto targets = sipcall::adopt(g_resolver_lookup_service(resolver, service.name, service.protocol, hop.host.c_str(),
                                                            nullptr, sipcall::out(error)));
    if (!targets) {
      // Only "no such record" means there is none: anything else (no
      // answer, a broken server) could hide records the stack will find.
      if (!g_error_matches(error.get(), G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND)) return failed(error->message);
      continue;
    }
    // All targets are adopted before the first address lookup, so that the early return below
    // leaks none of them.
    std::vector<std::string> names;
    for (GList *item = targets.get(); item != nullptr; item = item->next) {
      auto target = sipcall::adopt(static_cast<GSrvTarget *>(item->data));
      names.push_back(g_srv_target_get_hostname(target.get()));
    }
    for (const std::string &name : names) {
      std::string what;
      // One target that cannot be resolved fails the whole call, even after others succeeded: a
      // partial list would pass for a complete one.
      if (!add_addresses_of(resolver, name, addresses, &what)) return failed("its SRV target " + name + ": " + what);
      found = true;
    }
  }
  if (found) return true;
  std::string what;
  return add_addresses_of(resolver, hop.host, addresses, &what) || failed(what);
}

}  // namespace vevo::sip
