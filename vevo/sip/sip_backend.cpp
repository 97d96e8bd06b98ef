#include "sip_backend.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "sip_uri.h"

namespace vevo::sip {

namespace {

constexpr guint kFirstBackoffMs = 200;
constexpr guint kMaxBackoffMs = 5000;
// A run that lasted this long was healthy: the next restart is quick again.
constexpr gint64 kHealthyRunUs = 10 * G_USEC_PER_SEC;
// Runs that end before baresip was ever ready, before vevo-sip gives up.
constexpr unsigned kUnreadyRuns = 3;

const char *plural(size_t n, const char *one, const char *many) { return n == 1 ? one : many; }

// What baresip 1.0 answers once a selection made its target current.
std::string confirmation(const std::string &select, const std::string &target) {
  return (select == "uafind" ? "ua: " : "setting current call: ") + target;
}

std::string stripped(const std::string &text) {
  return sipcall::adopt(g_strstrip(g_strdup(text.c_str()))).get();
}

}  // namespace

SipBackend::SipBackend(SipConfig config, BaresipSetup setup, const Transcript *transcript, Hooks hooks)
    : config_(std::move(config)),
      setup_(std::move(setup)),
      transcript_(transcript),
      hooks_(std::move(hooks)),
      backoff_ms_(kFirstBackoffMs) {
  setup_.listen = config_.listen;
  setup_.ctrl_port = config_.control_port;
  setup_.accounts.clear();
  for (const auto &account : config_.accounts) setup_.accounts.push_back(account_line(account));
}

SipBackend::~SipBackend() {
  if (restart_timer_ != 0) g_source_remove(restart_timer_);
}

bool SipBackend::start(GError **error) { return spawn(error); }

void SipBackend::stop() {
  if (restart_timer_ != 0) g_source_remove(std::exchange(restart_timer_, 0));
  if (!process_ || !process_->running()) return;
  const size_t count = calls_.size() + (placing_ ? 1 : 0);
  transcript_->say("stopping: baresip ends " + std::to_string(count) + plural(count, " call", " calls") +
                   " and quits");
  auto loop = sipcall::adopt(g_main_loop_new(nullptr, FALSE));
  stop_loop_ = loop.get();
  process_->stop(kStopWithinMs);
  g_main_loop_run(loop.get());
  stop_loop_ = nullptr;
}

bool SipBackend::spawn(GError **error) {
  BaresipProcess::Events events;
  events.started = [this](pid_t pid) { transcript_->say("baresip started (pid " + std::to_string(pid) + ")"); };
  events.ready = [this](CtrlConnection *ctrl) {
    ctrl_ = ctrl;
    transcript_->say("SIP stack ready on " + config_.listen);
    if (!std::exchange(was_ready_, true) && hooks_.first_ready) hooks_.first_ready();
  };
  events.event = [this](const CtrlMessage &event) { on_event(event); };
  events.link_lost = [this](const std::string &why) { transcript_->say("the control link to baresip ended: " + why); };
  events.ended = [this](const std::string &why) { on_ended(why); };
  process_ = std::make_unique<BaresipProcess>(setup_, std::move(events));
  started_at_ = g_get_monotonic_time();
  return process_->start(error);
}

// From inside the run's own `ended`: the old run is destroyed by the
// restart, not here.
void SipBackend::on_ended(const std::string &why) {
  ctrl_ = nullptr;
  if (stop_loop_) {
    calls_.clear();
    placing_ = false;
    transcript_->say("baresip " + why);
    g_main_loop_quit(stop_loop_);
    return;
  }
  const size_t lost = calls_.size() + (placing_ ? 1 : 0);
  for (const auto &call : calls_) {
    call_event(CallEvent::removed(call.peer, call.incoming ? Direction::incoming : Direction::outgoing,
                                  call.established ? CallStage::established : CallStage::ringing, Ending::stack_gone));
  }
  calls_.clear();
  placing_ = false;
  // Its ctrl_tcp port, picked free a moment before, may have been taken in
  // between: a few runs, each on a fresh port, before giving up.
  if (!was_ready_ && ++unready_runs_ >= kUnreadyRuns) {
    transcript_->say("baresip " + why + " before it was ready");
    if (hooks_.never_ready) hooks_.never_ready(why);
    return;
  }
  if (g_get_monotonic_time() - started_at_ > kHealthyRunUs) backoff_ms_ = kFirstBackoffMs;
  transcript_->say("baresip " + why + "; " + std::to_string(lost) + plural(lost, " call", " calls") +
                   " ended; restarting in " + std::to_string(backoff_ms_) + " ms");
  restart_timer_ = g_timeout_add(backoff_ms_, on_restart, this);
  backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
}

gboolean SipBackend::on_restart(gpointer data) {
  auto *self = static_cast<SipBackend *>(data);
  self->restart_timer_ = 0;
  self->process_.reset();
  sipcall::Owned<GError> error;
  if (!self->spawn(sipcall::out(error))) {
    self->transcript_->say(std::string("cannot restart baresip: ") + error->message);
    self->process_.reset();
    self->restart_timer_ = g_timeout_add(self->backoff_ms_, on_restart, self);
    self->backoff_ms_ = std::min(self->backoff_ms_ * 2, kMaxBackoffMs);
  }
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------------------

void SipBackend::on_event(const CtrlMessage &event) {
  Call *call = find(event.id);
  // An outgoing call shows its Call-ID with its first event after the dial.
  const bool ours = !call && !event.id.empty() && placing_ && event.direction == "outgoing";
  if (event.type == "CALL_INCOMING") {
    if (call) return;
    calls_.push_back({event.id, event.peer_uri, true, false});
    call_event(CallEvent::added(event.peer_uri, Direction::incoming, CallStage::ringing));
  } else if (event.type == "CALL_RINGING" || event.type == "CALL_PROGRESS") {
    if (!ours) return;
    placing_ = false;
    calls_.push_back({event.id, event.peer_uri, false, false});
    call_event(CallEvent::changed(event.peer_uri, Direction::outgoing, CallStage::ringing));
  } else if (event.type == "CALL_ESTABLISHED") {
    if (ours) {
      placing_ = false;
      calls_.push_back({event.id, event.peer_uri, false, false});
      call = &calls_.back();
    }
    if (!call) return;
    call->established = true;
    call_event(CallEvent::changed(event.peer_uri, call->incoming ? Direction::incoming : Direction::outgoing,
                                  CallStage::established));
  } else if (event.type == "CALL_CLOSED") {
    if (call) {
      calls_.erase(calls_.begin() + (call - calls_.data()));
    } else if (placing_ && event.direction == "outgoing") {
      placing_ = false;
    } else {
      return;
    }
    call_event(CallEvent::removed(event.peer_uri, Direction::outgoing, CallStage::ringing, Ending::closed, event.param));
  }
}

// ---------------------------------------------------------------------------

Reply SipBackend::reply_to(const std::string &name, bool answered, const CtrlMessage &response,
                           const std::string &success) {
  if (answered && response.ok) return Reply::success(success);
  if (answered) return Reply::failure(kStackRefused, "The SIP stack refused " + name + ": " + response.data);
  // Stuck, or gone already: either way a fresh run serves again. While
  // stopping, baresip is quitting and owes no answer: it is sending BYEs.
  if (process_ && !stop_loop_) process_->kill();
  return Reply::failure(kStackNotReady, "The SIP stack did not answer " + name + " in time");
}

void SipBackend::command_on(Selected step) {
  selected_.push_back(std::move(step));
  if (!selecting_) run_selected();
}

// A command after a selection that failed would act on whatever was
// current before: another account's dial, another call's hang-up. So the
// command goes out only once baresip has said it selected the target.
void SipBackend::run_selected() {
  if (selected_.empty()) return;
  selecting_ = true;
  // Once stop() has told baresip to quit, nothing more goes to it.
  if (!ctrl_ || stop_loop_) {
    finish_selected(Reply::failure(kStackNotReady, stop_loop_ ? "The SIP stack is stopping"
                                                              : "The SIP stack is not ready"));
    return;
  }
  const Selected &step = selected_.front();
  ctrl_->send(
      step.select, step.target,
      [this, expected = confirmation(step.select, step.target)](bool answered, const CtrlMessage &response) {
        const Selected &selected = selected_.front();
        if (stop_loop_) {
          finish_selected(Reply::failure(kStackNotReady, "The SIP stack is stopping"));
          return;
        }
        if (!answered || !response.ok || stripped(response.data) != expected) {
          Reply reply = reply_to(selected.select, answered, response, "");
          if (answered) {
            reply = Reply::failure(kStackRefused, "The SIP stack did not select " + selected.what + " (" +
                                                      stripped(response.data) + "); nothing was sent to it");
          }
          finish_selected(std::move(reply));
          return;
        }
        ctrl_->send(selected.name, selected.params,
                    [this](bool done_answered, const CtrlMessage &done_response) {
                      const Selected &current = selected_.front();
                      finish_selected(reply_to(current.name, done_answered, done_response, current.success));
                    },
                    kCommandTimeoutMs);
      },
      kCommandTimeoutMs);
}

void SipBackend::finish_selected(Reply reply) {
  Done done = std::move(selected_.front().done);
  selected_.pop_front();
  selecting_ = false;
  done(std::move(reply));
  if (!selecting_) run_selected();
}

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
  if (!ctrl_) {
    done(Reply::failure(kStackNotReady, "The SIP stack is not ready"));
    return;
  }
  if (ringing_call()) {
    done(Reply::failure(kCallRinging, "A call is ringing"));
    return;
  }
  if (placing_ || !calls_.empty()) {
    done(Reply::failure(kCallActive, "A call is already active"));
    return;
  }
  // Set now, so a second Call before the first is answered is refused.
  placing_ = true;
  placing_aor_ = sip_uri_without_parameters(account->aor);
  command_on({"uafind", placing_aor_, "account " + account->id + " (" + placing_aor_ + ")", "dial", uri,
              "calling from " + account->id, [this, done = std::move(done)](Reply reply) {
                if (reply.kind != Reply::Kind::ok) placing_ = false;
                done(std::move(reply));
              }});
}

void SipBackend::answer(Done done) {
  if (!ctrl_) {
    done(Reply::failure(kStackNotReady, "The SIP stack is not ready"));
    return;
  }
  const Call *call = ringing_call();
  if (!call) {
    done(Reply::failure(kNoCallRinging, "No call is ringing"));
    return;
  }
  command_on({"callfind", call->id, "the call from " + call->peer, "accept", "", "answering " + call->peer,
              std::move(done)});
}

void SipBackend::hang_up_all(Done done) {
  if (!ctrl_) {
    done(Reply::failure(kStackNotReady, "The SIP stack is not ready"));
    return;
  }
  const size_t count = calls_.size() + (placing_ ? 1 : 0);
  if (count == 0) {
    done(Reply::success("no call to end"));
    return;
  }
  // One reply for all the hang-ups: the first failure, or success once the
  // last is answered.
  struct Tally {
    size_t left;
    Done done;
  };
  auto tally = std::make_shared<Tally>(Tally{count, std::move(done)});
  const Done each = [tally](Reply reply) {
    if (!tally->done) return;
    if (reply.kind != Reply::Kind::ok || --tally->left == 0) std::exchange(tally->done, nullptr)(std::move(reply));
  };
  const std::string ended = "ending " + std::to_string(count) + plural(count, " call", " calls");
  // The dial without a Call-ID yet is its account's newest call; it goes
  // first, before a callfind makes another call current.
  if (placing_) command_on({"uafind", placing_aor_, "the account of the call being placed", "hangup", "", ended, each});
  for (const auto &call : calls_) {
    command_on({"callfind", call.id, "the call with " + call.peer, "hangup", "", ended, each});
  }
}

// ---------------------------------------------------------------------------

SipBackend::Call *SipBackend::find(const std::string &id) {
  if (id.empty()) return nullptr;
  auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Call &call) { return call.id == id; });
  return it == calls_.end() ? nullptr : &*it;
}

SipBackend::Call *SipBackend::ringing_call() {
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [](const Call &call) { return call.incoming && !call.established; });
  return it == calls_.end() ? nullptr : &*it;
}

const Account *SipBackend::account_named(const std::string &id) const {
  if (id.empty()) return &config_.accounts.front();
  auto it = std::find_if(config_.accounts.begin(), config_.accounts.end(),
                         [&](const Account &account) { return account.id == id; });
  return it == config_.accounts.end() ? nullptr : &*it;
}

}  // namespace vevo::sip
