/*
 * Exchanges whole datagrams over a loopback UDP socket and picks header values out of SIP text.
 */
#include "testing/udp_peer.h"

#include <memory>
#include <utility>

namespace harness {

std::unique_ptr<UdpPeer> UdpPeer::open(GError **error) {
  auto socket = sipcall::adopt(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, error));
  if (!socket) return nullptr;
  // Port 0 lets the system pick a free port, so the number can be read from the local address only
  // after the bind.
  auto any_port = sipcall::adopt(g_inet_socket_address_new_from_string("127.0.0.1", 0));
  if (!g_socket_bind(socket.get(), any_port.get(), FALSE, error)) return nullptr;
  auto bound = sipcall::adopt(g_socket_get_local_address(socket.get(), error));
  if (!bound) return nullptr;
  g_socket_set_blocking(socket.get(), FALSE);
  const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
  return std::unique_ptr<UdpPeer>(new UdpPeer(std::move(socket), port));
}

std::string UdpPeer::uri(const std::string &user) const {
  return "sip:" + user + "@127.0.0.1:" + std::to_string(port_);
}

bool UdpPeer::send(guint16 port, const std::string &datagram) {
  auto to = sipcall::adopt(g_inet_socket_address_new_from_string("127.0.0.1", port));
  return g_socket_send_to(socket_.get(), to.get(), datagram.data(), datagram.size(), nullptr, nullptr) ==
         static_cast<gssize>(datagram.size());
}

bool UdpPeer::receive(std::string *datagram) {
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
  char buffer[65536];
  const gssize got = g_socket_receive(socket_.get(), buffer, sizeof buffer, nullptr, nullptr);
  if (got <= 0) return false;
  datagram->assign(buffer, static_cast<size_t>(got));
  return true;
}

// The CRLF in front of the name ties the match to the start of a line and passes over the
// message's first line. For "\r\nCall-ID: abc\r\n" the spaces after the colon are skipped and
// "abc" is returned. The compact form is tried only when the full name yields nothing.
std::string header_of(const std::string &message, const std::string &name, const std::string &compact) {
  for (const std::string &form : {name, compact}) {
    if (form.empty()) continue;
    const std::string field = "\r\n" + form + ":";
    const size_t at = message.find(field);
    if (at == std::string::npos) continue;
    const size_t begin = message.find_first_not_of(' ', at + field.size());
    const size_t end = message.find("\r\n", begin);
    if (begin != std::string::npos && end != std::string::npos) return message.substr(begin, end - begin);
  }
  return {};
}

std::string call_id_of(const std::string &message) { return header_of(message, "Call-ID", "i"); }

}  // namespace harness
