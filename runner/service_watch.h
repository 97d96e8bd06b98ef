// The host's own watch of the call service's bus name, made the way the
// plugin makes its own (on the shared system-bus connection, from the same
// main context), to tell when an instance has had its chance to see the
// service: the runner cannot look inside the plugin.
#pragma once

#include <gio/gio.h>

#include <functional>

#include "common/glib_ptr.h"
#include "common/contract.h"

namespace runner {

class ServiceWatch {
 public:
  // Starts watching at once (without asking the bus to start the service).
  // @seen runs on the main context each time the service has been seen.
  explicit ServiceWatch(std::function<void()> seen);
  ~ServiceWatch();
  ServiceWatch(const ServiceWatch &) = delete;
  ServiceWatch &operator=(const ServiceWatch &) = delete;

  // The name has had an owner, and the main context has since dispatched
  // everything that came in before two round trips to the bus. A watch
  // started the same way before this one (the plugin's, in
  // plugin_initialize) has by then handled the appearance and built its
  // proxy, even one that first asked the bus to start the service.
  bool ever_seen() const { return ever_seen_; }

 private:
  static void on_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer data);
  static void on_vanished(GDBusConnection *, const gchar *, gpointer data);
  static void on_round_trip_done(GObject *source, GAsyncResult *result, gpointer data);
  void round_trip(GDBusConnection *connection);
  void cancel_round_trip();

  std::function<void()> seen_cb_;
  guint watch_id_;
  sipcall::Owned<GCancellable> round_trip_;  // the round trip in flight, if any
  int round_trips_left_ = 0;
  bool ever_seen_ = false;
};

}  // namespace runner
