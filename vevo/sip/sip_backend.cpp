#include "sip_backend.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "sip_uri.h"

namespace vevo::sip {

namespace {

const char *plural(size_t n, const char *one, const char *many) { return n == 1 ? one : many; }

std::string calls_text(size_t n) { return std::to_string(n) + plural(n, " call", " calls"); }

std::string stripped(const std::string &text) {
  return sipcall::adopt(g_strstrip(g_strdup(text.c_str()))).get();
}

Direction direction_of(const CtrlMessage &event) {
  return event.direction == "outgoing" ? Direction::outgoing : Direction::incoming;
}

}  // namespace

SipBackend::Target SipBackend::Target::account(const std::string &aor, std::string described) {
  return {"uafind", aor, "ua: " + aor, std::move(described)};
}

SipBackend::Target SipBackend::Target::call(const std::string &id, std::string described) {
  return {"callfind", id, "setting current call: " + id, std::move(described)};
}

SipBackend::SipBackend(SipConfig config, BaresipSetup setup, const Transcript *transcript, Hooks hooks,
                       SipTiming timing)
    : config_(std::move(config)),
      setup_(std::move(setup)),
      transcript_(transcript),
      hooks_(std::move(hooks)),
      timing_(timing),
      backoff_ms_(timing.first_backoff_ms) {
  setup_.listen = config_.listen;
  setup_.ctrl_port = config_.control_port;
  setup_.accounts.clear();
  for (const auto &account : config_.accounts) setup_.accounts.push_back(account_line(account));
}

SipBackend::~SipBackend() {
  if (restart_timer_ != 0) g_source_remove(restart_timer_);
}

bool SipBackend::start(GError **error) {
  if (!spawn(error)) return false;
  enter(Phase::starting);
  return true;
}

void SipBackend::stop(std::function<void()> stopped) {
  stopped_ = std::move(stopped);
  if (phase_ == Phase::stopping) return;  // under way: `stopped` runs when it ends
  enter(phase_ == Phase::starting || phase_ == Phase::ready ? Phase::stopping : Phase::stopped);
}

// ---------------------------------------------------------------------------

// Everything a phase change does is here. A hook runs last: it may stop
// the backend, entering another phase from inside this one.
void SipBackend::enter(Phase next, const std::string &why) {
  phase_ = next;
  switch (next) {
    case Phase::starting:
      break;
    case Phase::ready:
      transcript_->say("SIP stack ready on " + config_.listen);
      if (!std::exchange(ever_ready_, true) && hooks_.first_ready) hooks_.first_ready();
      break;
    case Phase::restarting: {
      end_every_call();
      const guint delay = next_backoff();
      transcript_->say(why + "; restarting in " + std::to_string(delay) + " ms");
      restart_timer_ = g_timeout_add(delay, on_restart, this);
      break;
    }
    case Phase::stopping:
      if (restart_timer_ != 0) g_source_remove(std::exchange(restart_timer_, 0));
      transcript_->say("stopping: baresip ends " + calls_text(calls_.size()) + " and quits");
      process_->stop(timing_.stop_within_ms);
      break;
    case Phase::stopped:
      if (restart_timer_ != 0) g_source_remove(std::exchange(restart_timer_, 0));
      end_every_call();
      if (stopped_) std::exchange(stopped_, nullptr)();
      break;
    case Phase::given_up:
      transcript_->say("baresip " + why + " before it was ready");
      if (hooks_.never_ready) hooks_.never_ready(why);
      break;
  }
}

bool SipBackend::spawn(GError **error) {
  BaresipProcess::Events events;
  events.started = [this](pid_t pid) { transcript_->say("baresip started (pid " + std::to_string(pid) + ")"); };
  events.ready = [this](CtrlConnection *) { enter(Phase::ready); };
  events.event = [this](const CtrlMessage &event) { on_event(event); };
  events.note = [this](const std::string &line) { transcript_->say(line); };
  events.ended = [this](const std::string &why) { on_ended(why); };
  process_ = std::make_unique<BaresipProcess>(setup_, std::move(events));
  started_at_ = g_get_monotonic_time();
  return process_->start(error);
}

// From inside the run's own `ended`: the old run is destroyed by the
// restart, not here.
void SipBackend::on_ended(const std::string &why) {
  if (phase_ == Phase::stopping) {
    transcript_->say("baresip " + why);
    enter(Phase::stopped);
    return;
  }
  // Its ctrl_tcp port, picked free a moment before, may have been taken in
  // between: a few runs, each on a fresh port, before giving up.
  if (!ever_ready_ && ++unready_runs_ >= timing_.unready_runs) {
    enter(Phase::given_up, why);
    return;
  }
  if (g_get_monotonic_time() - started_at_ >= static_cast<gint64>(timing_.healthy_run_ms) * 1000) {
    backoff_ms_ = timing_.first_backoff_ms;
  }
  enter(Phase::restarting, "baresip " + why + "; " + calls_text(calls_.size()) + " ended");
}

gboolean SipBackend::on_restart(gpointer data) {
  auto *self = static_cast<SipBackend *>(data);
  self->restart_timer_ = 0;
  self->process_.reset();
  sipcall::Owned<GError> error;
  if (self->spawn(sipcall::out(error))) {
    self->enter(Phase::starting);
  } else {
    self->process_.reset();
    self->enter(Phase::restarting, std::string("cannot restart baresip: ") + error->message);
  }
  return G_SOURCE_REMOVE;
}

guint SipBackend::next_backoff() {
  const guint delay = backoff_ms_;
  backoff_ms_ = std::min(backoff_ms_ * 2, timing_.longest_backoff_ms);
  return delay;
}

Reply SipBackend::not_ready() const {
  return Reply::failure(kStackNotReady,
                        phase_ == Phase::stopping ? "The SIP stack is stopping" : "The SIP stack is not ready");
}

// ---------------------------------------------------------------------------

void SipBackend::on_event(const CtrlMessage &event) {
  Call *call = match(event);
  if (event.type == "CALL_INCOMING") {
    if (call || direction_of(event) != Direction::incoming) return;
    const std::string aor = sip_uri_without_parameters(event.account_aor);
    add_call({{next_key_++, event.peer_uri, account_id(aor), Direction::incoming, CallStage::ringing}, event.id, aor});
  } else if (event.type == "CALL_RINGING" || event.type == "CALL_PROGRESS") {
    if (!call || call->info.stage != CallStage::dialling) return;
    call->id = event.id;
    call->info.stage = CallStage::ringing;
    call_event(CallEvent::changed(call->info));
  } else if (event.type == "CALL_ESTABLISHED") {
    if (!call || call->info.stage == CallStage::established) return;
    if (call->id.empty()) call->id = event.id;
    call->info.stage = CallStage::established;
    call_event(CallEvent::changed(call->info));
  } else if (event.type == "CALL_CLOSED") {
    if (call) remove_call(call, Ending::closed, event.param);
  }
}

// A known Call-ID names its call. An outgoing call shows its Call-ID only
// with its first event after the dial, so until then it is the dial from
// the event's account to the event's peer.
SipBackend::Call *SipBackend::match(const CtrlMessage &event) {
  auto found = calls_.end();
  if (!event.id.empty()) {
    found = std::find_if(calls_.begin(), calls_.end(), [&](const Call &call) { return call.id == event.id; });
  }
  if (found == calls_.end() && direction_of(event) == Direction::outgoing) {
    const std::string account = sip_uri_without_parameters(event.account_aor);
    const std::string peer = sip_uri_without_parameters(event.peer_uri);
    found = std::find_if(calls_.begin(), calls_.end(), [&](const Call &call) {
      return call.info.stage == CallStage::dialling && call.id.empty() && call.account_aor == account &&
             sip_uri_without_parameters(call.info.peer) == peer;
    });
  }
  return found == calls_.end() ? nullptr : &*found;
}

SipBackend::Call *SipBackend::find_key(unsigned key) {
  auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Call &call) { return call.info.key == key; });
  return it == calls_.end() ? nullptr : &*it;
}

SipBackend::Call *SipBackend::ringing_call() {
  auto it = std::find_if(calls_.begin(), calls_.end(), [](const Call &call) {
    return call.info.direction == Direction::incoming && call.info.stage == CallStage::ringing;
  });
  return it == calls_.end() ? nullptr : &*it;
}

void SipBackend::add_call(Call call) {
  calls_.push_back(std::move(call));
  call_event(CallEvent::added(calls_.back().info));
}

void SipBackend::remove_call(const Call *call, Ending ending, const std::string &reason) {
  const CallEvent event = CallEvent::removed(call->info, ending, reason);
  calls_.erase(calls_.begin() + (call - calls_.data()));
  call_event(event);
}

// The calls of a run that is over; returns how many there were.
size_t SipBackend::end_every_call() {
  const size_t count = calls_.size();
  while (!calls_.empty()) remove_call(&calls_.front(), Ending::stack_gone);
  return count;
}

const Account *SipBackend::account_named(const std::string &id) const {
  if (id.empty()) return &config_.accounts.front();
  auto it = std::find_if(config_.accounts.begin(), config_.accounts.end(),
                         [&](const Account &account) { return account.id == id; });
  return it == config_.accounts.end() ? nullptr : &*it;
}

// The ID of the account that baresip names by `aor`, or "" if none.
std::string SipBackend::account_id(const std::string &aor) const {
  auto it = std::find_if(config_.accounts.begin(), config_.accounts.end(),
                         [&](const Account &account) { return sip_uri_without_parameters(account.aor) == aor; });
  return it == config_.accounts.end() ? "" : it->id;
}

// ---------------------------------------------------------------------------

void SipBackend::queue(Step step) {
  steps_.push_back(std::move(step));
  if (!step_in_flight_) run_next_step();
}

// A command after a selection that failed would act on whatever was
// current before: another account's dial, another call's hang-up. So the
// command goes out only once baresip has said it selected the target.
// Outside the ready phase nothing goes to baresip; once stopping, it has
// been told to quit.
void SipBackend::run_next_step() {
  if (steps_.empty() || step_in_flight_) return;
  step_in_flight_ = true;
  if (phase_ != Phase::ready) {
    finish_step(not_ready());
    return;
  }
  const Target &target = steps_.front().target;
  process_->ctrl()->send(
      target.select, target.key,
      [this](bool answered, const CtrlMessage &response) { on_selected(answered, response); },
      timing_.command_timeout_ms);
}

void SipBackend::on_selected(bool answered, const CtrlMessage &response) {
  const Step &step = steps_.front();
  if (phase_ != Phase::ready) {
    finish_step(not_ready());
    return;
  }
  if (!answered) {
    finish_unanswered(step.target.select);
    return;
  }
  const std::string said = stripped(response.data);
  if (!response.ok || said != step.target.confirmation) {
    finish_step(Reply::failure(kStackRefused, "The SIP stack did not select " + step.target.described + " (" + said +
                                                  "); nothing was sent to it"));
    return;
  }
  process_->ctrl()->send(
      step.command, step.params,
      [this](bool command_answered, const CtrlMessage &command_response) {
        on_commanded(command_answered, command_response);
      },
      timing_.command_timeout_ms);
}

void SipBackend::on_commanded(bool answered, const CtrlMessage &response) {
  const Step &step = steps_.front();
  if (!answered) {
    finish_unanswered(step.command);
  } else if (!response.ok) {
    finish_step(Reply::failure(kStackRefused, "The SIP stack refused " + step.command + ": " + response.data));
  } else {
    finish_step(Reply::success(step.success));
  }
}

// No answer in time: baresip is stuck. A fresh run serves again, so it
// is told to quit (ending its calls with a BYE if it still can) or killed,
// which restarts it. A link that closed first is being made anew with
// baresip and its calls alive, or baresip is gone already: nothing to end.
// While stopping, baresip is quitting and owes no answer: it is sending BYEs.
void SipBackend::finish_unanswered(const std::string &command) {
  const bool linked = process_->ctrl() && process_->ctrl()->open();
  if (phase_ == Phase::ready && linked) process_->stop(timing_.stop_within_ms);
  finish_step(Reply::failure(kStackNotReady,
                             linked ? "The SIP stack did not answer " + command + " in time"
                                    : "The control link to the SIP stack was lost before it answered " + command));
}

void SipBackend::finish_step(Reply reply) {
  Done done = std::move(steps_.front().done);
  steps_.pop_front();
  step_in_flight_ = false;
  done(std::move(reply));
  run_next_step();
}

// ---------------------------------------------------------------------------

void SipBackend::place(const std::string &uri, const std::string &account_id, Done done) {
  const Account *account = account_named(account_id);
  if (!account) {
    done(Reply::failure(kUnknownAccount, "Unknown account \"" + account_id + "\""));
    return;
  }
  std::string why;
  if (!usable_sip_uri(uri, &why)) {
    done(Reply::failure(kUnusableUri, "Unusable SIP URI: " + why));
    return;
  }
  if (phase_ != Phase::ready) {
    done(not_ready());
    return;
  }
  if (auto refusal = refusal_of_a_new_call(ringing_call() != nullptr, calls_.size())) {
    done(std::move(*refusal));
    return;
  }
  // In the list now, so a second Call before the first is answered is refused.
  const std::string aor = sip_uri_without_parameters(account->aor);
  const unsigned key = next_key_++;
  add_call({{key, uri, account->id, Direction::outgoing, CallStage::dialling}, "", aor});
  queue({Target::account(aor, "account " + account->id + " (" + aor + ")"), "dial", uri,
         "calling from " + account->id, [this, key, done = std::move(done)](Reply reply) {
           const Call *call = find_key(key);
           if (reply.kind != Reply::Kind::ok && call && call->info.stage == CallStage::dialling) {
             remove_call(call, Ending::refused);
           }
           done(std::move(reply));
         }});
}

void SipBackend::answer(Done done) {
  if (phase_ != Phase::ready) {
    done(not_ready());
    return;
  }
  const Call *call = ringing_call();
  if (!call) {
    done(Reply::failure(kNoCallRinging, "No call is ringing"));
    return;
  }
  queue({Target::call(call->id, "the call from " + call->info.peer), "accept", "", "answering " + call->info.peer,
         std::move(done)});
}

void SipBackend::hang_up_all(Done done) {
  if (phase_ != Phase::ready) {
    done(not_ready());
    return;
  }
  const size_t count = calls_.size();
  if (count == 0) {
    done(Reply::success("no call to end"));
    return;
  }
  const Done each = one_reply_for(count, std::move(done));
  const std::string ended = "ending " + calls_text(count);
  // A dial that baresip has not reported yet is its account's newest call;
  // it goes first, before a callfind makes another call current.
  std::vector<Target> targets;
  for (const auto &call : calls_) {
    if (call.info.stage == CallStage::dialling) {
      targets.push_back(Target::account(call.account_aor, "the account of the call being placed"));
    }
  }
  for (const auto &call : calls_) {
    if (call.info.stage != CallStage::dialling) {
      targets.push_back(Target::call(call.id, "the call with " + call.info.peer));
    }
  }
  for (auto &target : targets) queue({std::move(target), "hangup", "", ended, each});
}

}  // namespace vevo::sip
