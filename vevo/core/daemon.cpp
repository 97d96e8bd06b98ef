#include "core/daemon.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/contract.h"
#include "core/journal.h"

namespace vevo {

void add_daemon_options(GOptionContext *context, DaemonOptions *options) {
  const GOptionEntry entries[] = {
      {"address", 0, 0, G_OPTION_ARG_STRING, &options->bus.address, "Connect to the bus at ADDRESS", "ADDRESS"},
      {"session", 0, 0, G_OPTION_ARG_NONE, &options->bus.session, "Use the session bus", nullptr},
      {"quiet", 'q', 0, G_OPTION_ARG_NONE, &options->quiet, "Print no transcript of calls and call state", nullptr},
      {"version", 'V', 0, G_OPTION_ARG_NONE, &options->version, "Print the version and exit", nullptr},
      {},
  };
  g_option_context_add_main_entries(context, entries, nullptr);
}

// ---------------------------------------------------------------------------

Daemon::Daemon(std::string program)
    : program_(std::move(program)), loop_(sipcall::adopt(g_main_loop_new(nullptr, FALSE))) {
  // Whoever started us may have closed our stdout; a transcript line must
  // then be lost, not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
}

Daemon::~Daemon() { set_present(false); }

int Daemon::fail(const char *what, const GError *error) const {
  std::fprintf(stderr, "%s%s: %s: %s\n", journal_prefix(stderr, Priority::err), program_.c_str(), what,
               error->message);
  return EXIT_FAILURE;
}

bool Daemon::connect(const BusChoice &choice) {
  sipcall::Owned<GError> error;
  if (choice.address) {
    connection_ = sipcall::adopt(g_dbus_connection_new_for_address_sync(
        choice.address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, sipcall::out(error)));
  } else {
    // A bus that starts us on demand tells us its address in DBUS_STARTER_ADDRESS.
    const GBusType type = choice.session                     ? G_BUS_TYPE_SESSION
                          : g_getenv("DBUS_STARTER_ADDRESS") ? G_BUS_TYPE_STARTER
                                                             : G_BUS_TYPE_SYSTEM;
    connection_ = sipcall::adopt(g_bus_get_sync(type, nullptr, sipcall::out(error)));
  }
  if (!connection_) {
    fail("cannot connect to the bus", error.get());
    return false;
  }
  // Leaving when the bus goes is our own decision, with status 0, not the
  // SIGTERM that GDBus raises by default.
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  return true;
}

int Daemon::run(bool own_name_now, Stop stop) {
  stop_ = std::move(stop);
  const gulong closed_handler = g_signal_connect(connection_.get(), "closed", G_CALLBACK(on_closed), this);
  {
    const sipcall::SourceId sigint(g_unix_signal_add(SIGINT, on_signal, this));
    const sipcall::SourceId sigterm(g_unix_signal_add(SIGTERM, on_signal, this));
    if (own_name_now) set_present(true);
    g_main_loop_run(loop_.get());
  }
  g_signal_handler_disconnect(connection_.get(), closed_handler);
  // Replies and the name release are only queued, and closing does not
  // flush: the reply to a last request must leave before we do.
  if (!g_dbus_connection_is_closed(connection_.get())) {
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  return status_;
}

void Daemon::quit(int status) {
  if (std::exchange(quitting_, true)) return;
  status_ = status;
  set_present(false);
  if (!stop_) {
    g_main_loop_quit(loop_.get());
    return;
  }
  stop_([this] { g_main_loop_quit(loop_.get()); });
}

void Daemon::set_present(bool present) {
  if (present && owner_ == 0) {
    owner_ = g_bus_own_name_on_connection(connection_.get(), sipcall::contract::kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                          on_name_acquired, on_name_lost, this, nullptr);
  } else if (!present && owner_ != 0) {
    g_bus_unown_name(std::exchange(owner_, 0));
  }
}

// ---------------------------------------------------------------------------

gboolean Daemon::on_signal(gpointer self) {
  static_cast<Daemon *>(self)->quit(EXIT_SUCCESS);
  return G_SOURCE_CONTINUE;
}

void Daemon::on_closed(GDBusConnection *, gboolean, GError *, gpointer self) {
  static_cast<Daemon *>(self)->quit(EXIT_SUCCESS);
}

void Daemon::on_name_acquired(GDBusConnection *, const gchar *, gpointer self) {
  static_cast<Daemon *>(self)->owned_name_ = true;
}

void Daemon::on_name_lost(GDBusConnection *connection, const gchar *name, gpointer data) {
  auto *self = static_cast<Daemon *>(data);
  // GDBus also reports the name lost, with a null connection, when the
  // connection closes; that is the bus going away, not a rival owner.
  if (connection == nullptr || g_dbus_connection_is_closed(connection)) {
    self->quit(EXIT_SUCCESS);
    return;
  }
  std::fprintf(stderr,
               self->owned_name_ ? "%s%s: lost the bus name %s\n"
                                 : "%s%s: cannot own the bus name %s: it is already taken\n",
               journal_prefix(stderr, Priority::err), self->program_.c_str(), name);
  self->quit(EXIT_FAILURE);
}

}  // namespace vevo
