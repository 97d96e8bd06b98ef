// The service goes while a request is outstanding that presence_test does
// not cover: a follow-up ("TerminateActiveCalls" or "Answer") on its way,
// or a service that comes back before the old reply arrives.
//
// When a connection dies, dbus-daemon first announces the loss of its names
// and only then fails the calls the dead connection still owed. So the
// plugin sees the service vanish before the error reply, the reply is not
// read, and the run ends with one DONE without an error, whatever the
// follow-up would have answered. When the service comes back first, the
// reply arrives through the old proxy while a new one is in place, and is
// not read either.
#include "testing/gtest/plugin_fixture.h"

#include <functional>

namespace {

namespace probe = sipcall::probe;

using fixture::Instance;
using support::Report;
using support::report;

enum class Leave { kKilled, kDisconnected, kVanishedAndBack };

struct LeaveCase {
  const char *name;
  std::function<void(bed::Vevo &)> prepare; // scripts a reply that is held
  std::vector<std::string> received;        // requests out when the service goes
  Leave leave;
  bool destroy_first;
  Report final_report;
};

void PrintTo(const LeaveCase &c, std::ostream *out) { *out << c.name; }

void hang_up_held(bed::Vevo &vevo) {
  vevo.script("Call", "error", 2, "busy");
  vevo.script("TerminateActiveCalls", "error", 7, "would reach the host", 0, true);
}

void answer_held(bed::Vevo &vevo) {
  vevo.script("Call", "error", 4, "ringing");
  vevo.script("Answer", "error", 1, "would reach the host", 0, true);
}

// Answered with code 4, which would ask for "Answer" were it read.
void call_held(bed::Vevo &vevo) { vevo.script("Call", "error", 4, "would ask for Answer", 0, true); }

void leave(Leave how, bed::Vevo &vevo, Instance &instance) {
  switch (how) {
  case Leave::kKilled:
    vevo.kill();
    return;
  case Leave::kDisconnected:
    vevo.disconnect();
    return;
  case Leave::kVanishedAndBack: {
    // The name goes and comes back while the process and its held reply
    // stay; the reply then arrives through a proxy the instance no longer
    // holds.
    const GDBusProxy *old_proxy = probe::proxy(instance.get());
    vevo.vanish();
    ASSERT_TRUE(bed::iterate_until([&] { return !probe::service_seen(instance.get()); }));
    vevo.appear();
    ASSERT_TRUE(bed::iterate_until([&] { return probe::service_seen(instance.get()); }));
    ASSERT_NE(probe::proxy(instance.get()), old_proxy);
    vevo.release_held();
    return;
  }
  }
}

const std::vector<std::string> kHangUp{"Call", "TerminateActiveCalls"};
const std::vector<std::string> kAnswer{"Call", "Answer"};
const std::vector<std::string> kCall{"Call"};
const Report kDone = report(PLUGIN_STATUS_DONE);
const Report kDestroyed = report(PLUGIN_STATUS_DESTROYED);

std::vector<LeaveCase> leave_cases() {
  return {
      {"HangUpOutstandingKilled", hang_up_held, kHangUp, Leave::kKilled, false, kDone},
      {"HangUpOutstandingDisconnected", hang_up_held, kHangUp, Leave::kDisconnected, false, kDone},
      {"AnswerOutstandingKilled", answer_held, kAnswer, Leave::kKilled, false, kDone},
      {"AnswerOutstandingKilledWhileDestroying", answer_held, kAnswer, Leave::kKilled, true, kDestroyed},
      {"CallReplyAfterServiceCameBack", call_held, kCall, Leave::kVanishedAndBack, false, kDone},
      {"HangUpReplyAfterServiceCameBack", hang_up_held, kHangUp, Leave::kVanishedAndBack, false, kDone},
      {"AnswerReplyAfterServiceCameBackWhileDestroying", answer_held, kAnswer, Leave::kVanishedAndBack, true,
       kDestroyed},
  };
}

class LeaveWhileOutstanding : public fixture::PluginTest, public testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveWhileOutstanding, OneFinalReportWithoutError) {
  const LeaveCase &c = GetParam();
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  c.prepare(*vevo);
  instance.recorder.clear();
  logs.clear();

  plugin_start(instance.get());
  ASSERT_TRUE(bed::iterate_until([&] { return received_methods() == c.received; })) << testing::PrintToString(
      received_methods());
  if (c.destroy_first)
    plugin_destroy(instance.get());
  EXPECT_TRUE(instance.reports().empty());
  leave(c.leave, *vevo, instance);
  ASSERT_TRUE(instance.wait_reports(1));
  bed::iterate_for(100); // nothing more may follow

  EXPECT_EQ(instance.reports(), std::vector<Report>{c.final_report});
  EXPECT_TRUE(logs.lines().empty()) << testing::PrintToString(logs.lines());
  EXPECT_EQ(probe::requests_outstanding(instance.get()), 0u);
  EXPECT_FALSE(plugin_check_running(instance.get()));
  if (c.leave == Leave::kVanishedAndBack) {
    EXPECT_EQ(received_methods(), c.received); // an unread reply asks for no follow-up
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LeaveWhileOutstanding, testing::ValuesIn(leave_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

} // namespace
