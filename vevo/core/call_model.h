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
  Registration registration = Registration::none;
  std::string error;  // the registrar's status line on failure
};
const char *registration_name(Registration registration);

// Takes an account event into `accounts`: false when it changes nothing,
// or names no account listed there.
bool apply(const AccountEvent &event, std::vector<AccountInfo> *accounts);

// A Call from `account` ("" the first) while its registration has failed
// would only die at the far end, or at a proxy that wants it registered:
// refused at once, with the registrar's word. One still registering may
// call; one the list lacks is the backend's to refuse.
std::optional<Reply> registration_refusal(const std::vector<AccountInfo> &accounts, const std::string &account);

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

  // An established call wins, as refusal_of_a_new_call() says why; then a
  // ringing incoming call, as Answer is what it asks for; then any other,
  // which is being set up.
  LineState state() const;
  // What a Call meets in this state: the refusal, or none when it may go
  // to the backend.
  std::optional<Reply> refusal() const;
  const std::vector<Held> &calls() const { return calls_; }

 private:
  bool one_rings_here() const;
  bool one_established() const;

  std::vector<Held> calls_;  // in the order the backend added them
};

// The reason CallEnded gives for a call that ended, or none when it sends
// none (a dial that never went out).
std::optional<std::string> ending_reason(const CallEvent &event);

}  // namespace vevo
