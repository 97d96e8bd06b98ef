// The D-Bus test bed: the harness's private bus and stand-in, for gtest. A
// failure of the harness fails the test, and the bus checks at its end that
// the code under test let go of the shared system-bus connection.
//
// Declare a PrivateBus before any Vevo in a fixture, so that members are
// destroyed in the right order: stand-ins first, the bus last.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/glib_ptr.h"
#include "testing/bus.h"
#include "testing/main_context.h"
#include "testing/standin.h"

namespace bed {

using harness::iterate_for;
using harness::iterate_until;
using harness::Received;
using harness::unref_and_wait_finalized;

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
  // The process's shared system-bus connection, with exit-on-close off;
  // valid for the PrivateBus's life.
  GDBusConnection *system_connection() const { return system_.get(); }
  // The daemon goes away now; connections to it close, the process lives on.
  // Idempotent.
  void stop();

 private:
  std::unique_ptr<harness::Bus> bus_;
  std::string address_;
  sipcall::Owned<GDBusConnection> system_;  // owned reference to the shared singleton
};

// One vevo stand-in process on a PrivateBus (harness::Standin), its
// transcript going to the test's stdout. A failed control call or wait adds
// a test failure.
class Vevo {
 public:
  // Null (with a test failure) if it does not come to own the name.
  // `options` are passed on to the executable, e.g. "--accept-all".
  static std::unique_ptr<Vevo> spawn(const PrivateBus &bus, const std::vector<std::string> &options = {});
  // The process owning the name now, e.g. one the bus started on demand.
  static std::unique_ptr<Vevo> attach(const PrivateBus &bus);
  // Quits the process if it still runs, SIGKILL as a last resort (a failure).
  ~Vevo();
  Vevo(const Vevo &) = delete;
  Vevo &operator=(const Vevo &) = delete;

  void ring();
  // The far end ends the oldest call, saying `reason`.
  void end_call(const std::string &reason);
  void script(const std::string &method, const std::string &outcome, int code = 0,
              const std::string &message = "", unsigned delay_ms = 0, bool hold = false);
  void release_held();
  std::vector<Received> received();
  std::string state();
  void reset();
  void vanish();
  void appear();
  void disconnect();
  void quit();
  void kill();

  pid_t pid() const { return standin_->pid(); }

 private:
  explicit Vevo(std::unique_ptr<harness::Standin> standin) : standin_(std::move(standin)) {}
  void control(const char *method);

  std::unique_ptr<harness::Standin> standin_;
};

}  // namespace bed
