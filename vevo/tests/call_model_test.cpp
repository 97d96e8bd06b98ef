#include "call_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vevo::CallEvent;
using vevo::CallInfo;
using vevo::CallModel;
using vevo::CallStage;
using vevo::Direction;

CallInfo out(unsigned key, CallStage stage) { return {key, "sip:flat@x", "door", Direction::outgoing, stage}; }
CallInfo in(unsigned key, CallStage stage) { return {key, "sip:flat@x", "door", Direction::incoming, stage}; }

// State after each event, and what a Call then meets; the one rule gives both.
TEST(CallModelTest, StateAndCallsRefusalFollowTheEvents) {
  const struct {
    const char *name;
    std::vector<CallEvent> events;
    std::vector<const char *> states;  // after each event
  } cases[] = {
      {"a call out",
       {CallEvent::added(out(1, CallStage::dialling)), CallEvent::changed(out(1, CallStage::ringing)),
        CallEvent::changed(out(1, CallStage::established)), CallEvent::removed(out(1, CallStage::established),
                                                                               vevo::Ending::closed, "BYE")},
       {"calling", "calling", "active", "idle"}},
      {"a call in", {CallEvent::added(in(1, CallStage::ringing)), CallEvent::changed(in(1, CallStage::established))},
       {"ringing", "active"}},
      {"a ring on top of a call wins, as Answer is what it asks for",
       {CallEvent::added(out(1, CallStage::established)), CallEvent::added(in(2, CallStage::ringing)),
        CallEvent::removed(in(2, CallStage::ringing), vevo::Ending::stack_gone)},
       {"active", "ringing", "active"}},
      {"a dial that never went out",
       {CallEvent::added(out(1, CallStage::dialling)),
        CallEvent::removed(out(1, CallStage::dialling), vevo::Ending::refused)},
       {"calling", "idle"}},
      {"an event for a call not held changes nothing",
       {CallEvent::removed(out(7, CallStage::established), vevo::Ending::closed, "BYE")},
       {"idle"}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    CallModel model;
    for (size_t i = 0; i < test.events.size(); i++) {
      model.apply(test.events[i], 100 + static_cast<gint64>(i));
      const std::string state = vevo::line_state_name(model.state());
      EXPECT_EQ(state, test.states[i]) << "after event " << i;
      const auto refusal = model.refusal();
      const int code = refusal ? refusal->code : 0;
      EXPECT_EQ(code, state == "idle" ? 0 : state == "ringing" ? vevo::kCallRinging : vevo::kCallActive);
    }
  }
}

TEST(CallModelTest, SinceIsWhenTheCallEnteredItsStage) {
  CallModel model;
  EXPECT_TRUE(model.apply(CallEvent::added(out(1, CallStage::dialling)), 10).state);
  EXPECT_FALSE(model.apply(CallEvent::changed(out(1, CallStage::ringing)), 20).state);
  CallInfo renamed = out(1, CallStage::ringing);
  renamed.peer = "sip:flat@y";
  EXPECT_TRUE(model.apply(CallEvent::changed(renamed), 30).calls);
  ASSERT_EQ(model.calls().size(), 1u);
  EXPECT_EQ(model.calls()[0].since, 20) << "the stage did not change";
  EXPECT_EQ(model.calls()[0].call.peer, "sip:flat@y");
  EXPECT_FALSE(model.apply(CallEvent::removed(out(2, CallStage::ringing), vevo::Ending::closed), 40).calls);
}

TEST(CallModelTest, CallEndedReasons) {
  EXPECT_EQ(vevo::ending_reason(CallEvent::removed(out(1, CallStage::ringing), vevo::Ending::closed, "486 Busy Here")),
            "486 Busy Here");
  EXPECT_EQ(vevo::ending_reason(CallEvent::removed(out(1, CallStage::ringing), vevo::Ending::stack_gone)),
            "the SIP stack restarted");
  EXPECT_FALSE(vevo::ending_reason(CallEvent::removed(out(1, CallStage::dialling), vevo::Ending::refused)));
}

}  // namespace
