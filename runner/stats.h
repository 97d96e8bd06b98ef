// Periodic lines for long runs: resident set size and the report rate, so a
// soak shows whether memory grows with the number of presses.
#pragma once

#include <glib.h>

#include "common/glib_ptr.h"
#include "runner/session.h"
#include "runner/transcript.h"

namespace runner {

// Resident set size in KiB from /proc/self/statm; 0 when unreadable.
unsigned long resident_kib();

class StatsTicker {
 public:
  // Writes a "stats:" line every @seconds while it lives.
  StatsTicker(const Session &session, Transcript &transcript, guint seconds);
  // Not moved either: the timer holds the ticker's address.
  StatsTicker(const StatsTicker &) = delete;
  StatsTicker &operator=(const StatsTicker &) = delete;

 private:
  static gboolean on_tick(gpointer data);

  const Session &session_;
  Transcript &transcript_;
  gint64 last_us_;
  unsigned last_reports_ = 0;
  sipcall::SourceId timer_;
};

// "summary: presses N, VALIDATED n, INITIALIZED n, DONE n, STOPPED n, ABORTED n, DESTROYED n"
void write_summary(const Session &session, Transcript &transcript);

}  // namespace runner
