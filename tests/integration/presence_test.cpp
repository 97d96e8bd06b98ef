// Presence of the call service over a real bus: the watch, the proxy held
// while the service owns its name, and what a start meets meanwhile.
#include "testing/gtest/plugin_fixture.h"

#include <cstdlib>

namespace {

namespace probe = sipcall::probe;

using fixture::Instance;
using support::Report;
using support::report;

const Report kNotStarted = report(PLUGIN_STATUS_ABORTED, "korvo-error-quark", 4, "vevo not started");

using Presence = fixture::PluginTest;

TEST_F(Presence, InitializeTwiceKeepsOneWatch) {
  start_vevo();
  Instance instance;
  plugin_initialize(instance.get());
  const guint watch = probe::watch(instance.get());
  EXPECT_NE(watch, 0u);
  plugin_initialize(instance.get());
  EXPECT_EQ(probe::watch(instance.get()), watch);
  EXPECT_EQ(instance.reports(),
            (std::vector<Report>{report(PLUGIN_STATUS_INITIALIZED), report(PLUGIN_STATUS_INITIALIZED)}));
  ASSERT_TRUE(bed::iterate_until([&] { return probe::service_seen(instance.get()); }));
  EXPECT_NE(probe::proxy(instance.get()), nullptr);
}

TEST_F(Presence, StartBeforeAppearanceIsRefused) {
  start_vevo();
  Instance instance;
  plugin_initialize(instance.get());
  // Reported at once, before the main loop could dispatch the appearance.
  EXPECT_EQ(instance.reports(), std::vector<Report>{report(PLUGIN_STATUS_INITIALIZED)});
  plugin_start(instance.get());
  EXPECT_EQ(instance.reports().back(), kNotStarted);
  EXPECT_TRUE(vevo->received().empty());
}

TEST_F(Presence, ServiceLeavingDropsProxyAndReturnBringsNewOne) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  const GDBusProxy *first = probe::proxy(instance.get());

  vevo->quit();
  ASSERT_TRUE(bed::iterate_until([&] { return !probe::service_seen(instance.get()); }));
  EXPECT_EQ(probe::proxy(instance.get()), nullptr);
  plugin_start(instance.get());
  EXPECT_EQ(instance.reports().back(), kNotStarted);

  start_vevo();
  ASSERT_TRUE(bed::iterate_until([&] { return probe::service_seen(instance.get()); }));
  EXPECT_NE(probe::proxy(instance.get()), first);
  plugin_start(instance.get());
  ASSERT_TRUE(instance.wait_reports(3));
  EXPECT_EQ(instance.reports().back(), report(PLUGIN_STATUS_DONE));
  EXPECT_EQ(vevo->received().size(), 1u);
  EXPECT_TRUE(logs.lines().empty());
}

// However the service goes while a call is outstanding, the host gets one
// final report and the next start works once the service is back.
struct VanishCase {
  const char *name;
  void (bed::Vevo::*leave)();
};

void PrintTo(const VanishCase &c, std::ostream *out) { *out << c.name; }

class VanishWhileOutstanding : public fixture::PluginTest, public testing::WithParamInterface<VanishCase> {};

TEST_P(VanishWhileOutstanding, CountsAsSuccess) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  vevo->script("Call", "error", 6, "never sent", 0, true);
  instance.recorder.clear();

  plugin_start(instance.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 1; }));
  ((*vevo).*GetParam().leave)();
  ASSERT_TRUE(instance.wait_reports(1));
  bed::iterate_for(100);

  EXPECT_EQ(instance.reports(), std::vector<Report>{report(PLUGIN_STATUS_DONE)});
  EXPECT_FALSE(probe::service_seen(instance.get()));
  EXPECT_EQ(probe::requests_outstanding(instance.get()), 0u);
  EXPECT_TRUE(logs.lines().empty()); // the reply was not read

  start_vevo();
  ASSERT_TRUE(bed::iterate_until([&] { return probe::service_seen(instance.get()); }));
  plugin_start(instance.get());
  ASSERT_TRUE(instance.wait_reports(2));
  EXPECT_EQ(instance.reports().back(), report(PLUGIN_STATUS_DONE));
  EXPECT_EQ(vevo->received().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, VanishWhileOutstanding,
                         testing::Values(VanishCase{"Killed", &bed::Vevo::kill},
                                         VanishCase{"Disconnected", &bed::Vevo::disconnect}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(Presence, DestroyPendingWhenServiceVanishes) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  hold_calls();
  instance.recorder.clear();

  plugin_start(instance.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 1; }));
  plugin_destroy(instance.get());
  vevo->kill();
  ASSERT_TRUE(instance.wait_reports(1));
  EXPECT_EQ(instance.reports(), std::vector<Report>{report(PLUGIN_STATUS_DESTROYED)});
}

// The appearance is already queued when the bus goes down, so the proxy is
// created on a closed connection and fails.
TEST_F(Presence, FailedProxySetupIsLoggedAndLeavesServiceAbsent) {
  Instance instance;
  plugin_initialize(instance.get());
  bed::iterate_for(100); // the watch finds nobody
  start_vevo();          // not dispatched yet: the main context has not run
  bus.stop();
  const gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  while (!g_dbus_connection_is_closed(bus.system_connection()) && g_get_monotonic_time() < deadline)
    g_usleep(1000);
  bed::iterate_for(100);

  EXPECT_FALSE(probe::service_seen(instance.get()));
  EXPECT_EQ(probe::proxy(instance.get()), nullptr);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_EQ(logs.lines()[0].message.rfind("Failed to setup DBus proxy: ", 0), 0u) << logs.lines()[0].message;
  plugin_start(instance.get());
  EXPECT_EQ(instance.reports().back(), kNotStarted);
}

class ActivatedPresence : public fixture::PluginTest {
protected:
  ActivatedPresence() : PluginTest(bed::BusOptions{}) {}
};

TEST_F(ActivatedPresence, BusStartsAbsentService) {
  Instance instance;
  instance.initialize_and_wait_present();
  plugin_start(instance.get());
  ASSERT_TRUE(instance.wait_reports(2));
  EXPECT_EQ(instance.reports().back(), report(PLUGIN_STATUS_DONE));
  vevo = bed::Vevo::attach(bus);
  ASSERT_TRUE(vevo);
  EXPECT_EQ(vevo->received(), (std::vector<bed::Received>{{"Call", {fixture::kUri, fixture::kAccount}}}));
}

// No bus at all: the watch reports the name as vanished and every start is
// refused; nothing is logged and nothing crashes.
TEST(NoBus, EveryStartIsRefused) {
  const gchar *saved = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string previous = saved ? saved : "";
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/sipcall-test-bus", TRUE);
  {
    support::LogCapture logs;
    Instance instance;
    plugin_initialize(instance.get());
    bed::iterate_for(200);
    EXPECT_FALSE(probe::service_seen(instance.get()));
    plugin_start(instance.get());
    plugin_start(instance.get());
    EXPECT_EQ(instance.reports(), (std::vector<Report>{report(PLUGIN_STATUS_INITIALIZED), kNotStarted, kNotStarted}));
    EXPECT_TRUE(logs.lines().empty());
  }
  bed::iterate_for(50);
  if (saved)
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), TRUE);
  else
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
