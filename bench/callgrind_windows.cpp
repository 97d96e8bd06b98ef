// The --callgrind-actions mode. run.sh runs it under
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='*callgrind_plugin_window*' --toggle-collect='*callgrind_bare_window*'
//     --dump-after='*callgrind_plugin_window*'
// so that one dump holds the plugin's actions and the other the bare calls.
// Callgrind collects per thread, and only this (the host's) thread enters
// the windows: GDBus's worker thread, which does the same socket work for
// either, is left out.
#include "bench/figures.h"
#include "bench/measure.h"

namespace bench {

__attribute__((noinline)) void callgrind_plugin_window(Action &action, unsigned n) { action.run_serially(n); }

__attribute__((noinline)) void callgrind_bare_window(BareCall &bare, unsigned n) { bare.run_serially(n); }

void callgrind_windows(const BenchBus &bus, unsigned n) {
  // One-time costs stay outside the windows.
  WarmPair pair(bus);
  callgrind_plugin_window(pair.action, n);
  callgrind_bare_window(pair.bare, n);
}

} // namespace bench
