#include <gtest/gtest.h>

#include "testing/gtest/bus_bed.h"

namespace bed {

PrivateBus::PrivateBus(BusOptions options) {
  sipcall::Owned<GError> error;
  harness::BusOptions bus_options;
  if (options.activatable) bus_options.service_dir = VEVO_SERVICE_DIR;
  bus_ = harness::Bus::start(bus_options, sipcall::out(error));
  if (!bus_) {
    ADD_FAILURE() << error->message;
    return;
  }
  address_ = bus_->address();
  system_ = harness::system_connection(sipcall::out(error));
  if (!system_) ADD_FAILURE() << error->message;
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
}

void PrivateBus::stop() {
  if (bus_) bus_->stop();
}

}  // namespace bed
