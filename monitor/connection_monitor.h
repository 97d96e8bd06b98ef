// Copies of everything one bus connection sends and receives, seen from a
// monitor connection of our own (org.freedesktop.DBus.Monitoring): the
// runner's trace and the bench's message counts.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>

#include "common/glib_ptr.h"

namespace sipcall {

// Told on GDBus's worker thread, one call at a time, in the order the bus
// routed the messages.
class MonitorObserver {
public:
  virtual ~MonitorObserver() = default;
  // A message the watched connection sent (@sent) or received. Markers and
  // their replies are not shown.
  virtual void on_copy(GDBusMessage *message, bool sent) = 0;
  // A signal that the bus name given to open() broadcast, whoever receives it.
  virtual void on_broadcast(GDBusMessage *message) { (void)message; }
  // Everything routed before the marker of a mark() has been shown. What
  // this writes may be read by mark()'s caller once mark() returns.
  virtual void on_marker() {}
};

class ConnectionMonitor {
public:
  // Connects to the bus at @address and becomes a monitor of every message
  // sent by or to @watched, which must be a connection to the same bus.
  // Null with @error when the bus cannot be reached or refuses to let this
  // user monitor it. @watched and @observer must outlive the monitor. With
  // @broadcaster, also every signal that the owner of that bus name
  // broadcasts, shown through on_broadcast().
  static std::unique_ptr<ConnectionMonitor> open(GDBusConnection *watched, const char *address,
                                                 MonitorObserver &observer, GError **error,
                                                 const char *broadcaster = nullptr);
  ~ConnectionMonitor();
  ConnectionMonitor(const ConnectionMonitor &) = delete;
  ConnectionMonitor &operator=(const ConnectionMonitor &) = delete;

  // Returns once the observer has been shown everything @watched sent or
  // received before the call: a marker (a Ping that @watched sends itself)
  // goes out, and the bus passes messages to a monitor in the order it
  // routes them. Needs no main loop: GDBus answers Peer.Ping on its worker
  // thread. False with @error when the ping fails or the marker is not seen
  // within @timeout_ms.
  bool mark(int timeout_ms, GError **error);

private:
  ConnectionMonitor(GDBusConnection *watched, MonitorObserver &observer);
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data);

  GDBusConnection *watched_;             // not owned
  MonitorObserver &observer_;
  Owned<GDBusConnection> monitor_;       // null until connected
  guint filter_id_ = 0;

  // Written by the filter on GDBus's worker thread, under lock_.
  GMutex lock_;
  GCond marked_;
  std::uint64_t markers_seen_ = 0;
  std::uint64_t markers_sent_ = 0;       // the caller's thread only
};

} // namespace sipcall
