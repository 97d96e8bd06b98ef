/*
 * Takes the clock, memory and environment readings behind the figures, and ends the program
 * through exit_saying when one cannot be had. wait_until and the watchdog share wait_began_us
 * without a lock: the tick is dispatched by the very main-context iterations that the wait makes.
 * side_by_side collects one sample per round from each side and reduces them with median.
 */
#include "bench/measure.h"

#include "bench/progress.h"
#include "common/exit_status.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace bench {

gint64 wait_began_us = 0;

namespace {

constexpr guint kWatchdogSeconds = 60;

gboolean on_watchdog_tick(gpointer) {
  // Checked once a second, so a stuck wait ends shortly after the 60 seconds are over, not exactly
  // on them.
  if (wait_began_us != 0 && g_get_monotonic_time() - wait_began_us > kWatchdogSeconds * G_USEC_PER_SEC)
    die("no progress for %u s: a reply or a report never came", kWatchdogSeconds);
  return G_SOURCE_CONTINUE;
}

} // namespace

Watchdog::Watchdog() : source_(g_timeout_add_seconds(1, on_watchdog_tick, nullptr)) {}

// Takes a copy, so sorting leaves the caller's order alone. 9, 1, 5 gives 5; 4, 1, 3, 2 gives (2 +
// 3) / 2 = 2.5. The list must not be empty, which env_knob's minimum of 1 ensures for
// BENCH_ROUNDS.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::pair<double, double> side_by_side(unsigned rounds, const std::function<double()> &a,
                                       const std::function<double()> &b) {
  std::vector<double> as;
  std::vector<double> bs;
  for (unsigned round = 0; round < rounds; round++) {
    progress(round, rounds);
    if (round % 2 == 0) {
      as.push_back(a());
      bs.push_back(b());
    } else {
      bs.push_back(b());
      as.push_back(a());
    }
  }
  return {median(as), median(bs)};
}

namespace {

struct Resident {
  long total = 0;
  long anonymous = 0;
};

Resident resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size_pages = 0;
  long resident_pages = 0;
  long file_pages = 0;
  if (!(statm >> size_pages >> resident_pages >> file_pages))
    die("cannot read /proc/self/statm");
  // statm counts in pages: with pages of 4096 bytes, 1000 of them make 4000 KiB.
  const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  return {resident_pages * page_kib, (resident_pages - file_pages) * page_kib};
}

} // namespace

Memory memory_now() {
  Memory memory;
  // The untrimmed figure has to be read before malloc_trim, which changes it.
  memory.resident = resident_kib().total;
  memory.heap_in_use = static_cast<long>(mallinfo2().uordblks / 1024);
  malloc_trim(0);
  const Resident trimmed = resident_kib();
  memory.resident_trimmed = trimmed.total;
  memory.anonymous = trimmed.anonymous;
  return memory;
}

namespace {

[[noreturn]] void exit_saying(int status, const char *format, va_list args) {
  progress_clear();
  const char *name = g_get_prgname();
  std::fprintf(stderr, "%s: ", name != nullptr ? name : "bench");
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  std::exit(status);
}

} // namespace

void die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  exit_saying(EXIT_FAILURE, format, args);
}

void die_of_usage(const char *format, ...) {
  va_list args;
  va_start(args, format);
  exit_saying(SIPCALL_EXIT_USAGE, format, args);
}

unsigned env_knob(const char *name, unsigned fallback) {
  const char *text = g_getenv(name);
  if (text == nullptr || *text == '\0')
    return fallback;
  guint64 value = 0;
  // Base 10 with a minimum of 1 refuses "0", "-5" and "12x"; the upper bound keeps the cast below
  // from cutting the value.
  if (!g_ascii_string_to_unsigned(text, 10, 1, G_MAXUINT, &value, nullptr))
    die("%s must be a positive integer, not \"%s\"", name, text);
  return static_cast<unsigned>(value);
}

} // namespace bench
