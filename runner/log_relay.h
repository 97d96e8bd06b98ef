// The host's default log handler: lines with no log domain are the
// plugin's and go to the transcript; lines of any other domain go on to the
// handler that was in place before.
#pragma once

#include <glib.h>

#include <functional>

#include "runner/transcript.h"

namespace runner {

class LogRelay {
 public:
  explicit LogRelay(Transcript &transcript);
  // @observer hears each of the plugin's lines once it is written; none
  // while empty.
  void observe(std::function<void(GLogLevelFlags level, const gchar *message)> observer) {
    observer_ = std::move(observer);
  }
  // Puts the earlier handler back.
  ~LogRelay();
  LogRelay(const LogRelay &) = delete;
  LogRelay &operator=(const LogRelay &) = delete;

 private:
  static void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data);

  Transcript &transcript_;
  std::function<void(GLogLevelFlags, const gchar *)> observer_;
  GLogFunc previous_;  // g_log_set_default_handler() does not return its user data
};

}  // namespace runner
