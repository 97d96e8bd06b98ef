#include "core/service.h"

#include <memory>
#include <utility>

#include "common/contract.h"
#include "common/glib_ptr.h"
#include "common/interface_info.h"

namespace vevo {

G_DEFINE_QUARK(vevo-error-quark, vevo_error)

namespace {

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

// Text from outside as a D-Bus string, which must be UTF-8: a peer's
// address or the SIP side's reason may hold any bytes, each of which
// becomes U+FFFD.
GVariant *bus_text(const std::string &text) {
  return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// PropertiesChanged with the properties in `changed`, which it ends.
void announce(GDBusConnection *connection, GVariantBuilder *changed) {
  g_dbus_connection_emit_signal(
      connection, nullptr, sipcall::contract::kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      g_variant_new("(sa{sv}as)", sipcall::contract::kInterface, changed, nullptr), nullptr);
}

// One request until its reply: shared by the completion handed to the
// backend, which may be copied.
struct Request {
  sipcall::Owned<GDBusMethodInvocation> invocation;  // owned; given away by the reply
  std::string text;                                  // e.g. Call("sip:x", "acc")
  const Transcript *transcript;                      // not owned
};

void send_reply(Request *request, const Reply &reply) {
  if (!request->invocation) return;  // a completion called twice answers once
  switch (reply.kind) {
    case Reply::Kind::ok:
      g_dbus_method_invocation_return_value(request->invocation.release(), nullptr);
      break;
    case Reply::Kind::error:
    case Reply::Kind::race:  // settled into an error before it comes here
      return_error(request->invocation.release(), reply.code, reply.message);
      break;
    case Reply::Kind::dbus_error:
      g_dbus_method_invocation_return_dbus_error(request->invocation.release(), reply.dbus_name.c_str(),
                                                 reply.message.c_str());
      break;
  }
  // Refusals the admin can mend: an account the configuration lacks or
  // whose registrar refused it, a configuration that cannot be used.
  const bool mendable = reply.kind == Reply::Kind::error &&
                        (reply.code == sipcall::contract::kUnknownAccount || reply.code == sipcall::contract::kNotRegistered);
  const std::string text = request->text + " -> " + describe_reply(reply);
  if (mendable)
    request->transcript->warn(text);
  else
    request->transcript->say(text);
}

// The first string argument longer than the service takes, or null.
const gchar *too_long_argument(GVariant *parameters, gsize *length) {
  GVariantIter iter;
  g_variant_iter_init(&iter, parameters);
  while (GVariant *raw = g_variant_iter_next_value(&iter)) {
    auto arg = sipcall::adopt(raw);
    if (!g_variant_is_of_type(arg.get(), G_VARIANT_TYPE_STRING)) continue;
    const gchar *value = g_variant_get_string(arg.get(), length);
    if (*length > kMaxArgumentBytes) return value;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

Service::Service(GDBusConnection *connection, Backend *backend, const Transcript *transcript,
                 std::vector<AccountInfo> accounts)
    : connection_(connection), backend_(backend), transcript_(transcript), accounts_(std::move(accounts)) {
  backend_->on_call_event([this](const CallEvent &event) { on_event(event); });
  backend_->on_dtmf([this](const DtmfEvent &event) { on_dtmf(event); });
  backend_->on_account_event([this](const AccountEvent &event) { on_account_event(event); });
}

Service::~Service() {
  backend_->on_call_event({});
  backend_->on_dtmf({});
  backend_->on_account_event({});
  if (events_registration_ != 0) g_dbus_connection_unregister_object(connection_, events_registration_);
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
}

bool Service::export_object(GError **error) {
  static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
  // Generated static data that GDBus never frees or changes.
  auto *info = const_cast<GDBusInterfaceInfo *>(&sipcall_interface);
  auto *events_info = const_cast<GDBusInterfaceInfo *>(&sipcall_events_interface);
  registration_ = g_dbus_connection_register_object(connection_, sipcall::contract::kObjectPath, info, &vtable,
                                                    this, nullptr, error);
  // The signals' interface has no methods; registered only so that
  // introspection shows it.
  if (registration_ != 0) {
    events_registration_ = g_dbus_connection_register_object(connection_, sipcall::contract::kObjectPath, events_info,
                                                             nullptr, nullptr, nullptr, error);
  }
  return events_registration_ != 0;
}

// The properties change only here, and each change is announced before
// anything else the event causes leaves, in the order the events came.
void Service::on_event(const CallEvent &event) {
  const std::string line = describe_event(event);
  if (!line.empty()) transcript_->say(line);
  const CallModel::Change change = model_->apply(event, g_get_real_time());
  // Nobody can see the object before it is exported.
  if (registration_ == 0) return;
  if (change.calls) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    if (change.state) g_variant_builder_add(&changed, "{sv}", "State", property("State"));
    g_variant_builder_add(&changed, "{sv}", "Calls", property("Calls"));
    announce(connection_, &changed);
  }
  if (event.kind != CallEvent::Kind::removed) return;
  if (const auto reason = ending_reason(event)) {
    g_dbus_connection_emit_signal(
        connection_, nullptr, sipcall::contract::kObjectPath, sipcall::contract::kEventsInterface, "CallEnded",
        g_variant_new("(@s@s@s)", bus_text(event.call.peer), bus_text(event.call.account), bus_text(*reason)),
        nullptr);
  }
}

void Service::on_dtmf(const DtmfEvent &event) {
  transcript_->say(describe_dtmf(event));
  const std::string digit(1, event.digit);
  if (registration_ == 0) return;
  g_dbus_connection_emit_signal(connection_, nullptr, sipcall::contract::kObjectPath,
                                sipcall::contract::kEventsInterface, "DtmfReceived",
                                g_variant_new("(@ss)", bus_text(event.call.peer), digit.c_str()), nullptr);
}

void Service::on_account_event(const AccountEvent &event) {
  if (!apply(event, &accounts_)) return;
  if (event.registration == Registration::failed)
    transcript_->warn(describe_account_event(event));
  else
    transcript_->say(describe_account_event(event));
  if (registration_ == 0) return;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Accounts", property("Accounts"));
  announce(connection_, &changed);
}

GVariant *Service::on_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *name,
                                   GError **, gpointer self) {
  // GDBus has checked the name against the introspection data.
  return static_cast<Service *>(self)->property(name);
}

GVariant *Service::property(const std::string &name) const {
  if (name == "State") return g_variant_new_string(line_state_name(model_->state()));
  if (name == "Calls") {
    GVariantBuilder calls;
    g_variant_builder_init(&calls, G_VARIANT_TYPE("aa{sv}"));
    for (const CallModel::Held &held : model_->calls()) {
      const CallInfo &call = held.call;
      g_variant_builder_open(&calls, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&calls, "{sv}", "peer", bus_text(call.peer));
      g_variant_builder_add(&calls, "{sv}", "account", bus_text(call.account));
      g_variant_builder_add(&calls, "{sv}", "direction",
                            g_variant_new_string(call.direction == Direction::incoming ? "incoming" : "outgoing"));
      g_variant_builder_add(&calls, "{sv}", "state",
                            g_variant_new_string(call.stage == CallStage::dialling  ? "dialling"
                                                 : call.stage == CallStage::ringing ? "ringing"
                                                                                    : "established"));
      g_variant_builder_add(&calls, "{sv}", "since", g_variant_new_int64(held.since));
      g_variant_builder_close(&calls);
    }
    return g_variant_builder_end(&calls);
  }
  GVariantBuilder accounts;
  g_variant_builder_init(&accounts, G_VARIANT_TYPE("a{sa{sv}}"));
  for (const AccountInfo &account : accounts_) {
    g_variant_builder_open(&accounts, G_VARIANT_TYPE("{sa{sv}}"));
    g_variant_builder_add_value(&accounts, bus_text(account.id));
    g_variant_builder_open(&accounts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&accounts, "{sv}", "aor", bus_text(account.aor));
    g_variant_builder_add(&accounts, "{sv}", "registrar", bus_text(account.registrar));
    g_variant_builder_add(&accounts, "{sv}", "registration", g_variant_new_string(registration_name(account.registration)));
    g_variant_builder_add(&accounts, "{sv}", "error", bus_text(account.error));
    g_variant_builder_close(&accounts);
    g_variant_builder_close(&accounts);
  }
  return g_variant_builder_end(&accounts);
}

void Service::on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                      GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self) {
  static_cast<Service *>(self)->receive(method, parameters, invocation);
}

// GDBus has already checked the method name and the argument types against
// the introspection data.
void Service::receive(const std::string &method, GVariant *parameters, GDBusMethodInvocation *invocation) {
  // The handler owns a reference to the invocation until it replies.
  auto request = std::make_shared<Request>(Request{sipcall::adopt(invocation), describe_call(method, parameters),
                                                   transcript_});
  // State decides first, so that what it says a Call meets is what a Call
  // meets, whatever else is wrong with the call; a backend does not decide
  // again, and only says when calls came while a Call waited for it.
  if (method == "Call") {
    if (const auto refusal = model_->refusal()) {
      const gchar *uri = nullptr;
      const gchar *account = nullptr;
      g_variant_get(parameters, "(&s&s)", &uri, &account);
      backend_->turned_away(uri, account);
      send_reply(request.get(), *refusal);
      return;
    }
  }
  gsize length = 0;
  if (too_long_argument(parameters, &length)) {
    send_reply(request.get(), Reply::failure(kArgumentTooLong,
                                             "An argument of " + std::to_string(length) +
                                                 " bytes is longer than the " +
                                                 std::to_string(kMaxArgumentBytes) + " bytes allowed"));
    return;
  }
  Done done = [request, model = model_](Reply reply) { send_reply(request.get(), model->settled(std::move(reply))); };
  if (method == "Call") {
    const gchar *uri = nullptr;
    const gchar *account = nullptr;
    g_variant_get(parameters, "(&s&s)", &uri, &account);
    if (auto refusal = registration_refusal(accounts_, account)) {
      done(std::move(*refusal));
      return;
    }
    backend_->place(uri, account, std::move(done));
  } else if (method == "Answer") {
    backend_->answer(std::move(done));
  } else if (method == "TerminateActiveCalls") {
    backend_->hang_up_all(std::move(done));
  } else {
    // GDBus checked the name against the XML: a method we do not handle
    // here is one added there and forgotten here.
    g_dbus_method_invocation_return_error(request->invocation.release(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "%s is not implemented", method.c_str());
  }
}

}  // namespace vevo
