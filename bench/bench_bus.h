// The benchmarks' world: a dbus-daemon of their own that the process sees
// as its system bus, and the call-service stand-in on it.
#ifndef SIPCALL_BENCH_BUS_H
#define SIPCALL_BENCH_BUS_H

#include "bench/measure.h"
#include "common/glib_ptr.h"
#include "testing/bus.h"
#include "testing/standin.h"

#include <memory>
#include <string>

namespace bench {

class BenchBus {
public:
  // Starts dbus-daemon with bench/bus.conf as the system bus, opens the
  // shared system-bus connection, runs vevo-standin on the bus and returns
  // once it owns the service's name; dies if any of it fails. Both
  // processes die with this one should it crash.
  BenchBus();
  BenchBus(const BenchBus &) = delete;
  BenchBus &operator=(const BenchBus &) = delete;

  const std::string &address() const { return bus_->address(); }
  // The singleton that the plugin's proxies use too; exit-on-close is off.
  GDBusConnection *system() const { return system_.get(); }
  // The system connection's unique name: the plugin's sender on the bus.
  const char *host_name() const { return g_dbus_connection_get_unique_name(system_.get()); }
  // Runs a method of the stand-in's Control interface ("Vanish", "Appear")
  // and waits for its reply, over a connection of the harness's own.
  void control(const char *method) const;

private:
  // Destroyed in turn: the stand-in, the connection, the daemon.
  std::unique_ptr<harness::Bus> bus_;
  sipcall::Owned<GDBusConnection> system_;
  std::unique_ptr<harness::Standin> vevo_;
};

} // namespace bench

#endif // SIPCALL_BENCH_BUS_H
