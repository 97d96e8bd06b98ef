#include "message_monitor.h"

namespace bench {

MessageMonitor::MessageMonitor(const BenchBus &bus) : bus_(bus), host_(bus.host_name()) {
  g_mutex_init(&lock_);
  g_cond_init(&marked_);
  sipcall::Owned<GError> error;
  monitor_ = sipcall::adopt(g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, sipcall::out(error)));
  if (!monitor_)
    die("cannot open the monitor connection: %s", error->message);
  filter_id_ = g_dbus_connection_add_filter(monitor_.get(), on_message, this, nullptr);

  const std::string from = "sender='" + host_ + "'";
  const std::string to = "destination='" + host_ + "'";
  const gchar *rules[] = {from.c_str(), to.c_str(), nullptr};
  sipcall::Owned<GVariant> reply(g_dbus_connection_call_sync(
      monitor_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
      "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      sipcall::out(error)));
  if (!reply)
    die("cannot become a monitor of the bus: %s", error->message);
}

MessageMonitor::~MessageMonitor() {
  g_dbus_connection_remove_filter(monitor_.get(), filter_id_);
  g_dbus_connection_close_sync(monitor_.get(), nullptr, nullptr);
  monitor_.reset();
  g_cond_clear(&marked_);
  g_mutex_clear(&lock_);
}

GDBusMessage *MessageMonitor::on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                         gpointer data) {
  auto *self = static_cast<MessageMonitor *>(data);
  const char *sender = g_dbus_message_get_sender(message);
  const char *destination = g_dbus_message_get_destination(message);
  const bool from_host = g_strcmp0(sender, self->host_.c_str()) == 0;
  const bool to_host = g_strcmp0(destination, self->host_.c_str()) == 0;
  // Our own traffic (the reply to BecomeMonitor, the bus's NameLost) and
  // everything we send go on to GDBus; copies of the host's traffic stop
  // here, as a monitor must not answer what it sees.
  if (!incoming || (!from_host && !to_host))
    return message;

  g_mutex_lock(&self->lock_);
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (from_host && to_host) {
    // The marker: a Ping that the host's connection sends itself.
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      self->at_marker_ = self->counts_;
      self->markers_seen_++;
      g_cond_broadcast(&self->marked_);
    }
  } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    self->counts_.calls++;
  } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
    self->counts_.replies++;
  } else {
    self->counts_.others++;
  }
  g_mutex_unlock(&self->lock_);
  g_object_unref(message);
  return nullptr;
}

MessageCounts MessageMonitor::mark() {
  const std::uint64_t marker = ++markers_sent_;
  sipcall::Owned<GError> error;
  // GDBus answers Peer.Ping on its worker thread, so this needs no main loop.
  sipcall::Owned<GVariant> reply(g_dbus_connection_call_sync(bus_.system(), host_.c_str(), "/",
                                                             "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, sipcall::out(error)));
  if (!reply)
    die("the marker ping failed: %s", error->message);

  g_mutex_lock(&lock_);
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (markers_seen_ < marker) {
    if (!g_cond_wait_until(&marked_, &lock_, deadline)) {
      g_mutex_unlock(&lock_);
      die("the monitor never saw the marker");
    }
  }
  const MessageCounts counts = at_marker_;
  g_mutex_unlock(&lock_);
  return counts;
}

} // namespace bench
