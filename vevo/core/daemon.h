// The life of a call service process: which bus it joins, owning the
// service's name, and running until told to quit, the bus goes away or a
// SIGINT/SIGTERM arrives.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "common/glib_ptr.h"

namespace vevo {

// The bus options every call service takes: --address ADDRESS, --session,
// or by default the system bus (the starter bus when the bus started us).
struct BusChoice {
  gchar *address = nullptr;  // owned; filled by option parsing
  gboolean session = FALSE;
  ~BusChoice() { g_free(address); }
};
// What every call service's command line holds beside its own options.
struct DaemonOptions {
  BusChoice bus;
  gboolean quiet = FALSE;    // no transcript
  gboolean version = FALSE;  // print the version and exit
};
// --address, --session, -q/--quiet and -V/--version, pointing into
// `options`, in the main group after a program's own options.
void add_daemon_options(GOptionContext *context, DaemonOptions *options);

class Daemon {
 public:
  // `program` prefixes every message on stderr.
  explicit Daemon(std::string program);
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Connects to the chosen bus; false after printing why.
  bool connect(const BusChoice &choice);
  GDBusConnection *connection() const { return connection_.get(); }

  // A backend's orderly stop: it calls `stopped` once it is done, from the
  // main loop or at once.
  using Stop = std::function<void(std::function<void()> stopped)>;

  // Owns the service name (now, or when set_present(true) says so) and
  // runs the one main loop of the process. quit(), a signal or the bus
  // going away gives the name up and starts `stop`, whose replies must
  // still leave; the loop runs on until it is done. Then what is queued is
  // flushed, so the last replies leave before the process does. Returns
  // the status.
  int run(bool own_name_now = true, Stop stop = {});
  // The first call decides the status; later ones find the stop under way.
  void quit(int status);
  // Gives up (false) or owns again (true) the well-known name; the objects
  // stay reachable by the unique name.
  void set_present(bool present);

  // Prints "PROGRAM: WHAT: MESSAGE" on stderr and returns EXIT_FAILURE.
  int fail(const char *what, const GError *error) const;

 private:
  static gboolean on_signal(gpointer self);
  static void on_closed(GDBusConnection *, gboolean, GError *, gpointer self);
  static void on_name_acquired(GDBusConnection *, const gchar *, gpointer self);
  static void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer self);

  std::string program_;
  sipcall::Owned<GMainLoop> loop_;              // owned
  sipcall::Owned<GDBusConnection> connection_;  // owned
  guint owner_ = 0;  // the name ownership, 0 while given up
  bool owned_name_ = false;
  Stop stop_;
  bool quitting_ = false;
  int status_ = 0;
};

}  // namespace vevo
