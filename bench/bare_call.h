// The "Call" request made directly with g_dbus_connection_call, as a
// client that needs no plugin would make it: the baseline of the action's
// cost.
#pragma once

#include "common/glib_ptr.h"

namespace bench {

class BareCall {
public:
  // Same connection (the shared system one), well-known name, path,
  // interface, arguments, flags and timeout as the plugin's request. The
  // plugin's proxy addresses the name's owner by its unique name instead,
  // which the bus routes the same way.
  explicit BareCall(GDBusConnection *system);

  void start();
  void run_serially(unsigned n);
  // Completed calls, those that failed among them.
  unsigned done() const { return done_; }
  unsigned errors() const { return errors_; }

private:
  static void on_reply(GObject *source, GAsyncResult *result, gpointer data);

  GDBusConnection *system_;        // not owned
  sipcall::Owned<GVariant> args_;  // sunk and reused, as the plugin reuses its call_args
  unsigned done_ = 0;
  unsigned errors_ = 0;
};

} // namespace bench
