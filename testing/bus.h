// A dbus-daemon of the caller's own that the process sees as its system
// bus: what every test, bench and fuzz run that touches D-Bus stands on.
#ifndef SIPCALL_TESTING_BUS_H
#define SIPCALL_TESTING_BUS_H

#include "common/glib_ptr.h"

#include <memory>
#include <string>

namespace harness {

struct BusOptions {
  // A folder of service files; the bus then starts the services they name
  // when their names are called. Empty: it starts nothing on demand.
  std::string service_dir;
  // The daemon's configuration. Empty: one that lets anyone own, call and
  // monitor anything (with service_dir, if given).
  std::string config_file;
  // The daemon's stderr, and that of the services it starts, discarded.
  bool quiet = false;
};

class Bus {
public:
  // Runs the daemon, waits until it listens, and sets DBUS_SYSTEM_BUS_ADDRESS
  // to its address, so code asking for G_BUS_TYPE_SYSTEM talks to it. Null,
  // with @error set, if the daemon does not come up.
  static std::unique_ptr<Bus> start(const BusOptions &options, GError **error);
  // Stops the daemon and unsets DBUS_SYSTEM_BUS_ADDRESS.
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  const std::string &address() const { return address_; }
  // The daemon goes away now and has gone when this returns; connections to
  // it close. Idempotent.
  void stop();

private:
  Bus(sipcall::Owned<GSubprocess> daemon, std::string address);

  sipcall::Owned<GSubprocess> daemon_; // owned; its stdout pipe stays open, as services it starts write there
  std::string address_;
};

// A connection of the caller's own to the bus at @address, never the shared one.
sipcall::Owned<GDBusConnection> connect_private(const std::string &address, GError **error);

// The process's shared system-bus connection, g_bus_get_sync(G_BUS_TYPE_SYSTEM),
// with exit-on-close off, since the bus going down is what fault tests want
// and a host must outlive its bus. Fails if it is still an earlier bus's
// singleton, closed: g_bus_get_sync hands that out while anything holds it.
sipcall::Owned<GDBusConnection> system_connection(GError **error);

} // namespace harness

#endif // SIPCALL_TESTING_BUS_H
