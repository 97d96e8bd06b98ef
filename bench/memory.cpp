// Resident size over many actions on one instance, and over many
// instances created, initialized and released.
#include "figures.h"
#include "measure.h"

namespace bench {

namespace {

constexpr unsigned kSettled = 1000;

std::string kib(long value) { return text("%ld", value); }
std::string growth(long later, long earlier) { return text("%+ld KiB", later - earlier); }

void one_cycle(const HostInputs &inputs, Reports &reports) {
  Action action(inputs, reports);
  action.initialize();
  wait_until([&] { return action.present(); });
}

} // namespace

void memory_figures(const BenchBus &bus, const Knobs &knobs, Table &table) {
  table.section(text("Memory: resident size in KiB (malloc_trim(0) first) after %u of them, and after more", kSettled));
  HostInputs inputs;
  Reports reports;
  {
    Action action(inputs, reports);
    action.initialize();
    wait_until([&] { return action.present(); });
    BareCall bare(bus.system());

    action.run_serially(kSettled);
    const long plugin_settled = resident_kib();
    action.run_serially(knobs.memory_actions - kSettled);
    const long plugin_after = resident_kib();

    bare.run_serially(kSettled);
    const long bare_settled = resident_kib();
    bare.run_serially(knobs.memory_actions - kSettled);
    const long bare_after = resident_kib();

    const long plugin_growth = plugin_after - plugin_settled;
    table.add({text("%u actions on one instance (after %u: %s KiB)", knobs.memory_actions, kSettled,
                    kib(plugin_settled).c_str()),
               kib(plugin_after), kib(plugin_settled), growth(plugin_after, plugin_settled),
               plugin_growth <= 64 ? "after 1,000; 64 KiB allowed: holds" : "after 1,000; 64 KiB allowed: EXCEEDED"});
    table.add({text("%u bare calls, for comparison", knobs.memory_actions), kib(bare_after), kib(bare_settled),
               growth(bare_after, bare_settled), "after 1,000"});
  }

  for (unsigned i = 0; i < kSettled; i++)
    one_cycle(inputs, reports);
  const long cycles_settled = resident_kib();
  for (unsigned i = kSettled; i < knobs.cycles; i++)
    one_cycle(inputs, reports);
  // The watches' and proxies' unsubscriptions go out from the main loop.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const long cycles_after = resident_kib();
  table.add({text("%u create/initialize/free cycles", knobs.cycles), kib(cycles_after), kib(cycles_settled),
             growth(cycles_after, cycles_settled), "after 1,000"});

  if (reports.aborted != 0 || reports.errors != 0)
    die("memory: %u starts refused, %u reports with errors", reports.aborted, reports.errors);
}

} // namespace bench
