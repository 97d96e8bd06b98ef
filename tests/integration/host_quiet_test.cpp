// What a host's connection receives during a whole call's life, counted on
// that connection itself: the replies to the plugin's requests and nothing
// else, while another client that subscribes to the service's properties
// and signals gets each change. The plugin's proxy subscribes to the
// signals of the service's interface only, and loads no properties; the
// service's PropertiesChanged and CallEnded are on other interfaces.
#include <cstdio>

#include "common/contract.h"
#include "testing/gtest/plugin_fixture.h"

namespace {

using fixture::Instance;

// Counts what one connection receives, on GDBus's worker thread, before any
// handler of the connection's sees it.
class Received {
 public:
  explicit Received(GDBusConnection *connection) : connection_(connection) {
    g_mutex_init(&lock_);
    filter_ = g_dbus_connection_add_filter(connection, on_message, this, nullptr);
  }
  ~Received() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_mutex_clear(&lock_);
  }
  Received(const Received &) = delete;
  Received &operator=(const Received &) = delete;

  struct Counts {
    unsigned requests_sent = 0;  // method calls to anyone
    unsigned replies = 0;        // returns and errors
    unsigned signals = 0;
    std::string signal_names;    // "interface.member" of each signal, for the failure's message
  };
  Counts counts() {
    g_mutex_lock(&lock_);
    Counts copy = counts_;
    g_mutex_unlock(&lock_);
    return copy;
  }

 private:
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) {
    auto *self = static_cast<Received *>(data);
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    g_mutex_lock(&self->lock_);
    if (!incoming) {
      if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) self->counts_.requests_sent++;
    } else if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
      self->counts_.signals++;
      self->counts_.signal_names += std::string(" ") + g_dbus_message_get_interface(message) + "." +
                                    g_dbus_message_get_member(message);
    } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
      self->counts_.replies++;
    }
    g_mutex_unlock(&self->lock_);
    return message;
  }

  GDBusConnection *connection_;  // not owned; outlives the counter
  guint filter_ = 0;
  GMutex lock_;
  Counts counts_;  // under lock_
};

// A client of the kind a display or a bridge is: subscribed to every
// signal the service sends.
guint subscribe_all(GDBusConnection *connection) {
  return g_dbus_connection_signal_subscribe(
      connection, sipcall::contract::kBusName, nullptr, nullptr, sipcall::contract::kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                                   GVariant *, gpointer) {},
      nullptr, nullptr);
}

using HostQuiet = fixture::PluginTest;

TEST_F(HostQuiet, ACallsWholeLifeBringsTheHostOnlyItsReplies) {
  start_vevo();
  sipcall::Owned<GError> error;
  auto watcher = harness::connect_private(bus.address(), sipcall::out(error));
  ASSERT_TRUE(watcher) << error->message;
  const guint subscription = subscribe_all(watcher.get());
  Instance instance;
  instance.initialize_and_wait_present();
  // The subscription's AddMatch is through before anything is counted.
  sipcall::adopt(g_dbus_connection_call_sync(watcher.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  bed::iterate_for(50);

  Received host(bus.system_connection());
  Received client(watcher.get());
  // Placed, then a ring on top: Call meets 2, since the established call
  // comes first, and hangs it up (the stand-in's ring rings on); then 4
  // and answers; then 2 and hangs up; then placed once more.
  size_t reports = instance.reports().size();
  auto press = [&] {
    plugin_start(instance.get());
    ASSERT_TRUE(instance.wait_reports(++reports));
  };
  press();
  vevo->ring();
  press();
  press();
  press();
  press();
  bed::iterate_for(100);  // whatever else might still come
  EXPECT_EQ(received_methods(), (std::vector<std::string>{"Call", "Call", "TerminateActiveCalls", "Call", "Answer",
                                                          "Call", "TerminateActiveCalls", "Call"}));

  const Received::Counts to_host = host.counts();
  const Received::Counts to_client = client.counts();
  std::printf("host's connection: %u requests sent, %u replies and %u signals received; "
              "a subscribed client: %u signals received (%s )\n",
              to_host.requests_sent, to_host.replies, to_host.signals, to_client.signals,
              to_client.signal_names.c_str());
  EXPECT_EQ(to_host.requests_sent, 8u);
  EXPECT_EQ(to_host.replies, 8u);
  EXPECT_EQ(to_host.signals, 0u) << to_host.signal_names;
  // The service did announce the changes: to the client that asked.
  EXPECT_GT(to_client.signals, 0u);
  g_dbus_connection_signal_unsubscribe(watcher.get(), subscription);
}

}  // namespace
