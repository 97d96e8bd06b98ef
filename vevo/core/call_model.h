// The service's calls as its properties show them, kept from the
// backend's call events alone, and the one rule that decides both the
// State property and whether a Call may go to the backend.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "backend.h"

namespace vevo {

// An account as the Accounts property lists it.
struct AccountInfo {
  std::string id;
  std::string aor;
  std::string registrar;              // empty when there is none
  std::string registration = "none";  // none, registering, registered or failed
  std::string error;                  // the registrar's status line on failure
};

enum class LineState { idle, calling, ringing, active };
const char *line_state_name(LineState state);

class CallModel {
 public:
  struct Held {
    CallInfo call;
    gint64 since;  // wall-clock microseconds when it entered its stage
  };
  struct Change {
    bool state = false;  // State is now another
    bool calls = false;
  };

  // Takes one event of the backend's, as of `now` (wall-clock microseconds).
  Change apply(const CallEvent &event, gint64 now);

  // A ringing incoming call wins, as Answer is what it asks for; then an
  // established call; then any other, which is being set up.
  LineState state() const;
  // What a Call meets in this state: the refusal, or none when it may go
  // to the backend.
  std::optional<Reply> refusal() const;
  const std::vector<Held> &calls() const { return calls_; }

 private:
  std::vector<Held> calls_;  // in the order the backend added them
};

// The reason CallEnded gives for a call that ended, or none when it sends
// none (a dial that never went out).
std::optional<std::string> ending_reason(const CallEvent &event);

}  // namespace vevo
