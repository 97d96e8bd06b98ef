#include "call_state.h"

namespace vevo {

namespace {

Outcome failure(int code, const char *message) { return {false, code, message}; }

}  // namespace

Outcome CallState::call() {
  if (ringing_) return failure(kCallRinging, "A call is ringing");
  if (active_calls_ > 0) return failure(kCallActive, "A call is already active");
  active_calls_ = 1;
  return {true, 0, "call placed"};
}

Outcome CallState::terminate_active_calls() {
  const unsigned ended = active_calls_;
  active_calls_ = 0;
  return {true, 0, "ended " + std::to_string(ended) + (ended == 1 ? " call" : " calls")};
}

Outcome CallState::answer() {
  if (!ringing_) return failure(kNoCallRinging, "No call is ringing");
  ringing_ = false;
  ++active_calls_;
  return {true, 0, "answered"};
}

void CallState::ring() { ringing_ = true; }

void CallState::reset() { *this = CallState(); }

const char *CallState::name() const {
  if (ringing_) return "ringing";
  return active_calls_ > 0 ? "active" : "idle";
}

}  // namespace vevo
