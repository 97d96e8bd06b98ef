#include "service.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "common/contract.h"
#include "common/interface_info.h"
#include "common/printable.h"

namespace vevo {

G_DEFINE_QUARK(vevo-error-quark, vevo_error)

namespace {

// How much of a long argument the transcript shows.
constexpr size_t kShownArgumentBytes = 200;
// How much of any other text from outside (a peer's address, the SIP
// side's reason, a reply's message, which may quote an argument) a
// transcript line shows: a SIP URI's usual length many times over, and
// still a line that a terminal and a log take whole.
constexpr size_t kShownTextBytes = 1024;

// Text from outside as a line shows it: escaped (common/printable.h), so
// that it cannot forge a line or drive the terminal, and cut after `bound`
// bytes with its full size; quoted, as an argument, with its own quotes
// escaped, which printable() leaves alone.
std::string shown(const std::string &text, size_t bound = kShownTextBytes, bool quoted = false) {
  const size_t kept = sipcall::whole_characters_within(text, bound);
  std::string out = sipcall::printable(std::string_view(text).substr(0, kept));
  if (quoted) {
    std::string inner;
    for (const char c : out) {
      if (c == '"') inner += '\\';
      inner += c;
    }
    out = "\"" + inner + "\"";
  }
  if (kept < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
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

// One request until its reply: shared by the completion handed to the
// backend, which may be copied.
struct Request {
  sipcall::Owned<GDBusMethodInvocation> invocation;  // owned; given away by the reply
  std::string text;                                  // e.g. Call("sip:x", "acc")
  const Transcript *transcript;                      // not owned
};

void send_reply(Request *request, const Reply &reply) {
  if (!request->invocation) return;  // a completion called twice answers once
  std::string result;
  switch (reply.kind) {
    case Reply::Kind::ok:
      result = shown(reply.message);
      g_dbus_method_invocation_return_value(request->invocation.release(), nullptr);
      break;
    case Reply::Kind::error:
      result = "error " + std::to_string(reply.code) + ": " + shown(reply.message);
      return_error(request->invocation.release(), reply.code, reply.message);
      break;
    case Reply::Kind::dbus_error:
      result = "error " + shown(reply.dbus_name);
      g_dbus_method_invocation_return_dbus_error(request->invocation.release(), reply.dbus_name.c_str(),
                                                 reply.message.c_str());
      break;
  }
  request->transcript->say(request->text + " -> " + result + reply.note);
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

void Transcript::say(const std::string &line) const {
  if (sink_) {
    sink_(line);
    return;
  }
  if (quiet_) return;
  // Flushed line by line: a person watching a demo, or a test log, sees each
  // call when it happens, whatever stdout is connected to.
  std::printf("vevo: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string describe_call(const std::string &method, GVariant *parameters) {
  std::string text = method + "(";
  GVariantIter iter;
  g_variant_iter_init(&iter, parameters);
  bool first = true;
  while (GVariant *raw = g_variant_iter_next_value(&iter)) {
    auto arg = sipcall::adopt(raw);
    if (!g_variant_is_of_type(arg.get(), G_VARIANT_TYPE_STRING)) continue;
    gsize length = 0;
    const gchar *value = g_variant_get_string(arg.get(), &length);
    if (!first) text += ", ";
    first = false;
    text += shown(std::string(value, length), kShownArgumentBytes, true);
  }
  return text + ")";
}

// A dial shows in its request's line, and so does one that never went out.
std::string outside_text(const std::string &text) { return shown(text); }

std::string describe_event(const CallEvent &event) {
  const CallInfo &call = event.call;
  switch (event.kind) {
    case CallEvent::Kind::added:
      if (call.direction == Direction::outgoing) return "";
      return (call.peer.empty() ? "incoming call" : "incoming call from " + shown(call.peer)) + " (ringing)";
    case CallEvent::Kind::changed:
      return call.stage == CallStage::established ? "call established with " + shown(call.peer)
             : call.stage == CallStage::ringing   ? shown(call.peer) + " is ringing"
                                                  : "";
    case CallEvent::Kind::removed:
      switch (event.ending) {
        case Ending::closed:
          return "call with " + shown(call.peer) + " closed (" + shown(event.reason) + ")";
        case Ending::stack_gone:
          return "call with " + shown(call.peer) + " ended: baresip is gone";
        case Ending::refused: return "";
      }
  }
  return "";
}

// ---------------------------------------------------------------------------

Service::Service(GDBusConnection *connection, Backend *backend, const Transcript *transcript)
    : connection_(connection), backend_(backend), transcript_(transcript) {
  backend_->on_call_event([this](const CallEvent &event) {
    const std::string line = describe_event(event);
    if (!line.empty()) transcript_->say(line);
  });
}

Service::~Service() {
  backend_->on_call_event({});
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
}

bool Service::export_object(GError **error) {
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // Generated static data that GDBus never frees or changes.
  auto *info = const_cast<GDBusInterfaceInfo *>(&sipcall_interface);
  registration_ = g_dbus_connection_register_object(connection_, sipcall::contract::kObjectPath, info, &vtable,
                                                    this, nullptr, error);
  return registration_ != 0;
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
  gsize length = 0;
  if (too_long_argument(parameters, &length)) {
    send_reply(request.get(), Reply::failure(kArgumentTooLong,
                                             "An argument of " + std::to_string(length) +
                                                 " bytes is longer than the " +
                                                 std::to_string(kMaxArgumentBytes) + " bytes allowed"));
    return;
  }
  Done done = [request](Reply reply) { send_reply(request.get(), reply); };
  if (method == "Call") {
    const gchar *uri = nullptr;
    const gchar *account = nullptr;
    g_variant_get(parameters, "(&s&s)", &uri, &account);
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
