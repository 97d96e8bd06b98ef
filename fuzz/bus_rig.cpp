#include "bus_rig.h"

#include <cstdio>
#include <cstdlib>

#include "common/contract.h"
namespace fuzz {

namespace {

using sipcall::adopt;
using sipcall::Owned;

using sipcall::contract::kBusName;
using sipcall::contract::kControlInterface;
using sipcall::contract::kControlPath;
constexpr int kWaitMs = 5000;

[[noreturn]] void give_up(const char *what, const Owned<GError> &error) {
  std::fprintf(stderr, "bus rig: %s%s%s\n", what, error ? ": " : "", error ? error->message : "");
  std::exit(EXIT_FAILURE);
}

// Polls without touching any main context, so nothing of the plugin runs
// from inside the rig's waits.
bool poll_until(const std::function<bool()> &done) {
  const gint64 deadline = g_get_monotonic_time() + gint64{kWaitMs} * G_TIME_SPAN_MILLISECOND;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline)
      return false;
    g_usleep(G_TIME_SPAN_MILLISECOND);
  }
  return true;
}

std::string owner_of(GDBusConnection *connection) {
  auto reply = adopt(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetNameOwner",
                                                 g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kWaitMs, nullptr, nullptr));
  if (!reply)
    return "";
  const gchar *owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

} // namespace

BusRig::BusRig() : bus_(adopt(g_test_dbus_new(G_TEST_DBUS_NONE))) {
  // No service folder: a call to the vanished name fails instead of
  // starting a second stand-in. GTestDBus takes the daemon down when this
  // process ends, however it ends, and the stand-in leaves with its bus.
  g_test_dbus_up(bus_.get());
  const gchar *address = g_test_dbus_get_bus_address(bus_.get());
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);

  Owned<GError> error;
  control_ = adopt(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, sipcall::out(error)));
  if (!control_)
    give_up("cannot connect to the private bus", error);
  vevo_ = adopt(g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, sipcall::out(error), VEVO_STANDIN_PATH, "--address",
                                 address, "--quiet", nullptr));
  if (!vevo_)
    give_up("cannot run " VEVO_STANDIN_PATH, error);
  if (!poll_until([this] { return !(owner_ = owner_of(control_.get())).empty(); }))
    give_up("the stand-in never owned its name", error);

  system_ = adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, sipcall::out(error)));
  if (!system_)
    give_up("cannot connect to the system bus", error);
  // What a host does: its process must not end when a bus singleton closes.
  g_dbus_connection_set_exit_on_close(system_.get(), FALSE);
}

sipcall::Owned<GVariant> BusRig::control(const char *method, GVariant *args, const char *reply_type) {
  Owned<GError> error;
  // Addressed to the unique name, which stays while the well-known one
  // comes and goes.
  auto reply = adopt(g_dbus_connection_call_sync(control_.get(), owner_.c_str(), kControlPath, kControlInterface,
                                                 method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, kWaitMs, nullptr, sipcall::out(error)));
  if (!reply)
    give_up(method, error);
  return reply;
}

void BusRig::script(const std::string &method, const std::string &outcome, gint32 code, const std::string &message,
                    bool hold) {
  control("Script", g_variant_new("(ssisub)", method.c_str(), outcome.c_str(), code, message.c_str(), 0u, hold));
}

void BusRig::set_present(bool present) {
  if (present == present_)
    return;
  control(present ? "Appear" : "Vanish");
  if (!poll_until([&] { return owner_of(control_.get()) == (present ? owner_ : ""); }))
    give_up(present ? "the stand-in did not take its name back" : "the stand-in kept its name", nullptr);
  present_ = present;
}

unsigned BusRig::follow_ups_received() {
  auto reply = control("Received", nullptr, "(a(sas))");
  auto calls = adopt(g_variant_get_child_value(reply.get(), 0));
  unsigned count = 0;
  for (gsize i = 0; i < g_variant_n_children(calls.get()); i++) {
    const gchar *method = nullptr;
    auto call = adopt(g_variant_get_child_value(calls.get(), i));
    g_variant_get_child(call.get(), 0, "&s", &method);
    count += g_strcmp0(method, "Call") != 0;
  }
  return count;
}

void BusRig::settle(const char *first) {
  for (int round = 0; round < 100; round++) {
    // Messages on one connection keep their order, and so do the stand-in's
    // answers: once this reply is in, every earlier one is too, and GDBus
    // has queued its completion on the main context.
    Owned<GError> error;
    auto reply = adopt(g_dbus_connection_call_sync(system_.get(), owner_.c_str(), kControlPath, kControlInterface,
                                                   round == 0 ? first : "State", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, kWaitMs,
                                                   nullptr, sipcall::out(error)));
    if (!reply)
      give_up("the stand-in did not answer on the system connection", error);
    bool dispatched = false;
    while (g_main_context_iteration(nullptr, FALSE))
      dispatched = true;
    if (!dispatched)
      return;
  }
  give_up("the main context never settled", nullptr);
}

bool BusRig::iterate_until(const std::function<bool()> &done, int timeout_ms) {
  // A tick wakes the blocking iteration, so the deadline is kept.
  auto tick = adopt(g_timeout_source_new(5));
  g_source_set_callback(tick.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick.get(), nullptr);
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * G_TIME_SPAN_MILLISECOND;
  bool satisfied;
  while (!(satisfied = done()) && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(tick.get());
  return satisfied;
}

} // namespace fuzz
