#include "service.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "interface_xml.h"

namespace vevo {

namespace {

// Defines vevo_error_quark(); the first argument is the quark's string,
// which GDBus puts into the error names on the wire.
G_DEFINE_QUARK(vevo-error-quark, vevo_error)

constexpr char kServicePath[] = "/com/velk/SIPCall";
constexpr char kControlPath[] = "/com/velk/SIPCall/Control";

// ---------------------------------------------------------------------------

bool is_service_method(const std::string &method) {
  return method == "Call" || method == "TerminateActiveCalls" || method == "Answer";
}

Outcome run_state_machine(CallState &calls, const std::string &method) {
  if (method == "Call") return calls.call();
  if (method == "TerminateActiveCalls") return calls.terminate_active_calls();
  return calls.answer();
}

// Fails the call with an error of our own domain; `invocation` is consumed.
// The domain is deliberately not registered with GDBus, so the error travels
// as "org.gtk.GDBus.UnmappedGError.Quark._vevo_2derror_2dquark.Code<N>" and
// the client's GError gets code N back (the prefix below must match the
// quark's string). GDBus prints N signed, and a '-' is
// not allowed in an error name: a negative code makes it log a critical and
// send no reply at all. Its decoder reads N through a C int conversion, so the
// code's unsigned 32-bit spelling arrives as the same negative code.
void return_error(GDBusMethodInvocation *invocation, int code, const std::string &message) {
  if (code >= 0) {
    auto error = sipcall::adopt(g_error_new_literal(vevo_error_quark(), code, message.c_str()));
    g_dbus_method_invocation_return_gerror(invocation, error.get());
    return;
  }
  auto name = sipcall::adopt(g_strdup_printf(
      "org.gtk.GDBus.UnmappedGError.Quark._vevo_2derror_2dquark.Code%u", static_cast<guint>(code)));
  g_dbus_method_invocation_return_dbus_error(invocation, name.get(), message.c_str());
}

// Method("arg", "arg"), as a person reads it in the transcript.
std::string describe_call(const gchar *method, GVariant *parameters,
                          std::vector<std::string> *string_args) {
  std::string text = std::string(method) + "(";
  GVariantIter iter;
  g_variant_iter_init(&iter, parameters);
  while (GVariant *raw = g_variant_iter_next_value(&iter)) {
    auto arg = sipcall::adopt(raw);
    if (!g_variant_is_of_type(arg.get(), G_VARIANT_TYPE_STRING)) continue;
    const gchar *value = g_variant_get_string(arg.get(), nullptr);
    string_args->emplace_back(value);
    auto escaped = sipcall::adopt(g_strescape(value, nullptr));
    if (string_args->size() > 1) text += ", ";
    text += std::string("\"") + escaped.get() + "\"";
  }
  return text + ")";
}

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

Service::Service(GDBusConnection *connection, ServiceOptions options, std::function<void()> exit_requested,
                 std::function<void(bool)> set_present)
    : connection_(connection),
      options_(options),
      exit_requested_(std::move(exit_requested)),
      set_present_(std::move(set_present)) {}

Service::~Service() {
  for (auto &pending : pending_) {
    if (pending->timer != 0) g_source_remove(pending->timer);
  }
  if (service_registration_ != 0) g_dbus_connection_unregister_object(connection_, service_registration_);
  if (control_registration_ != 0) g_dbus_connection_unregister_object(connection_, control_registration_);
}

bool Service::export_objects(GError **error) {
  static const GDBusInterfaceVTable service_vtable = {on_service_call, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable control_vtable = {on_control_call, nullptr, nullptr, {}};

  service_info_ = sipcall::adopt(g_dbus_node_info_new_for_xml(kServiceXml, error));
  if (!service_info_) return false;
  control_info_ = sipcall::adopt(g_dbus_node_info_new_for_xml(kControlXml, error));
  if (!control_info_) return false;

  service_registration_ = g_dbus_connection_register_object(
      connection_, kServicePath, service_info_->interfaces[0], &service_vtable, this, nullptr, error);
  if (service_registration_ == 0) return false;
  control_registration_ = g_dbus_connection_register_object(
      connection_, kControlPath, control_info_->interfaces[0], &control_vtable, this, nullptr, error);
  return control_registration_ != 0;
}

// ---------------------------------------------------------------------------

void Service::on_service_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *method, GVariant *parameters,
                              GDBusMethodInvocation *invocation, gpointer self) {
  // The handler owns a reference to the invocation until it replies.
  static_cast<Service *>(self)->receive(method, parameters, sipcall::adopt(invocation));
}

void Service::receive(const gchar *method, GVariant *parameters,
                      sipcall::Owned<GDBusMethodInvocation> invocation) {
  std::vector<std::string> args;
  auto pending = std::make_unique<Pending>();
  pending->service = this;
  pending->invocation = std::move(invocation);
  pending->text = describe_call(method, parameters, &args);
  received_.emplace_back(method, std::move(args));

  auto &queue = scripts_[method];
  if (!queue.empty()) {
    pending->script = std::move(queue.front());
    queue.pop_front();
  }

  if (pending->script.hold) {
    pending_.push_back(std::move(pending));
  } else if (pending->script.delay_ms > 0) {
    pending->timer = g_timeout_add(pending->script.delay_ms, on_delay_elapsed, pending.get());
    pending_.push_back(std::move(pending));
  } else {
    answer(std::move(pending), "");
  }
}

gboolean Service::on_delay_elapsed(gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  pending->timer = 0;
  Service *self = pending->service;
  const std::string when = " [after " + std::to_string(pending->script.delay_ms) + " ms]";
  self->answer(self->take_pending(pending), when.c_str());
  return G_SOURCE_REMOVE;
}

std::unique_ptr<Service::Pending> Service::take_pending(Pending *pending) {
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
void Service::answer(std::unique_ptr<Pending> pending, const char *when) {
  const std::string method = g_dbus_method_invocation_get_method_name(pending->invocation.get());
  const Script &script = pending->script;
  Outcome outcome;
  std::string note = when;
  switch (script.outcome) {
    case Script::Outcome::normal:
      outcome = options_.accept_all && method == "Call" ? Outcome{true, 0, "call accepted"}
                                                        : run_state_machine(calls_, method);
      break;
    case Script::Outcome::ok:
      outcome = {true, 0, "ok"};
      note += " [scripted]";
      break;
    case Script::Outcome::error:
      outcome = {false, script.code, script.message};
      note += " [scripted]";
      break;
    case Script::Outcome::dbus_error:
      g_dbus_method_invocation_return_dbus_error(pending->invocation.release(), script.message.c_str(),
                                                 "Scripted error");
      say(pending->text + " -> error " + script.message + note + " [scripted]");
      return;
  }

  std::string result;
  if (outcome.ok) {
    result = outcome.message + " (" + calls_.name() + ")";
    g_dbus_method_invocation_return_value(pending->invocation.release(), nullptr);
  } else {
    result = "error " + std::to_string(outcome.code) + ": " + outcome.message;
    return_error(pending->invocation.release(), outcome.code, outcome.message);
  }
  say(pending->text + " -> " + result + note);
}

void Service::answer_all_pending(bool held_only) {
  std::deque<std::unique_ptr<Pending>> now;
  std::deque<std::unique_ptr<Pending>> later;
  for (auto &pending : pending_) {
    (!held_only || pending->script.hold ? now : later).push_back(std::move(pending));
  }
  pending_ = std::move(later);
  for (auto &pending : now) {
    const char *when = pending->script.hold ? " [held]" : " [delay cut short]";
    if (pending->timer != 0) g_source_remove(pending->timer);
    pending->timer = 0;
    answer(std::move(pending), when);
  }
}

// ---------------------------------------------------------------------------

void Service::on_control_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *method, GVariant *parameters,
                              GDBusMethodInvocation *invocation, gpointer self) {
  static_cast<Service *>(self)->control(method, parameters, invocation);
}

// GDBus has already checked the method name and the argument types against
// the introspection data, so only argument values need checking here.
void Service::control(const std::string &method, GVariant *parameters,
                      GDBusMethodInvocation *invocation) {
  if (method == "Ring") {
    calls_.ring();
    say("incoming call (ringing)");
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
    scripts_[target].push_back(std::move(script));
  } else if (method == "ReleaseHeld") {
    answer_all_pending(true);
  } else if (method == "Received") {
    GVariantBuilder calls;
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
    answer_all_pending(false);
    calls_.reset();
    scripts_.clear();
    received_.clear();
  } else if (method == "Vanish" || method == "Appear") {
    const bool present = method == "Appear";
    say(present ? "taking the bus name back" : "giving up the bus name");
    set_present_(present);
  } else if (method == "Disconnect") {
    say("disconnecting, " + std::to_string(pending_.size()) + " pending call(s) left unanswered");
    // Leaving the bus with calls unanswered makes the bus fail them on the
    // callers' side at once.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    exit_requested_();
    return;
  } else if (method == "Quit") {
    answer_all_pending(false);
    say("quitting");
    g_dbus_method_invocation_return_value(invocation, nullptr);
    exit_requested_();
    return;
  } else {
    g_assert_not_reached();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void Service::say(const std::string &line) const {
  if (options_.quiet) return;
  // Flushed line by line: a person watching a demo, or a test log, sees each
  // call when it happens, whatever stdout is connected to.
  std::printf("vevo: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace vevo
