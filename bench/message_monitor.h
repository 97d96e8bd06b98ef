// Counts the bus messages that one connection sends and receives, seen
// from a monitor connection of the bus's own.
#ifndef SIPCALL_BENCH_MESSAGE_MONITOR_H
#define SIPCALL_BENCH_MESSAGE_MONITOR_H

#include "bench_bus.h"

#include <cstdint>

namespace bench {

struct MessageCounts {
  std::uint64_t calls = 0;
  std::uint64_t replies = 0; // method returns and errors
  std::uint64_t others = 0;  // signals

  MessageCounts operator-(const MessageCounts &earlier) const {
    return {calls - earlier.calls, replies - earlier.replies, others - earlier.others};
  }
};

class MessageMonitor {
public:
  // Becomes a monitor (org.freedesktop.DBus.Monitoring) of every message
  // sent by or to the host's system connection.
  explicit MessageMonitor(const BenchBus &bus);
  ~MessageMonitor();
  MessageMonitor(const MessageMonitor &) = delete;
  MessageMonitor &operator=(const MessageMonitor &) = delete;

  // The counts up to now: a marker goes out through the host's connection,
  // and what the monitor saw before the marker is everything sent before
  // it, since the bus passes messages to a monitor in the order it routes
  // them. Markers are not counted.
  MessageCounts mark();

private:
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer data);

  const BenchBus &bus_;
  std::string host_;
  sipcall::Owned<GDBusConnection> monitor_;
  guint filter_id_ = 0;

  // Written by the filter on GDBus's worker thread, under lock_.
  GMutex lock_;
  GCond marked_;
  MessageCounts counts_;
  MessageCounts at_marker_;
  std::uint64_t markers_seen_ = 0;
  std::uint64_t markers_sent_ = 0; // main thread only
};

} // namespace bench

#endif // SIPCALL_BENCH_MESSAGE_MONITOR_H
