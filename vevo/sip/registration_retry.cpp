#include "registration_retry.h"

#include <algorithm>
#include <utility>

#include "baresip_dialect.h"
#include "sip_uri.h"

namespace vevo::sip {

namespace {

// A registrar's refusal of the credentials: 401 or 407 to the answered
// challenge, or 403.
bool refuses_credentials(const std::string &status) {
  return status.rfind("401", 0) == 0 || status.rfind("403", 0) == 0 || status.rfind("407", 0) == 0;
}

}  // namespace

RegistrationRetry::RegistrationRetry(const Account &account, Schedule schedule, CommandQueue *queue,
                                     const Transcript *transcript, std::function<void(const AccountEvent &)> changed)
    : account_(account),
      queue_(queue),
      transcript_(transcript),
      changed_(std::move(changed)),
      schedule_(schedule),
      delay_ms_(schedule.first_ms),
      pace_(account.regint) {}

// While the account is away, what baresip still says of it changes nothing.
void RegistrationRetry::on_event(const CtrlMessage &event) {
  if (timer_) return;
  if (event.type == "REGISTER_FAIL") {
    failed(event.param);
  } else if (event.type == "REGISTERING") {
    pace_.begin();
    changed_({account_.id, Registration::registering, ""});
  } else {
    const std::string broken = pace_.confirmed(g_get_monotonic_time());
    if (!broken.empty()) {
      failed(broken, true);
      return;
    }
    delay_ms_ = schedule_.first_ms;
    changed_({account_.id, Registration::registered, ""});
  }
}

// baresip sees only its TCP connection to the relay close, and a request
// it sent there waits for its timeout all the same (libre's Timer F, 32 s)
// before a REGISTER fails with 408: the relay's reason fails the
// registration at once instead. Without the registration, what a
// connection was for (a REGISTER, a call) can no longer go to the
// registrar, whose certificate was refused or that is out of reach.
void RegistrationRetry::relay_failed(const std::string &why) {
  if (account_.regint != 0 && !timer_) failed(why);
}

void RegistrationRetry::ready(const std::string &line) {
  line_ = line;
  if (timer_) take_away();
}

void RegistrationRetry::run_over() {
  line_.clear();
  timer_.clear();
}

void RegistrationRetry::failed(const std::string &why, bool broken_refresh) {
  changed_({account_.id, Registration::failed, why});
  if (broken_refresh || refuses_credentials(why)) delay_ms_ = schedule_.longest_ms;
  const guint delay = delay_ms_;
  delay_ms_ = std::min(delay_ms_ * 2, schedule_.longest_ms);
  transcript_->say("registering again in " + std::to_string(delay) + " ms");
  timer_ = sipcall::SourceId(g_timeout_add(delay, on_due, this));
  // A failure can come before baresip's run is ready, while no command may
  // go: the account is taken then, as the run becomes ready.
  if (!line_.empty()) take_away();
}

void RegistrationRetry::take_away() {
  Step step{{Command::remove_account(sip_uri_without_parameters(account_.aor))},
            "account taken from the SIP stack",
            [this](const Reply &reply) {
              if (reply.kind == Reply::Kind::ok) return;
              // It retries on its own then; given back too, it would have the account twice.
              timer_.clear();
              transcript_->say("baresip kept the account: " + outside_text(reply.message));
            }};
  step.ours = true;
  queue_->queue(std::move(step));
}

// The account's line holds its password, which no line shows. baresip's
// uadel of its only account leaves the freed account current, and a later
// listcalls of that baresip crashes (tests/baresip-facts/accounts.py:
// last_deleted_stays_current, uafind_makes_current): the account given
// back is made current at once.
gboolean RegistrationRetry::on_due(gpointer data) {
  auto *self = static_cast<RegistrationRetry *>(data);
  self->timer_.released();
  Step step{{Command::add_account(uanew_params(self->line_)),
             Command::select_account(sip_uri_without_parameters(self->account_.aor))},
            "account given back to the SIP stack",
            [self](const Reply &reply) {
              if (reply.kind != Reply::Kind::ok) self->transcript_->say("baresip did not take the account back");
            }};
  step.ours = true;
  self->queue_->queue(std::move(step));
  return G_SOURCE_REMOVE;
}

}  // namespace vevo::sip
