/*
 * Keeps a copy of the service's State from two sources: a Get sent by refresh, and the
 * PropertiesChanged signals subscribed to in the constructor. Both end in set_state, which stores
 * the value and then tells the owner. A signal that arrives while a Get is under way wins over its
 * reply. The callbacks hold a bare pointer to the view, so the destructor cancels the Get and
 * drops both subscriptions. Ended calls and keys are only written to the transcript, when tracing.
 */
#include "runner/service_view.h"

#include "common/contract.h"

namespace runner {

namespace {

// " (sip:flat@example.org)": the peer of the call that changed last, the
// one with the latest "since", or "" when there is none.
std::string latest_peer(GVariant *changed) {
  // Null when the change carries no "Calls" or one of another type; the count is then 0 and the
  // result "".
  auto calls = sipcall::adopt(g_variant_lookup_value(changed, "Calls", G_VARIANT_TYPE("aa{sv}")));
  const gchar *peer = nullptr;
  // Starting from the smallest value lets any "since" qualify. As the test is >=, the later entry
  // wins a tie: of 10, 20 and 20 the third is taken.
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
  return peer != nullptr && *peer != '\0' ? std::string(" (") + peer + ")" : "";
}

}  // namespace

// ---------------------------------------------------------------------------

ServiceView::ServiceView(GDBusConnection *connection, Transcript &transcript, bool trace,
                         std::function<void(const std::string &)> changed)
    : connection_(connection), transcript_(transcript), trace_(trace), changed_(std::move(changed)) {
  // From the well-known name: the bus matches it against whoever owns it.
  properties_id_ = g_dbus_connection_signal_subscribe(
      connection_, sipcall::contract::kBusName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      sipcall::contract::kObjectPath, sipcall::contract::kInterface, G_DBUS_SIGNAL_FLAGS_NONE, on_properties, this,
      nullptr);
  // No member is named, so every signal of this interface arrives, and on_events picks out the
  // ones it knows.
  events_id_ = g_dbus_connection_signal_subscribe(connection_, sipcall::contract::kBusName,
                                                  sipcall::contract::kEventsInterface, nullptr,
                                                  sipcall::contract::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  on_events, this, nullptr);
}

ServiceView::~ServiceView() {
  // The cancelled call still completes later, with this view gone; on_state_read returns on that
  // error before it touches the view.
  if (reading_) g_cancellable_cancel(reading_.get());
  g_dbus_connection_signal_unsubscribe(connection_, properties_id_);
  g_dbus_connection_signal_unsubscribe(connection_, events_id_);
}

void ServiceView::refresh(std::function<void()> read) {
  // The earlier read ends as cancelled, so its callback is dropped without being run.
  if (reading_) g_cancellable_cancel(reading_.get());
  read_ = std::move(read);
  // Emptied so that on_state_read can tell whether a signal set the State while the Get was under
  // way. The owner is not told of this clearing.
  state_.clear();
  reading_ = sipcall::adopt(g_cancellable_new());
  // Never starts the service: that is the plugin's to ask for.
  g_dbus_connection_call(connection_, sipcall::contract::kBusName, sipcall::contract::kObjectPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", sipcall::contract::kInterface, "State"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, reading_.get(), on_state_read, this);
}

void ServiceView::on_state_read(GObject *source, GAsyncResult *result, gpointer data) {
  sipcall::Owned<GError> error;
  auto reply = sipcall::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, sipcall::out(error)));
  // Must stay ahead of any use of data: the view may be destroyed, or a newer refresh may own
  // reading_ and read_, which the lines below would reset and run too early.
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto *self = static_cast<ServiceView *>(data);
  self->reading_.reset();
  // Refused or gone, the state stays unknown, and the presses say so.
  if (reply) {
    GVariant *raw = nullptr;
    g_variant_get(reply.get(), "(v)", &raw);
    auto value = sipcall::adopt(raw);
    // A change that came first is newer than this reply.
    if (self->state_.empty() && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
      self->set_state(g_variant_get_string(value.get(), nullptr));
  }
  // Taken out of the member before it runs, so that it may call refresh again. It comes after
  // set_state, so state() already holds the value read, and it runs after a failed read as well.
  if (auto read = std::move(self->read_)) read();
}

void ServiceView::on_properties(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                                GVariant *parameters, gpointer data) {
  auto *self = static_cast<ServiceView *>(data);
  // g_variant_get needs a matching type, so a signal of another shape is dropped first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariant *raw = nullptr;
  g_variant_get(parameters, "(&s@a{sv}@as)", nullptr, &raw, nullptr);
  auto changed = sipcall::adopt(raw);
  const gchar *state = nullptr;
  // A change without State, such as one of "Calls" alone, is neither traced nor passed on.
  if (!g_variant_lookup(changed.get(), "State", "&s", &state)) return;
  // The peer is looked up in this same signal, so the line names one only if "Calls" changed along
  // with State.
  if (self->trace_) self->transcript_.line("trace: state %s%s", state, latest_peer(changed.get()).c_str());
  self->set_state(state);
}

void ServiceView::on_events(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *member,
                            GVariant *parameters, gpointer data) {
  auto *self = static_cast<ServiceView *>(data);
  if (!self->trace_) return;
  // The type is checked along with the name, since the strings are then taken by position: the
  // reason is the third here, the digit below the second.
  if (g_strcmp0(member, "CallEnded") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
    const gchar *reason = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &reason);
    self->transcript_.line("trace: ended (%s)", reason);
  } else if (g_strcmp0(member, "DtmfReceived") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    const gchar *digit = nullptr;
    g_variant_get(parameters, "(&s&s)", nullptr, &digit);
    self->transcript_.line("trace: key %s pressed", digit);
  }
}

void ServiceView::set_state(const std::string &state) {
  // Stored before the owner is told, so a callback that asks state() gets the new value. Equal
  // values are not filtered: a State that repeats is reported again.
  state_ = state;
  if (changed_) changed_(state_);
}

}  // namespace runner
