#include "standin/call_state.h"

#include <algorithm>
#include <utility>

#include "core/call_model.h"

namespace vevo {

namespace {

bool is_ringing(const CallInfo &call) { return call.stage == CallStage::ringing; }
bool is_established(const CallInfo &call) { return call.stage == CallStage::established; }

}  // namespace

Reply CallState::call(const std::string &peer, const std::string &account) {
  if (auto refusal = refusal_of_a_new_call(std::any_of(calls_.begin(), calls_.end(), is_ringing),
                                           std::any_of(calls_.begin(), calls_.end(), is_established), calls_.size()))
    return *refusal;
  calls_.push_back({next_key_++, peer, account, Direction::outgoing, CallStage::established});
  events_.push_back(CallEvent::added(calls_.back()));
  return Reply::success("call placed");
}

// What baresip says of a call that its own side hung up.
Reply CallState::terminate_active_calls() {
  size_t ended = 0;
  // Runs backwards because an erase shifts the calls behind it, and those have been looked at
  // already. With active, ringing, active it removes index 2, skips 1 and removes 0, so the events
  // come newest first.
  for (size_t i = calls_.size(); i-- > 0;) {
    if (is_ringing(calls_[i])) continue;
    remove(i, "Connection reset by user");
    ++ended;
  }
  return Reply::success("ended " + std::to_string(ended) + (ended == 1 ? " call" : " calls"));
}

Reply CallState::answer() {
  auto ringing = std::find_if(calls_.begin(), calls_.end(), is_ringing);
  if (ringing == calls_.end()) return Reply::failure(kNoCallRinging, "No call is ringing");
  ringing->stage = CallStage::established;
  events_.push_back(CallEvent::changed(*ringing));
  return Reply::success("answered");
}

// A scripted caller has no address, and calls no account in particular.
// A second ring while one rings is the same caller still ringing.
void CallState::ring() {
  if (std::any_of(calls_.begin(), calls_.end(), is_ringing)) return;
  calls_.push_back({next_key_++, "", "", Direction::incoming, CallStage::ringing});
  events_.push_back(CallEvent::added(calls_.back()));
}

bool CallState::end(const std::string &reason) {
  if (calls_.empty()) return false;
  remove(0, reason);
  return true;
}

void CallState::reset() {
  while (!calls_.empty()) remove(calls_.size() - 1, "the stand-in was reset");
}

void CallState::remove(size_t index, const std::string &reason) {
  // A copy, since the erase below destroys the element that the event still has to describe.
  const CallInfo call = calls_[index];
  calls_.erase(calls_.begin() + static_cast<std::ptrdiff_t>(index));
  events_.push_back(CallEvent::removed(call, Ending::closed, reason));
}

// As the service's State: an established call first (see refusal_of_a_new_call).
const char *CallState::name() const {
  if (std::any_of(calls_.begin(), calls_.end(), is_established)) return "active";
  return calls_.empty() ? "idle" : "ringing";
}

std::vector<CallEvent> CallState::take_events() { return std::exchange(events_, {}); }

}  // namespace vevo
