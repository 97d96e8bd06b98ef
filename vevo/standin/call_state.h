// The stand-in's model of a phone line: calls placed, ringing, answered and
// ended, and the call events each change makes for the service's
// properties. Pure C++ so that its rules can be tested without a bus.
#pragma once

#include <string>
#include <vector>

#include "core/backend.h"

namespace vevo {

class CallState {
 public:
  // "Call": places a call when the line is idle; it is established at once.
  Reply call(const std::string &peer = {}, const std::string &account = {});
  // "TerminateActiveCalls": ends every active call; a ringing call keeps ringing.
  Reply terminate_active_calls();
  // "Answer": the ringing call becomes active, joining any already active.
  Reply answer();
  // An incoming call; it rings on top of an active one, as call waiting does.
  void ring();
  // The far end ends the oldest call, saying `reason`; false when there is none.
  bool end(const std::string &reason);
  // Every call ends; keys are not reused.
  void reset();

  // "active" while a call is active, else "ringing" while one rings, else "idle".
  const char *name() const;

  // The events of the changes since the last take, oldest first.
  std::vector<CallEvent> take_events();

 private:
  void remove(size_t index, const std::string &reason);

  std::vector<CallInfo> calls_;  // oldest first; at most one is ringing
  unsigned next_key_ = 1;
  std::vector<CallEvent> events_;
};

}  // namespace vevo
