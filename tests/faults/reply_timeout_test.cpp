// A service that keeps its name and never answers: the plugin leaves the
// proxy's default timeout alone, so each request ends after GDBus's 25 s
// with "Timeout was reached". A "Call" that times out is logged and ends
// without an error; a follow-up that times out hands its error to the host.
//
// The fast way a request goes unanswered, the service leaving with the
// request held, is covered in presence_test and follow_up_vanish_test.
#include "testing/gtest/plugin_fixture.h"

namespace {

namespace probe = sipcall::probe;

using fixture::Instance;
using support::Report;
using support::report;
using support::warning;

constexpr int kWellPastTheTimeoutMs = 40000;

using ReplyTimeout = fixture::PluginTest;

// Both instances wait at the same time, so the test takes one timeout.
TEST_F(ReplyTimeout, CallAndFollowUpEndWithTheProxyTimeout) {
  start_vevo();
  Instance calling;
  Instance hanging_up;
  calling.initialize_and_wait_present();
  hanging_up.initialize_and_wait_present();
  vevo->script("Call", "normal", 0, "", 0, true);
  vevo->script("Call", "error", 2, "busy");
  vevo->script("TerminateActiveCalls", "normal", 0, "", 0, true);
  calling.recorder.clear();
  hanging_up.recorder.clear();

  plugin_start(calling.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 1; }));
  plugin_start(hanging_up.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 3; }));

  ASSERT_TRUE(bed::iterate_until(
      [&] { return calling.reports().size() == 1 && hanging_up.reports().size() == 1; }, kWellPastTheTimeoutMs));
  EXPECT_EQ(calling.reports(), std::vector<Report>{report(PLUGIN_STATUS_DONE)});
  EXPECT_EQ(hanging_up.reports(),
            std::vector<Report>{report(PLUGIN_STATUS_DONE, "g-io-error-quark", G_IO_ERROR_TIMED_OUT, "Timeout was reached")});
  EXPECT_EQ(logs.lines(), (std::vector<support::LogLine>{
                              warning("Failed to finish make call action (Timeout was reached)"),
                              warning("Failed to finish TerminateActiveCall action (Timeout was reached)")}));
  for (Instance *instance : {&calling, &hanging_up}) {
    EXPECT_EQ(probe::requests_outstanding(instance->get()), 0u);
    EXPECT_FALSE(plugin_check_running(instance->get()));
  }
  EXPECT_EQ(received_methods(), (std::vector<std::string>{"Call", "Call", "TerminateActiveCalls"}));
}

} // namespace
