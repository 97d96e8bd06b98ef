#include "bench/bench_bus.h"

namespace bench {

BenchBus::BenchBus() {
  // bench/bus.conf raises the daemon's limits for a thousand instances on
  // one connection. Quiet: the daemon's warning that it may not raise its
  // file limit is harmless.
  harness::BusOptions options;
  options.config_file = BENCH_BUS_CONFIG;
  options.quiet = true;
  sipcall::Owned<GError> error;
  bus_ = harness::Bus::start(options, sipcall::out(error));
  if (!bus_)
    die("%s", error->message);
  system_ = harness::system_connection(sipcall::out(error));
  if (!system_)
    die("%s", error->message);
  // Every "Call" succeeds and leaves the line as it was, so each action is
  // one request and one reply however often it runs.
  vevo_ = harness::Standin::spawn(bus_->address(), {"--quiet", "--accept-all"}, sipcall::out(error));
  if (!vevo_)
    die("%s", error->message);
}

void BenchBus::control(const char *method) const {
  sipcall::Owned<GError> error;
  if (!vevo_->control(method, nullptr, nullptr, sipcall::out(error)))
    die("%s", error->message);
}

} // namespace bench
