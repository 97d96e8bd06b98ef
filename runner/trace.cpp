/*
 * Turns the D-Bus traffic between the host's connection and the call service into readable
 * transcript lines. A connection monitor hands over copies of messages; requests, their replies
 * and the service's broadcasts are each formatted as one line and queued under a lock. Nothing
 * traced reaches the transcript until flush, which first asks the monitor to catch up and then
 * prints the queue in order. If monitoring cannot be started, a note is written and the caller
 * gets null instead of a trace.
 */
#include "trace.h"

#include "common/contract.h"
#include "common/glib_ptr.h"

namespace runner {

namespace {

constexpr int kMarkTimeoutMs = 5000;

// These are the three types g_variant_get_string accepts; any other type must go through
// g_variant_print.
bool is_string(GVariant *value) {
  return g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ||
         g_variant_is_of_type(value, G_VARIANT_TYPE_SIGNATURE);
}

// ("sip:door@example.org", "door-account"): strings in double quotes, the
// rest in GVariant's text form.
std::string arguments(GVariant *body) {
  std::string shown;
  const gsize count = body != nullptr ? g_variant_n_children(body) : 0;
  for (gsize i = 0; i < count; i++) {
    auto child = sipcall::adopt(g_variant_get_child_value(body, i));
    if (i > 0) shown += ", ";
    if (is_string(child.get())) {
      shown += std::string("\"") + g_variant_get_string(child.get(), nullptr) + "\"";
    } else {
      // FALSE leaves out type annotations, so an unsigned 5 shows as 5 and not as "uint32 5".
      auto text = sipcall::adopt(g_variant_print(child.get(), FALSE));
      shown += text.get();
    }
  }
  return shown;
}

std::string reply_line(GDBusMessage *message) {
  if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    GVariant *body = g_dbus_message_get_body(message);
    return body != nullptr && g_variant_n_children(body) > 0 ? "\u2190 ok (" + arguments(body) + ")" : "\u2190 ok";
  }
  // The code as the plugin gets it from GDBus, which decides by it alone.
  sipcall::Owned<GError> error;
  // Only error messages get here, as on_copy lets through just returns and errors, so error is
  // set. Stripping then removes the "GDBus.Error:" prefix with the remote name and leaves the bare
  // message.
  g_dbus_message_to_gerror(message, sipcall::out(error));
  g_dbus_error_strip_remote_error(error.get());
  return "\u2190 error " + std::to_string(error->code) + " (" + error->message + ")";
}

// "state calling (sip:flat@example.org)" from a PropertiesChanged of the
// service's interface that holds State, or "" for any other. The peer is
// that of the call that changed last, the one with the latest "since".
std::string state_line(GVariant *body) {
  const gchar *interface = nullptr;
  GVariant *raw = nullptr;
  // The interface name is borrowed from body, but the dictionary comes as a new reference and has
  // to be adopted. The null skips the list of invalidated properties.
  g_variant_get(body, "(&s@a{sv}@as)", &interface, &raw, nullptr);
  auto changed = sipcall::adopt(raw);
  const gchar *state = nullptr;
  if (g_strcmp0(interface, sipcall::contract::kInterface) != 0 ||
      !g_variant_lookup(changed.get(), "State", "&s", &state))
    return "";
  std::string line = std::string("state ") + state;
  auto calls = sipcall::adopt(g_variant_lookup_value(changed.get(), "Calls", G_VARIANT_TYPE("aa{sv}")));
  const gchar *peer = nullptr;
  // Starting at the minimum and comparing with >= lets the first complete entry win whatever its
  // time, and gives ties to the later one: since values 5, 9, 9 pick the third. Entries lacking
  // either field are passed over. The chosen peer is borrowed, so calls must stay alive until the
  // line is built.
  gint64 latest = G_MININT64;
  const gsize count = calls ? g_variant_n_children(calls.get()) : 0;
  for (gsize i = 0; i < count; i++) {
    auto call = sipcall::adopt(g_variant_get_child_value(calls.get(), i));
    gint64 since = 0;
    const gchar *this_peer = nullptr;
    if (g_variant_lookup(call.get(), "since", "x", &since) && g_variant_lookup(call.get(), "peer", "&s", &this_peer) &&
        since >= latest) {
      latest = since;
      peer = this_peer;
    }
  }
  if (peer != nullptr && *peer != '\0') line += std::string(" (") + peer + ")";
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------

Trace::Trace(Transcript &transcript) : transcript_(transcript) { g_mutex_init(&lock_); }

Trace::~Trace() {
  monitor_.reset();  // no filter runs past this
  g_mutex_clear(&lock_);
}

std::unique_ptr<Trace> Trace::start(GDBusConnection *host, Transcript &transcript) {
  if (host == nullptr) {
    transcript.line("note: --trace: no bus to monitor; the run goes on without a trace");
    return nullptr;
  }
  sipcall::Owned<GError> error;
  auto address = sipcall::adopt(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, sipcall::out(error)));
  // Created before the monitor because open takes it as the receiver of the copies. If the address
  // lookup or open fails, both end in the same branch below, and the object is destroyed with no
  // monitor in it.
  std::unique_ptr<Trace> self(new Trace(transcript));
  if (address)
    self->monitor_ = sipcall::ConnectionMonitor::open(host, address.get(), *self, sipcall::out(error),
                                                      sipcall::contract::kBusName);
  if (!self->monitor_) {
    g_dbus_error_strip_remote_error(error.get());
    transcript.line("note: --trace: the bus does not let this user monitor it (%s); the run goes on without a trace",
                    error->message);
    return nullptr;
  }
  return self;
}

void Trace::on_copy(GDBusMessage *message, bool sent) {
  std::string line;
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (sent && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    // The bus's own methods (name watching, match rules) are the plumbing,
    // not the plugin's requests.
    if (g_strcmp0(g_dbus_message_get_destination(message), "org.freedesktop.DBus") == 0) return;
    // Remembered so that only replies to requests shown here are traced. After a request with
    // serial 12, the reply naming 12 erases it and is printed; a reply to one of the skipped bus
    // calls finds nothing to erase and is dropped.
    requests_.insert(g_dbus_message_get_serial(message));
    line = std::string("\u2192 ") + g_dbus_message_get_member(message) + "(" +
           arguments(g_dbus_message_get_body(message)) + ")";
  } else if (!sent && (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)) {
    if (requests_.erase(g_dbus_message_get_reply_serial(message)) == 0) return;
    line = reply_line(message);
  } else {
    return;
  }
  add(std::move(line));
}

// The host never receives these; the service's broadcasts are copied to
// the monitor all the same, in the order the bus routes them.
void Trace::on_broadcast(GDBusMessage *message) {
  GVariant *body = g_dbus_message_get_body(message);
  if (body == nullptr || g_strcmp0(g_dbus_message_get_path(message), sipcall::contract::kObjectPath) != 0) return;
  const char *member = g_dbus_message_get_member(message);
  const char *interface = g_dbus_message_get_interface(message);
  // The body's type is checked before unpacking, because g_variant_get requires a format that
  // matches the value. The same holds for the two signals below.
  if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 && g_strcmp0(member, "PropertiesChanged") == 0 &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) {
    std::string line = state_line(body);
    if (!line.empty()) add(std::move(line));
  } else if (g_strcmp0(interface, sipcall::contract::kEventsInterface) == 0 && g_strcmp0(member, "CallEnded") == 0 &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
    const gchar *reason = nullptr;
    g_variant_get(body, "(&s&s&s)", nullptr, nullptr, &reason);
    add(std::string("ended (") + reason + ")");
  } else if (g_strcmp0(interface, sipcall::contract::kEventsInterface) == 0 && g_strcmp0(member, "DtmfReceived") == 0 &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
    const gchar *digit = nullptr;
    g_variant_get(body, "(&s&s)", nullptr, &digit);
    add(std::string("key ") + digit + " pressed");
  }
}

// The queue is shared between the monitor's callbacks and flush, so it is touched only under the
// lock.
void Trace::add(std::string line) {
  g_mutex_lock(&lock_);
  lines_.push_back(std::move(line));
  g_mutex_unlock(&lock_);
}

void Trace::flush() {
  sipcall::Owned<GError> error;
  // The mark has to come before the queue is taken, so that copies still under way can be added
  // first. When it fails, what has been queued is printed anyway, and the note appears once per
  // trace, however often this happens.
  if (!monitor_->mark(kMarkTimeoutMs, sipcall::out(error)) && !behind_noted_) {
    behind_noted_ = true;
    transcript_.line("note: --trace: the trace may lag behind the reports (%s)", error->message);
  }
  g_mutex_lock(&lock_);
  // The lines are moved out under the lock and printed after it is released, so slow output does
  // not hold up the callbacks. A moved-from vector has no specified contents, hence the clear.
  std::vector<std::string> lines = std::move(lines_);
  lines_.clear();
  g_mutex_unlock(&lock_);
  // Passed as an argument and not as the format, since traced text may contain percent signs.
  for (const auto &line : lines) transcript_.line("trace: %s", line.c_str());
}

}  // namespace runner
