// The run's readable record on stdout: one line per event, flushed as it is
// written so that a person, a pipe or a test sees each event when it
// happens.
//
// Lines, each optionally led by "[SSSS.mmm] " (seconds since start):
//   press N
//   status NAME                      e.g. status DONE
//   status NAME error DOMAIN CODE: MESSAGE
//   log LEVEL: MESSAGE               the plugin's own log lines
//   create refused: DOMAIN CODE: MESSAGE
//   outcome N: WHAT                  what press N did: called URI, hung up, answered, failed: WHY, refused: WHY
//   hint: ...                        the fix of a failure, where it is known
//   trace: ...                       --trace: the service's changes of state, ended calls, keys
//   note: ...  stats: ...  summary: ...
#pragma once

#include <glib.h>

namespace runner {

class Transcript {
 public:
  // @quiet drops the press and status lines, which a long run would drown in.
  Transcript(bool timestamps, bool quiet);

  // One line; control characters in it, from the arguments above all, are
  // written escaped (common/printable.h).
  void line(const char *format, ...) G_GNUC_PRINTF(2, 3);
  void press(unsigned number);
  // What press @number did, and the hint that follows a failure (if any);
  // dropped with the press and status lines.
  void outcome(unsigned number, const char *what, const char *hint);
  void status(int status, const GError *error);
  void log(GLogLevelFlags level, const char *message);

  // "DONE" for PLUGIN_STATUS_DONE and so on; null for a code outside 0..5.
  static const char *status_name(int status);
  // "DOMAIN CODE: MESSAGE"; owned by the caller.
  static gchar *describe(const GError *error);

 private:
  gint64 start_us_;
  bool timestamps_;
  bool quiet_;
};

}  // namespace runner
