// How often a registrar confirms an account's registration, against what
// the account's regint asks for. baresip renews a registration at 90 % of
// the time the registrar grants, and at once when it grants none: a
// registrar that answers 200 OK with expires=0 draws thousands of
// REGISTERs a second from it, and one that grants a second, one every
// 0.9 s, while every REGISTER_OK says the account is registered
// (docs/baresip-1.0.md). A registration confirmed far more often than
// regint asks counts as failed instead, whichever way the registrar
// breaks its refresh.
#pragma once

#include <glib.h>

#include <deque>
#include <string>

namespace vevo::sip {

class RegistrationPace {
 public:
  // `regint_s`: the seconds between registrations that the account asks for.
  explicit RegistrationPace(guint regint_s);

  // A registration begins (baresip's REGISTERING): what came before it
  // does not count.
  void begin();
  // The registrar confirmed it (REGISTER_OK) at `now`, monotonic µs: "" while that is
  // no more often than regint explains; otherwise what it did, for the
  // account's error.
  std::string confirmed(gint64 now);

 private:
  guint regint_s_;
  // Confirmations a minute may hold: four, as a registrar may grant less
  // than regint asks (one that grants 20 s is renewed three times a
  // minute), or twice the renewals that regint itself asks for.
  size_t most_;
  std::deque<gint64> recent_;  // the times of the last most_ + 1 confirmations
};

}  // namespace vevo::sip
