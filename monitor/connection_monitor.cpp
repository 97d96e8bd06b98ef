/*
 * Watches one bus connection from the outside: a second, private connection becomes a bus monitor,
 * and copies of the watched connection's traffic, plus one broadcaster's signals if asked for, go
 * to an observer. open() sets this up, and from then on GDBus's worker thread brings each message
 * to on_message(), which calls the observer with lock_ held. mark() sends a Ping from the watched
 * connection to itself and wats until the monitor has counted it, so a caller knows how far the
 * observer has got.
 */
#include "monitor/connection_monitor.h"

#include <string>

namespace sipcall {

ConnectionMonitor::ConnectionMonitor(GDBusConnection *watched, MonitorObserver &observer)
    : watched_(watched), observer_(observer) {
  g_mutex_init(&lock_);
  g_cond_init(&marked_);
}

std::unique_ptr<ConnectionMonitor> ConnectionMonitor::open(GDBusConnection *watched, const char *address,
                                                           MonitorObserver &observer, GError **error,
                                                           const char *broadcaster) {
  std::unique_ptr<ConnectionMonitor> self(new ConnectionMonitor(watched, observer));
  self->monitor_ = adopt(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
  if (!self->monitor_)
    return nullptr;
  // Added before BecomeMonitor so that even the first copy meets the filter. The filter keeps a
  // bare pointer to the object, which the destructor must outlast by closing the connection.
  self->filter_id_ = g_dbus_connection_add_filter(self->monitor_.get(), on_message, self.get(), nullptr);

  const char *name = g_dbus_connection_get_unique_name(watched);
  const std::string from = std::string("sender='") + name + "'";
  const std::string to = std::string("destination='") + name + "'";
  const std::string broadcasts =
      broadcaster != nullptr ? std::string("type='signal',sender='") + broadcaster + "'" : std::string();
  // The list ends at its first null: without a broadcaster it holds two rules, with one it holds
  // three. The strings behind it must live until the call below has packed them.
  const gchar *rules[] = {from.c_str(), to.c_str(), broadcaster != nullptr ? broadcasts.c_str() : nullptr, nullptr};
  const auto reply = adopt(g_dbus_connection_call_sync(
      self->monitor_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
      "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
  if (!reply)
    return nullptr;
  return self;
}

ConnectionMonitor::~ConnectionMonitor() {
  if (monitor_) {
    // Closed first: the filter runs on the worker thread, which is done
    // with every message once the close has gone through.
    g_dbus_connection_close_sync(monitor_.get(), nullptr, nullptr);
    g_dbus_connection_remove_filter(monitor_.get(), filter_id_);
  }
  g_cond_clear(&marked_);
  g_mutex_clear(&lock_);
}

GDBusMessage *ConnectionMonitor::on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                            gpointer data) {
  auto *self = static_cast<ConnectionMonitor *>(data);
  const char *name = g_dbus_connection_get_unique_name(self->watched_);
  const bool from_watched = g_strcmp0(g_dbus_message_get_sender(message), name) == 0;
  const bool to_watched = g_strcmp0(g_dbus_message_get_destination(message), name) == 0;
  // Our own traffic is addressed to us (the reply to BecomeMonitor, the
  // bus's NameLost); a copy of a broadcast signal is addressed to nobody.
  const bool broadcast = !from_watched && g_dbus_message_get_destination(message) == nullptr &&
                         g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL;
  // Our own traffic and everything we send go on to GDBus; copies stop
  // here, as a monitor must not answer what it sees.
  if (!incoming || (!from_watched && !to_watched && !broadcast))
    return message;

  // Held across the observer's calls, so an observer that called mark() from here would block on
  // this same lock.
  g_mutex_lock(&self->lock_);
  if (broadcast) {
    self->observer_.on_broadcast(message);
  } else if (from_watched && to_watched) {
    // The Ping's reply is also from and to the watched connection; counting only the call makes
    // one mark() add one, not two.
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      self->observer_.on_marker();
      self->markers_seen_++;
      g_cond_broadcast(&self->marked_);
    }
  } else {
    self->observer_.on_copy(message, from_watched);
  }
  g_mutex_unlock(&self->lock_);
  // A filter owns the message it is given, so swallowing it by returning null means dropping that
  // reference here.
  g_object_unref(message);
  return nullptr;
}

bool ConnectionMonitor::mark(int timeout_ms, GError **error) {
  const std::uint64_t marker = ++markers_sent_;
  const auto reply = adopt(g_dbus_connection_call_sync(watched_, g_dbus_connection_get_unique_name(watched_), "/",
                                                       "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error));
  // The reply arrives on the watched connection and says nothing about how far the monitor's own
  // connection has read, hence the wait below.
  if (!reply)
    return false;

  g_mutex_lock(&lock_);
  // Counted from after the reply: with 500 ms, the Ping and this wait may each take that long,
  // about a second in all.
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * G_TIME_SPAN_MILLISECOND;
  while (markers_seen_ < marker && g_cond_wait_until(&marked_, &lock_, deadline)) {
  }
  const bool seen = markers_seen_ >= marker;
  g_mutex_unlock(&lock_);
  if (!seen)
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the monitor did not see the marker within %d ms", timeout_ms);
  return seen;
}

} // namespace sipcall
