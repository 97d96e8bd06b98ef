// Ten thousand starts while the service keeps giving up and taking back its
// name: starts meet the service present, absent, or in the moment between
// the bus changing and the instance hearing of it, and every one of them
// ends in exactly one final report.
#include "testing/gtest/plugin_fixture.h"

#include <random>

namespace {

namespace probe = sipcall::probe;

using fixture::Instance;
using support::Report;
using support::report;

constexpr int kStarts = 10000;
const Report kNotStarted = report(PLUGIN_STATUS_ABORTED, "korvo-error-quark", 4, "vevo not started");

using PresenceToggling = fixture::PluginTest;

TEST_F(PresenceToggling, EveryStartEndsInOneFinalReport) {
  // Every "Call" succeeds, and with alternating off no reply asks for a
  // follow-up, so no report may carry an error but the refusal.
  vevo = bed::Vevo::spawn(bus, {"--accept-all", "--quiet"});
  ASSERT_TRUE(vevo);
  Instance instance({{"sip_uri", fixture::kUri}, {"alternate_call_terminate", "0"}});
  instance.initialize_and_wait_present();
  instance.recorder.clear();

  // A refusal comes from inside plugin_start, a DONE never does.
  bool starting = false;
  int misplaced = 0;
  instance.recorder.on_report = [&](const Report &r) {
    const bool expected = starting ? r == kNotStarted : r == report(PLUGIN_STATUS_DONE);
    if (!expected && misplaced++ < 10)
      ADD_FAILURE() << (starting ? "inside" : "outside") << " plugin_start: " << testing::PrintToString(r);
  };
  auto finals = [&] { return instance.reports().size(); };

  std::mt19937 random(20261222); // fixed, so a failure replays
  bool present = true;
  int batches_until_toggle = 1;
  int started = 0;
  while (started < kStarts) {
    for (int batch = 1 + random() % 3; batch > 0 && started < kStarts; batch--, started++) {
      starting = true;
      plugin_start(instance.get());
      starting = false;
    }
    if (--batches_until_toggle == 0) {
      present ? vevo->vanish() : vevo->appear();
      present = !present;
      batches_until_toggle = 1 + random() % 4;
    }
    // Either run only what is ready now, so that the next starts race the
    // watch, or let every outstanding request complete.
    if (random() % 2) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    } else {
      ASSERT_TRUE(bed::iterate_until([&] { return finals() == static_cast<size_t>(started); }))
          << finals() << " final reports after " << started << " starts";
    }
  }
  ASSERT_TRUE(bed::iterate_until([&] { return finals() == static_cast<size_t>(kStarts); }))
      << finals() << " final reports after " << kStarts << " starts";
  bed::iterate_for(100); // nothing more may follow

  EXPECT_EQ(finals(), static_cast<size_t>(kStarts));
  EXPECT_EQ(misplaced, 0);
  EXPECT_EQ(probe::requests_outstanding(instance.get()), 0u);
  EXPECT_FALSE(plugin_check_running(instance.get()));
  size_t done = 0;
  for (const auto &r : instance.reports())
    done += r.status == PLUGIN_STATUS_DONE;
  // Both kinds of start really happened.
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, static_cast<size_t>(kStarts));
  EXPECT_TRUE(logs.lines().empty()) << testing::PrintToString(logs.lines());
}

} // namespace
