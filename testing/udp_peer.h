// A plain UDP socket on 127.0.0.1 that plays a SIP peer no real phone
// would be: it sends what a test writes and hands back what arrives, the
// datagrams whole. Enough of SIP to tell one request from another, and no
// more.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "common/glib_ptr.h"

namespace harness {

class UdpPeer {
 public:
  // Binds a free port; null, with @error set, if it cannot.
  static std::unique_ptr<UdpPeer> open(GError **error);
  UdpPeer(const UdpPeer &) = delete;
  UdpPeer &operator=(const UdpPeer &) = delete;

  GSocket *socket() const { return socket_.get(); }  // not transferred; non-blocking
  guint16 port() const { return port_; }
  // "sip:USER@127.0.0.1:PORT", a URI that reaches this socket.
  std::string uri(const std::string &user) const;
  // One datagram to 127.0.0.1:`port`; whether it went out whole.
  bool send(guint16 port, const std::string &datagram);
  // The next datagram waiting, or false when none is.
  bool receive(std::string *datagram);

 private:
  UdpPeer(sipcall::Owned<GSocket> socket, guint16 port) : socket_(std::move(socket)), port_(port) {}

  sipcall::Owned<GSocket> socket_;  // owned
  guint16 port_;
};

// The value of a SIP message's header `name`, or of its compact form
// (e.g. "i" for Call-ID), as the first of them; empty if it has neither.
std::string header_of(const std::string &message, const std::string &name, const std::string &compact = "");
// Its Call-ID header's.
std::string call_id_of(const std::string &message);

}  // namespace harness
