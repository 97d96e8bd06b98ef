// Lines typed on standard input, read on the main loop as they come, so a
// person pressing Enter interleaves with the plugin's replies.
#pragma once

#include <glib.h>

#include <functional>

#include "common/glib_ptr.h"

namespace runner {

class StdinReader {
 public:
  // @line runs once per line (its text is not used; a last line without a
  // newline counts too), @ended once at end of input or on a read error.
  // Reading starts at once.
  StdinReader(std::function<void()> line, std::function<void()> ended);
  // Not moved either: the watch holds the reader's address.
  StdinReader(const StdinReader &) = delete;
  StdinReader &operator=(const StdinReader &) = delete;

  // No callback runs afterwards, even for lines already read. Callbacks may
  // call it; they must not destroy the reader.
  void stop();

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);

  std::function<void()> line_;
  std::function<void()> ended_;
  sipcall::SourceId watch_;    // none once stopped or at end of input
  bool stopped_ = false;
  bool partial_line_ = false;  // bytes read since the last newline
};

}  // namespace runner
