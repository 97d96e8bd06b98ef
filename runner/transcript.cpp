/*
 * Formats the run's events as single lines and writes them to stdout. The press, outcome, status
 * and log methods all build their text and pass it to line(), which adds the optional time,
 * escapes the text and flushes. The quiet setting is tested in the callers and not in line(), so
 * log lines and direct calls to line() still appear in a quiet run.
 */
#include "runner/transcript.h"

#include <cstdarg>
#include <cstdio>

#include "common/glib_ptr.h"
#include "common/printable.h"
#include "sipcall-plugin.h"

namespace runner {

namespace {

const char *level_name(GLogLevelFlags level) {
  // The mask strips flag bits such as G_LOG_FLAG_FATAL, which would otherwise keep a fatal error
  // from matching its case.
  switch (level & G_LOG_LEVEL_MASK) {
    case G_LOG_LEVEL_ERROR: return "error";
    case G_LOG_LEVEL_CRITICAL: return "critical";
    case G_LOG_LEVEL_WARNING: return "warning";
    case G_LOG_LEVEL_MESSAGE: return "message";
    case G_LOG_LEVEL_INFO: return "info";
    default: return "debug";
  }
}

}  // namespace

// ---------------------------------------------------------------------------

Transcript::Transcript(bool timestamps, bool quiet)
    : start_us_(g_get_monotonic_time()), timestamps_(timestamps), quiet_(quiet) {}

void Transcript::line(const char *format, ...) {
  if (timestamps_) {
    // Microseconds become whole milliseconds, then seconds and remainder: 12345678 gives 12345 and
    // prints as "[  12.345] ".
    const gint64 elapsed_ms = (g_get_monotonic_time() - start_us_) / 1000;
    std::printf("[%4" G_GINT64_FORMAT ".%03" G_GINT64_FORMAT "] ", elapsed_ms / 1000, elapsed_ms % 1000);
  }
  va_list args;
  va_start(args, format);
  auto text = sipcall::adopt(g_strdup_vprintf(format, args));
  va_end(args);
  // Our own formats are single printable lines; whatever they carry from
  // outside is escaped, so it can never forge a line or reach the terminal.
  std::fputs(sipcall::printable(text.get()).c_str(), stdout);
  // The newline is written after escaping, since one inside the format would come out as a visible
  // \n.
  std::putchar('\n');
  std::fflush(stdout);
}

void Transcript::press(unsigned number) {
  if (!quiet_) line("press %u", number);
}

void Transcript::outcome(unsigned number, const char *what, const char *hint) {
  if (quiet_) return;
  line("outcome %u: %s", number, what);
  // An empty hint means there is none; null is not accepted, as the pointer is read unchecked.
  if (*hint != '\0') line("hint: %s", hint);
}

void Transcript::status(int status, const GError *error) {
  if (quiet_) return;
  const char *name = status_name(status);
  // Both branches allocate, so one owner can free either; a status of 9 shows as "9 (unknown)".
  auto shown = sipcall::adopt(name != nullptr ? g_strdup(name) : g_strdup_printf("%d (unknown)", status));
  if (error == nullptr) {
    line("status %s", shown.get());
    return;
  }
  auto described = sipcall::adopt(describe(error));
  line("status %s error %s", shown.get(), described.get());
}

void Transcript::log(GLogLevelFlags level, const char *message) {
  line("log %s: %s", level_name(level), message);
}

const char *Transcript::status_name(int status) {
  switch (status) {
    case PLUGIN_STATUS_VALIDATED: return "VALIDATED";
    case PLUGIN_STATUS_INITIALIZED: return "INITIALIZED";
    case PLUGIN_STATUS_DONE: return "DONE";
    case PLUGIN_STATUS_STOPPED: return "STOPPED";
    case PLUGIN_STATUS_ABORTED: return "ABORTED";
    case PLUGIN_STATUS_DESTROYED: return "DESTROYED";
    default: return nullptr;
  }
}

// Allocates the text, which the caller must free; status() does so by adopting it.
gchar *Transcript::describe(const GError *error) {
  // A plugin may hand over a zero domain or a null message; neither may
  // crash the host.
  const char *domain = error->domain != 0 ? g_quark_to_string(error->domain) : "(no domain)";
  return g_strdup_printf("%s %d: %s", domain, error->code,
                         error->message != nullptr ? error->message : "(no message)");
}

}  // namespace runner
