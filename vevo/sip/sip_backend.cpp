#include "sip_backend.h"

#include <algorithm>
#include <utility>

#include "baresip_dialect.h"
#include "key_policy.h"
#include "sip_uri.h"
#include "tls_next_hop.h"

namespace vevo::sip {

namespace {

const char *plural(size_t n, const char *one, const char *many) { return n == 1 ? one : many; }

std::string calls_text(size_t n) { return std::to_string(n) + plural(n, " call", " calls"); }

}  // namespace

SipBackend::SipBackend(SipConfig config, BaresipSetup setup, const Transcript *transcript, Hooks hooks,
                       SipTiming timing)
    : config_(std::move(config)),
      setup_(std::move(setup)),
      transcript_(transcript),
      hooks_(std::move(hooks)),
      timing_(timing),
      backoff_ms_(timing.first_backoff_ms),
      calls_([this](const CallEvent &event) { on_call_changed(event); }),
      queue_({[this] { return phase_ == Phase::ready ? process_->ctrl() : nullptr; }, [this] { return not_ready(); },
              [this] { process_->stop(timing_.stop_within_ms); }, timing.command_timeout_ms}),
      answers_(timing.command_timeout_ms),
      registration_(account(), {timing.first_reregister_ms, timing.longest_reregister_ms}, &queue_, transcript,
                    [this](const AccountEvent &event) { account_event(event); }),
      checks_(&calls_, &queue_, transcript, account(), timing.check_ms, [this] { return phase_ == Phase::ready; }),
      incoming_(&calls_, &queue_, &checks_, transcript, account()) {
  setup_.listen = config_.listen;
  setup_.ctrl_port = config_.control_port;
  setup_.ca_file = config_.ca_file;
  // Ten seconds past ring_timeout: baresip's own limit ends only a call
  // whose end by the service failed.
  setup_.ringing_within_s = account().ring_timeout_ms / 1000 + 10;
  setup_.media = baresip_media_lines(config_.audio, {account().media_encryption});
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
      registration_.ready(setup_.accounts.front());
      if (!std::exchange(ever_ready_, true) && hooks_.first_ready) hooks_.first_ready();
      break;
    case Phase::restarting: {
      calls_.remove_all(Ending::stack_gone);
      registration_.run_over();
      const guint delay = next_backoff();
      transcript_->warn(why + "; restarting in " + std::to_string(delay) + " ms");
      restart_timer_ = sipcall::SourceId(g_timeout_add(delay, on_restart, this));
      break;
    }
    case Phase::stopping:
      restart_timer_.clear();
      registration_.run_over();
      transcript_->say("stopping: baresip ends " + calls_text(calls_.size()) + " and quits");
      process_->stop(timing_.stop_within_ms);
      break;
    case Phase::stopped:
      restart_timer_.clear();
      registration_.run_over();
      calls_.remove_all(Ending::stack_gone);
      if (stopped_) std::exchange(stopped_, nullptr)();
      break;
    case Phase::given_up:
      transcript_->say("baresip " + why + " before it was ready");
      if (hooks_.never_ready) hooks_.never_ready(why);
      break;
  }
}

// A run's relay listens on the fixed port, or on a free port of its own,
// which the account's line names in place of its next hop.
bool SipBackend::prepare_run(GError **error) {
  setup_.relays.clear();
  guint16 port = 0;
  if (const std::optional<TlsTarget> target = tls_next_hop(account())) {
    std::vector<guint16> taken;
    if (config_.control_port != 0) taken.push_back(config_.control_port);
    port = config_.relay_port != 0 ? config_.relay_port : pick_port_beside(config_.listen, taken);
    if (port == 0) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "no free loopback port for a TLS relay");
      return false;
    }
    setup_.relays = {{0, *target, next_hop_ca_file(config_), port}};
  }
  setup_.accounts = {account_line(account(), port)};
  return true;
}

bool SipBackend::spawn(GError **error) {
  if (!prepare_run(error)) return false;
  BaresipProcess::Events events;
  events.started = [this](pid_t pid) { transcript_->say("baresip started (pid " + std::to_string(pid) + ")"); };
  events.ready = [this](CtrlConnection *) { enter(Phase::ready); };
  // The events of the gap are lost: a call may have closed, or come in.
  events.back = [this] { checks_.doubt(); };
  // While calls are held the check runs every check_ms anyway; with none,
  // a call baresip lists is one whose event never came.
  events.listed = [this](const std::string &listing) {
    if (calls_.empty() && !parse_call_listing(listing).empty()) checks_.doubt();
  };
  events.event = [this](const CtrlMessage &event) { on_event(event); };
  events.account_added = [this](size_t, const std::string &refusal) { on_account_added(refusal); };
  events.relay_failed = [this](size_t, const std::string &why) {
    transcript_->say(outside_text(why));
    registration_.relay_failed(why);
  };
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
  self->restart_timer_.released();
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
  if (event.kind != CtrlMessage::Kind::event) {
    checks_.doubt();  // what could not be read may have been a call's event
    return;
  }
  if (event.type == "REGISTERING" || event.type == "REGISTER_OK" || event.type == "REGISTER_FAIL") {
    registration_.on_event(event);
    return;
  }
  if (event.type == "CALL_INCOMING") {
    incoming_.on_incoming(event);
    return;
  }
  Call *call = calls_.match(event);
  if (event.type == "CALL_RINGING" || event.type == "CALL_PROGRESS") {
    if (!call || call->info.stage != CallStage::dialling) return;
    call->id = event.id;
    calls_.move_on(call, CallStage::ringing);
  } else if (event.type == "CALL_ESTABLISHED") {
    if (!call || call->info.stage == CallStage::established) return;
    if (call->id.empty()) call->id = event.id;
    const std::string answered = "answering " + call->info.peer;
    const unsigned key = call->info.key;
    calls_.move_on(call, CallStage::established);
    answers_.finish(key, Reply::success(answered));
  } else if (event.type == "CALL_LOCAL_SDP") {
    // While a call rings here, baresip makes its SDP (the answer, or the
    // offer to an INVITE that had none) only to answer it, just before its
    // 200 goes out; the accept's response follows that 200
    // (tests/baresip-facts/accept.py: answers_the_one_call).
    if (call && call->info.direction == Direction::incoming && call->info.stage == CallStage::ringing) {
      call->answer_sent = true;
    }
  } else if (event.type == "CALL_MENC") {
    if (call && secures_audio(event.param)) call->encrypted = true;
  } else if (event.type == "CALL_DTMF_START") {
    if (const char key = pressed_key(event.param); call && key != 0) on_key(call, key);
  } else if (event.type == "CALL_CLOSED") {
    if (call) {
      calls_.remove(call->info.key, Ending::closed, event.param);
    } else {
      checks_.doubt();  // a call we never held, or one we lost track of
    }
  }
}

// Why a key is not announced is said once for each call and reason: a
// caller who sends key after key fills no transcript.
void SipBackend::on_key(Call *call, char digit) {
  const std::string refusal = key_refusal(call->info.stage == CallStage::established, call->encrypted, account());
  if (refusal.empty()) {
    dtmf_event({call->info, digit});
  } else if (refusal != std::exchange(call->key_refusal, refusal)) {
    transcript_->say("key " + std::string(1, digit) + " pressed by " + outside_text(call->info.peer) +
                     " not announced: " + refusal);
  }
}

// Every change of the calls goes out as it happens; a call that goes ends
// the wait of an Answer for it, and the check runs while any is held.
void SipBackend::on_call_changed(const CallEvent &event) {
  if (event.kind == CallEvent::Kind::added) checks_.held();
  call_event(event);
  if (event.kind == CallEvent::Kind::removed) {
    answers_.finish(event.call.key, Reply::failure(kStackRefused, "The SIP stack did not answer the call from " +
                                                                      event.call.peer + ": it ended"));
  }
}

// An account the stack refused has failed, and nothing can call from it;
// one taken that does not register has not, though a run before may have
// refused it. One that registers says so by its events.
void SipBackend::on_account_added(const std::string &refusal) {
  if (!refusal.empty()) {
    account_event({account().id, Registration::failed, "the SIP stack did not take the account: " + refusal, true});
  } else if (account().regint == 0) {
    account_event({account().id, Registration::none, ""});
  }
}

void SipBackend::wait_for_answer(unsigned key, Done done) {
  const Call *call = calls_.find(key);
  if (!call) {
    done(Reply::failure(kStackRefused, "The SIP stack did not answer the call: it ended"));
    return;
  }
  // Its 200 sent, the call is answered, whether or not the caller has
  // confirmed it yet: waiting for its ACK would add the caller's turn. An
  // accept that answered nothing made no SDP for this call; then only its
  // establishment can still show an answer.
  if (call->info.stage == CallStage::established || call->answer_sent) {
    done(Reply::success("answering " + call->info.peer));
    return;
  }
  answers_.add(key, call->info.peer, std::move(done));
}

// ---------------------------------------------------------------------------

// The call model let the Call through (core/call_model.h); what came while
// the dial waited behind another step is a race.
void SipBackend::place(const std::string &uri, const std::string &account_id, Done done) {
  if (!account_id.empty() && account_id != account().id) {
    done(Reply::failure(kUnknownAccount, "Unknown account \"" + account_id + "\""));
    return;
  }
  std::string why;
  if (!dialable_sip_uri(uri, &why)) {
    done(Reply::failure(kUnusableUri, "Unusable SIP URI: " + why));
    return;
  }
  if (command_bytes("dial", uri) > kLongestCommand) {
    done(Reply::failure(kUnusableUri, "Unusable SIP URI: the SIP stack takes commands of at most " +
                                          std::to_string(kLongestCommand) + " bytes, so a URI of at most " +
                                          std::to_string(kLongestCommand - command_bytes("dial", "") - 1) +
                                          " bytes; this one has " + std::to_string(uri.size())));
    return;
  }
  if (phase_ != Phase::ready) {
    done(not_ready());
    return;
  }
  // Held from now, so that State says a Call meets a call being set up.
  const unsigned key = calls_.add({{0, uri, account().id, Direction::outgoing, CallStage::dialling}})->info.key;
  Step step{{Command::dial(uri)}, "calling from " + account().id, [this, key, done = std::move(done)](Reply reply) {
              Call *call = calls_.find(key);
              if (reply.kind == Reply::Kind::ok && call) call->in_stack = true;
              if (reply.kind != Reply::Kind::ok && call && call->info.stage == CallStage::dialling) {
                calls_.remove(key, Ending::refused);
              }
              done(std::move(reply));
            }};
  step.before = [this]() -> std::optional<Reply> {
    if (calls_.size() == 1) return std::nullopt;
    return Reply::race("another call came while the dial waited; nothing was dialled");
  };
  queue_.queue(std::move(step));
}

void SipBackend::answer(Done done) {
  if (phase_ != Phase::ready) {
    done(not_ready());
    return;
  }
  const Call *call = calls_.ringing();
  if (!call) {
    done(Reply::failure(kNoCallRinging, "No call is ringing"));
    return;
  }
  const unsigned key = call->info.key;
  Step step{{}, "accepted", [this, key, done = std::move(done)](Reply reply) mutable {
              if (reply.kind != Reply::Kind::ok) {
                done(std::move(reply));
              } else {
                wait_for_answer(key, std::move(done));
              }
            }};
  // Sent now, the accept meets the calls whose events came before it: a
  // listing, one round trip more, would show no more than those, and a
  // call that comes in meanwhile races either. While a check is due,
  // baresip may have a call that is not held, and only a listing shows it.
  if (checks_.every_call_held()) {
    if (calls_.size() > 1) {
      step.done(answer_would_hold_others(call->info, calls_.size()));
      return;
    }
    step.commands.push_back(Command::accept());
  } else {
    step.commands.push_back(checks_.accept_if_alone(key));
  }
  queue_.queue(std::move(step));
}

// Every call baresip has is ended, the ones we hold and any we do not: a
// dial it has not reported yet, a caller we never saw.
void SipBackend::hang_up_all(Done done) {
  if (phase_ != Phase::ready) {
    done(not_ready());
    return;
  }
  const size_t count = calls_.size();
  const std::string success = count == 0 ? "no call to end" : "ending " + calls_text(count);
  // As Answer's accept: sent now, the hang-up meets the calls whose events
  // came before it, and the one held call baresip has is its current one.
  if (checks_.every_call_held() && count == 1 && calls_.calls().front().in_stack) {
    queue_.queue({{checks_.hang_up_the_one(calls_.calls().front().info.key)}, success, std::move(done)});
    return;
  }
  queue_.queue({{checks_.hang_up_every_call()}, success, std::move(done)});
}

}  // namespace vevo::sip
