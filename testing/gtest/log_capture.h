// Captures GLib log lines for the duration of a test.
#pragma once

#include <glib.h>

#include <ostream>
#include <string>
#include <vector>

namespace support {

struct LogLine {
  GLogLevelFlags level;
  std::string message;
  bool operator==(const LogLine &other) const { return level == other.level && message == other.message; }
};

std::ostream &operator<<(std::ostream &out, const LogLine &line);

inline LogLine warning(std::string message) { return {G_LOG_LEVEL_WARNING, std::move(message)}; }
inline LogLine critical(std::string message) { return {G_LOG_LEVEL_CRITICAL, std::move(message)}; }

// Installs itself as GLib's default log handler and keeps the lines logged
// with no domain, which are the plugin's; lines of other domains pass on.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<LogLine> &lines() const { return lines_; }
  void clear() { lines_.clear(); }

private:
  static void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer self);

  std::vector<LogLine> lines_;
  GLogFunc previous_ = nullptr; // GLib gives back no user data to restore
};

} // namespace support
