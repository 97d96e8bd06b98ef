// The bus daemon itself goes away under initialized instances: each
// outstanding run ends in one final report, an instance already freed makes
// none, an idle one none either, and every later start is refused. A host
// running the plugin goes on, too.
#include "testing/gtest/plugin_fixture.h"
#include "testing/gtest/runner_process.h"

#include <algorithm>
#include <optional>

namespace {

namespace probe = sipcall::probe;

using fixture::Instance;
using support::Report;
using support::report;

const Report kNotStarted = report(PLUGIN_STATUS_ABORTED, "korvo-error-quark", 4, "vevo not started");

// GDBus fails every call still waiting on a closed connection before it
// emits "closed", which is how the name watch hears of the bus going: so
// each outstanding reply is still read, through the proxy that issued it.
const support::ReportedError kClosed{"g-io-error-quark", G_IO_ERROR_CLOSED, "The connection is closed"};

using BusGone = fixture::PluginTest;

TEST_F(BusGone, EachInstanceEndsOnceAndLaterStartsAreRefused) {
  start_vevo();
  Instance idle;
  Instance calling;
  Instance hanging_up;
  Instance destroying;
  Instance freed;
  for (Instance *instance : {&idle, &calling, &hanging_up, &destroying, &freed})
    instance->initialize_and_wait_present();

  // Scripts are taken in the order the requests arrive.
  vevo->script("Call", "normal", 0, "", 0, true);
  plugin_start(calling.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 1; }));
  vevo->script("Call", "error", 2, "busy");
  vevo->script("TerminateActiveCalls", "normal", 0, "", 0, true);
  plugin_start(hanging_up.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 3; }));
  hold_calls(2);
  plugin_start(destroying.get());
  plugin_start(freed.get());
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 5; }));
  plugin_destroy(destroying.get());
  freed.recorder.clear();
  freed.free();
  for (Instance *instance : {&idle, &calling, &hanging_up, &destroying})
    instance->recorder.clear();
  logs.clear();

  bus.stop();
  ASSERT_TRUE(bed::iterate_until([&] {
    return !probe::service_seen(idle.get()) && calling.reports().size() == 1 && hanging_up.reports().size() == 1 &&
           destroying.reports().size() == 1;
  })) << "calling " << testing::PrintToString(calling.reports()) << ", hanging up "
      << testing::PrintToString(hanging_up.reports()) << ", destroying "
      << testing::PrintToString(destroying.reports());
  bed::iterate_for(200); // nothing more may follow

  EXPECT_EQ(calling.reports(), std::vector<Report>{report(PLUGIN_STATUS_DONE)});
  EXPECT_EQ(hanging_up.reports(), (std::vector<Report>{Report{PLUGIN_STATUS_DONE, kClosed}}));
  EXPECT_EQ(destroying.reports(), std::vector<Report>{report(PLUGIN_STATUS_DESTROYED)});
  EXPECT_TRUE(idle.reports().empty());
  EXPECT_TRUE(freed.recorder.reports().empty());
  // One line per reply read, in the order GDBus fails the calls, which is
  // not the order they went out in.
  std::vector<std::string> lines;
  for (const auto &line : logs.lines()) {
    EXPECT_EQ(line.level, G_LOG_LEVEL_WARNING) << line;
    lines.push_back(line.message);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Failed to finish TerminateActiveCall action (The connection is closed)",
                                             "Failed to finish make call action (The connection is closed)",
                                             "Failed to finish make call action (The connection is closed)"}));

  for (Instance *instance : {&idle, &calling, &hanging_up}) {
    EXPECT_FALSE(probe::service_seen(instance->get()));
    EXPECT_EQ(probe::proxy(instance->get()), nullptr);
    EXPECT_EQ(probe::requests_outstanding(instance->get()), 0u);
    EXPECT_FALSE(plugin_check_running(instance->get()));
    instance->recorder.clear();
    plugin_start(instance->get());
    EXPECT_EQ(instance->reports(), std::vector<Report>{kNotStarted});
  }
}

// ---------------------------------------------------------------------------

constexpr char kRefused[] = "status ABORTED error korvo-error-quark 4: vevo not started";

bool is_final(const std::string &line) {
  return line.rfind("status DONE", 0) == 0 || line.rfind("status ABORTED", 0) == 0;
}

class RunnerBusGone : public fixture::PluginTest {
protected:
  std::vector<std::string> finals() const {
    std::vector<std::string> found;
    for (const auto &line : runner->lines())
      if (is_final(line))
        found.push_back(line);
    return found;
  }

  ScratchDir dir;
  std::optional<RunnerProcess> runner;
};

// runner_bus_test shows the runner outliving its bus while idle; here a
// press is outstanding when the bus goes.
TEST_F(RunnerBusGone, OutstandingPressEndsOnceAndTheNextIsRefused) {
  start_vevo();
  ASSERT_TRUE(vevo);
  hold_calls();
  runner.emplace(std::vector<std::string>{"--no-timestamps", "--bus", bus.address(), "--plugin", SIPCALL_PLUGIN_PATH,
                                          "--config", dir.write("action.xml", support::kActionXml), "--param",
                                          std::string("sip_uri=") + fixture::kUri});
  ASSERT_TRUE(runner->wait_for_line("status INITIALIZED")) << runner->out();
  // The plugin sees the service on its own connection a moment after the
  // runner has started.
  for (int attempt = 0; attempt < 50 && vevo->received().empty(); attempt++) {
    runner->press();
    ASSERT_TRUE(bed::iterate_until([&] { return !finals().empty() || !vevo->received().empty(); })) << runner->out();
    if (vevo->received().empty()) {
      ASSERT_EQ(finals().back(), kRefused);
      bed::iterate_for(50);
    }
  }
  ASSERT_EQ(vevo->received().size(), 1u) << runner->out();
  const size_t finals_before = finals().size();

  bus.stop();
  ASSERT_TRUE(bed::iterate_until([&] { return finals().size() == finals_before + 1; })) << runner->out();
  EXPECT_EQ(finals().back(), "status DONE") << runner->out();

  runner->press();
  ASSERT_TRUE(bed::iterate_until([&] { return finals().size() == finals_before + 2; })) << runner->out();
  EXPECT_EQ(finals().back(), kRefused);
  runner->close_input();
  EXPECT_EQ(runner->wait_exit(), 0) << runner->err();
  EXPECT_TRUE(runner->wait_for_line("status DESTROYED", 1, 0)) << runner->out();
}

} // namespace
