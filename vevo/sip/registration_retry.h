// The registration of a SIP stack's one account, and its retry on our own
// schedule when it fails.
//
// baresip 1.0 answers a failed registration with more attempts, in bursts
// of 16 REGISTERs 30 s apart with a refused password
// (tests/baresip-facts/register_burst.py): enough for a registrar that
// locks accounts after failed logins to lock the door out. So the account
// leaves baresip at its first failure (uadel) and comes back on our own,
// slower schedule (uanew): the delay doubles after each failure up to the
// longest, and is back to the first once the account registered. A
// refused password does not mend itself, and each try still costs a
// registrar that challenges it again baresip's 16 REGISTERs, which nothing
// of baresip's bounds: it is tried again only at the schedule's slowest.
// So is a registration that the registrar confirms far more often than
// regint asks (registration_pace.h): a registrar that grants no time is
// set up so, and each try costs a burst of REGISTERs before the pace shows
// it.
#pragma once

#include <glib.h>

#include <string>

#include "backend.h"
#include "command_queue.h"
#include "common/glib_ptr.h"
#include "ctrl_message.h"
#include "registration_pace.h"
#include "service.h"
#include "sip_config.h"

namespace vevo::sip {

class RegistrationRetry {
 public:
  // The delay after the first failure, and the longest (SipTiming's).
  struct Schedule {
    guint first_ms;
    guint longest_ms;
  };

  // `account`, `queue` and `transcript` outlive the retry; `changed` hears
  // of each change of the account's registration.
  RegistrationRetry(const Account &account, Schedule schedule, CommandQueue *queue, const Transcript *transcript,
                    std::function<void(const AccountEvent &)> changed);
  RegistrationRetry(const RegistrationRetry &) = delete;
  RegistrationRetry &operator=(const RegistrationRetry &) = delete;

  // baresip's REGISTERING, REGISTER_OK or REGISTER_FAIL.
  void on_event(const CtrlMessage &event);
  // The account's TLS relay could not reach its next hop, for `why`.
  void relay_failed(const std::string &why);
  // A run of baresip is ready, having been given the account as `line`
  // (baresip_dialect.h): an account whose registration failed before is
  // taken away now, as no command could go until then.
  void ready(const std::string &line);
  // The run is over, or no other follows: a new baresip has the account
  // from its start.
  void run_over();

 private:
  // `broken_refresh`: the registrar confirmed the registration far more
  // often than regint asks.
  void failed(const std::string &why, bool broken_refresh = false);
  void take_away();
  static gboolean on_due(gpointer self);

  const Account &account_;        // not owned
  CommandQueue *queue_;           // not owned
  const Transcript *transcript_;  // not owned
  std::function<void(const AccountEvent &)> changed_;
  Schedule schedule_;
  guint delay_ms_;    // the next failure's
  std::string line_;  // the account's, in the run that is ready; empty between runs
  // While it runs, baresip does not have the account.
  sipcall::SourceId timer_;
  RegistrationPace pace_;
};

}  // namespace vevo::sip
