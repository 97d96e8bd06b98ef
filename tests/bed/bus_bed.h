// The D-Bus test bed: a private bus per test that the code under test sees
// as its system bus, and the vevo stand-in on it, steered over the bed's own
// connection.
//
// Declare a PrivateBus before any Vevo in a fixture, so that members are
// destroyed in the right order: stand-ins first, the bus last.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/glib_ptr.h"

namespace bed {

struct BusOptions {
  bool activatable = true;  // the bus starts vevo on demand when its name is called
};

// A dbus-daemon of the test's own, set as DBUS_SYSTEM_BUS_ADDRESS for the
// test's life, so code using G_BUS_TYPE_SYSTEM talks to it.
class PrivateBus {
 public:
  explicit PrivateBus(BusOptions options = {});
  // Waits up to 5 s, iterating the thread-default main context, for the
  // shared system-bus connection to be finalised, and adds a test failure if
  // something still holds it; then takes the bus down.
  ~PrivateBus();
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  const std::string &address() const { return address_; }
  // The process's shared system-bus connection, g_bus_get_sync(G_BUS_TYPE_SYSTEM),
  // with exit-on-close off; valid for the PrivateBus's life.
  GDBusConnection *system_connection() const { return system_.get(); }
  // The daemon goes away now; connections to it close, the process lives on.
  // Idempotent.
  void stop();

 private:
  sipcall::Owned<GTestDBus> bus_;           // owned
  std::string address_;
  sipcall::Owned<GDBusConnection> system_;  // owned reference to the shared singleton
  bool stopped_ = false;
};

struct Received {
  std::string method;
  std::vector<std::string> args;
  bool operator==(const Received &other) const;
};
void PrintTo(const Received &received, std::ostream *out);

// One vevo stand-in process on a PrivateBus. Its control calls are
// synchronous and go over a private connection of the bed's, addressed to
// the process's unique name: they never dispatch anything on the test's main
// context, and never start another stand-in by activation. A failed control
// call adds a test failure.
class Vevo {
 public:
  // Runs the stand-in with --address, its transcript going to the test's
  // stdout, and waits up to 5 s until it owns the name. Null (with a test
  // failure) if it does not.
  // `options` are passed on to the executable, e.g. "--accept-all".
  static std::unique_ptr<Vevo> spawn(const PrivateBus &bus, const std::vector<std::string> &options = {});
  // The process owning the name now, e.g. one the bus started on demand;
  // waits up to 5 s for an owner. Null (with a test failure) if none appears.
  static std::unique_ptr<Vevo> attach(const PrivateBus &bus);
  // Quits the process if it still runs, SIGKILL as a last resort; every wait
  // is bounded.
  ~Vevo();
  Vevo(const Vevo &) = delete;
  Vevo &operator=(const Vevo &) = delete;

  void ring();
  void script(const std::string &method, const std::string &outcome, int code = 0,
              const std::string &message = "", unsigned delay_ms = 0, bool hold = false);
  void release_held();
  std::vector<Received> received();
  std::string state();
  void reset();
  void vanish();      // gives up the service name, the process stays; waits until the bus shows it
  void appear();      // owns the service name again; waits until the bus shows it
  void disconnect();  // Disconnect(), then waits until the name is gone
  void quit();        // Quit(), waits until the name is gone and the process ended
  void kill();        // SIGKILL, waits until the name is gone (and reaps a spawned process)

  pid_t pid() const { return pid_; }

 private:
  Vevo(sipcall::Owned<GDBusConnection> control, std::string owner, pid_t pid,
       sipcall::Owned<GSubprocess> process);
  sipcall::Owned<GVariant> control_call(const char *method, GVariant *args, const char *reply_type);
  bool wait_name_gone();
  bool process_ended() const;
  bool wait_process_ended();

  sipcall::Owned<GDBusConnection> control_;  // owned; private, never the shared one
  std::string owner_;                   // the process's unique bus name
  pid_t pid_;
  sipcall::Owned<GSubprocess> process_;      // owned; null when attached to a process the bus started
};

// Iterates the thread-default main context until done() holds; false on
// timeout. done() is checked at least every 10 ms, so it may watch things
// that change outside the context.
bool iterate_until(const std::function<bool()> &done, int timeout_ms = 5000);
void iterate_for(int ms);

// Drops the caller's reference to `object` and iterates as iterate_until
// until the object is finalised, i.e. nothing else held it or what did has
// let go; false on timeout.
bool unref_and_wait_finalized(gpointer object, int timeout_ms = 5000);

}  // namespace bed
