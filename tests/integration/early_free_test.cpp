// plugin_free with requests outstanding: the instance falls silent at once,
// sends nothing more, and the last completion releases the record (the
// sanitizer and valgrind runs show it is neither used after release nor
// leaked).
#include "testing/gtest/plugin_fixture.h"

namespace {

using fixture::Instance;
using support::Report;
using support::report;

using EarlyFree = fixture::PluginTest;

TEST_F(EarlyFree, OutstandingReplyIsAbsorbedWithoutFollowUp) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  vevo->script("Call", "error", 4, "ringing", 0, true); // would ask for "Answer"
  instance.recorder.clear();

  plugin_start(instance.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 1; }));
  instance.free();
  vevo->release_held();
  bed::iterate_for(200);

  EXPECT_TRUE(instance.recorder.reports().empty());
  EXPECT_EQ(received_methods(), std::vector<std::string>{"Call"});
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(EarlyFree, ServiceKilledAfterFree) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  hold_calls(2);
  instance.recorder.clear();

  plugin_start(instance.get());
  plugin_start(instance.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 2; }));
  instance.free();
  vevo->kill();
  bed::iterate_for(200);
  EXPECT_TRUE(instance.recorder.reports().empty());
}

// A host that frees inside the first of two DONE reports breaks the
// contract; the second completion must still find a live record.
TEST_F(EarlyFree, FreeInsideFirstOfTwoReports) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  vevo->script("Call", "ok", 0, "", 0, true);
  vevo->script("Call", "ok", 0, "", 0, true);
  instance.recorder.clear();
  instance.recorder.on_report = [&](const Report &) { instance.free(); };

  plugin_start(instance.get());
  plugin_start(instance.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 2; }));
  vevo->release_held();
  bed::iterate_for(200);
  EXPECT_EQ(instance.recorder.reports(), std::vector<Report>{report(PLUGIN_STATUS_DONE)});
}

} // namespace
