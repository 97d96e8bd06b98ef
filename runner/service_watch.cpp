#include "runner/service_watch.h"

namespace runner {

namespace {

// One for the plugin's own reply to arrive behind, one for a request that
// reply made it send (GetNameOwner after StartServiceByName).
constexpr int kRoundTrips = 2;

}  // namespace

// ---------------------------------------------------------------------------

// Through the bus singleton, as the plugin does: GIO hands the connection
// to both watches by the same asynchronous step, so ours starts behind.
ServiceWatch::ServiceWatch(std::function<void()> seen)
    : seen_cb_(std::move(seen)),
      watch_id_(g_bus_watch_name(G_BUS_TYPE_SYSTEM, sipcall::contract::kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                 on_vanished, this, nullptr)) {}

ServiceWatch::~ServiceWatch() {
  cancel_round_trip();
  g_bus_unwatch_name(watch_id_);
}

void ServiceWatch::on_appeared(GDBusConnection *connection, const gchar *, const gchar *, gpointer data) {
  auto *self = static_cast<ServiceWatch *>(data);
  self->round_trips_left_ = kRoundTrips;
  self->round_trip(connection);
}

void ServiceWatch::on_vanished(GDBusConnection *, const gchar *, gpointer data) {
  auto *self = static_cast<ServiceWatch *>(data);
  self->cancel_round_trip();
}

// The bus answers a connection's requests in order, and GDBus dispatches
// what arrives in order: when this reply is handled, so is every reply to a
// request this connection sent before it.
void ServiceWatch::round_trip(GDBusConnection *connection) {
  cancel_round_trip();
  round_trip_ = sipcall::adopt(g_cancellable_new());
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", g_variant_new("(s)", sipcall::contract::kBusName), G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, round_trip_.get(), on_round_trip_done, this);
}

void ServiceWatch::on_round_trip_done(GObject *source, GAsyncResult *result, gpointer data) {
  sipcall::Owned<GError> error;
  auto reply = sipcall::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, sipcall::out(error)));
  // A cancelled round trip belongs to a watch that is gone, or to a name
  // that vanished.
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto *self = static_cast<ServiceWatch *>(data);
  self->round_trip_.reset();
  // The name lost its owner meanwhile; the vanished handler follows.
  if (!reply) return;
  if (--self->round_trips_left_ > 0) {
    self->round_trip(G_DBUS_CONNECTION(source));
    return;
  }
  self->ever_seen_ = true;
  if (self->seen_cb_) self->seen_cb_();
}

void ServiceWatch::cancel_round_trip() {
  if (!round_trip_) return;
  g_cancellable_cancel(round_trip_.get());
  round_trip_.reset();
}

}  // namespace runner
