// The harness's private bus as the process's system bus and one vevo
// stand-in on it, started once and shared by every input of a fuzz run: the
// real parts, at a cost paid once.
#ifndef SIPCALL_FUZZ_BUS_RIG_H
#define SIPCALL_FUZZ_BUS_RIG_H

#include "common/glib_ptr.h"
#include "testing/bus.h"
#include "testing/standin.h"

#include <memory>
#include <string>

namespace fuzz {

class BusRig {
public:
  // Brings up the bus and the stand-in; exits the process if it cannot,
  // since no input could then run.
  BusRig();
  BusRig(const BusRig &) = delete;
  BusRig &operator=(const BusRig &) = delete;

  // A control call to the stand-in, synchronous, over the rig's own
  // connection; exits the process if the stand-in does not answer.
  sipcall::Owned<GVariant> control(const char *method, GVariant *args = nullptr, const char *reply_type = nullptr);
  void script(const std::string &method, const std::string &outcome, gint32 code, const std::string &message,
              bool hold);
  // The stand-in gives up or takes back its name; returns once the bus
  // shows the change.
  void set_present(bool present);
  bool present() const { return present_; }
  // How many "TerminateActiveCalls" and "Answer" calls reached the stand-in
  // since the last reset.
  unsigned follow_ups_received();

  // Runs the thread-default main context until every reply the stand-in
  // has sent so far and everything it leads to has been dispatched: a round
  // trip to the stand-in over the shared system connection, which carries
  // the plugin's requests and replies, then every source that is ready;
  // again until a round dispatches nothing. The first round trip is the
  // control call `first` ("ReleaseHeld", "Reset"), the others "State".
  void settle(const char *first = "State");

private:
  std::unique_ptr<harness::Bus> bus_;
  std::unique_ptr<harness::Standin> vevo_;
  sipcall::Owned<GDBusConnection> system_; // the shared system connection the plugin uses
  bool present_ = true;
};

} // namespace fuzz

#endif // SIPCALL_FUZZ_BUS_RIG_H
