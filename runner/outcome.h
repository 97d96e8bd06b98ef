// What a press did, told in a line of the transcript, and what to do about
// a failure. The plugin reports a failed Call as DONE with a warning line,
// as the host expects; a person trying the plugin needs the difference
// spelled out, and the fix where it is known.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace runner {

// One press, from its "press N" line to its final report.
struct PressRecord {
  unsigned number = 0;
  std::string state_at_press;        // the service's State when pressed; "" unknown
  std::vector<std::string> changes;  // the States it went through meanwhile
  std::string warning;               // the plugin's warning line, if one came
};

// "called sip:flat@example.org", "hung up", "answered", "failed: WHY",
// "refused: WHY"; what the plugin did follows from the State its Call
// found (idle: a call placed; a call up: hung up; ringing: answered),
// which the changes seen before the report confirm.
std::string describe_outcome(const PressRecord &press, gint status, const GError *error, const std::string &uri);

// Where a failure's text is one an integrator can mend: the command that
// mends it or the place that says why; "" otherwise. @system_bus: the
// runner is on the real system bus, where the service's journal is.
std::string hint_for(const std::string &failure, bool system_bus, const std::string &user);

}  // namespace runner
