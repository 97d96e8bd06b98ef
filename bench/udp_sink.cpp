#include "udp_sink.h"

#include <cstring>

#include "measure.h"
#include "table.h"

namespace bench {

namespace {

constexpr gsize kDatagramMax = 65536;

// The value of a datagram's Call-ID header, long form or compact ("i:"),
// or empty. Enough to tell one INVITE from another, and no more: the sink
// never answers, so it needs nothing else of SIP.
std::string call_id(const std::string &message) {
  for (const char *name : {"\r\nCall-ID:", "\r\ni:"}) {
    const size_t at = message.find(name);
    if (at == std::string::npos)
      continue;
    const size_t begin = message.find_first_not_of(' ', at + std::strlen(name));
    const size_t end = message.find("\r\n", begin);
    if (begin != std::string::npos && end != std::string::npos)
      return message.substr(begin, end - begin);
  }
  return {};
}

} // namespace

UdpSink::UdpSink() {
  sipcall::Owned<GError> error;
  socket_.reset(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP,
                             sipcall::out(error)));
  auto loopback = sipcall::adopt(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  auto any_port = sipcall::adopt(g_inet_socket_address_new(loopback.get(), 0));
  if (!socket_ || !g_socket_bind(socket_.get(), any_port.get(), FALSE, sipcall::out(error)))
    die("cannot bind the far end's UDP socket: %s", error->message);
  auto bound = sipcall::adopt(g_socket_get_local_address(socket_.get(), sipcall::out(error)));
  if (!bound)
    die("the far end's UDP socket has no address: %s", error->message);
  port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
  g_socket_set_blocking(socket_.get(), FALSE);
  source_ = g_socket_create_source(socket_.get(), G_IO_IN, nullptr);
  g_source_set_callback(source_, G_SOURCE_FUNC(on_readable), this, nullptr);
  g_source_attach(source_, g_main_context_get_thread_default());
}

UdpSink::~UdpSink() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

std::string UdpSink::uri(const char *user) const {
  return text("sip:%s@127.0.0.1:%u", user, static_cast<unsigned>(port_));
}

gboolean UdpSink::on_readable(GSocket *socket, GIOCondition, gpointer data) {
  auto *self = static_cast<UdpSink *>(data);
  // Taken before reading: the datagram is already there.
  const gint64 arrived_at = g_get_monotonic_time();
  static char datagram[kDatagramMax];
  for (;;) {
    const gssize size = g_socket_receive(socket, datagram, sizeof datagram, nullptr, nullptr);
    if (size <= 0)
      break;
    self->take(datagram, size, arrived_at);
  }
  return G_SOURCE_CONTINUE;
}

void UdpSink::take(const char *datagram, gssize size, gint64 arrived_at) {
  const std::string message(datagram, static_cast<size_t>(size));
  if (message.compare(0, 7, "INVITE ") != 0)
    return;
  if (!call_ids_.insert(call_id(message)).second)
    return;
  invites_++;
  last_invite_at_ = arrived_at;
}

} // namespace bench
