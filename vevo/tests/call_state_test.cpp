#include "standin/call_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vevo::CallState;
using vevo::Reply;

struct Step {
  const char *action;  // "call", "terminate", "answer", "ring" or "reset"
  int code;            // 0: succeeds
  const char *state;   // afterwards
};

// ring() and reset() give no reply to pass on, so they yield a default Reply, which the tables
// expect to be ok with code 0. An unknown action would end there too without touching the calls,
// so a new action needs its own line.
Reply perform(CallState &calls, const std::string &action) {
  if (action == "call") return calls.call();
  if (action == "terminate") return calls.terminate_active_calls();
  if (action == "answer") return calls.answer();
  if (action == "ring") calls.ring();
  if (action == "reset") calls.reset();
  return {};
}

TEST(CallStateTest, FollowsTheLineRules) {
  const struct {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"call from idle", {{"call", 0, "active"}}},
      {"second call while active", {{"call", 0, "active"}, {"call", 2, "active"}}},
      {"call while ringing", {{"ring", 0, "ringing"}, {"call", 4, "ringing"}}},
      {"answer with nothing ringing", {{"answer", 1, "idle"}, {"call", 0, "active"}, {"answer", 1, "active"}}},
      {"answer the ringing call", {{"ring", 0, "ringing"}, {"answer", 0, "active"}, {"answer", 1, "active"}}},
      {"terminate with nothing active", {{"terminate", 0, "idle"}}},
      {"terminate the active call", {{"call", 0, "active"}, {"terminate", 0, "idle"}, {"call", 0, "active"}}},
      {"terminate leaves ringing", {{"ring", 0, "ringing"}, {"terminate", 0, "ringing"}, {"answer", 0, "active"}}},
      // An active call comes first: the ring beside it is no call to answer.
      {"ring on top of an active call",
       {{"call", 0, "active"}, {"ring", 0, "active"}, {"call", 2, "active"}, {"terminate", 0, "ringing"},
        {"answer", 0, "active"}, {"terminate", 0, "idle"}}},
      {"reset from anywhere", {{"call", 0, "active"}, {"ring", 0, "active"}, {"reset", 0, "idle"}, {"call", 0, "active"}}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh object for each case, so that no call leaks from one table row into the next.
    CallState calls;
    for (const Step &step : test.steps) {
      SCOPED_TRACE(step.action);
      const Reply outcome = perform(calls, step.action);
      EXPECT_EQ(outcome.kind == Reply::Kind::ok, step.code == 0);
      EXPECT_EQ(outcome.code, step.code);
      EXPECT_STREQ(calls.name(), step.state);
    }
  }
}

TEST(CallStateTest, TerminateCountsTheCallsItEnds) {
  CallState calls;
  EXPECT_EQ(calls.terminate_active_calls().message, "ended 0 calls");
  calls.call();
  calls.ring();
  // Answering while a call is active does not replace it: both are now active, hence the 2 below.
  calls.answer();
  EXPECT_EQ(calls.terminate_active_calls().message, "ended 2 calls");
  calls.call();
  EXPECT_EQ(calls.terminate_active_calls().message, "ended 1 call");
}

}  // namespace

namespace {

// The events are what the service's properties are made from: each change
// once, in order, and the far end's reason on the call it ends.
TEST(CallStateTest, EachChangeIsOneEventAndEndTakesTheOldestCall) {
  CallState calls;
  EXPECT_FALSE(calls.end("486 Busy Here"));
  calls.call("sip:flat@x", "door");
  calls.ring();
  calls.ring();  // the same caller, still ringing
  // Call 1 is older than the ringing call 2, so the end falls on 1 and the line drops from active
  // to ringing.
  EXPECT_TRUE(calls.end("486 Busy Here"));
  EXPECT_STREQ(calls.name(), "ringing");
  calls.answer();
  calls.reset();
  std::vector<std::string> seen;
  for (const vevo::CallEvent &event : calls.take_events()) {
    const char *kind = event.kind == vevo::CallEvent::Kind::added     ? "added "
                       : event.kind == vevo::CallEvent::Kind::changed ? "changed "
                                                                      : "removed ";
    seen.push_back(kind + std::to_string(event.call.key) + " " + event.call.peer + " " + event.reason);
  }
  // The ringing call has no peer, which leaves two spaces after its key. The second ring() and the
  // end() on an empty line add no entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"added 1 sip:flat@x ", "added 2  ", "removed 1 sip:flat@x 486 Busy Here",
                                            "changed 2  ", "removed 2  the stand-in was reset"}));
  // Taking the events empties the queue, so none is delivered twice.
  EXPECT_TRUE(calls.take_events().empty());
}

}  // namespace
