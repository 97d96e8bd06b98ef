/*
 * Tallies each copied bus message by type and snapshots the tallies when a marker comes by, so
 * subtracting two mark() results gives the traffic between them.
 */
#include "bench/message_monitor.h"

namespace bench {

MessageMonitor::MessageMonitor(const BenchBus &bus) {
  sipcall::Owned<GError> error;
  monitor_ = sipcall::ConnectionMonitor::open(bus.system(), bus.address().c_str(), *this, sipcall::out(error));
  if (!monitor_)
    die("cannot become a monitor of the bus: %s", error->message);
}

MessageMonitor::~MessageMonitor() = default;

void MessageMonitor::on_copy(GDBusMessage *message, bool) {
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    counts_.calls++;
  } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
    counts_.replies++;
  } else {
    counts_.others++;
  }
}

// Copying here, not in mark(), keeps messages that arrive after the marker out of the result, even
// if counts_ has moved on by then.
void MessageMonitor::on_marker() { at_marker_ = counts_; }

MessageCounts MessageMonitor::mark() {
  sipcall::Owned<GError> error;
  if (!monitor_->mark(10000, sipcall::out(error)))
    die("the marker was not seen: %s", error->message);
  return at_marker_;
}

} // namespace bench
