#include <gtest/gtest.h>

#include "bus_bed.h"

namespace bed {

PrivateBus::PrivateBus(BusOptions options) : bus_(sipcall::adopt(g_test_dbus_new(G_TEST_DBUS_NONE))) {
  if (options.activatable) g_test_dbus_add_service_dir(bus_.get(), VEVO_SERVICE_DIR);
  // GTestDBus also runs a watcher that kills the daemon should this process
  // crash, so a failed test leaves no bus behind.
  g_test_dbus_up(bus_.get());
  address_ = g_test_dbus_get_bus_address(bus_.get());
  // GTestDBus only sets DBUS_SESSION_BUS_ADDRESS; the code under test asks
  // for the system bus.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);

  sipcall::Owned<GError> error;
  system_ = sipcall::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, sipcall::out(error)));
  if (!system_) {
    ADD_FAILURE() << "cannot connect to the private bus: " << error->message;
    return;
  }
  // g_bus_get_sync hands out the singleton as long as anything holds it,
  // even closed and connected to an earlier test's bus.
  if (g_dbus_connection_is_closed(system_.get())) {
    ADD_FAILURE() << "the shared system-bus connection of an earlier bus is still alive";
  }
  // By default GDBus raises SIGTERM in the whole process when a bus
  // singleton closes, and the bus going down is what fault tests want.
  g_dbus_connection_set_exit_on_close(system_.get(), FALSE);
}

PrivateBus::~PrivateBus() {
  // The singleton lives on while anyone holds it, and the next test's
  // g_bus_get_sync(G_BUS_TYPE_SYSTEM) would get it back, closed. So it must
  // be finalised here: drop our reference and let pending callbacks, which
  // hold references of their own (the "closed" signal emission after a
  // stop(), for one), run out.
  const bool finalized = !system_ || unref_and_wait_finalized(system_.release());
  if (!finalized) {
    ADD_FAILURE() << "the shared system-bus connection is still referenced 5 s after the test: "
                     "the code under test leaks a reference to it";
  }
  g_test_dbus_down(bus_.get());
  g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

void PrivateBus::stop() {
  if (stopped_) return;
  stopped_ = true;
  g_test_dbus_stop(bus_.get());
}

}  // namespace bed
