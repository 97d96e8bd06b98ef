/*
 * Answers the service's calls from a small call state or from scripted outcomes. Each call that is
 * let in is recorded, takes the oldest script queued for its method, and is then answered at once
 * or parked until a timer or a control method lets it go. Answering works out the result, sends
 * out the call events and then runs the caller's callback. The control object fills the script
 * queues and changes the same call state, so tests can steer both sides.
 */
#include "standin/standin_backend.h"

#include <cstring>
#include <utility>

#include "common/contract.h"
#include "standin/control_interface_info.h"

namespace vevo {

namespace {

// These are the names that `receive` looks up in scripts_, so a script accepted for one of them
// goes into a queue that calls draw from.
bool is_service_method(const std::string &method) {
  return method == "Call" || method == "TerminateActiveCalls" || method == "Answer";
}

// `at(0)` and `at(1)` hold because `place` passes two arguments, even when the account is empty. A
// method that is neither of the two named here is Answer, the one other name `receive` is given.
Reply run_state_machine(CallState &calls, const std::string &method, const std::vector<std::string> &args) {
  if (method == "Call") return calls.call(args.at(0), args.at(1));
  if (method == "TerminateActiveCalls") return calls.terminate_active_calls();
  return calls.answer();
}

// On an unknown name this returns false and leaves `*outcome` as it was.
bool parse_outcome(const char *name, Script::Outcome *outcome) {
  if (std::strcmp(name, "normal") == 0) *outcome = Script::Outcome::normal;
  else if (std::strcmp(name, "ok") == 0) *outcome = Script::Outcome::ok;
  else if (std::strcmp(name, "error") == 0) *outcome = Script::Outcome::error;
  else if (std::strcmp(name, "dbus-error") == 0) *outcome = Script::Outcome::dbus_error;
  else return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

StandinBackend::StandinBackend(GDBusConnection *connection, const Transcript *transcript, StandinOptions options,
                               std::function<void()> exit_requested, std::function<void(bool)> set_present)
    : connection_(connection),
      transcript_(transcript),
      options_(options),
      exit_requested_(std::move(exit_requested)),
      set_present_(std::move(set_present)) {}

StandinBackend::~StandinBackend() {
  // The registration carries a pointer to this object, so it must not outlive it; 0 means that
  // nothing was registered.
  if (control_registration_ != 0) g_dbus_connection_unregister_object(connection_, control_registration_);
}

bool StandinBackend::export_control(GError **error) {
  static const GDBusInterfaceVTable control_vtable = {on_control_call, nullptr, nullptr, {}};
  // Generated static data that GDBus never frees or changes.
  auto *info = const_cast<GDBusInterfaceInfo *>(&sipcall_control_interface);
  control_registration_ = g_dbus_connection_register_object(connection_, sipcall::contract::kControlPath, info,
                                                            &control_vtable, this, nullptr, error);
  return control_registration_ != 0;
}

// ---------------------------------------------------------------------------

void StandinBackend::place(const std::string &uri, const std::string &account, Done done) {
  receive("Call", {uri, account}, std::move(done));
}

void StandinBackend::answer(Done done) { receive("Answer", {}, std::move(done)); }

void StandinBackend::hang_up_all(Done done) { receive("TerminateActiveCalls", {}, std::move(done)); }

void StandinBackend::turned_away(const std::string &uri, const std::string &account) {
  record("Call", {uri, account});
  auto &queue = scripts_["Call"];
  // The script is used up without being applied. With "error" and then "ok" queued, a call turned
  // away takes "error", and the next Call let in gets "ok".
  if (!queue.empty()) queue.pop_front();
}

void StandinBackend::record(const std::string &method, std::vector<std::string> args) {
  received_.emplace_back(method, std::move(args));
  // One entry comes in at a time, so dropping one is enough: the 1001st pushes out the first.
  if (received_.size() > kReceivedHistory) received_.pop_front();
}

void StandinBackend::receive(std::string method, std::vector<std::string> args, Done done) {
  // Recorded on arrival, so Received also lists calls still held or delayed. It copies `args`,
  // which are moved away below.
  record(method, args);

  auto pending = std::make_unique<Pending>();
  pending->backend = this;
  pending->method = std::move(method);
  pending->args = std::move(args);
  pending->done = std::move(done);
  auto &queue = scripts_[pending->method];
  // With an empty queue the call keeps a default Script: normal outcome, no delay and no hold, so
  // it is answered at once.
  if (!queue.empty()) {
    pending->script = std::move(queue.front());
    queue.pop_front();
  }

  if (pending->script.hold) {
    pending_.push_back(std::move(pending));
  } else if (pending->script.delay_ms > 0) {
    // The timer keeps a raw pointer, which stays good when the unique_ptr moves into pending_,
    // since the Pending itself does not move.
    pending->timer = sipcall::SourceId(g_timeout_add(pending->script.delay_ms, on_delay_elapsed, pending.get()));
    pending_.push_back(std::move(pending));
  } else {
    reply(std::move(pending), "");
  }
}

gboolean StandinBackend::on_delay_elapsed(gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  // `reply` destroys the Pending along with its timer holder, so the holder first gives up the
  // source, which is running now and ends by G_SOURCE_REMOVE.
  pending->timer.released();
  StandinBackend *self = pending->backend;
  const std::string when = " [after " + std::to_string(pending->script.delay_ms) + " ms]";
  self->reply(self->take_pending(pending), when.c_str());
  return G_SOURCE_REMOVE;
}

// Finds the call by address and hands its ownership to the caller. Not finding it aborts, so a
// timer must not fire for a call that has already left pending_.
std::unique_ptr<StandinBackend::Pending> StandinBackend::take_pending(Pending *pending) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->get() != pending) continue;
    std::unique_ptr<Pending> taken = std::move(*it);
    pending_.erase(it);
    return taken;
  }
  g_assert_not_reached();
}

// The state machine is consulted only now, so a held or delayed "normal"
// call sees the state as it is when it is answered, not when it arrived.
void StandinBackend::reply(std::unique_ptr<Pending> pending, const char *when) {
  const Script &script = pending->script;
  Reply result;
  std::string note = when;
  switch (script.outcome) {
    case Script::Outcome::normal: {
      // `accept_all` matters only here, so a scripted "ok" or "error" still decides a Call. The
      // accepted call never reaches the call state and makes no event.
      result = options_.accept_all && pending->method == "Call"
                   ? Reply::success("call accepted")
                   : run_state_machine(calls_, pending->method, pending->args);
      // What happened, and the line's state after it.
      if (result.kind == Reply::Kind::ok) result.message += std::string(" (") + calls_.name() + ")";
      break;
    }
    case Script::Outcome::ok:
      // The call state is left alone: a Call scripted "ok" on an idle line answers "ok (idle)",
      // and the line stays idle.
      result = Reply::success(std::string("ok (") + calls_.name() + ")");
      note += " [scripted]";
      break;
    case Script::Outcome::error:
      result = Reply::failure(script.code, script.message);
      note += " [scripted]";
      break;
    case Script::Outcome::dbus_error:
      result = {Reply::Kind::dbus_error, 0, "Scripted error", script.message, {}};
      note += " [scripted]";
      break;
  }
  result.note = note;
  publish();
  pending->done(std::move(result));
}

// The service hears of a change before the reply that caused it leaves.
void StandinBackend::publish() {
  // `take_events` empties the list as it hands it over, so an event goes out once.
  for (const CallEvent &event : calls_.take_events()) call_event(event);
}

// Splits the calls and settles pending_ before the first reply, so that a callback that brings in
// a new call cannot disturb the loop. With A held, B delayed and C held, `held_only` answers A,
// then C, and keeps B; without it all three are answered in order of arrival.
void StandinBackend::reply_all_pending(bool held_only) {
  std::deque<std::unique_ptr<Pending>> now;
  std::deque<std::unique_ptr<Pending>> later;
  for (auto &pending : pending_) {
    (!held_only || pending->script.hold ? now : later).push_back(std::move(pending));
  }
  pending_ = std::move(later);
  for (auto &pending : now) {
    const char *when = pending->script.hold ? " [held]" : " [delay cut short]";
    // Stops a delayed call's timer, since the call is no longer in pending_ for `take_pending` to
    // find.
    pending->timer.clear();
    reply(std::move(pending), when);
  }
}

// ---------------------------------------------------------------------------

void StandinBackend::on_control_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                     const gchar *method, GVariant *parameters,
                                     GDBusMethodInvocation *invocation, gpointer self) {
  static_cast<StandinBackend *>(self)->control(method, parameters, invocation);
}

// GDBus has already checked the method name and the argument types against
// the introspection data, so only argument values need checking here.
void StandinBackend::control(const std::string &method, GVariant *parameters,
                             GDBusMethodInvocation *invocation) {
  if (method == "Ring") {
    // A ring while another call rings makes no event, and then `publish` sends nothing.
    calls_.ring();
    publish();
  } else if (method == "EndCall") {
    const char *reason = nullptr;
    // "&s" lends a pointer into `parameters`, so `reason` is not freed here.
    g_variant_get(parameters, "(&s)", &reason);
    if (!calls_.end(reason)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "No call to end");
      return;
    }
    publish();
  } else if (method == "Script") {
    const char *target = nullptr;
    const char *outcome = nullptr;
    const char *message = nullptr;
    Script script;
    g_variant_get(parameters, "(&s&si&sub)", &target, &outcome, &script.code, &message,
                  &script.delay_ms, &script.hold);
    // An invalid error name would make GDBus drop the reply altogether.
    if (!is_service_method(target) || !parse_outcome(outcome, &script.outcome) ||
        (script.outcome == Script::Outcome::dbus_error && !g_dbus_is_error_name(message))) {
      g_dbus_method_invocation_return_error(
          invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
          "Cannot script \"%s\" with outcome \"%s\": the method must be Call, "
          "TerminateActiveCalls or Answer, the outcome normal, ok, error or dbus-error "
          "(with a D-Bus error name as the message)",
          target, outcome);
      return;
    }
    script.message = message;
    // Scripts queue up in the order given, and each serves one call: "error" and then "normal" for
    // Call fail the next one and let the call state decide the one after.
    scripts_[target].push_back(std::move(script));
  } else if (method == "ReleaseHeld") {
    reply_all_pending(true);
  } else if (method == "Received") {
    GVariantBuilder calls;
    // Builds an array of (method, arguments) pairs, oldest first; a Call to "x" with no account
    // becomes ("Call", ["x", ""]). The outer array is not closed here, because g_variant_new ends
    // the builder it is given.
    g_variant_builder_init(&calls, G_VARIANT_TYPE("a(sas)"));
    for (const auto &[name, args] : received_) {
      g_variant_builder_open(&calls, G_VARIANT_TYPE("(sas)"));
      g_variant_builder_add(&calls, "s", name.c_str());
      g_variant_builder_open(&calls, G_VARIANT_TYPE("as"));
      for (const auto &arg : args) g_variant_builder_add(&calls, "s", arg.c_str());
      g_variant_builder_close(&calls);
      g_variant_builder_close(&calls);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sas))", &calls));
    return;
  } else if (method == "State") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", calls_.name()));
    return;
  } else if (method == "Reset") {
    // Waiting calls are answered before the state is cleared. In the other order, a held Call with
    // a normal outcome could place a call after the reset and leave the line active.
    reply_all_pending(false);
    calls_.reset();
    publish();
    scripts_.clear();
    received_.clear();
  } else if (method == "Vanish" || method == "Appear") {
    const bool present = method == "Appear";
    transcript_->say(present ? "taking the bus name back" : "giving up the bus name");
    set_present_(present);
  } else if (method == "Disconnect") {
    transcript_->say("disconnecting, " + std::to_string(pending_.size()) + " pending call(s) left unanswered");
    // Leaving the bus with calls unanswered makes the bus fail them on the
    // callers' side at once.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    exit_requested_();
    return;
  } else if (method == "Quit") {
    reply_all_pending(false);
    transcript_->say("quitting");
    // The reply goes out before the exit is requested, and the return keeps this invocation from
    // being answered again at the end.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    exit_requested_();
    return;
  } else {
    g_assert_not_reached();
  }
  // The empty reply shared by the branches that did not return; one that answers the invocation
  // itself has to return, since an invocation takes one reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace vevo
