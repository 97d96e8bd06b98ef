// The --callgrind-actions mode. run.sh runs it under
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='*callgrind_plugin_window*' --toggle-collect='*callgrind_bare_window*'
//     --dump-after='*callgrind_plugin_window*'
// so that one dump holds the plugin's actions and the other the bare calls.
// Callgrind collects per thread, and only this (the host's) thread enters
// the windows: GDBus's worker thread, which does the same socket work for
// either, is left out.
#include "figures.h"
#include "measure.h"

namespace bench {

namespace {

// One-time costs (type registration, first allocations) stay outside.
constexpr unsigned kWarmUp = 200;

} // namespace

__attribute__((noinline)) void callgrind_plugin_window(Action &action, unsigned n) { action.run_serially(n); }

__attribute__((noinline)) void callgrind_bare_window(BareCall &bare, unsigned n) { bare.run_serially(n); }

void callgrind_windows(const BenchBus &bus, unsigned n) {
  HostInputs inputs;
  Reports reports;
  Action action(inputs, reports);
  action.initialize_and_wait_present();
  BareCall bare(bus.system());
  action.run_serially(kWarmUp);
  bare.run_serially(kWarmUp);

  callgrind_plugin_window(action, n);
  callgrind_bare_window(bare, n);
}

} // namespace bench
