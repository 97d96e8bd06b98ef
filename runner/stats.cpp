/*
 * Writes a run's figures to the transcript: a timed line with memory use and report rate, and a
 * one-line summary of totals. Each tick compares the session's report total with the one kept from
 * the tick before, then stores the new total and time as the next baseline.
 */
#include "runner/stats.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace runner {

unsigned long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  unsigned long size_pages = 0;
  unsigned long resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  // The file counts pages: 2560 resident pages of 4096 bytes give 10240 KiB.
  return resident_pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) / 1024;
}

StatsTicker::StatsTicker(const Session &session, Transcript &transcript, guint seconds)
    : session_(session),
      transcript_(transcript),
      last_us_(g_get_monotonic_time()),
      timer_(g_timeout_add(seconds * 1000, on_tick, this)) {}

gboolean StatsTicker::on_tick(gpointer data) {
  auto *self = static_cast<StatsTicker *>(data);
  const gint64 now_us = g_get_monotonic_time();
  const unsigned reports = self->session_.total_reports();
  const double seconds = static_cast<double>(now_us - self->last_us_) / G_USEC_PER_SEC;
  // The rate divides by measured time, so a late tick does not distort it: from 40 to 100 reports
  // in 10 s gives 6.0.
  self->transcript_.line("stats: rss %lu KiB, presses %u, reports %u, %.1f reports/s", resident_kib(),
                         self->session_.presses(), reports,
                         seconds > 0 ? (reports - self->last_reports_) / seconds : 0.0);
  self->last_us_ = now_us;
  self->last_reports_ = reports;
  return G_SOURCE_CONTINUE;
}

void write_summary(const Session &session, Transcript &transcript) {
  std::string counts;
  // Reports with a code outside the array are missing here, though the stats line's total includes
  // them.
  for (int status = 0; status < static_cast<int>(session.reports().size()); status++) {
    counts += ", " + std::string(Transcript::status_name(status)) + " " +
              std::to_string(session.reports()[status]);
  }
  transcript.line("summary: presses %u%s", session.presses(), counts.c_str());
}

}  // namespace runner
