// The runner over a private bus with the call service's stand-in on it:
// what a person pressing the door-bell sees, and how a run ends while a
// request is still outstanding.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/contract.h"
#include "testing/door_bell_action.h"
#include "testing/gtest/bus_bed.h"
#include "testing/gtest/runner_process.h"

namespace {

constexpr char kRefused[] = "status ABORTED error korvo-error-quark 4: vevo not started";
const bed::Received kCall{"Call", {door_bell::kUri, door_bell::kAccount}};

bool is_final(const std::string &line) {
  return line.rfind("status DONE", 0) == 0 || line.rfind("status ABORTED", 0) == 0;
}

bool starts_with(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }
bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The door-bell action on the private bus at @address, with @extra options.
std::vector<std::string> door_bell_args(const std::string &address, const ScratchDir &dir,
                                        const std::vector<std::string> &extra) {
  std::vector<std::string> args{"--bus", address, "--plugin", SIPCALL_PLUGIN_PATH,
                                "--config", dir.write("door-bell.xml", door_bell::kActionXml),
                                "--param", "sip_uri=" + kCall.args[0],
                                "--param", "sip_account_id=" + kCall.args[1]};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::unique_ptr<RunnerProcess> start_runner(const std::string &address, const ScratchDir &dir,
                                            const std::vector<std::string> &extra) {
  auto args = door_bell_args(address, dir, extra);
  args.insert(args.begin(), "--no-timestamps");
  return std::make_unique<RunnerProcess>(args);
}

std::vector<std::string> finals_of(const RunnerProcess &runner) {
  std::vector<std::string> found;
  for (const auto &line : runner.lines())
    if (is_final(line)) found.push_back(line);
  return found;
}

class RunnerOnBus : public testing::Test {
 protected:
  void start(const std::vector<std::string> &extra = {}) { runner_ = start_runner(bus_.address(), dir_, extra); }

  std::vector<std::string> finals() const { return finals_of(*runner_); }

  // The lines from the last "press" on.
  std::vector<std::string> since_last_press() const {
    const auto lines = runner_->lines();
    auto it = lines.end();
    while (it != lines.begin() && (it - 1)->rfind("press ", 0) != 0) --it;
    return {it == lines.begin() ? it : it - 1, lines.end()};
  }

  // The plugin hears of the service coming and going on its own bus
  // connection, a moment after the test does: press until a press gets
  // @report as its final report.
  void press_until(const std::string &report) {
    for (int attempt = 0; attempt < 50; attempt++) {
      const size_t before = finals().size();
      runner_->press();
      ASSERT_TRUE(bed::iterate_until([&] { return finals().size() > before; })) << runner_->out();
      if (finals().back() == report) return;
      bed::iterate_for(100);
    }
    FAIL() << "no press got \"" << report << "\"\n" << runner_->out();
  }

  // Not activatable: a press that slips out to a vanished service fails
  // instead of starting a new one.
  bed::PrivateBus bus_{bed::BusOptions{false}};
  std::unique_ptr<bed::Vevo> vevo_ = bed::Vevo::spawn(bus_);
  ScratchDir dir_;
  std::unique_ptr<RunnerProcess> runner_;
};

TEST_F(RunnerOnBus, PressPlacesTheCallAndIsRefusedWhileTheServiceIsGone) {
  ASSERT_TRUE(vevo_);
  start();
  ASSERT_TRUE(runner_->wait_for_line("status INITIALIZED"));
  press_until("status DONE");
  EXPECT_EQ(vevo_->received(), std::vector<bed::Received>{kCall});

  vevo_->quit();
  press_until(kRefused);
  runner_->close_input();
  EXPECT_EQ(runner_->wait_exit(), 0) << runner_->err();
  const auto tail = since_last_press();
  ASSERT_EQ(tail.size(), 5u) << runner_->out();
  EXPECT_EQ(tail[1], kRefused);
  EXPECT_EQ(tail[2], "outcome " + tail[0].substr(6) + ": refused: korvo-error-quark 4: vevo not started");
  EXPECT_EQ(tail[3], "status DESTROYED");
}

// By default GDBus ends the process when a bus singleton closes; a host
// must outlive its bus.
TEST_F(RunnerOnBus, OutlivesTheBus) {
  ASSERT_TRUE(vevo_);
  start();
  ASSERT_TRUE(runner_->wait_for_line("status INITIALIZED"));
  press_until("status DONE");
  bus_.stop();
  press_until(kRefused);
  runner_->close_input();
  EXPECT_EQ(runner_->wait_exit(), 0) << runner_->err();
  for (const auto &line : runner_->lines()) EXPECT_EQ(line.rfind("note: interrupted", 0), std::string::npos) << line;
}

// Replies take longer than the interval between presses, so a press that
// did not wait would overtake the previous one's report.
TEST_F(RunnerOnBus, WaitEachPressesOnlyAfterThePreviousReport) {
  ASSERT_TRUE(vevo_);
  for (bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "presses from standard input" : "timed presses");
    vevo_->reset();
    if (from_stdin) {
      start({"--wait-each"});
      ASSERT_TRUE(runner_->wait_for_line("status INITIALIZED"));
      press_until("status DONE");
    } else {
      start({"--wait-each", "--fire", "3", "--interval", "100"});
    }
    for (int i = 0; i < 3; i++) vevo_->script("Call", "ok", 0, "", 300, false);
    const size_t presses_before = finals().size();
    if (from_stdin) {
      for (int i = 0; i < 3; i++) runner_->press();
      runner_->close_input();
    }
    ASSERT_EQ(runner_->wait_exit(), 0) << runner_->err();

    std::vector<std::string> sequence;
    for (const auto &line : runner_->lines())
      if (line.rfind("press ", 0) == 0 || is_final(line)) sequence.push_back(line);
    sequence.erase(sequence.begin(), sequence.begin() + 2 * presses_before);
    ASSERT_EQ(sequence.size(), 6u) << runner_->out();
    for (size_t i = 0; i < sequence.size(); i += 2) {
      EXPECT_EQ(sequence[i], "press " + std::to_string(presses_before + i / 2 + 1)) << runner_->out();
      EXPECT_TRUE(is_final(sequence[i + 1])) << runner_->out();
    }
  }
}

// -- waiting for the service, tracing, escaping ------------------------------------

TEST_F(RunnerOnBus, WaitServiceGivesUpWhenTheServiceNeverComes) {
  ASSERT_TRUE(vevo_);
  vevo_->quit();
  start({"--wait-service=300"});
  EXPECT_EQ(runner_->wait_exit(), 8) << runner_->err();
  const auto lines = runner_->lines();
  ASSERT_GE(lines.size(), 3u) << runner_->out();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{
                "status VALIDATED", "status INITIALIZED",
                "note: the call service (" SIPCALL_BUS_NAME ") was not seen within 300 ms; no press is made"}));
  for (const auto &line : lines) EXPECT_FALSE(starts_with(line, "press ")) << line;
}

// The wait gives up no earlier than asked, by the runner's own clock: from
// the instance's initialisation, where the wait begins, to the note that
// ends it. Just under two seconds, so that a wait cut to whole seconds gives
// up early even if it ends on GLib's coarse ticks of a second.
TEST(RunnerOnABusWithoutTheService, WaitServiceGivesUpNoEarlierThanAsked) {
  bed::PrivateBus bus{bed::BusOptions{false}};
  ScratchDir dir;
  RunnerProcess runner(door_bell_args(bus.address(), dir, {"--wait-service=1999"}));
  EXPECT_EQ(runner.wait_exit(), 8) << runner.err();
  std::map<std::string, long> at_ms;  // each line's time, "[   1.999] " taken off
  for (const auto &line : runner.lines()) {
    long seconds = 0, ms = 0;
    int text = 0;
    if (std::sscanf(line.c_str(), "[%ld.%ld] %n", &seconds, &ms, &text) == 2 && text > 0)
      at_ms.emplace(line.substr(text), seconds * 1000 + ms);
  }
  const std::string note = "note: the call service (" SIPCALL_BUS_NAME ") was not seen within 1999 ms; no press is made";
  ASSERT_EQ(at_ms.count("status INITIALIZED"), 1u) << runner.out();
  ASSERT_EQ(at_ms.count(note), 1u) << runner.out();
  EXPECT_GE(at_ms[note] - at_ms["status INITIALIZED"], 1999) << runner.out();
}

// The lines of each press, from its "press N" line to its "outcome N:".
std::vector<std::vector<std::string>> by_press(const std::vector<std::string> &lines) {
  std::vector<std::vector<std::string>> presses;
  bool open = false;
  for (const auto &line : lines) {
    if (starts_with(line, "press ")) {
      presses.emplace_back();
      open = true;
    }
    if (!open) continue;
    presses.back().push_back(line);
    if (starts_with(line, "outcome ")) open = false;
  }
  return presses;
}

// The first press places the call, the second finds it active and hangs up.
const std::vector<std::string> kTracedCall{"press 1", "trace: state active (" + kCall.args[0] + ")", "status DONE",
                                           "outcome 1: called " + kCall.args[0]};
const std::vector<std::string> kTracedHangUp{"press 2", "trace: state idle", "trace: ended (Connection reset by user)",
                                             "status DONE", "outcome 2: hung up"};

// Each press's changes of the service's state stand between its "press"
// line and its report, from the signals alone (the stand-in announces each
// before the reply that caused it), and its outcome follows: a call
// placed, a call hung up, a ringing call answered.
TEST_F(RunnerOnBus, TraceAndOutcomeOfEachPress) {
  ASSERT_TRUE(vevo_);
  start({"--trace", "--wait-service"});
  const std::vector<std::string> outcomes{kTracedCall.back(), kTracedHangUp.back(), "outcome 3: answered"};
  for (const auto &outcome : outcomes) {
    if (&outcome == &outcomes.back()) {
      vevo_->ring();
      ASSERT_TRUE(runner_->wait_for_line("trace: state ringing")) << runner_->out();
    }
    runner_->press();
    ASSERT_TRUE(runner_->wait_for_line(outcome)) << runner_->out();
  }
  runner_->close_input();
  ASSERT_EQ(runner_->wait_exit(), 0) << runner_->err();
  EXPECT_EQ(by_press(runner_->lines()),
            (std::vector<std::vector<std::string>>{
                kTracedCall, kTracedHangUp, {"press 3", "trace: state active", "status DONE", "outcome 3: answered"}}))
      << runner_->out();
}

// Presses piped in at once, as the man page's example does: each waits for
// the one before, so that its trace stands under it and not under the last.
TEST_F(RunnerOnBus, TraceOfPipedPressesStandsUnderEachPress) {
  ASSERT_TRUE(vevo_);
  start({"--trace", "--wait-service"});
  runner_->press();
  runner_->press();
  runner_->close_input();
  ASSERT_EQ(runner_->wait_exit(), 0) << runner_->err();
  EXPECT_EQ(by_press(runner_->lines()), (std::vector<std::vector<std::string>>{kTracedCall, kTracedHangUp}))
      << runner_->out();
}

// A service's message may hold anything: in the transcript it can neither
// start a line of its own nor reach the terminal.
TEST_F(RunnerOnBus, ServiceMessagesAreEscapedAndStrictCountsTheRefusedCallAndTheFailedFollowUp) {
  ASSERT_TRUE(vevo_);
  // Waiting, so that no press is refused for want of the service.
  start({"--strict", "--wait-service"});
  // Logged by the plugin, relayed by the runner.
  vevo_->script("Call", "error", 1, "busy\nstatus DONE\x1b[2J");
  runner_->press();
  ASSERT_TRUE(runner_->wait_for_line("status DONE")) << runner_->out();
  runner_->press();
  ASSERT_TRUE(runner_->wait_for_line("status DONE", 2)) << runner_->out();
  // The call is active: the press hangs up, and the hang-up's error comes with the report.
  vevo_->script("TerminateActiveCalls", "error", 9, "gone\r\nstatus DONE");
  runner_->press();
  ASSERT_TRUE(bed::iterate_until([&] { return finals().size() == 3; })) << runner_->out();
  runner_->close_input();
  EXPECT_EQ(runner_->wait_exit(), 9) << runner_->err();

  const std::string out = runner_->out();
  EXPECT_EQ(out.find_first_of("\x1b\r"), std::string::npos) << out;
  std::string logged;
  for (const auto &line : runner_->lines())
    if (starts_with(line, "log warning: Failed to finish make call action (")) logged = line;
  EXPECT_TRUE(ends_with(logged, ": busy\\nstatus DONE\\x1B[2J)")) << out;
  const std::string failed = finals().back();
  EXPECT_TRUE(starts_with(failed, "status DONE error ")) << failed;
  EXPECT_TRUE(ends_with(failed, ": gone\\r\\nstatus DONE")) << failed;
  // The refused Call was DONE without an error, yet failed: --strict counts
  // it, with the warning's text, and the outcome says so at once.
  EXPECT_TRUE(runner_->wait_for_line("note: --strict: 0 ABORTED, 1 DONE with an error, 1 DONE after a warning")) << out;
  std::string outcome, noted;
  for (const auto &line : runner_->lines()) {
    if (starts_with(line, "outcome 1: ")) outcome = line;
    if (starts_with(line, "note: --strict: press 1: ")) noted = line;
  }
  EXPECT_EQ(outcome, "outcome 1: failed: " + logged.substr(std::string("log warning: ").size())) << out;
  EXPECT_EQ(noted, "note: --strict: press 1: " + logged.substr(std::string("log warning: ").size())) << out;
}

// What a newcomer does on the demo's bus: start the runner and pipe the
// presses in at once. The bus starts the service on the plugin's request.
TEST(RunnerOnActivatableBus, WaitServiceThenPipedPressesPlaceCalls) {
  bed::PrivateBus bus;
  ScratchDir dir;
  auto runner = start_runner(bus.address(), dir, {"--wait-service"});
  runner->press();
  runner->press();
  runner->close_input();
  ASSERT_EQ(runner->wait_exit(), 0) << runner->err();
  EXPECT_EQ(finals_of(*runner), (std::vector<std::string>{"status DONE", "status DONE"})) << runner->out();
  auto vevo = bed::Vevo::attach(bus);
  ASSERT_TRUE(vevo);
  EXPECT_EQ(vevo->received(), (std::vector<bed::Received>{kCall, kCall, {"TerminateActiveCalls", {}}}));
}

// On a bus that starts the service, the plugin's watch asks for the owner
// only once the bus has answered its request to start it: the runner's
// wait, one round trip short, let the first press out before the plugin had
// seen the service in about one run in twelve. So many runs, each a press
// piped in at once and a service the plugin's request starts anew.
TEST(RunnerOnActivatableBus, NoPressAfterTheWaitIsRefused) {
  bed::PrivateBus bus;
  ScratchDir dir;
  for (int run = 0; run < 100; run++) {
    SCOPED_TRACE(run);
    auto runner = start_runner(bus.address(), dir, {"--wait-service"});
    runner->press();
    runner->close_input();
    ASSERT_EQ(runner->wait_exit(), 0) << runner->err();
    ASSERT_EQ(finals_of(*runner), std::vector<std::string>{"status DONE"}) << runner->out();
    auto vevo = bed::Vevo::attach(bus);
    ASSERT_TRUE(vevo);
    vevo->quit();
  }
}

// A bus of the test's own whose policy refuses monitoring, as the system bus
// refuses a user who is not root.
constexpr char kRefusingBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
</busconfig>
)";

// The trace needs no monitor: where the bus refuses one, as the system bus
// refuses every user but root, it has nothing to say about it.
TEST(RunnerOnARefusingBus, TraceNeedsNoMonitor) {
  ScratchDir dir;
  sipcall::Owned<GError> error;
  harness::BusOptions options;
  options.config_file = dir.write("bus.conf", kRefusingBusConfig);
  auto bus = harness::Bus::start(options, sipcall::out(error));
  ASSERT_TRUE(bus) << error->message;

  RunnerProcess runner({"--no-timestamps", "--bus", bus->address(), "--plugin", SIPCALL_PLUGIN_PATH, "--config",
                        dir.write("door-bell.xml", door_bell::kActionXml), "--param", "sip_uri=" + kCall.args[0],
                        "--trace", "--fire", "1", "--interval", "0"});
  EXPECT_EQ(runner.wait_exit(), 0) << runner.err();
  const auto lines = runner.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto &line : lines) EXPECT_FALSE(starts_with(line, "note: --trace")) << line;
  EXPECT_EQ(lines.back(), "summary: presses 1, VALIDATED 1, INITIALIZED 1, DONE 0, STOPPED 0, ABORTED 1, DESTROYED 1");
}

// -- ending a run while a request is outstanding ----------------------------------

// --strict fails only a run that would have ended well: an abandoned run
// keeps its own status, although a follow-up failed before it.
TEST_F(RunnerOnBus, StrictLeavesTheStatusOfARunThatEndedBadly) {
  ASSERT_TRUE(vevo_);
  start({"--strict", "--grace", "100"});
  ASSERT_TRUE(runner_->wait_for_line("status INITIALIZED"));
  press_until("status DONE");
  // The call is active: the press hangs up, and the hang-up fails.
  vevo_->script("TerminateActiveCalls", "error", 9, "gone");
  const size_t finals_before = finals().size();
  runner_->press();
  ASSERT_TRUE(bed::iterate_until([&] { return finals().size() > finals_before; })) << runner_->out();
  EXPECT_TRUE(starts_with(finals().back(), "status DONE error ")) << runner_->out();

  // Idle again, so that the next press's Call reaches the script.
  vevo_->end_call("Connection reset by peer");
  vevo_->script("Call", "ok", 0, "", 0, true);
  const size_t received_before = vevo_->received().size();
  runner_->press();
  ASSERT_TRUE(bed::iterate_until([&] { return vevo_->received().size() > received_before; }));
  runner_->send_signal(SIGINT);
  ASSERT_TRUE(runner_->wait_for_line("note: no DESTROYED report yet; leaving the instance unreleased"));
  vevo_->release_held();
  EXPECT_EQ(runner_->wait_exit(), 7) << runner_->out();
}

// A Call that the service refused ends DONE, as a host expects, and only
// the plugin's warning says so: that alone fails a --strict run.
TEST_F(RunnerOnBus, StrictFailsARunWhoseOnlyFaultIsARefusedCall) {
  ASSERT_TRUE(vevo_);
  start({"--strict", "--wait-service"});
  vevo_->script("Call", "error", 1, "busy");
  runner_->press();
  ASSERT_TRUE(runner_->wait_for_line("status DONE")) << runner_->out();
  runner_->close_input();
  EXPECT_EQ(runner_->wait_exit(), 9) << runner_->out();
  EXPECT_TRUE(runner_->wait_for_line("note: --strict: 0 ABORTED, 0 DONE with an error, 1 DONE after a warning"))
      << runner_->out();
}

enum class Ending { kEndOfInput, kSignal, kGraceOver, kSecondSignal };

struct EndingCase {
  const char *name;
  Ending ending;
  int status;
  // The transcript after the held press, summary excluded; "outcome N:" is
  // the held press's, whose number is how many presses it took to see the
  // service, and one.
  std::vector<std::string> after_press;
};
void PrintTo(const EndingCase &ending, std::ostream *out) { *out << ending.name; }

class RunnerEnding : public RunnerOnBus, public testing::WithParamInterface<EndingCase> {};

TEST_P(RunnerEnding, WhileARequestIsOutstanding) {
  ASSERT_TRUE(vevo_);
  // A grace time that only runs out when the case means it to.
  start({"--grace", GetParam().ending == Ending::kGraceOver ? "100" : "60000"});
  ASSERT_TRUE(runner_->wait_for_line("status INITIALIZED"));
  press_until("status DONE");
  // Idle again, so that the next press's Call reaches the script.
  vevo_->end_call("Connection reset by peer");
  vevo_->script("Call", "ok", 0, "", 0, true);
  runner_->press();
  ASSERT_TRUE(bed::iterate_until([&] { return vevo_->received().size() == 2; }));

  switch (GetParam().ending) {
    case Ending::kEndOfInput:
      runner_->close_input();
      break;
    case Ending::kSignal:
      runner_->send_signal(SIGTERM);
      break;
    case Ending::kGraceOver:
      runner_->send_signal(SIGINT);
      ASSERT_TRUE(runner_->wait_for_line("note: no DESTROYED report yet; leaving the instance unreleased"));
      break;
    case Ending::kSecondSignal:
      runner_->send_signal(SIGTERM);
      ASSERT_TRUE(runner_->wait_for_line("note: interrupted, destroying the instance"));
      runner_->send_signal(SIGTERM);
      ASSERT_TRUE(runner_->wait_for_line("note: no DESTROYED report yet; leaving the instance unreleased"));
      break;
  }
  bed::iterate_for(100);  // the runner now waits for the reply, or has gone
  vevo_->release_held();
  EXPECT_EQ(runner_->wait_exit(), GetParam().status) << runner_->err();

  auto tail = since_last_press();
  ASSERT_GE(tail.size(), 2u) << runner_->out();
  EXPECT_EQ(tail.back().rfind("summary: ", 0), 0u) << tail.back();
  std::vector<std::string> after_press = GetParam().after_press;
  for (auto &line : after_press)
    if (starts_with(line, "outcome N:")) line = "outcome " + tail[0].substr(6) + line.substr(9);
  EXPECT_EQ(std::vector<std::string>(tail.begin() + 1, tail.end() - 1), after_press) << runner_->out();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerEnding,
    testing::Values(
        // End of input lets the press finish: its DONE, then destruction.
        EndingCase{"EndOfInputWaitsForTheReport", Ending::kEndOfInput, 0,
                   {"status DONE", "outcome N: called " + kCall.args[0], "status DESTROYED"}},
        // A signal destroys at once; DESTROYED takes the place of DONE.
        EndingCase{"SignalDestroysWhenTheReplyComes", Ending::kSignal, 0,
                   {"note: interrupted, destroying the instance", "status DESTROYED"}},
        EndingCase{"GraceTimeOverAbandonsTheInstance", Ending::kGraceOver, 7,
                   {"note: interrupted, destroying the instance",
                    "note: no DESTROYED report yet; leaving the instance unreleased"}},
        EndingCase{"SecondSignalAbandonsTheInstance", Ending::kSecondSignal, 7,
                   {"note: interrupted, destroying the instance",
                    "note: no DESTROYED report yet; leaving the instance unreleased"}}),
    [](const testing::TestParamInfo<EndingCase> &test) { return test.param.name; });

}  // namespace
