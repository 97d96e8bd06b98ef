// The stand-in's model of a phone line: calls placed, ringing, answered and
// ended. Pure C++ so that its rules can be tested without a bus.
#pragma once

#include <string>

#include "backend.h"

namespace vevo {

class CallState {
 public:
  // "Call": places a call when the line is idle.
  Reply call();
  // "TerminateActiveCalls": ends every active call; a ringing call keeps ringing.
  Reply terminate_active_calls();
  // "Answer": the ringing call becomes active, joining any already active.
  Reply answer();
  // An incoming call; it rings on top of an active one, as call waiting does.
  void ring();
  void reset();

  // "ringing" while a call rings, else "active" while one is active, else "idle".
  const char *name() const;

 private:
  unsigned active_calls_ = 0;
  bool ringing_ = false;
};

}  // namespace vevo
