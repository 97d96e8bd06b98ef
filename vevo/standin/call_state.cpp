#include "call_state.h"

namespace vevo {

Reply CallState::call() {
  if (auto refusal = refusal_of_a_new_call(ringing_, active_calls_)) return *refusal;
  active_calls_ = 1;
  return Reply::success("call placed");
}

Reply CallState::terminate_active_calls() {
  const unsigned ended = active_calls_;
  active_calls_ = 0;
  return Reply::success("ended " + std::to_string(ended) + (ended == 1 ? " call" : " calls"));
}

Reply CallState::answer() {
  if (!ringing_) return Reply::failure(kNoCallRinging, "No call is ringing");
  ringing_ = false;
  ++active_calls_;
  return Reply::success("answered");
}

void CallState::ring() { ringing_ = true; }

void CallState::reset() { *this = CallState(); }

const char *CallState::name() const {
  if (ringing_) return "ringing";
  return active_calls_ > 0 ? "active" : "idle";
}

}  // namespace vevo
