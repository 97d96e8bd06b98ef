// The Answers whose accept baresip took, each waiting until its call is
// established, or ends, or the wait runs out.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "common/glib_ptr.h"

namespace vevo::sip {

class AnswerWaits {
 public:
  // A call not established `within_ms` after its accept was not answered.
  explicit AnswerWaits(guint within_ms) : within_ms_(within_ms) {}
  AnswerWaits(const AnswerWaits &) = delete;
  AnswerWaits &operator=(const AnswerWaits &) = delete;

  // `done` waits for call `key`, with `peer`, to be established.
  void add(unsigned key, const std::string &peer, Done done);
  // Ends every wait for call `key` with `reply`.
  void finish(unsigned key, const Reply &reply);

 private:
  struct Wait {
    AnswerWaits *owner;  // not owned; removes the wait, and its timer with it, before it goes
    unsigned key;
    std::string peer;
    Done done;
    sipcall::SourceId timer;
  };

  static gboolean on_overdue(gpointer wait);

  guint within_ms_;
  std::vector<std::unique_ptr<Wait>> waits_;  // owned
};

}  // namespace vevo::sip
