// The benchmarks' world: a dbus-daemon of their own that the process sees
// as its system bus, and the call-service stand-in on it.
#ifndef SIPCALL_BENCH_BUS_H
#define SIPCALL_BENCH_BUS_H

#include "common/glib_ptr.h"
#include "measure.h"

#include <string>

namespace bench {

class BenchBus {
public:
  // Starts dbus-daemon with bench/bus.conf, sets DBUS_SYSTEM_BUS_ADDRESS,
  // opens the shared system-bus connection, runs vevo-standin on the bus
  // and returns once it owns the service's name. Both processes die with
  // this one should it crash.
  BenchBus();
  // The stand-in first, then the connection, then the daemon.
  ~BenchBus();
  BenchBus(const BenchBus &) = delete;
  BenchBus &operator=(const BenchBus &) = delete;

  const std::string &address() const { return address_; }
  // The singleton that the plugin's proxies use too; exit-on-close is off.
  GDBusConnection *system() const { return system_.get(); }
  // The system connection's unique name: the plugin's sender on the bus.
  const char *host_name() const { return g_dbus_connection_get_unique_name(system_.get()); }
  // Runs a method of the stand-in's Control interface ("Vanish", "Appear")
  // and waits for its reply. Sent to the stand-in's unique name, which it
  // keeps while it has given up the well-known one.
  void control(const char *method) const;

private:
  sipcall::Owned<GSubprocess> daemon_;
  std::string address_;
  sipcall::Owned<GDBusConnection> system_;
  sipcall::Owned<GSubprocess> vevo_;
  std::string vevo_name_; // the stand-in's unique name
};

} // namespace bench

#endif // SIPCALL_BENCH_BUS_H
