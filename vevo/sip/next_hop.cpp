#include "next_hop.h"

#include <algorithm>

#include "common/glib_ptr.h"
#include "sip_owned.h"
#include "sip_uri.h"

namespace vevo::sip {

namespace {

struct Hop {
  std::string host;  // without the brackets of an IPv6 address
  bool has_port = false;
  std::string transport;  // lower case; "" when the URI names none
};

// The parts of a usable URI that decide where baresip sends: its host,
// whether it gives a port, and its transport parameter.
Hop hop_of(const std::string &uri) {
  Hop hop;
  const std::string bare = sip_uri_without_parameters(uri);
  const std::string user = sip_uri_user(uri);
  size_t at = bare.find(':') + 1;
  if (!user.empty()) at += user.size() + 1;
  size_t end = std::string::npos;
  if (bare.compare(at, 1, "[") == 0) {
    end = bare.find(']', at);
    hop.host = bare.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (end != std::string::npos) ++end;
  } else {
    end = bare.find(':', at);
    hop.host = bare.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  hop.has_port = end != std::string::npos && end < bare.size() && bare[end] == ':';
  auto lower = sipcall::adopt(g_ascii_strdown(uri.c_str() + bare.size(), -1));
  const std::string parameters = std::string(lower.get()) + ";";
  const size_t transport = parameters.find(";transport=");
  if (transport != std::string::npos) {
    const size_t value = transport + std::string(";transport=").size();
    hop.transport = parameters.substr(value, parameters.find_first_of(";?", value) - value);
  }
  return hop;
}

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
  for (GList *item = list.get(); item != nullptr; item = item->next) {
    auto address = sipcall::adopt(static_cast<GInetAddress *>(item->data));
    add(addresses, address.get());
  }
  return true;
}

}  // namespace

bool next_hop_addresses(GResolver *resolver, const std::string &uri, std::vector<std::string> *addresses,
                        std::string *why) {
  const Hop hop = hop_of(uri);
  if (g_hostname_is_ip_address(hop.host.c_str())) {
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
  if (hop.has_port) {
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
    std::vector<std::string> names;
    for (GList *item = targets.get(); item != nullptr; item = item->next) {
      auto target = sipcall::adopt(static_cast<GSrvTarget *>(item->data));
      names.push_back(g_srv_target_get_hostname(target.get()));
    }
    for (const std::string &name : names) {
      std::string what;
      if (!add_addresses_of(resolver, name, addresses, &what)) return failed("its SRV target " + name + ": " + what);
      found = true;
    }
  }
  if (found) return true;
  std::string what;
  return add_addresses_of(resolver, hop.host, addresses, &what) || failed(what);
}

}  // namespace vevo::sip
