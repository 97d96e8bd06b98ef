// Counts the bus messages that one connection sends and receives, seen
// from a monitor connection of the bus's own.
#pragma once

#include "bench/bench_bus.h"
#include "monitor/connection_monitor.h"

#include <cstdint>
#include <memory>

namespace bench {

struct MessageCounts {
  std::uint64_t calls = 0;
  std::uint64_t replies = 0; // method returns and errors
  std::uint64_t others = 0;  // signals

  MessageCounts operator-(const MessageCounts &earlier) const {
    return {calls - earlier.calls, replies - earlier.replies, others - earlier.others};
  }
};

class MessageMonitor : private sipcall::MonitorObserver {
public:
  // Becomes a monitor (org.freedesktop.DBus.Monitoring) of every message
  // sent by or to the host's system connection.
  explicit MessageMonitor(const BenchBus &bus);
  ~MessageMonitor() override;
  MessageMonitor(const MessageMonitor &) = delete;
  MessageMonitor &operator=(const MessageMonitor &) = delete;

  // The counts up to now: what the monitor saw before a marker that goes
  // out through the host's connection. Markers are not counted.
  MessageCounts mark();

private:
  void on_copy(GDBusMessage *message, bool sent) override;
  void on_marker() override;

  // Written on GDBus's worker thread; at_marker_ is read once mark() returns.
  MessageCounts counts_;
  MessageCounts at_marker_;
  std::unique_ptr<sipcall::ConnectionMonitor> monitor_;
};

} // namespace bench
