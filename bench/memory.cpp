// Memory over many actions on one instance, and over many instances
// created, initialized and released: read after the first 1,000, when
// every one-time allocation has been made, and again at the end.
#include "bench/figures.h"
#include "bench/measure.h"
#include "bench/progress.h"

#include <algorithm>

namespace bench {

namespace {

constexpr unsigned kSettled = 1000;
constexpr long kAllowedGrowthKib = 64;

void one_cycle(const HostInputs &inputs, Reports &reports) {
  Action action(inputs, reports);
  action.initialize_and_wait_present();
}

// n actions one after another, saying how far they have gone.
template <typename Caller> void run_serially(Caller &caller, unsigned n) {
  for (unsigned done = 0; done < n; done += kSettled) {
    progress(done, n);
    caller.run_serially(std::min(kSettled, n - done));
  }
}

// The growth allowed is of the anonymous memory: that is what the
// process's allocations hold.
void add_rows(Table &table, const std::string &what, const Memory &settled, const Memory &after, bool judge) {
  const std::string against = text("after %s", count(kSettled).c_str());
  auto row = [&](const std::string &figure, long later, long earlier, const std::string &note) {
    table.add({figure, text("%ld", later), text("%ld", earlier), text("%+ld KiB", later - earlier), note});
  };
  row(what + ": resident KiB, after malloc_trim(0)", after.resident_trimmed, settled.resident_trimmed, against);
  const long growth = after.anonymous - settled.anonymous;
  row("  of it anonymous (heap, stacks)", after.anonymous, settled.anonymous,
      judge ? text("%s; growth allowed: %ld KiB, %s", against.c_str(), kAllowedGrowthKib,
                   growth <= kAllowedGrowthKib ? "holds" : "EXCEEDED")
            : against);
  row("  resident KiB as found, before trimming", after.resident, settled.resident, against);
  row("  heap in use (mallinfo2), KiB", after.heap_in_use, settled.heap_in_use, against);
}

} // namespace

void memory_figures(const BenchBus &bus, const Knobs &knobs, Table &table) {
  table.section(text("Memory: at the end, against after the first %s", count(kSettled).c_str()));
  progress_step("memory: actions on one instance");
  HostInputs inputs;
  Reports reports;
  {
    Action action(inputs, reports);
    action.initialize_and_wait_present();
    BareCall bare(bus.system());

    run_serially(action, kSettled);
    const Memory plugin_settled = memory_now();
    run_serially(action, knobs.memory_actions - kSettled);
    const Memory plugin_after = memory_now();

    progress_step("memory: bare calls");
    run_serially(bare, kSettled);
    const Memory bare_settled = memory_now();
    run_serially(bare, knobs.memory_actions - kSettled);
    const Memory bare_after = memory_now();

    add_rows(table, text("%s actions on one instance", count(knobs.memory_actions).c_str()), plugin_settled,
             plugin_after, true);
    add_rows(table, text("%s bare calls", count(knobs.memory_actions).c_str()), bare_settled, bare_after, false);
  }

  progress_step("memory: create/initialize/free cycles");
  for (unsigned i = 0; i < kSettled; i++)
    one_cycle(inputs, reports);
  const Memory cycles_settled = memory_now();
  for (unsigned i = kSettled; i < knobs.cycles; i++) {
    if (i % 100 == 0)
      progress(i, knobs.cycles);
    one_cycle(inputs, reports);
  }
  // The watches' and proxies' unsubscriptions go out from the main loop.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const Memory cycles_after = memory_now();
  add_rows(table, text("%s create/initialize/free cycles", count(knobs.cycles).c_str()), cycles_settled,
           cycles_after, false);

  if (reports.aborted != 0 || reports.errors != 0)
    die("memory: %u starts refused, %u reports with errors", reports.aborted, reports.errors);
}

} // namespace bench
