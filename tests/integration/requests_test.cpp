// Call requests over a real bus: how each reply of the call service is
// acted on, what the host is told, and the entry points around a run.
#include "korvo.h"
#include "testing/gtest/plugin_fixture.h"

#include <functional>

namespace {

namespace probe = sipcall::probe;

using fixture::Instance;
using support::critical;
using support::LogLine;
using support::Report;
using support::report;
using support::warning;

// Error domain of the service. The rows for failed follow-ups expect it in the host's report, so
// the remote error has to arrive with its own domain and code.
const char kVevoDomain[] = "vevo-error-quark";

// The message of a service error as GDBus hands it to the caller: the
// remote error's name comes first, with the code written unsigned.
std::string remote(int code, const std::string &text) {
  // A D-Bus error name can hold no dash, so GDBus writes each one in the quark as _2d. The cast
  // matters for negative codes: -3 becomes Code4294967293.
  return "GDBus.Error:org.gtk.GDBus.UnmappedGError.Quark._vevo_2derror_2dquark.Code" +
         std::to_string(static_cast<guint>(code)) + ": " + text;
}

// One row of the table: what the service is told to answer, then everything expected from it. The
// lists are compared whole and in order, so an empty logs means that nothing may be logged.
struct ReplyCase {
  const char *name;
  std::function<void(bed::Vevo &)> prepare; // what the service will answer
  // Decides only what follows code 2: true hangs up the active call, false ends the run after
  // Call. Code 4 is answered either way.
  bool alternate_call_terminate;
  std::vector<std::string> received;
  Report final_report;
  std::vector<LogLine> logs;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.name; }

// The lambda captures by copy because it runs in the test body, long after these arguments are
// gone. The default message shows up in no expectation, since the rows that use it expect neither
// a log line nor an error.
auto call_fails(int code, std::string message = "refused") {
  return [=](bed::Vevo &vevo) { vevo.script("Call", "error", code, message); };
}

// "Answer" then finds a call to answer.
auto rings_and_call_fails(int code) {
  return [=](bed::Vevo &vevo) {
    vevo.ring();
    vevo.script("Call", "error", code, "ringing");
  };
}

// A row for a code with no follow-up that is worth a warning: the host still gets a plain DONE,
// and the error goes to the log alone. The text scripted here and the one in the expected warning
// must stay the same.
ReplyCase logged(const char *name, int code) {
  return {name, call_fails(code, "no luck"), true, {"Call"}, report(PLUGIN_STATUS_DONE),
          {warning("Failed to finish make call action (" + remote(code, "no luck") + ")")}};
}

// A row for a code that ends the run quietly, with DONE for the host, no follow-up and no log
// line.
ReplyCase silent(const char *name, int code) {
  return {name, call_fails(code), true, {"Call"}, report(PLUGIN_STATUS_DONE), {}};
}

// Covers codes 0 to 9 and a negative one, then errors from outside the service's domain, then
// follow-ups that fail themselves. Each name becomes part of a test's name, so it must be unique
// and hold only letters, digits and underscores.
std::vector<ReplyCase> reply_cases() {
  return {
      {"Success", [](bed::Vevo &) {}, true, {"Call"}, report(PLUGIN_STATUS_DONE), {}},
      logged("Code0", 0),
      logged("Code1", 1),
      {"Code2HangsUp", call_fails(2), true, {"Call", "TerminateActiveCalls"}, report(PLUGIN_STATUS_DONE), {}},
      {"Code2WithoutAlternating", call_fails(2), false, {"Call"}, report(PLUGIN_STATUS_DONE), {}},
      silent("Code3", 3),
      {"Code4Answers", rings_and_call_fails(4), true, {"Call", "Answer"}, report(PLUGIN_STATUS_DONE), {}},
      {"Code4AnswersWithoutAlternating", rings_and_call_fails(4), false, {"Call", "Answer"}, report(PLUGIN_STATUS_DONE), {}},
      silent("Code5", 5),
      logged("Code6", 6),
      silent("Code7", 7),
      silent("Code8", 8),
      logged("Code9", 9),
      logged("NegativeCode", -3),
      {"EmptyMessage", call_fails(1, ""), true, {"Call"}, report(PLUGIN_STATUS_DONE),
       {warning("Failed to finish make call action (" + remote(1, "") + ")")}},
      // Only the number decides: the bus's own errors carry 2 and 4 too.
      {"Code2OfOtherDomain",
       [](bed::Vevo &vevo) { vevo.script("Call", "dbus-error", 0, "org.freedesktop.DBus.Error.ServiceUnknown"); },
       true, {"Call", "TerminateActiveCalls"}, report(PLUGIN_STATUS_DONE), {}},
      {"Code4OfOtherDomain",
       [](bed::Vevo &vevo) {
         vevo.ring();
         // The name in the message argument sets the code here, not the 0: GDBus maps NoReply to
         // its own error number 4, which leads to Answer just as the service's 4 does.
         vevo.script("Call", "dbus-error", 0, "org.freedesktop.DBus.Error.NoReply");
       },
       true,
       {"Call", "Answer"}, report(PLUGIN_STATUS_DONE), {}},
      // The service's own state: a call ringing.
      {"RingingCallIsAnswered", [](bed::Vevo &vevo) { vevo.ring(); }, true, {"Call", "Answer"},
       report(PLUGIN_STATUS_DONE), {}},
      // A failed follow-up is the one error the host receives.
      {"HangUpFails",
       [](bed::Vevo &vevo) {
         // Two errors in a row: 2 makes the plugin hang up, and the hang-up then fails with 7.
         // From Call a 7 would be silent, but from a follow-up it is both logged and handed to the
         // host.
         vevo.script("Call", "error", 2, "busy");
         vevo.script("TerminateActiveCalls", "error", 7, "line jammed");
       },
       true, {"Call", "TerminateActiveCalls"}, report(PLUGIN_STATUS_DONE, kVevoDomain, 7, remote(7, "line jammed")),
       {warning("Failed to finish TerminateActiveCall action (" + remote(7, "line jammed") + ")")}},
      {"AnswerFails",
       [](bed::Vevo &vevo) {
         // No ring is needed, as Answer is scripted to fail anyway. Its code 2 is not acted on
         // like a 2 from Call: no TerminateActiveCalls follows.
         vevo.script("Call", "error", 4, "ringing");
         vevo.script("Answer", "error", 2, "caller hung up");
       },
       true, {"Call", "Answer"}, report(PLUGIN_STATUS_DONE, kVevoDomain, 2, remote(2, "caller hung up")),
       {warning("Failed to finish AnswerRingingCall action (" + remote(2, "caller hung up") + ")")}},
  };
}

class ReplyTable : public fixture::PluginTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, ActsOnReplyCode) {
  const ReplyCase &c = GetParam();
  start_vevo();
  Instance instance({{"sip_uri", fixture::kUri},
                     {"sip_account_id", fixture::kAccount},
                     {"alternate_call_terminate", c.alternate_call_terminate ? "1" : "0"}});
  instance.initialize_and_wait_present();
  c.prepare(*vevo);
  // wait_reports counts every report since the last clear, so the INITIALIZED one left in place
  // would satisfy the wait below before the call had finished.
  instance.recorder.clear();
  logs.clear();

  plugin_start(instance.get());
  ASSERT_TRUE(instance.wait_reports(1));
  bed::iterate_for(50); // nothing more may follow

  EXPECT_EQ(instance.reports(), std::vector<Report>{c.final_report});
  EXPECT_EQ(received_methods(), c.received);
  EXPECT_EQ(logs.lines(), c.logs);
  EXPECT_FALSE(plugin_check_running(instance.get()));
  EXPECT_EQ(probe::requests_outstanding(instance.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyTable, testing::ValuesIn(reply_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

using Requests = fixture::PluginTest;

TEST_F(Requests, CallCarriesArgumentsAndRunningFlagFollowsTheRequest) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  // Starts as true so that the check below fails if the callback never runs.
  bool running_inside_report = true;
  instance.recorder.on_report = [&](const Report &) { running_inside_report = plugin_check_running(instance.get()); };

  EXPECT_FALSE(plugin_check_running(instance.get()));
  plugin_start(instance.get());
  // The reply is handled only when the main loop runs, and nothing has iterated it since the
  // start, so these two checks cannot race with the completion.
  EXPECT_TRUE(plugin_check_running(instance.get()));
  EXPECT_EQ(probe::requests_outstanding(instance.get()), 1u);
  ASSERT_TRUE(instance.wait_reports(2));

  EXPECT_FALSE(running_inside_report);
  EXPECT_EQ(instance.reports(), (std::vector<Report>{report(PLUGIN_STATUS_INITIALIZED), report(PLUGIN_STATUS_DONE)}));
  EXPECT_EQ(vevo->received(),
            (std::vector<bed::Received>{{"Call", {fixture::kUri, fixture::kAccount}}}));
  EXPECT_EQ(vevo->state(), "active");

  // call_args stays the instance's and serves the next start as well.
  plugin_start(instance.get());
  // The third report in total. The first call is still active, so this Call is refused with 2 and
  // the plugin hangs up, which leaves the service idle.
  ASSERT_TRUE(instance.wait_reports(3));
  EXPECT_EQ(received_methods(), (std::vector<std::string>{"Call", "Call", "TerminateActiveCalls"}));
  EXPECT_EQ(vevo->state(), "idle");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Requests, AbsentServiceRefusesAtOnce) {
  Instance instance;
  plugin_initialize(instance.get());
  // Gives the watch time to find that nobody owns the name, so the refusal below comes from a
  // known absence and not from a start made too early.
  bed::iterate_for(100);
  instance.recorder.clear();

  plugin_start(instance.get());
  // Reported from inside plugin_start, and nothing else changed.
  EXPECT_EQ(instance.reports(), (std::vector<Report>{report(PLUGIN_STATUS_ABORTED, "korvo-error-quark", 4,
                                                            "vevo not started")}));
  EXPECT_FALSE(plugin_check_running(instance.get()));
  EXPECT_EQ(probe::requests_outstanding(instance.get()), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Requests, ReportOnlyEntryPointsLeaveOutstandingCallAlone) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  hold_calls();
  instance.recorder.clear();

  plugin_validate(instance.get());
  plugin_start(instance.get());
  // Wait until the service holds the Call, so that stop and abort meet a request that is really
  // under way.
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 1; }));
  plugin_stop(instance.get());
  plugin_abort(instance.get());
  EXPECT_EQ(instance.reports(), (std::vector<Report>{report(PLUGIN_STATUS_VALIDATED), report(PLUGIN_STATUS_STOPPED),
                                                     report(PLUGIN_STATUS_ABORTED)}));
  // Stop and abort have reported but cancelled nothing: the request still runs, and its DONE comes
  // as the fourth report once the reply is released.
  EXPECT_TRUE(plugin_check_running(instance.get()));

  vevo->release_held();
  ASSERT_TRUE(instance.wait_reports(4));
  EXPECT_EQ(instance.reports().back(), report(PLUGIN_STATUS_DONE));
}

TEST_F(Requests, TwoStartsInFlightReportTwice) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  // Both replies are held back, so neither request can complete before the other has been sent.
  hold_calls(2);
  instance.recorder.clear();
  std::vector<std::pair<bool, guint>> seen; // running and pending inside each report
  instance.recorder.on_report = [&](const Report &) {
    seen.emplace_back(plugin_check_running(instance.get()), probe::requests_outstanding(instance.get()));
  };

  plugin_start(instance.get());
  plugin_start(instance.get());
  EXPECT_EQ(probe::requests_outstanding(instance.get()), 2u);
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 2; }));
  vevo->release_held();
  ASSERT_TRUE(instance.wait_reports(2));

  // The first completion clears running although one request is still
  // counted; the second finds the call active and hangs up.
  EXPECT_EQ(instance.reports(), (std::vector<Report>{report(PLUGIN_STATUS_DONE), report(PLUGIN_STATUS_DONE)}));
  // The count drops before the report is made: from 2 to 1 at the first DONE, and to 0 at the
  // second, after its hang-up. Running is a flag and not a count, so the first completion already
  // clears it.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, guint>>{{false, 1u}, {false, 0u}}));
  EXPECT_EQ(received_methods(), (std::vector<std::string>{"Call", "Call", "TerminateActiveCalls"}));
}

TEST_F(Requests, DestroyWithNothingOutstandingReportsAtOnce) {
  Instance instance;
  // Neither initialized nor started, and the main loop is not run: the report has to come from
  // inside plugin_destroy.
  plugin_destroy(instance.get());
  EXPECT_EQ(instance.reports(), std::vector<Report>{report(PLUGIN_STATUS_DESTROYED)});
}

// Each prepare must hold back the reply to Call, so that the destroy comes while the request is
// outstanding.
struct DeferredCase {
  const char *name;
  std::function<void(bed::Vevo &)> prepare;
  std::vector<std::string> received;
};

void PrintTo(const DeferredCase &c, std::ostream *out) { *out << c.name; }

class DeferredDestroy : public fixture::PluginTest, public testing::WithParamInterface<DeferredCase> {};

// Destroy waits for the request, and for any follow-up, to finish. The host then gets a single
// DESTROYED, with no DONE and no error, even where Call or Answer failed.
TEST_P(DeferredDestroy, ReportsDestroyedInsteadOfDone) {
  start_vevo();
  Instance instance;
  instance.initialize_and_wait_present();
  GetParam().prepare(*vevo);
  instance.recorder.clear();
  // A host may free the instance from inside the DESTROYED report.
  instance.recorder.on_report = [&](const Report &r) {
    // From here on the test reads only the recorded reports and never passes the freed instance to
    // the plugin.
    if (r.status == PLUGIN_STATUS_DESTROYED)
      instance.free();
  };

  plugin_start(instance.get());
  plugin_destroy(instance.get());
  EXPECT_TRUE(instance.reports().empty());
  // The reply can be released only once the service has received the Call and is holding it.
  ASSERT_TRUE(bed::iterate_until([&] { return !vevo->received().empty(); }));
  vevo->release_held();
  ASSERT_TRUE(instance.wait_reports(1));
  // Runs the loop on, so that a second report or a late use of the freed instance would show.
  bed::iterate_for(50);

  EXPECT_EQ(instance.reports(), std::vector<Report>{report(PLUGIN_STATUS_DESTROYED)});
  EXPECT_EQ(received_methods(), GetParam().received);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredDestroy,
    testing::Values(
        DeferredCase{"CallSucceeds", [](bed::Vevo &v) { v.script("Call", "normal", 0, "", 0, true); }, {"Call"}},
        DeferredCase{"CallFails", [](bed::Vevo &v) { v.script("Call", "error", 9, "x", 0, true); }, {"Call"}},
        DeferredCase{"FollowUpStillSent",
                     [](bed::Vevo &v) {
                       // The held 4 arrives after the destroy and still leads to Answer, so the
                       // ringing call is not left alone. The error from Answer is kept from the
                       // host.
                       v.script("Call", "error", 4, "ringing", 0, true);
                       v.script("Answer", "error", 1, "gone");
                     },
                     {"Call", "Answer"}}),
    [](const auto &test) { return std::string(test.param.name); });

} // namespace
