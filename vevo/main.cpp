// vevo-standin: a stand-in for the SIP call service, owning
// "com.velk.SIPCall" on a bus until it is told to quit, the bus goes away
// or a SIGINT/SIGTERM arrives.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/glib_ptr.h"
#include "service.h"

namespace {

constexpr char kBusName[] = "com.velk.SIPCall";

struct App {
  sipcall::Owned<GMainLoop> loop;  // owned
  GDBusConnection *connection = nullptr;  // not owned
  guint owner = 0;                 // the name ownership, 0 while given up
  int status = 0;
  bool owned_name = false;
};

void finish(App *app, int status) {
  app->status = status;
  g_main_loop_quit(app->loop.get());
}

// ---------------------------------------------------------------------------

gboolean on_signal(gpointer data) {
  finish(static_cast<App *>(data), EXIT_SUCCESS);
  return G_SOURCE_CONTINUE;
}

void on_connection_closed(GDBusConnection *, gboolean, GError *, gpointer data) {
  finish(static_cast<App *>(data), EXIT_SUCCESS);
}

void on_name_acquired(GDBusConnection *, const gchar *, gpointer data) {
  static_cast<App *>(data)->owned_name = true;
}

void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer data) {
  auto *app = static_cast<App *>(data);
  // GDBus also reports the name lost, with a null connection, when the
  // connection closes; that is the bus going away, not a rival owner.
  if (connection == nullptr || g_dbus_connection_is_closed(connection)) {
    finish(app, EXIT_SUCCESS);
    return;
  }
  std::fprintf(stderr, app->owned_name
                           ? "vevo-standin: lost the bus name %s\n"
                           : "vevo-standin: cannot own the bus name %s: it is already taken\n",
               name);
  finish(app, EXIT_FAILURE);
}


void set_present(App *app, bool present) {
  if (present && app->owner == 0) {
    app->owner = g_bus_own_name_on_connection(app->connection, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                              on_name_acquired, on_name_lost, app, nullptr);
  } else if (!present && app->owner != 0) {
    g_bus_unown_name(std::exchange(app->owner, 0));
  }
}

int fail(const char *what, const sipcall::Owned<GError> &error) {
  std::fprintf(stderr, "vevo-standin: %s: %s\n", what, error->message);
  return EXIT_FAILURE;
}

sipcall::Owned<GDBusConnection> connect(const gchar *address, bool session, GError **error) {
  if (address) {
    return sipcall::adopt(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error));
  }
  // A bus that starts us on demand tells us its address in DBUS_STARTER_ADDRESS.
  GBusType type = session                            ? G_BUS_TYPE_SESSION
                  : g_getenv("DBUS_STARTER_ADDRESS") ? G_BUS_TYPE_STARTER
                                                     : G_BUS_TYPE_SYSTEM;
  return sipcall::adopt(g_bus_get_sync(type, nullptr, error));
}

}  // namespace

// ---------------------------------------------------------------------------

int main(int argc, char **argv) {
  gchar *address_arg = nullptr;
  gboolean session = FALSE;
  gboolean quiet = FALSE;
  gboolean accept_all = FALSE;
  const GOptionEntry entries[] = {
      {"address", 0, 0, G_OPTION_ARG_STRING, &address_arg, "Connect to the bus at ADDRESS", "ADDRESS"},
      {"session", 0, 0, G_OPTION_ARG_NONE, &session, "Use the session bus", nullptr},
      {"quiet", 0, 0, G_OPTION_ARG_NONE, &quiet, "Print no transcript of the calls", nullptr},
      {"accept-all", 0, 0, G_OPTION_ARG_NONE, &accept_all,
       "Let every Call succeed without changing the call state", nullptr},
      {},
  };
  auto options = sipcall::adopt(g_option_context_new("- stand-in for the SIP call service"));
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  sipcall::Owned<GError> error;
  if (!g_option_context_parse(options.get(), &argc, &argv, sipcall::out(error))) return fail("bad options", error);
  auto address = sipcall::adopt(address_arg);

  // Whoever started us may have closed our stdout; a transcript line must
  // then be lost, not kill the service.
  std::signal(SIGPIPE, SIG_IGN);

  auto connection = connect(address.get(), session, sipcall::out(error));
  if (!connection) return fail("cannot connect to the bus", error);
  // Leaving when the bus goes is our own decision, with status 0, not the
  // SIGTERM that GDBus raises by default.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);

  App app;
  app.loop = sipcall::adopt(g_main_loop_new(nullptr, FALSE));
  app.connection = connection.get();
  vevo::ServiceOptions service_options;
  service_options.quiet = quiet;
  service_options.accept_all = accept_all;
  vevo::Service service(
      connection.get(), service_options, [&app] { finish(&app, EXIT_SUCCESS); },
      [&app](bool present) { set_present(&app, present); });
  if (!service.export_objects(sipcall::out(error))) return fail("cannot export the service objects", error);

  const gulong closed_handler =
      g_signal_connect(connection.get(), "closed", G_CALLBACK(on_connection_closed), &app);
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, &app);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &app);
  set_present(&app, true);

  g_main_loop_run(app.loop.get());

  set_present(&app, false);
  g_source_remove(sigterm);
  g_source_remove(sigint);
  g_signal_handler_disconnect(connection.get(), closed_handler);
  // Replies and the name release are only queued, and closing does not
  // flush: the reply to Quit or Disconnect must leave before we do.
  if (!g_dbus_connection_is_closed(connection.get())) {
    g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }
  return app.status;
}
