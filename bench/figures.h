// The benchmarks, each adding its rows to the table.
#pragma once

#include "bench/bare_call.h"
#include "bench/bench_bus.h"
#include "bench/host_action.h"
#include "bench/table.h"

#include <cstdio>
#include <vector>

namespace bench {

// How much each benchmark does, from the environment (see main.cpp).
struct Knobs {
  unsigned rounds;          // BENCH_ROUNDS: interleaved rounds of each comparison
  unsigned actions;         // BENCH_ACTIONS: round-trip pairs per round
  unsigned shell_presses;   // BENCH_SHELL_PRESSES: dbus-send runs per round
  unsigned creations;       // BENCH_CREATIONS: instances created per round
  std::vector<unsigned> scale; // BENCH_SCALE_MAX: 1, 10, 100 ... instances up to it
  unsigned memory_actions;  // BENCH_MEMORY_ACTIONS: actions on one instance
  unsigned cycles;          // BENCH_CYCLES: create/initialize/free cycles
};

// Per action, from run.sh's callgrind run; negative when there was none.
struct Instructions {
  double own = -1;    // executed in libsipcall.so itself
  double plugin = -1; // on the host's thread, everything included, plugin action
  double bare = -1;   // the same for the bare call
};

// One door-bell action holding its proxy beside a bare caller on the same
// connection, both past their one-time costs (type registration, first
// allocations): what the action-by-action comparisons run.
struct WarmPair {
  explicit WarmPair(const BenchBus &bus);
  HostInputs inputs;
  Reports reports;
  Action action{inputs, reports};
  BareCall bare;
};

void creation_figures(const Knobs &knobs, Table &table);
void round_trip_figures(const BenchBus &bus, const Knobs &knobs, const Instructions &instructions,
                        Table &table);
// Also writes one CSV line per number of instances to scale_csv, if any.
void scale_figures(const BenchBus &bus, const Knobs &knobs, Table &table, std::FILE *scale_csv);
void memory_figures(const BenchBus &bus, const Knobs &knobs, Table &table);

// The --callgrind-actions mode: n plugin actions, then n bare calls, each
// inside a function of its own that run.sh has callgrind collect and dump
// apart. Kept out of line so that callgrind sees them by these names.
void callgrind_windows(const BenchBus &bus, unsigned n);
void callgrind_plugin_window(Action &action, unsigned n);
void callgrind_bare_window(BareCall &bare, unsigned n);

} // namespace bench
