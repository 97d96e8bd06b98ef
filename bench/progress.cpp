/*
 * Redraws one status line in place, from state in a function-local static that the three public
 * functions share.
 */
#include "bench/progress.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace bench {

namespace {

constexpr gint64 kEveryUs = G_USEC_PER_SEC / 10;

struct Line {
  bool terminal = isatty(STDOUT_FILENO) != 0;
  gint64 began_us = g_get_monotonic_time();
  gint64 shown_us = 0;
  bool shown = false;
  std::string what;
};

// Built on first use, so the elapsed time counts from the first call here, not from program start.
Line &line() {
  static Line the_line;
  return the_line;
}

} // namespace

void progress_step(const char *what) {
  line().what = what;
  progress(0, 0);
}

void progress(unsigned done, unsigned total) {
  Line &l = line();
  const gint64 now_us = g_get_monotonic_time();
  // A last step, or the 0 of 0 from progress_step(), has done equal to total and is drawn despite
  // the limit.
  if (!l.terminal || (l.shown && now_us - l.shown_us < kEveryUs && done != total))
    return;
  const long seconds = static_cast<long>((now_us - l.began_us) / G_USEC_PER_SEC);
  std::printf("\r\033[K[%ld:%02ld] measuring %s", seconds / 60, seconds % 60, l.what.c_str());
  if (total > 0)
    std::printf(": %u of %u (%u %%)", done, total, static_cast<unsigned>(100.0 * done / total));
  std::fflush(stdout);
  l.shown = true;
  l.shown_us = now_us;
}

void progress_clear() {
  Line &l = line();
  // Stays false off a terminal, so no escape codes reach a pipe.
  if (!l.shown)
    return;
  std::fputs("\r\033[K", stdout);
  l.shown = false;
}

} // namespace bench
