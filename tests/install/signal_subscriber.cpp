// A subscriber as a careless host rule would be one: it takes the signals
// of an interface from anyone, matching them by interface (and member)
// only, never by sender, and prints each as a line
//   SENDER PATH INTERFACE.MEMBER ARGUMENTS
// once its match rule is in place it prints "subscribed". The system test
// shows that the bus's policy keeps what it sees to the service's own.
// Usage: signal-subscriber ADDRESS INTERFACE [MEMBER]
#include <gio/gio.h>

#include <cstdio>

#include "common/exit_status.h"
#include "common/glib_ptr.h"

namespace {

void on_signal(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *interface,
               const gchar *member, GVariant *arguments, gpointer) {
  auto shown = sipcall::adopt(g_variant_print(arguments, FALSE));
  std::printf("%s %s %s.%s %s\n", sender, path, interface, member, shown.get());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: signal-subscriber ADDRESS INTERFACE [MEMBER]\n");
    return SIPCALL_EXIT_USAGE;
  }
  sipcall::Owned<GError> error;
  auto connection = sipcall::adopt(g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, sipcall::out(error)));
  if (!connection) {
    std::fprintf(stderr, "signal-subscriber: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_signal_subscribe(connection.get(), nullptr, argv[2], argc == 4 ? argv[3] : nullptr, nullptr,
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
  // AddMatch is sent in order before this call: once it returns, the rule is in place.
  auto reply = sipcall::adopt(g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus",
                                                          "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                                          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                          sipcall::out(error)));
  if (!reply) {
    std::fprintf(stderr, "signal-subscriber: %s\n", error->message);
    return 1;
  }
  std::printf("subscribed\n");
  std::fflush(stdout);
  auto loop = sipcall::adopt(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop.get());
  return 0;
}
