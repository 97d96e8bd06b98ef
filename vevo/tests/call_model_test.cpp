/*
 * Feeds hand-built call and account events to the call model and checks what changes with them. A
 * call event goes in through apply(), whose result tells whether the line state or the list of
 * calls changed; state(), refusal(), calls() and settled() are then read from the same model, so
 * the order of the events in a test matters. The registration test uses free functions instead,
 * which work on a vector of accounts the test owns and passes in. Times are plain numbers handed
 * to apply(), so the tests need no clock.
 */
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

// Peer and account are the same for each call built here, so the key alone tells two calls apart,
// and a later event reaches a held call by repeating its key.
CallInfo out(unsigned key, CallStage stage) { return {key, "sip:flat@x", "door", Direction::outgoing, stage}; }
CallInfo in(unsigned key, CallStage stage) { return {key, "sip:flat@x", "door", Direction::incoming, stage}; }

// State after each event, and what a Call then meets; the one rule gives both.
TEST(CallModelTest, StateAndCallsRefusalFollowTheEvents) {
  const struct {
    const char *name;
    // Needs as many entries as states: the loop runs over events and reads states with the same
    // index, so a shorter states list would be read past its end.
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
      {"an established call wins over a ring beside it, which a press ends with it",
       {CallEvent::added(out(1, CallStage::established)), CallEvent::added(in(2, CallStage::ringing)),
        CallEvent::removed(in(2, CallStage::ringing), vevo::Ending::stack_gone),
        CallEvent::added(in(3, CallStage::ringing)),
        CallEvent::removed(out(1, CallStage::established), vevo::Ending::closed, "BYE")},
       {"active", "active", "active", "active", "ringing"}},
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
      // Held as a std::string so that the comparisons below compare text and not pointers.
      const std::string state = vevo::line_state_name(model.state());
      EXPECT_EQ(state, test.states[i]) << "after event " << i;
      const auto refusal = model.refusal();
      // 0 stands for no refusal, so that one comparison covers both outcomes.
      const int code = refusal ? refusal->code : 0;
      // "calling" and "active" share kCallActive: a call still dialling already blocks a second
      // one. In the third case call 1 is established while 2 rings, so the code is kCallActive
      // until 1 is removed, and then call 3, still ringing, turns it into kCallRinging.
      EXPECT_EQ(code, state == "idle" ? 0 : state == "ringing" ? vevo::kCallRinging : vevo::kCallActive);
    }
  }
}

TEST(CallModelTest, SinceIsWhenTheCallEnteredItsStage) {
  CallModel model;
  EXPECT_TRUE(model.apply(CallEvent::added(out(1, CallStage::dialling)), 10).state);
  // Dialling and ringing out are both "calling", so the line state stays as it was, though the
  // call's own stage moves and its since becomes 20.
  EXPECT_FALSE(model.apply(CallEvent::changed(out(1, CallStage::ringing)), 20).state);
  CallInfo renamed = out(1, CallStage::ringing);
  renamed.peer = "sip:flat@y";
  // A new peer under the same key and stage still counts as a change to the calls; since must stay
  // at 20 and not become 30.
  EXPECT_TRUE(model.apply(CallEvent::changed(renamed), 30).calls);
  ASSERT_EQ(model.calls().size(), 1u);
  EXPECT_EQ(model.calls()[0].since, 20) << "the stage did not change";
  EXPECT_EQ(model.calls()[0].call.peer, "sip:flat@y");
  // Key 2 was never added, so its removal leaves the list alone and reports no change.
  EXPECT_FALSE(model.apply(CallEvent::removed(out(2, CallStage::ringing), vevo::Ending::closed), 40).calls);
}

TEST(CallModelTest, CallEndedReasons) {
  EXPECT_EQ(vevo::ending_reason(CallEvent::removed(out(1, CallStage::ringing), vevo::Ending::closed, "486 Busy Here")),
            "486 Busy Here");
  EXPECT_EQ(vevo::ending_reason(CallEvent::removed(out(1, CallStage::ringing), vevo::Ending::stack_gone)),
            "the SIP stack restarted");
  // A call that was refused before it went out has no reason to report: the result is empty, not
  // an empty text.
  EXPECT_FALSE(vevo::ending_reason(CallEvent::removed(out(1, CallStage::dialling), vevo::Ending::refused)));
}

// A backend's race, a call having come while a Call waited for it, is
// said as State says it then; any other reply goes as it is.
TEST(CallModelTest, ARaceIsSettledByTheCallsHeldThen) {
  CallModel model;
  const vevo::Reply race = vevo::Reply::race("another call came while the dial waited; nothing was dialled");
  // With no call held the race cannot be put down to a ringing or active call, so it becomes an
  // error with kStackRefused and keeps its own message.
  const vevo::Reply gone = model.settled(race);
  EXPECT_EQ(gone.kind, vevo::Reply::Kind::error);
  EXPECT_EQ(gone.code, vevo::kStackRefused) << "the call that came is gone again already";
  EXPECT_EQ(gone.message, race.message);
  model.apply(CallEvent::added(in(1, CallStage::ringing)), 10);
  EXPECT_EQ(model.settled(race).code, vevo::kCallRinging);
  EXPECT_EQ(model.settled(race).message, "A call is ringing");
  model.apply(CallEvent::changed(in(1, CallStage::established)), 20);
  EXPECT_EQ(model.settled(race).code, vevo::kCallActive);
  // An established call is held at this point, yet a success and an ordinary failure pass through
  // unaltered: only a race is reworded.
  EXPECT_EQ(model.settled(vevo::Reply::success("calling from door")).message, "calling from door");
  EXPECT_EQ(model.settled(vevo::Reply::failure(vevo::kUnusableUri, "Unusable")).code, vevo::kUnusableUri);
}

// An account's registration as its events leave it, and what a Call from
// it meets: only a failed one is refused, with the registrar's words; an
// event that changes nothing, or names no account, is no change.
TEST(CallModelTest, RegistrationFollowsItsEventsAndOnlyFailedRefusesACall) {
  using vevo::Registration;
  std::vector<vevo::AccountInfo> accounts = {{"door", "sip:door@pbx", "sip:pbx", Registration::registering, ""},
                                             {"side", "sip:side@pbx", "", Registration::none, ""}};
  EXPECT_FALSE(vevo::registration_refusal(accounts, ""));
  // Same registration and same error as already stored, so nothing changes.
  EXPECT_FALSE(vevo::apply({"door", Registration::registering, ""}, &accounts));
  EXPECT_FALSE(vevo::apply({"nobody", Registration::failed, "403 Forbidden"}, &accounts));

  EXPECT_TRUE(vevo::apply({"door", Registration::failed, "401 Unauthorized"}, &accounts));
  EXPECT_EQ(accounts[0].error, "401 Unauthorized");
  // The empty name meets the same refusal as "door", which is the first account and the only
  // failed one here.
  for (const char *account : {"", "door"}) {
    const auto refusal = vevo::registration_refusal(accounts, account);
    // ASSERT and not EXPECT, because the lines after it dereference the optional, which must not
    // be done when it is empty.
    ASSERT_TRUE(refusal) << account;
    EXPECT_EQ(refusal->code, vevo::kNotRegistered);
    EXPECT_EQ(refusal->message, "Account door is not registered: the registrar said \"401 Unauthorized\"");
  }
  EXPECT_FALSE(vevo::registration_refusal(accounts, "side"));
  EXPECT_FALSE(vevo::registration_refusal(accounts, "nobody"));  // the backend's to refuse, with 6
  // The registration stays failed, but a different error text is a change in itself.
  EXPECT_TRUE(vevo::apply({"door", Registration::failed, "408 Request Timeout"}, &accounts));

  // An account the SIP stack did not take cannot call, whatever registers.
  EXPECT_TRUE(vevo::apply({"side", Registration::failed,
                           "the SIP stack did not take the account: Function not "
                           "implemented",
                           true},
                          &accounts));
  EXPECT_TRUE(accounts[1].stack_refused);
  // The flag picks another code and wording than a registrar's failure: kStackRefused in place of
  // kNotRegistered, with the stored error set between "cannot call: " and "; nothing was dialled".
  const auto refused = vevo::registration_refusal(accounts, "side");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, vevo::kStackRefused);
  EXPECT_EQ(refused->message,
            "Account side cannot call: the SIP stack did not take the account: Function not "
            "implemented; nothing was dialled");
  // The flag follows the latest event, so one that carries false lifts the refusal by the stack.
  EXPECT_TRUE(vevo::apply({"side", Registration::none, "", false}, &accounts));
  EXPECT_FALSE(accounts[1].stack_refused);

  // Registering again may call; the error goes with the failure.
  EXPECT_TRUE(vevo::apply({"door", Registration::registering, "ignored"}, &accounts));
  // The text "ignored" sent with the event is dropped: an error is kept only beside a failed
  // registration.
  EXPECT_EQ(accounts[0].error, "");
  EXPECT_FALSE(vevo::registration_refusal(accounts, "door"));
  EXPECT_TRUE(vevo::apply({"door", Registration::registered, ""}, &accounts));
  EXPECT_STREQ(vevo::registration_name(accounts[0].registration), "registered");
}

}  // namespace
