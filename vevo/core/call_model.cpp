/*
 * Keeps the calls a backend holds, found by key, and works out the line's state from them whenever
 * asked, so no stored state can drift from the list. Events enter through CallModel::apply;
 * state() and refusal() then read the list through the same two predicates, and settled() uses
 * refusal() to word the answer to a lost race. Accounts follow the same pattern on a list the
 * caller owns: the free apply() folds in an event, and registration_refusal() reads the result.
 */
#include "call_model.h"

#include <algorithm>

namespace vevo {

const char *line_state_name(LineState state) {
  switch (state) {
    case LineState::idle:
      return "idle";
    case LineState::calling:
      return "calling";
    case LineState::ringing:
      return "ringing";
    case LineState::active:
      return "active";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about a state left out.
  return "idle";
}

const char *registration_name(Registration registration) {
  switch (registration) {
    case Registration::none:
      return "none";
    case Registration::registering:
      return "registering";
    case Registration::registered:
      return "registered";
    case Registration::failed:
      return "failed";
  }
  return "none";
}

// Returns true only when the stored entry really changed, so a repeated event or one for an
// unknown account gives false. Error text and the refused flag are kept only for a failure;
// registering again clears both.
bool apply(const AccountEvent &event, std::vector<AccountInfo> *accounts) {
  auto found = std::find_if(accounts->begin(), accounts->end(),
                            [&](const AccountInfo &account) { return account.id == event.account; });
  if (found == accounts->end()) return false;
  const bool failed = event.registration == Registration::failed;
  const std::string error = failed ? event.error : "";
  const bool stack_refused = failed && event.stack_refused;
  if (found->registration == event.registration && found->error == error && found->stack_refused == stack_refused)
    return false;
  found->registration = event.registration;
  found->error = error;
  found->stack_refused = stack_refused;
  return true;
}

// An empty account means the first in the list. Only a failed registration is refused here: an
// unknown account, an empty list, or one still registering gives nullopt.
std::optional<Reply> registration_refusal(const std::vector<AccountInfo> &accounts, const std::string &account) {
  auto found = account.empty() ? accounts.begin()
                               : std::find_if(accounts.begin(), accounts.end(),
                                              [&](const AccountInfo &info) { return info.id == account; });
  if (found == accounts.end() || found->registration != Registration::failed) return std::nullopt;
  if (found->stack_refused) {
    return Reply::failure(kStackRefused,
                          "Account " + found->id + " cannot call: " + found->error + "; nothing was dialled");
  }
  return Reply::failure(kNotRegistered, "Account " + found->id + " is not registered: the registrar said \"" +
                                            found->error + "\"");
}

// Returns two flags: whether the line state moved, and whether the event touched the list. A
// second outgoing call added while one is dialling gives false and true, as the state stays
// calling.
CallModel::Change CallModel::apply(const CallEvent &event, gint64 now) {
  const LineState before = state();
  auto found =
      std::find_if(calls_.begin(), calls_.end(), [&](const Held &held) { return held.call.key == event.call.key; });
  bool changed = true;
  switch (event.kind) {
    // Both kinds insert or update by key, so a changed event for an unknown call adds it and a
    // repeated added event makes no duplicate.
    case CallEvent::Kind::added:
    case CallEvent::Kind::changed:
      if (found == calls_.end()) {
        calls_.push_back({event.call, now});
      } else {
        // A changed event that leaves the stage as it was keeps the time the stage began.
        if (found->call.stage != event.call.stage) found->since = now;
        found->call = event.call;
      }
      break;
    case CallEvent::Kind::removed:
      // Removing a key that is not held leaves everything as it was and reports no change.
      changed = found != calls_.end();
      if (changed) calls_.erase(found);
      break;
  }
  return {state() != before, changed};
}

bool CallModel::one_rings_here() const {
  return std::any_of(calls_.begin(), calls_.end(), [](const Held &held) {
    return held.call.direction == Direction::incoming && held.call.stage == CallStage::ringing;
  });
}

bool CallModel::one_established() const {
  return std::any_of(calls_.begin(), calls_.end(),
                     [](const Held &held) { return held.call.stage == CallStage::established; });
}

// The order is the precedence: with one call established and another ringing here, the line is
// active. An outgoing call that rings at the far end still counts as calling.
LineState CallModel::state() const {
  if (one_established()) return LineState::active;
  if (one_rings_here()) return LineState::ringing;
  return calls_.empty() ? LineState::idle : LineState::calling;
}

// One rule for State and for what a Call meets, so that the two never
// disagree: ringing is 4; calling and active, any call held, are 2.
std::optional<Reply> CallModel::refusal() const {
  return refusal_of_a_new_call(one_rings_here(), one_established(), calls_.size());
}

// A race leaves a call held that came meanwhile; should it be gone again
// already, the backend's own words say what happened.
Reply CallModel::settled(Reply reply) const {
  if (reply.kind != Reply::Kind::race) return reply;
  return refusal().value_or(Reply::failure(kStackRefused, reply.message));
}

// A refused dial gives nullopt because its reason already went out in the request's reply.
std::optional<std::string> ending_reason(const CallEvent &event) {
  switch (event.ending) {
    case Ending::closed:
      return event.reason;
    case Ending::stack_gone:
      return std::string("the SIP stack restarted");
    case Ending::refused:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vevo
