/*
 * Turns each status callback into a Report that the recorder keeps in order of arrival, and prints
 * reports readably for failed assertions. The error is copied into strings first, so a Report does
 * not depend on the GError.
 */
#include "testing/gtest/status_recorder.h"

namespace support {

const char *status_name(gint status) {
  switch (status) {
  case PLUGIN_STATUS_VALIDATED:
    return "VALIDATED";
  case PLUGIN_STATUS_INITIALIZED:
    return "INITIALIZED";
  case PLUGIN_STATUS_DONE:
    return "DONE";
  case PLUGIN_STATUS_STOPPED:
    return "STOPPED";
  case PLUGIN_STATUS_ABORTED:
    return "ABORTED";
  case PLUGIN_STATUS_DESTROYED:
    return "DESTROYED";
  default:
    return "?";
  }
}

std::ostream &operator<<(std::ostream &out, const Report &report) {
  out << status_name(report.status);
  if (report.error)
    out << " [" << report.error->domain << " " << report.error->code << " \"" << report.error->message << "\"]";
  return out;
}

void StatusRecorder::on_status(gpointer self, gint status, GError *error) {
  auto *recorder = static_cast<StatusRecorder *>(self);
  Report entry{status, std::nullopt};
  if (error != nullptr) {
    entry.error = ReportedError{g_quark_to_string(error->domain), error->code, error->message ? error->message : ""};
    // The callback owns the error it is given and must free it, after the copy above.
    g_error_free(error);
  }
  recorder->reports_.push_back(entry);
  // Hands over the local entry, not the vector's element, so on_report may call clear() or cause
  // another report without invalidating its argument.
  if (recorder->on_report)
    recorder->on_report(entry);
}

} // namespace support
