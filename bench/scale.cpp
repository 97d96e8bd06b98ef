// Many instances against one present service: how long until all hold
// their proxy, one action each fired all at once, and the service leaving
// and coming back, when every instance builds its proxy in its appearance
// handler.
#include "bench/figures.h"
#include "bench/measure.h"
#include "bench/progress.h"
#include "common/contract.h"

#include <algorithm>
#include <memory>

namespace bench {

namespace {

using Instances = std::vector<std::unique_ptr<Action>>;

// Lets the bus traffic of released instances (unsubscriptions) drain, so
// that it does not fall into the next measurement.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool all_present(const Instances &instances) {
  return std::all_of(instances.begin(), instances.end(), [](auto &a) { return a->present(); });
}

// µs per instance from the first plugin_initialize until every instance
// holds its proxy; the instances stay in `instances`.
double initialize_all(const HostInputs &inputs, Reports &reports, unsigned n, Instances &instances) {
  instances.clear();
  drain();
  for (unsigned i = 0; i < n; i++)
    instances.push_back(std::make_unique<Action>(inputs, reports));
  return time_us([&] {
           for (auto &instance : instances)
             instance->initialize();
           wait_until([&] { return all_present(instances); });
         }) /
         n;
}

struct Appearance {
  double whole_us = 0;   // from asking the service to appear until every instance holds its proxy
  double longest_us = 0; // the longest main-loop iteration meanwhile: how long the host's loop was held
};

// The service gives up its name and takes it back. The loop is iterated
// without blocking, so that each iteration is timed for its own work and
// not for the wait before it.
Appearance appear(const BenchBus &bus, Instances &instances) {
  bus.control("Vanish");
  wait_until([&] { return std::none_of(instances.begin(), instances.end(), [](auto &a) { return a->present(); }); });
  Appearance appearance;
  const double began = now_us();
  bus.control("Appear");
  const double deadline = began + 60 * 1e6;
  while (!all_present(instances)) {
    const double before = now_us();
    if (g_main_context_iteration(nullptr, FALSE))
      appearance.longest_us = std::max(appearance.longest_us, now_us() - before);
    else if (before > deadline)
      die("scale: the instances did not see the service come back within a minute");
  }
  appearance.whole_us = now_us() - began;
  return appearance;
}

// What proxy creation is bound by: one synchronous GetNameOwner round trip
// after the other, n of them.
double name_owner_round_trips_us(const BenchBus &bus, unsigned n) {
  return time_us([&] {
    for (unsigned i = 0; i < n; i++) {
      auto reply = sipcall::adopt(g_dbus_connection_call_sync(
          bus.system(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
          g_variant_new("(s)", sipcall::contract::kBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr));
      if (!reply)
        die("scale: GetNameOwner failed");
    }
  });
}

} // namespace

void scale_figures(const BenchBus &bus, const Knobs &knobs, Table &table, std::FILE *scale_csv) {
  HostInputs inputs;
  Reports reports;
  BareCall bare(bus.system());
  table.section("Scale: n instances on the host's one connection, against 1 instance or n bare calls");
  progress_step("scale");
  if (scale_csv != nullptr)
    std::fputs("instances,action_us,bare_us,initialize_us,appearance_ms,longest_iteration_ms\n", scale_csv);

  double initialize_at_1 = 0;
  for (const unsigned n : knobs.scale) {
    Instances instances;
    // Fewer repetitions where each holds more instances.
    const unsigned repeats = std::max(3u, 100u / n);
    std::vector<double> initialize_us;
    for (unsigned i = 0; i < repeats; i++)
      initialize_us.push_back(initialize_all(inputs, reports, n, instances));
    progress(n, knobs.scale.back());
    const double initialize = median(initialize_us);
    if (n == 1)
      initialize_at_1 = initialize;
    const char *instances_text = n == 1 ? "instance" : "instances";
    table.add({text("%s %s: initialize until all hold their proxy, µs per instance", count(n).c_str(), instances_text),
               text("%.1f", initialize), text("%.1f", initialize_at_1), ratio(initialize, initialize_at_1),
               "1 instance"});

    const unsigned bursts = std::max(3 * knobs.rounds, 4000u / n);
    const auto [plugin_us, bare_us] = side_by_side(
        bursts,
        [&] {
          const unsigned target = reports.done + n;
          return time_us([&] {
                   for (auto &instance : instances)
                     instance->start();
                   wait_until([&] { return reports.done + reports.aborted >= target; });
                 }) /
                 n;
        },
        [&] {
          const unsigned target = bare.done() + n;
          return time_us([&] {
                   for (unsigned i = 0; i < n; i++)
                     bare.start();
                   wait_until([&] { return bare.done() >= target; });
                 }) /
                 n;
        });
    table.add({text("%s %s: one action each, fired at once, µs per action", count(n).c_str(), instances_text),
               text("%.1f", plugin_us), text("%.1f", bare_us), ratio(plugin_us, bare_us),
               text("%s bare %s at once", count(n).c_str(), n == 1 ? "call" : "calls")});

    std::vector<double> whole_us;
    std::vector<double> longest_us;
    std::vector<double> round_trips_us;
    for (unsigned i = 0; i < std::max(3u, 30u / n); i++) {
      const Appearance appearance = appear(bus, instances);
      whole_us.push_back(appearance.whole_us);
      longest_us.push_back(appearance.longest_us);
      round_trips_us.push_back(name_owner_round_trips_us(bus, n));
    }
    const double whole_ms = median(whole_us) / 1000;
    const double longest_ms = median(longest_us) / 1000;
    const double round_trips_ms = median(round_trips_us) / 1000;
    table.add({text("%s %s: the service back, until all hold their proxy, ms", count(n).c_str(),
                    instances_text),
               text("%.2f", whole_ms), text("%.2f", round_trips_ms), ratio(whole_ms, round_trips_ms),
               text("%s synchronous GetNameOwner round %s, one after the other", count(n).c_str(),
                    n == 1 ? "trip" : "trips")});
    table.add({"  of it the longest main-loop iteration, ms", text("%.2f", longest_ms), text("%.2f", whole_ms),
               ratio(longest_ms, whole_ms), "the whole appearance"});
    if (scale_csv != nullptr) {
      std::fprintf(scale_csv, "%u,%.2f,%.2f,%.2f,%.3f,%.3f\n", n, plugin_us, bare_us, initialize, whole_ms, longest_ms);
      std::fflush(scale_csv);
    }
  }
  if (reports.aborted != 0 || reports.errors != 0 || bare.errors() != 0)
    die("scale: %u starts refused, %u reports and %u bare calls with errors", reports.aborted, reports.errors,
        bare.errors());
}

} // namespace bench
