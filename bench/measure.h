// Clocks, waits and medians: how every figure of the table is taken.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "common/glib_ptr.h"

namespace bench {

inline double now_us() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

// How long f() takes, in microseconds.
template <typename F> double time_us(F f) {
  const double began = now_us();
  f();
  return now_us() - began;
}

// Set while wait_until() runs, read by the watchdog; 0 when not waiting.
extern gint64 wait_began_us;

// Iterates the thread-default main context, as the host's main loop does,
// until done() holds. A wait that lasts more than a minute ends the program
// (see Watchdog): a lost reply must not hang a benchmark run.
template <typename Done> void wait_until(Done done) {
  wait_began_us = g_get_monotonic_time();
  while (!done())
    g_main_context_iteration(nullptr, TRUE);
  wait_began_us = 0;
}

// Lets wait_until() notice a wait that never ends; one per program.
class Watchdog {
public:
  Watchdog();

private:
  sipcall::SourceId source_;
};

double median(std::vector<double> values);

// Runs a() and b() `rounds` times each, the two interleaved and the one to
// go first alternating, so that drift in the machine's speed falls on both
// alike; returns the median of each one's results.
std::pair<double, double> side_by_side(unsigned rounds, const std::function<double()> &a,
                                       const std::function<double()> &b);

// The process's memory now, in KiB.
struct Memory {
  long resident = 0;         // from /proc/self/statm, as found
  long resident_trimmed = 0; // the same after malloc_trim(0) has handed back the free pages
                             // that malloc keeps cached: what stays is in use or fragmented
  long anonymous = 0;        // of resident_trimmed, what is not file-backed: heap, stacks;
                             // a leak grows this, while the libraries' code comes in by
                             // the kernel's fault-around, 64 KiB at once, on first use
  long heap_in_use = 0;      // malloc's allocated bytes in all arenas (mallinfo2)
};
Memory memory_now();

// Prints the reason, after the program's name, and exits: a benchmark that
// lost what it measures has nothing to report.
[[noreturn]] void die(const char *format, ...) G_GNUC_PRINTF(1, 2);
// The same for a bad command line, with the status every program of the
// project gives it.
[[noreturn]] void die_of_usage(const char *format, ...) G_GNUC_PRINTF(1, 2);

// A positive integer from the environment, or `fallback`.
unsigned env_knob(const char *name, unsigned fallback);

} // namespace bench
