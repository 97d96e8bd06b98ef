// The far end of the bench's calls: a plain UDP socket on loopback that
// notes when each new INVITE arrives, and answers nothing. It times the
// wire, where a phone would time its own notice of an event.
#ifndef SIPCALL_BENCH_UDP_SINK_H
#define SIPCALL_BENCH_UDP_SINK_H

#include <gio/gio.h>

#include <memory>
#include <set>
#include <string>

#include "common/glib_ptr.h"
#include "testing/udp_peer.h"

namespace bench {

class UdpSink {
public:
  // Binds a free port on 127.0.0.1; ends the program if it cannot.
  UdpSink();
  ~UdpSink();
  UdpSink(const UdpSink &) = delete;
  UdpSink &operator=(const UdpSink &) = delete;

  // "sip:USER@127.0.0.1:PORT", a URI that reaches this socket.
  std::string uri(const char *user) const { return peer_->uri(user); }
  // INVITEs with a Call-ID not seen before: retransmissions of an
  // unanswered INVITE and its CANCEL do not count.
  unsigned invites() const { return invites_; }
  // Monotonic time, in µs, at which the newest of them arrived.
  gint64 last_invite_at() const { return last_invite_at_; }

private:
  static gboolean on_readable(GSocket *socket, GIOCondition condition, gpointer self);
  void take(const std::string &message, gint64 arrived_at);

  std::unique_ptr<harness::UdpPeer> peer_; // owned
  GSource *source_ = nullptr;              // owned; attached to the thread-default context
  std::set<std::string> call_ids_;
  unsigned invites_ = 0;
  gint64 last_invite_at_ = 0;
};

} // namespace bench

#endif // SIPCALL_BENCH_UDP_SINK_H
