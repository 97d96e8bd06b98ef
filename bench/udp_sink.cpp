/*
 * Receives datagrams whenever the thread-default main context runs and counts an INVITE once per
 * Call-ID, stamping it with the time its dispatch began.
 */
#include "bench/udp_sink.h"

#include "bench/measure.h"

namespace bench {

UdpSink::UdpSink() {
  sipcall::Owned<GError> error;
  peer_ = harness::UdpPeer::open(sipcall::out(error));
  if (!peer_)
    die("cannot bind the far end's UDP socket: %s", error->message);
  source_ = g_socket_create_source(peer_->socket(), G_IO_IN, nullptr);
  g_source_set_callback(source_, G_SOURCE_FUNC(on_readable), this, nullptr);
  g_source_attach(source_, g_main_context_get_thread_default());
}

UdpSink::~UdpSink() {
  // Unref alone would leave the source attached, since the context holds its own reference, and
  // on_readable would then run on a destroyed sink.
  g_source_destroy(source_);
  g_source_unref(source_);
}

gboolean UdpSink::on_readable(GSocket *, GIOCondition, gpointer data) {
  auto *self = static_cast<UdpSink *>(data);
  // Taken before reading: the datagram is already there.
  const gint64 arrived_at = g_get_monotonic_time();
  std::string datagram;
  while (self->peer_->receive(&datagram))
    self->take(datagram, arrived_at);
  return G_SOURCE_CONTINUE;
}

void UdpSink::take(const std::string &message, gint64 arrived_at) {
  if (message.compare(0, 7, "INVITE ") != 0)
    return;
  // A retransmission repeats its Call-ID, so insert yields false and the first arrival time
  // stands.
  if (!call_ids_.insert(harness::call_id_of(message)).second)
    return;
  invites_++;
  last_invite_at_ = arrived_at;
}

} // namespace bench
