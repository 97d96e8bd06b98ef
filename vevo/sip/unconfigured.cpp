/*
 * Exports the service object with handlers that do nothing but return one error, and runs the
 * daemon's loop until a timer or something else ends it. The message, the daemon and the timer sit
 * together in one struct on the stack of the function that runs the loop; the D-Bus handlers and
 * the timer get a pointer to it as their user data.
 */
#include "unconfigured.h"

#include "common/contract.h"
#include "common/exit_status.h"
#include "common/interface_info.h"
#include "service.h"

namespace vevo::sip {

namespace {

struct Refusal {
  std::string message;
  Daemon *daemon;  // not owned
  sipcall::SourceId timer;
};

GError *refusal_error(const Refusal &refusal) {
  return g_error_new_literal(vevo_error_quark(), sipcall::contract::kNotConfigured, refusal.message.c_str());
}

void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
             GDBusMethodInvocation *invocation, gpointer data) {
  // GDBus does not take ownership of this error, so it is freed here once the reply is made.
  auto error = sipcall::adopt(refusal_error(*static_cast<Refusal *>(data)));
  g_dbus_method_invocation_return_gerror(invocation, error.get());
}

// A null value with `error` set is how a getter reports failure to GDBus, which then owns the
// error.
GVariant *on_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                          GError **error, gpointer data) {
  *error = refusal_error(*static_cast<Refusal *>(data));
  return nullptr;
}

gboolean on_time_over(gpointer data) {
  auto *refusal = static_cast<Refusal *>(data);
  // Returning G_SOURCE_REMOVE destroys the source, so the holder gives up its id first and does
  // not remove it a second time.
  refusal->timer.released();
  refusal->daemon->quit(SIPCALL_EXIT_USAGE);
  return G_SOURCE_REMOVE;
}

}  // namespace

int refuse_calls(Daemon &daemon, const std::string &why, guint seconds, const std::string &unit) {
  Refusal refusal{"vevo-sip cannot take calls: " + why + "; its log says more: journalctl -u " + unit, &daemon, {}};
  refusal.timer = sipcall::SourceId(g_timeout_add_seconds(seconds, on_time_over, &refusal));
  static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
  sipcall::Owned<GError> error;
  // Generated static data that GDBus never frees or changes.
  const guint registration =
      g_dbus_connection_register_object(daemon.connection(), sipcall::contract::kObjectPath,
                                        const_cast<GDBusInterfaceInfo *>(&sipcall_interface), &vtable, &refusal,
                                        nullptr, sipcall::out(error));
  if (registration == 0) {
    daemon.fail("cannot export the service object", error.get());
    return SIPCALL_EXIT_USAGE;
  }
  const int status = daemon.run();
  // The registration holds a pointer to `refusal`, so it has to go before that local does.
  g_dbus_connection_unregister_object(daemon.connection(), registration);
  // A stop by signal or by the bus is still a configuration that failed.
  return status == EXIT_SUCCESS ? SIPCALL_EXIT_USAGE : status;
}

}  // namespace vevo::sip
