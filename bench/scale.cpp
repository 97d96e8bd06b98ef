// Many instances against one present service: how long until all hold
// their proxy, and one action each fired all at once.
#include "figures.h"
#include "measure.h"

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
           wait_until(
               [&] { return std::all_of(instances.begin(), instances.end(), [](auto &a) { return a->present(); }); });
         }) /
         n;
}

} // namespace

void scale_figures(const BenchBus &bus, const Knobs &knobs, Table &table) {
  HostInputs inputs;
  Reports reports;
  BareCall bare(bus.system());
  table.section("Scale: n instances on the host's one connection, against 1 instance or n bare calls");

  double initialize_at_1 = 0;
  for (const unsigned n : knobs.scale) {
    Instances instances;
    // Fewer repetitions where each holds more instances.
    const unsigned repeats = std::max(3u, 100u / n);
    std::vector<double> initialize_us;
    for (unsigned i = 0; i < repeats; i++)
      initialize_us.push_back(initialize_all(inputs, reports, n, instances));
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
  }
  if (reports.aborted != 0 || reports.errors != 0 || bare.errors() != 0)
    die("scale: %u starts refused, %u reports and %u bare calls with errors", reports.aborted, reports.errors,
        bare.errors());
}

} // namespace bench
