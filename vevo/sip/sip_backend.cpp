#include "sip_backend.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "baresip_dialect.h"
#include "key_policy.h"
#include "sip_uri.h"
#include "tls_next_hop.h"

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

// A Call-ID by which the call can be told from others: not empty, and one
// that fits a command, as baresip's own "callfind" would need it.
bool usable_call_id(const std::string &id) { return !id.empty() && command_bytes("callfind", id) <= kLongestCommand; }

// How many rounds of listing and ending a check of one account takes at
// most: baresip holds call_max_calls (4) at a time, and a flood may bring
// new ones as old ones end.
constexpr unsigned kMostRounds = 8;

Reply holding_others(const CallInfo &call, size_t calls) {
  return Reply::failure(kStackRefused, "The SIP stack holds " + calls_text(calls) + " on account " + call.account +
                                           ": answering would put the others on hold");
}

// A held call as baresip's listing shows it.
struct Peer {
  std::string uri;
  bool ringing_here;  // an incoming call not answered yet
};

// Whether baresip's listed call can be `peer`'s: the same far end, and
// waiting for an answer here exactly when it rings here.
bool listed_as(const ListedCall &listed, const Peer &peer) {
  return sip_uri_without_parameters(listed.peer) == sip_uri_without_parameters(peer.uri) &&
         (listed.state == "INCOMING") == peer.ringing_here;
}

// What a time in milliseconds reads as in a reason: "30 s", or "250 ms".
std::string duration_text(guint ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A registrar's refusal of the credentials: 401 or 407 to the answered
// challenge, or 403.
bool refuses_credentials(const std::string &status) {
  return status.rfind("401", 0) == 0 || status.rfind("403", 0) == 0 || status.rfind("407", 0) == 0;
}

}  // namespace

SipBackend::SipBackend(SipConfig config, BaresipSetup setup, const Transcript *transcript, Hooks hooks,
                       SipTiming timing)
    : config_(std::move(config)),
      setup_(std::move(setup)),
      transcript_(transcript),
      hooks_(std::move(hooks)),
      timing_(timing),
      backoff_ms_(timing.first_backoff_ms),
      reregister_ms_(timing.first_reregister_ms) {
  setup_.listen = config_.listen;
  setup_.ctrl_port = config_.control_port;
  setup_.ca_file = config_.ca_file;
  // Ten seconds past the longest ring_timeout: baresip's own limit ends
  // only a call whose end by the service failed.
  guint longest_ring_ms = 0;
  for (const auto &account : config_.accounts) longest_ring_ms = std::max(longest_ring_ms, account.ring_timeout_ms);
  setup_.ringing_within_s = longest_ring_ms / 1000 + 10;
  setup_.accounts.clear();
  for (const auto &account : config_.accounts) setup_.accounts.push_back(account_line(account));
  for (const auto &account : config_.accounts) paces_.emplace_back(account.regint);
  std::vector<std::string> encryptions;
  for (const auto &account : config_.accounts) encryptions.push_back(account.media_encryption);
  setup_.media = baresip_media_lines(config_.audio, encryptions);
}

SipBackend::~SipBackend() {
  if (restart_timer_ != 0) g_source_remove(restart_timer_);
  if (check_timer_ != 0) g_source_remove(check_timer_);
  if (ring_timer_ != 0) g_source_remove(ring_timer_);
  if (reregister_timer_ != 0) g_source_remove(reregister_timer_);
  for (const auto &wait : answers_) g_source_remove(wait->timer);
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
      if (reregister_timer_ != 0) take_account_away();
      if (!std::exchange(ever_ready_, true) && hooks_.first_ready) hooks_.first_ready();
      break;
    case Phase::restarting: {
      end_every_call();
      stop_reregistering();
      const guint delay = next_backoff();
      transcript_->warn(why + "; restarting in " + std::to_string(delay) + " ms");
      restart_timer_ = g_timeout_add(delay, on_restart, this);
      break;
    }
    case Phase::stopping:
      if (restart_timer_ != 0) g_source_remove(std::exchange(restart_timer_, 0));
      stop_reregistering();
      transcript_->say("stopping: baresip ends " + calls_text(calls_.size()) + " and quits");
      process_->stop(timing_.stop_within_ms);
      break;
    case Phase::stopped:
      if (restart_timer_ != 0) g_source_remove(std::exchange(restart_timer_, 0));
      stop_reregistering();
      end_every_call();
      if (stopped_) std::exchange(stopped_, nullptr)();
      break;
    case Phase::given_up:
      transcript_->say("baresip " + why + " before it was ready");
      if (hooks_.never_ready) hooks_.never_ready(why);
      break;
  }
}

// Each run's relays listen on the fixed ports, or on free ports of their
// own, which its accounts' lines name in place of their next hops.
bool SipBackend::prepare_run(GError **error) {
  setup_.accounts.clear();
  setup_.relays.clear();
  std::vector<guint16> taken;
  if (config_.control_port != 0) taken.push_back(config_.control_port);
  for (size_t i = 0; i < config_.accounts.size(); ++i) {
    const Account &account = config_.accounts[i];
    const std::optional<TlsTarget> target = tls_next_hop(account);
    guint16 port = 0;
    if (target) {
      port = config_.relay_port != 0 ? static_cast<guint16>(config_.relay_port + i)
                                     : pick_port_beside(config_.listen, taken);
      if (port == 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "no free loopback port for a TLS relay");
        return false;
      }
      taken.push_back(port);
      setup_.relays.push_back({i, *target, next_hop_ca_file(config_), port});
    }
    setup_.accounts.push_back(account_line(account, port));
  }
  return true;
}

bool SipBackend::spawn(GError **error) {
  if (!prepare_run(error)) return false;
  BaresipProcess::Events events;
  events.started = [this](pid_t pid) { transcript_->say("baresip started (pid " + std::to_string(pid) + ")"); };
  events.ready = [this](CtrlConnection *) { enter(Phase::ready); };
  // The events of the gap are lost: a call may have closed, or come in.
  events.back = [this] { reconcile(); };
  // While calls are held the check runs every check_ms anyway; with none,
  // a call baresip lists is one whose event never came.
  events.listed = [this](const std::string &listing) {
    if (calls_.empty() && !parse_call_listing(listing).empty()) reconcile();
  };
  events.event = [this](const CtrlMessage &event) { on_event(event); };
  events.relay_failed = [this](size_t account, const std::string &why) { on_relay_failed(account, why); };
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

// "uafind AOR", the account's AOR without its parameters.
SipBackend::Command SipBackend::select_account(const std::string &aor) const {
  const Account *account = account_of(aor);
  const std::string described = "account " + (account ? account->id : std::string()) + " (" + aor + ")";
  return {"uafind", aor, "ua: " + aor, described, false, nullptr};
}

// Puts the selection of `aor` before `commands`, unless it is the one
// account: then it is current already, and the round trip would buy
// nothing. An account that a stranger deleted over the control port is
// no safer to select than to use: its baresip has no account left, so its
// dial fails and nothing goes out from anywhere else.
void SipBackend::select_first(const std::string &aor, bool or_skip_next, std::deque<Command> *commands) const {
  if (one_account()) return;
  Command select = select_account(aor);
  select.or_skip_next = or_skip_next;
  commands->push_front(std::move(select));
}

SipBackend::Command SipBackend::Command::line(unsigned line) {
  const std::string number = std::to_string(line);
  return {"line", number, "setting current call: line " + number, "the call on line " + number, false, nullptr};
}

// ---------------------------------------------------------------------------

void SipBackend::on_event(const CtrlMessage &event) {
  if (event.kind != CtrlMessage::Kind::event) {
    reconcile();  // what could not be read may have been a call's event
    return;
  }
  if (event.type == "REGISTERING" || event.type == "REGISTER_OK" || event.type == "REGISTER_FAIL") {
    on_registration(event);
    return;
  }
  if (event.type == "CALL_INCOMING") {
    ++incoming_seen_;
    on_incoming(event);
    return;
  }
  Call *call = match(event);
  if (event.type == "CALL_RINGING" || event.type == "CALL_PROGRESS") {
    if (!call || call->info.stage != CallStage::dialling) return;
    call->id = event.id;
    call->info.stage = CallStage::ringing;
    call_event(CallEvent::changed(call->info));
  } else if (event.type == "CALL_ESTABLISHED") {
    if (!call || call->info.stage == CallStage::established) return;
    if (call->id.empty()) call->id = event.id;
    call->info.stage = CallStage::established;
    const CallInfo info = call->info;
    call_event(CallEvent::changed(info));
    finish_answer(info.key, Reply::success("answering " + info.peer));
  } else if (event.type == "CALL_LOCAL_SDP") {
    // While a call rings here, baresip makes its SDP (the answer, or the
    // offer to an INVITE that had none) only to answer it, just before its
    // 200 goes out; the accept's response follows that 200.
    if (call && call->info.direction == Direction::incoming && call->info.stage == CallStage::ringing) {
      call->answer_sent = true;
    }
  } else if (event.type == "CALL_MENC") {
    if (call && secures_audio(event.param)) call->encrypted = true;
  } else if (event.type == "CALL_DTMF_START") {
    // The digit comes with the start of a key press only, whatever carried it.
    if (call && event.param.size() == 1 && std::string("0123456789*#ABCD").find(event.param[0]) != std::string::npos) {
      on_key(call, event.param[0]);
    }
  } else if (event.type == "CALL_CLOSED") {
    if (call) {
      remove_call(call, Ending::closed, event.param);
    } else {
      reconcile();  // a call we never held, or one we lost track of
    }
  }
}

// Why a key is not announced is said once for each call and reason: a
// caller who sends key after key fills no transcript.
void SipBackend::on_key(Call *call, char digit) {
  const Account *account = account_of(call->account_aor);
  const std::string refusal =
      account ? key_refusal(call->info.stage == CallStage::established, call->encrypted, *account)
              : "the call is on an account that the configuration does not have";
  if (refusal.empty()) {
    dtmf_event({call->info, digit});
  } else if (refusal != std::exchange(call->key_refusal, refusal)) {
    transcript_->say("key " + std::string(1, digit) + " pressed by " + outside_text(call->info.peer) +
                     " not announced: " + refusal);
  }
}

// baresip 1.0 answers a failed registration with more attempts, in bursts
// of 16 REGISTERs 30 s apart with a refused password: enough for a
// registrar that locks accounts after failed logins to lock the door out.
// So the account leaves baresip at its first failure, and comes back on
// our own, slower schedule. A refused password does not mend itself, and
// each try still costs a registrar that challenges it again baresip's 16
// REGISTERs, which nothing of baresip's bounds: it is tried again only at
// the schedule's slowest. So is a registration that the registrar
// confirms far more often than regint asks (registration_pace.h): a
// registrar that grants no time is set up so, and each try costs a burst
// of REGISTERs before the pace shows it.
void SipBackend::on_registration(const CtrlMessage &event) {
  const Account *account = account_of(sip_uri_without_parameters(event.account_aor));
  if (!account || reregister_timer_ != 0) return;
  const size_t index = static_cast<size_t>(account - config_.accounts.data());
  if (event.type == "REGISTER_FAIL") {
    registration_failed(account, event.param);
    return;
  }
  RegistrationPace &pace = paces_[index];
  if (event.type == "REGISTERING") {
    pace.begin();
    account_event({account->id, Registration::registering, ""});
    return;
  }
  const std::string broken = pace.confirmed(g_get_monotonic_time());
  if (!broken.empty()) {
    registration_failed(account, broken, true);
    return;
  }
  reregister_ms_ = timing_.first_reregister_ms;
  account_event({account->id, Registration::registered, ""});
}

// `broken_refresh`: the registrar confirmed the registration far more
// often than regint asks, which each try repeats in a burst of REGISTERs.
void SipBackend::registration_failed(const Account *account, const std::string &why, bool broken_refresh) {
  account_event({account->id, Registration::failed, why});
  reregistering_ = static_cast<size_t>(account - config_.accounts.data());
  if (broken_refresh || refuses_credentials(why)) reregister_ms_ = timing_.longest_reregister_ms;
  const guint delay = reregister_ms_;
  reregister_ms_ = std::min(reregister_ms_ * 2, timing_.longest_reregister_ms);
  transcript_->say("registering again in " + std::to_string(delay) + " ms");
  reregister_timer_ = g_timeout_add(delay, on_reregister, this);
  // A failure can come before baresip's run is ready, while no command may
  // go: the account is taken then, as the run becomes ready.
  if (phase_ == Phase::ready) take_account_away();
}

// baresip sees only its TCP connection to the relay close, and a request
// it sent there waits for its timeout all the same (libre's Timer F, 32 s)
// before a REGISTER fails with 408: the relay's reason fails the
// registration at once instead. Without the registration, what a
// connection was for (a REGISTER, a call) can no longer go to the
// registrar, whose certificate was refused or that is out of reach.
void SipBackend::on_relay_failed(size_t account, const std::string &why) {
  transcript_->say(outside_text(why));
  if (config_.accounts[account].regint != 0 && reregister_timer_ == 0)
    registration_failed(&config_.accounts[account], why);
}

void SipBackend::take_account_away() {
  queue({{{"uadel", sip_uri_without_parameters(config_.accounts[reregistering_].aor), "", "", false, nullptr}},
         "account taken from the SIP stack",
         [this](const Reply &reply) {
           if (reply.kind == Reply::Kind::ok) return;
           // It retries on its own then; given back too, it would have the account twice.
           stop_reregistering();
           transcript_->say("baresip kept the account: " + reply.message);
         }},
        true);
}

// The account's line holds its password, which no line shows. baresip's
// uadel of its only account leaves the freed account current, and a later
// listcalls of that baresip crashes: the account given back is made
// current at once.
gboolean SipBackend::on_reregister(gpointer data) {
  auto *self = static_cast<SipBackend *>(data);
  self->reregister_timer_ = 0;
  const std::string aor = sip_uri_without_parameters(self->config_.accounts[self->reregistering_].aor);
  self->queue({{{"uanew", uanew_params(self->setup_.accounts[self->reregistering_]), "", "", false, nullptr},
                self->select_account(aor)},
               "account given back to the SIP stack",
               [self](const Reply &reply) {
                 if (reply.kind != Reply::Kind::ok) self->transcript_->say("baresip did not take the account back");
               }},
              true);
  return G_SOURCE_REMOVE;
}

// A new baresip has the account from its start.
void SipBackend::stop_reregistering() {
  if (reregister_timer_ != 0) g_source_remove(std::exchange(reregister_timer_, 0));
}

// A call we cannot tell from others, or whose caller the account does not
// accept, is not held: the check that follows finds it in baresip's list
// and ends it, before anything could answer it. A second call with the
// Call-ID of one held is such a call: baresip has both, and its events
// would pass for the held one's.
void SipBackend::on_incoming(const CtrlMessage &event) {
  if (direction_of(event) != Direction::incoming) return;
  if (const Call *held = match(event)) {
    transcript_->say("incoming call from " + outside_text(event.peer_uri) + " with the Call-ID of the call from " +
                     outside_text(held->info.peer) + ": ended");
    reconcile();
    return;
  }
  const std::string aor = sip_uri_without_parameters(event.account_aor);
  const Account *account = account_of(aor);
  if (!usable_call_id(event.id)) {
    transcript_->say(
        "incoming call from " + outside_text(event.peer_uri) + " with " +
        (event.id.empty() ? std::string("no Call-ID") : "a Call-ID of " + std::to_string(event.id.size()) + " bytes") +
        ": ended");
    reconcile();
    return;
  }
  if (account && !sip_uri_matches(account->accept_from, event.peer_uri)) {
    transcript_->say("incoming call from " + outside_text(event.peer_uri) + " on " + account->id +
                     ", not in its accept_from: ended");
    reconcile();
    return;
  }
  Call call{{next_key_++, event.peer_uri, account ? account->id : "", Direction::incoming, CallStage::ringing},
            event.id,
            aor,
            true};
  const guint ring_ms = account ? account->ring_timeout_ms : Account{}.ring_timeout_ms;
  call.ring_until = g_get_monotonic_time() + static_cast<gint64>(ring_ms) * 1000;
  add_call(std::move(call));
  arm_ring_timer();
  // The oldest calls that ring beyond the bound give way, the newest first
  // in line: kMostRinging says why.
  std::vector<unsigned> ringing;
  for (const auto &held : calls_) {
    if (held.info.direction == Direction::incoming && held.info.stage == CallStage::ringing && held.ending.empty() &&
        held.account_aor == aor) {
      ringing.push_back(held.info.key);
    }
  }
  for (size_t i = 0; i + kMostRinging < ringing.size(); ++i) {
    end_ringing_call(ringing[i], "a newer incoming call took its place");
  }
}

// Ends the held call `key` while it still rings here, `reason` being what
// its CallEnded says: selected by its Call-ID, which baresip's callfind
// confirms, and hung up, unless it was answered or ended in the meantime.
void SipBackend::end_ringing_call(unsigned key, const std::string &reason) {
  Call *call = find_key(key);
  if (!call || !call->ending.empty()) return;
  call->ending = reason;
  const std::string described = "the call from " + call->info.peer;
  Command find{"callfind", call->id, "setting current call: " + call->id, described, false, nullptr};
  find.then = [this, key](const std::string &, std::deque<Command> *next) -> std::optional<Reply> {
    Call *found = find_key(key);
    if (!found) return Reply::success("ended already");
    if (found->info.stage != CallStage::ringing) {
      found->ending.clear();
      return Reply::success("answered meanwhile");
    }
    next->push_front({"hangup", "", "", "", false, nullptr});
    return std::nullopt;
  };
  // A call that could not be ended rings on, answerable, and is tried
  // again in a second; the check finds it if baresip has it no longer.
  Step step{{std::move(find)}, "ended", [this, key](const Reply &reply) {
              if (reply.kind == Reply::Kind::ok) return;
              if (Call *failed = find_key(key)) {
                failed->ending.clear();
                failed->ring_until = g_get_monotonic_time() + G_USEC_PER_SEC;
                arm_ring_timer();
              }
              reconcile();
            }};
  select_first(call->account_aor, false, &step.commands);
  queue(std::move(step), true);
}

// One timer for every ringing call: set for the first to ring too long.
void SipBackend::arm_ring_timer() {
  if (ring_timer_ != 0) g_source_remove(std::exchange(ring_timer_, 0));
  gint64 first = 0;
  for (const auto &call : calls_) {
    if (call.ring_until != 0 && call.ending.empty() && call.info.stage == CallStage::ringing &&
        (first == 0 || call.ring_until < first)) {
      first = call.ring_until;
    }
  }
  if (first == 0) return;
  const gint64 wait_us = std::max<gint64>(0, first - g_get_monotonic_time());
  ring_timer_ = g_timeout_add(static_cast<guint>((wait_us + 999) / 1000), on_ring_timeout, this);
}

gboolean SipBackend::on_ring_timeout(gpointer data) {
  auto *self = static_cast<SipBackend *>(data);
  self->ring_timer_ = 0;
  const gint64 now = g_get_monotonic_time();
  std::vector<std::pair<unsigned, std::string>> overdue;
  for (const auto &call : self->calls_) {
    if (call.ring_until == 0 || call.ring_until > now || call.info.stage != CallStage::ringing) continue;
    const Account *account = self->account_of(call.account_aor);
    const guint ring_ms = account ? account->ring_timeout_ms : Account{}.ring_timeout_ms;
    overdue.emplace_back(call.info.key, "not answered within " + duration_text(ring_ms));
  }
  for (const auto &[key, reason] : overdue) self->end_ringing_call(key, reason);
  self->arm_ring_timer();
  return G_SOURCE_REMOVE;
}

// A known Call-ID names its call, with the event's direction and account:
// a call to our own address has two legs with one Call-ID. An outgoing
// call shows its Call-ID only with its first event after the dial, so
// until then it is the dial from the event's account to the event's peer.
SipBackend::Call *SipBackend::match(const CtrlMessage &event) {
  const Direction direction = direction_of(event);
  const std::string account = sip_uri_without_parameters(event.account_aor);
  auto found = calls_.end();
  if (!event.id.empty()) {
    found = std::find_if(calls_.begin(), calls_.end(), [&](const Call &call) {
      return call.id == event.id && call.info.direction == direction && call.account_aor == account;
    });
  }
  if (found == calls_.end() && direction == Direction::outgoing) {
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

// One that rings here and that we are not ending: the call to answer.
SipBackend::Call *SipBackend::ringing_call() {
  auto it = std::find_if(calls_.begin(), calls_.end(), [](const Call &call) {
    return call.info.direction == Direction::incoming && call.info.stage == CallStage::ringing && call.ending.empty();
  });
  return it == calls_.end() ? nullptr : &*it;
}

const SipBackend::Call *SipBackend::established_call() const {
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [](const Call &call) { return call.info.stage == CallStage::established; });
  return it == calls_.end() ? nullptr : &*it;
}

void SipBackend::add_call(Call call) {
  calls_.push_back(std::move(call));
  if (check_timer_ == 0) check_timer_ = g_timeout_add(timing_.check_ms, on_check, this);
  call_event(CallEvent::added(calls_.back().info));
}

// A call that we ended closes with our reason, not baresip's.
void SipBackend::remove_call(const Call *call, Ending ending, const std::string &reason) {
  const CallEvent event =
      CallEvent::removed(call->info, ending, ending == Ending::closed && !call->ending.empty() ? call->ending : reason);
  calls_.erase(calls_.begin() + (call - calls_.data()));
  call_event(event);
  finish_answer(event.call.key, Reply::failure(kStackRefused, "The SIP stack did not answer the call from " +
                                                                  event.call.peer + ": it ended"));
}

// The calls of a run that is over; returns how many there were. The
// newest first: a call that rings beside an established one goes before
// it, so that State never shows it ringing alone on the way down.
size_t SipBackend::end_every_call() {
  const size_t count = calls_.size();
  while (!calls_.empty()) remove_call(&calls_.back(), Ending::stack_gone);
  return count;
}

const Account *SipBackend::account_named(const std::string &id) const {
  if (id.empty()) return &config_.accounts.front();
  auto it = std::find_if(config_.accounts.begin(), config_.accounts.end(),
                         [&](const Account &account) { return account.id == id; });
  return it == config_.accounts.end() ? nullptr : &*it;
}

// The account that baresip names by `aor`, or null.
const Account *SipBackend::account_of(const std::string &aor) const {
  auto it = std::find_if(config_.accounts.begin(), config_.accounts.end(),
                         [&](const Account &account) { return sip_uri_without_parameters(account.aor) == aor; });
  return it == config_.accounts.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------------------

// Queues one check of every account, unless one waits already.
void SipBackend::reconcile() {
  ++doubts_;
  if (reconcile_queued_ || phase_ != Phase::ready) return;
  reconcile_queued_ = true;
  queue(every_account(&SipBackend::take_listing, "checked", [this](Reply) { reconcile_queued_ = false; }), true);
}

// A step that lists the calls of each account in turn, for `take` to act on.
SipBackend::Step SipBackend::every_account(Listing take, std::string success, Done done) {
  Step step{{}, std::move(success), std::move(done)};
  for (const auto &account : config_.accounts) {
    const std::string aor = sip_uri_without_parameters(account.aor);
    std::deque<Command> commands{listing(take, aor, 0)};
    select_first(aor, true, &commands);
    std::move(commands.begin(), commands.end(), std::back_inserter(step.commands));
  }
  return step;
}

// "listcalls", whose answer goes to `take` with the round it is in.
SipBackend::Command SipBackend::listing(Listing take, const std::string &aor, unsigned rounds) {
  Command list{"listcalls", "", "", "", false, nullptr};
  list.then = [this, take, aor, rounds](const std::string &said, std::deque<Command> *next) {
    return (this->*take)(aor, said, rounds, next);
  };
  return list;
}

gboolean SipBackend::on_check(gpointer data) {
  auto *self = static_cast<SipBackend *>(data);
  if (self->calls_.empty()) {
    self->check_timer_ = 0;
    return G_SOURCE_REMOVE;
  }
  self->reconcile();
  return G_SOURCE_CONTINUE;
}

// One account's listing against the calls held on it: a held call that
// baresip no longer has is removed, and a listed call that is not held is
// made current and ended, and the account listed anew.
std::optional<Reply> SipBackend::take_listing(const std::string &aor, const std::string &said, unsigned rounds,
                                              std::deque<Command> *next) {
  if (!account_still_current()) {
    if (rounds >= kMostRounds) return std::nullopt;  // the next check tries again
    next->push_front(listing(&SipBackend::take_listing, aor, rounds + 1));
    next->push_front(select_account(aor));
    return std::nullopt;
  }
  const std::vector<ListedCall> listed = parse_call_listing(said);
  std::vector<bool> claimed(listed.size(), false);
  std::vector<unsigned> gone;
  for (const auto &call : calls_) {
    if (call.account_aor != aor || !call.in_stack) continue;
    const Peer peer{call.info.peer,
                    call.info.direction == Direction::incoming && call.info.stage == CallStage::ringing};
    size_t i = 0;
    while (i < listed.size() && (claimed[i] || !listed_as(listed[i], peer))) ++i;
    if (i < listed.size()) {
      claimed[i] = true;
    } else {
      gone.push_back(call.info.key);
    }
  }
  for (unsigned key : gone) {
    if (const Call *call = find_key(key)) remove_call(call, Ending::closed, "no longer in the SIP stack");
  }
  const auto stranger = std::find(claimed.begin(), claimed.end(), false);
  // An event read before this response came before the listing: what it
  // doubted, the listing has seen.
  if (stranger == claimed.end() && one_account()) checked_doubts_ = doubts_;
  if (stranger == claimed.end() || rounds >= kMostRounds) return std::nullopt;
  const ListedCall &call = listed[stranger - claimed.begin()];
  transcript_->say("a call with " + outside_text(call.peer) +
                   " that the SIP stack has and this service does not hold: ended");
  next->push_front(listing(&SipBackend::take_listing, aor, rounds + 1));
  next->push_front({"hangup", "", "", "", false, nullptr});
  next->push_front(Command::line(call.line));
  return std::nullopt;
}

// TerminateActiveCalls on one account: its current call ended until
// baresip lists none, whatever we hold; then none of ours is left there.
std::optional<Reply> SipBackend::sweep_listing(const std::string &aor, const std::string &said, unsigned rounds,
                                               std::deque<Command> *next) {
  if (!account_still_current() && rounds < kMostRounds) {
    next->push_front(listing(&SipBackend::sweep_listing, aor, rounds + 1));
    next->push_front(select_account(aor));
    return std::nullopt;
  }
  const std::vector<ListedCall> listed = parse_call_listing(said);
  if (listed.empty()) {
    forget_hung_up(aor);
    return std::nullopt;
  }
  if (rounds >= kMostRounds) {
    return Reply::failure(
        kStackRefused, "The SIP stack still holds calls on " + aor + " after " + std::to_string(rounds) + " hang-ups");
  }
  // baresip reports a call closed before its hangup's response: when the
  // one call listed is a held one whose close came, the account is empty
  // as of the listing, and listing it again would only confirm that. A
  // call that came in meanwhile is any press's race, for the next check.
  unsigned closing = 0;
  if (listed.size() == 1) {
    for (const auto &call : calls_) {
      const Peer peer{call.info.peer,
                      call.info.direction == Direction::incoming && call.info.stage == CallStage::ringing};
      if (call.account_aor == aor && call.in_stack && listed_as(listed.front(), peer)) closing = call.info.key;
    }
  }
  next->push_front(sweep_hang_up(aor, rounds, closing));
  return std::nullopt;
}

// "hangup" of the account's current call; once held call `closing` (0 for
// none) has closed by then, the account is empty, else it is listed anew.
SipBackend::Command SipBackend::sweep_hang_up(const std::string &aor, unsigned rounds, unsigned closing) {
  Command hangup{"hangup", "", "", "", false, nullptr};
  hangup.then = [this, aor, rounds, closing](const std::string &, std::deque<Command> *after) {
    if (closing != 0 && !find_key(closing)) {
      forget_hung_up(aor);
    } else {
      after->push_front(listing(&SipBackend::sweep_listing, aor, rounds + 1));
    }
    return std::nullopt;
  };
  return hangup;
}

// The calls held on `aor` once baresip has none there.
void SipBackend::forget_hung_up(const std::string &aor) {
  std::vector<unsigned> ended;
  for (const auto &call : calls_) {
    if (call.account_aor == aor && call.in_stack) ended.push_back(call.info.key);
  }
  for (unsigned key : ended) {
    if (const Call *call = find_key(key)) remove_call(call, Ending::closed, "hung up");
  }
}

// Answer: the ringing call made current by its line, since baresip's
// accept answers the current call, and only when it is the account's one
// call, since accept puts every other call on hold.
std::optional<Reply> SipBackend::answer_listing(unsigned key, const std::string &said, std::deque<Command> *next) {
  const Call *call = find_key(key);
  if (!call) return Reply::failure(kNoCallRinging, "No call is ringing");
  const Reply moved = Reply::failure(kStackRefused, "Another call came in while the call from " + call->info.peer +
                                                        " was being selected; nothing was answered");
  if (!account_still_current()) return moved;
  const std::vector<ListedCall> listed = parse_call_listing(said);
  const Peer peer{call->info.peer, true};
  auto it = std::find_if(listed.begin(), listed.end(), [&](const ListedCall &one) { return listed_as(one, peer); });
  if (it == listed.end()) {
    reconcile();
    return Reply::failure(kStackRefused, "The SIP stack no longer has the call from " + call->info.peer);
  }
  if (listed.size() > 1) return holding_others(call->info, listed.size());
  next->push_front({"accept", "", "", "", false, nullptr});
  // With one account the listing is of the one baresip's every call, so
  // the call is the only one, and current already.
  if (one_account()) return std::nullopt;
  Command line = Command::line(it->line);
  line.then = [this, moved](const std::string &, std::deque<Command> *) {
    return account_still_current() ? std::nullopt : std::optional<Reply>(moved);
  };
  next->push_front(std::move(line));
  return std::nullopt;
}

void SipBackend::wait_for_answer(unsigned key, Done done) {
  const Call *call = find_key(key);
  if (!call) {
    done(Reply::failure(kStackRefused, "The SIP stack did not answer the call: it ended"));
    return;
  }
  // Its 200 sent, the call is answered, whether or not the caller has
  // confirmed it yet: waiting for its ACK would add the caller's turn. An
  // accept that answered nothing (another call was current) made no SDP
  // for this call; then only its establishment can still show an answer.
  if (call->info.stage == CallStage::established || call->answer_sent) {
    done(Reply::success("answering " + call->info.peer));
    return;
  }
  auto wait = std::make_unique<AnswerWait>(AnswerWait{this, key, call->info.peer, std::move(done), 0});
  wait->timer = g_timeout_add(timing_.command_timeout_ms, on_answer_overdue, wait.get());
  answers_.push_back(std::move(wait));
}

// Ends every wait for the answer of call `key` with `reply`.
void SipBackend::finish_answer(unsigned key, Reply reply) {
  for (auto it = answers_.begin(); it != answers_.end();) {
    if ((*it)->key != key) {
      ++it;
      continue;
    }
    std::unique_ptr<AnswerWait> wait = std::move(*it);
    it = answers_.erase(it);
    if (wait->timer != 0) g_source_remove(wait->timer);
    wait->done(reply);
    it = answers_.begin();  // `done` may have changed the list
  }
}

gboolean SipBackend::on_answer_overdue(gpointer data) {
  auto *wait = static_cast<AnswerWait *>(data);
  wait->timer = 0;
  wait->backend->finish_answer(
      wait->key, Reply::failure(kStackRefused, "The SIP stack took the accept, but the call from " + wait->peer +
                                                   " was not established within " +
                                                   std::to_string(wait->backend->timing_.command_timeout_ms) + " ms"));
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------------------

// A request beyond kMostWaiting is refused; our own checks, one at most,
// are not counted.
void SipBackend::queue(Step step, bool ours) {
  if (!ours && steps_.size() - (reconcile_queued_ ? 1 : 0) >= kMostWaiting) {
    step.done(
        Reply::failure(kStackNotReady, std::to_string(kMostWaiting) + " requests wait for the SIP stack already"));
    return;
  }
  steps_.push_back(std::move(step));
  run_steps();
}

// Outside the ready phase nothing goes to baresip, and what waits is
// answered here in a loop: a step that finishes inside it (its command's
// answer may come at once, from a link that is closed) only returns to it.
void SipBackend::run_steps() {
  if (running_steps_) return;
  running_steps_ = true;
  while (!step_in_flight_ && !steps_.empty()) {
    if (phase_ != Phase::ready) {
      finish_step(not_ready());
    } else {
      send_next_command();
    }
  }
  running_steps_ = false;
}

void SipBackend::send_next_command() {
  const Command &command = steps_.front().commands.front();
  const size_t bytes = command_bytes(command.name, command.params);
  if (bytes > kLongestCommand) {
    finish_step(Reply::failure(kStackRefused, "The command " + command.name + " would be " + std::to_string(bytes) +
                                                  " bytes, and the SIP stack takes at most " +
                                                  std::to_string(kLongestCommand) + "; nothing was sent"));
    return;
  }
  step_in_flight_ = true;
  process_->ctrl()->send(
      command.name, command.params,
      [this](bool answered, const CtrlMessage &response) { on_answered(answered, response); },
      timing_.command_timeout_ms);
}

// A command after a selection that failed would act on whatever was
// current before: another account's dial, another call's hang-up. So the
// next command goes out only once baresip has said it selected the target.
// Once stopping, baresip has been told to quit.
void SipBackend::on_answered(bool answered, const CtrlMessage &response) {
  // In flight until this step goes on or ends, so that nothing queued from
  // inside `then` starts meanwhile.
  Step &step = steps_.front();
  const Command command = std::move(step.commands.front());
  step.commands.pop_front();
  if (phase_ != Phase::ready) {
    finish_step(not_ready());
    return;
  }
  if (!answered) {
    finish_unanswered(command.name);
    return;
  }
  const std::string said = stripped(response.data);
  if (!command.confirmation.empty() && (!response.ok || said != command.confirmation)) {
    if (command.or_skip_next && !step.commands.empty()) {
      step.commands.pop_front();
      go_on(step);
      return;
    }
    finish_step(Reply::failure(kStackRefused, "The SIP stack did not select " + command.described + " (" + said +
                                                  "); nothing was sent to it"));
    return;
  }
  if (!response.ok) {
    finish_step(Reply::failure(kStackRefused, "The SIP stack refused " + command.name + ": " + response.data));
    return;
  }
  if (command.name == "uafind") selected_at_ = incoming_seen_;
  if (command.then) {
    if (std::optional<Reply> reply = command.then(response.data, &step.commands)) {
      finish_step(std::move(*reply));
      return;
    }
  }
  go_on(step);
}

// The front step, whose command was answered: its next command, or its end.
void SipBackend::go_on(Step &step) {
  if (step.commands.empty()) {
    finish_step(Reply::success(step.success));
  } else if (running_steps_) {
    step_in_flight_ = false;  // run_steps() sends the next command
  } else {
    send_next_command();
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
  run_steps();
}

// ---------------------------------------------------------------------------

void SipBackend::place(const std::string &uri, const std::string &account_id, Done done) {
  const Account *account = account_named(account_id);
  if (!account) {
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
  if (auto refusal = refusal_of_a_new_call(ringing_call() != nullptr, established_call() != nullptr, calls_.size())) {
    done(std::move(*refusal));
    return;
  }
  // In the list now, so a second Call before the first is answered is refused.
  const std::string aor = sip_uri_without_parameters(account->aor);
  const unsigned key = next_key_++;
  add_call({{key, uri, account->id, Direction::outgoing, CallStage::dialling}, "", aor, false});
  Step step{{{"dial", uri, "", "", false, nullptr}},
            "calling from " + account->id,
            [this, key, done = std::move(done)](Reply reply) {
              Call *call = find_key(key);
              if (reply.kind == Reply::Kind::ok && call) call->in_stack = true;
              if (reply.kind != Reply::Kind::ok && call && call->info.stage == CallStage::dialling) {
                remove_call(call, Ending::refused);
              }
              done(std::move(reply));
            }};
  select_first(aor, false, &step.commands);
  queue(std::move(step));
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
  const unsigned key = call->info.key;
  std::deque<Command> commands;
  // Sent now, the accept meets the calls whose events came before it: a
  // listing, one round trip more, would show no more than those, and a
  // call that comes in meanwhile races either. While a check is due,
  // baresip may have a call that is not held, and only a listing shows it.
  if (every_call_held()) {
    if (calls_.size() > 1) {
      done(holding_others(call->info, calls_.size()));
      return;
    }
    commands.push_back({"accept", "", "", "", false, nullptr});
  } else {
    Command list{"listcalls", "", "", "", false, nullptr};
    list.then = [this, key](const std::string &said, std::deque<Command> *next) {
      return answer_listing(key, said, next);
    };
    commands.push_back(std::move(list));
    select_first(call->account_aor, false, &commands);
  }
  queue({std::move(commands),
         "accepted",
         [this, key, done = std::move(done)](Reply reply) mutable {
           if (reply.kind != Reply::Kind::ok) {
             done(std::move(reply));
           } else {
             wait_for_answer(key, std::move(done));
           }
         }});
}

// Every call baresip has on every account is ended, the ones we hold and
// any we do not: a dial it has not reported yet, a caller we never saw.
void SipBackend::hang_up_all(Done done) {
  if (phase_ != Phase::ready) {
    done(not_ready());
    return;
  }
  const size_t count = calls_.size();
  const std::string success = count == 0 ? "no call to end" : "ending " + calls_text(count);
  // As Answer's accept: sent now, the hang-up meets the calls whose events
  // came before it, and the one held call baresip has is its current one.
  if (every_call_held() && count == 1 && calls_.front().in_stack) {
    const Call &call = calls_.front();
    queue({{sweep_hang_up(call.account_aor, 0, call.info.key)}, success, std::move(done)});
    return;
  }
  queue(every_account(&SipBackend::sweep_listing, success, std::move(done)));
}

}  // namespace vevo::sip
