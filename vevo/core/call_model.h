// The service's calls as its properties show them, kept from the
// backend's call events alone, and the one rule that decides both the
// State property and whether a Call may go to the backend. Backends do
// not decide it again: one that finds the calls changed while a Call
// waited for it says so (Reply::race), and the model words the reply.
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
  std::string error;           // the registrar's status line on failure, or the SIP stack's word
  bool stack_refused = false;  // failed: the SIP stack did not take the account
};
const char *registration_name(Registration registration);

// Takes an account event into `accounts`: false when it changes nothing,
// or names no account listed there.
bool apply(const AccountEvent &event, std::vector<AccountInfo> *accounts);

// A Call from `account` ("" the first) while its registration has failed
// would only die at the far end, or at a proxy that wants it registered:
// refused at once, with the registrar's word; from an account that the
// SIP stack did not take, at once too, with the stack's, and nothing is
// dialled. One still registering may call; one the list lacks is the
// backend's to refuse.
std::optional<Reply> registration_refusal(const std::vector<AccountInfo> &accounts, const std::string &account);

enum class LineState { idle, calling, ringing, active };
const char *line_state_name(LineState state);

// Whether a new Call may go out, by the calls the whole service holds: not
// while one rings here (it is to be answered), nor while any other is
// dialling, ringing at the far end or established. An established call
// comes first: a call that rings beside it is no call to answer, since
// Answer would put the established one on hold, and a press meant to end
// the established call must not answer a stranger's instead, so the Call
// meets code 2, and the press that follows ends both. The stand-in's
// scripted line (standin/call_state.h) plays by it too.
inline std::optional<Reply> refusal_of_a_new_call(bool one_rings_here, bool one_established, size_t calls) {
  if (one_rings_here && !one_established) return Reply::failure(kCallRinging, "A call is ringing");
  if (calls > 0) return Reply::failure(kCallActive, "A call is already active");
  return std::nullopt;
}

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
  // The backend's reply to a Call that went to it: a race, the calls that
  // came meanwhile having been taken in, becomes what a Call meets now.
  Reply settled(Reply reply) const;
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
