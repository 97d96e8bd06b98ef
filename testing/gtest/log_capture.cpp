/*
 * Swaps GLib's default log handler at construction, stores lines that have no domain, sends the
 * rest to GLib's own handler, and puts the previous handler back at destruction.
 */
#include "testing/gtest/log_capture.h"

namespace support {

std::ostream &operator<<(std::ostream &out, const LogLine &line) {
  const char *level = line.level == G_LOG_LEVEL_CRITICAL  ? "critical"
                      : line.level == G_LOG_LEVEL_WARNING ? "warning"
                                                          : "other";
  return out << level << " \"" << line.message << "\"";
}

LogCapture::LogCapture() { previous_ = g_log_set_default_handler(on_log, this); }

LogCapture::~LogCapture() { g_log_set_default_handler(previous_, nullptr); }

void LogCapture::on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer self) {
  auto *capture = static_cast<LogCapture *>(self);
  if (domain == nullptr) {
    // The mask drops the fatal and recursion bits, so a line made fatal still compares equal to
    // warning() or critical().
    capture->lines_.push_back({static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message});
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

} // namespace support
