// The stand-in as its clients see it, over a private bus: a plain GDBus
// client calls the service, the test bed steers it through its control
// interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/contract.h"
#include "testing/gtest/bus_bed.h"

namespace {

constexpr auto &kName = sipcall::contract::kBusName;
constexpr auto &kPath = sipcall::contract::kObjectPath;

// Returns a floating variant that the D-Bus call takes over, so each call needs a fresh one.
GVariant *call_args(const char *uri, const char *account) { return g_variant_new("(ss)", uri, account); }

class ServiceTest : public ::testing::Test {
 protected:
  // The error of a synchronous call of the service, null on success.
  sipcall::Owned<GError> call(const char *method, GVariant *args = nullptr) {
    sipcall::Owned<GError> error;
    // The reply itself is freed at once, as only success or failure matters. No reply type is
    // demanded, so a reply of an unexpected type would not show here.
    sipcall::adopt(g_dbus_connection_call_sync(client(), kName, kPath, kName, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, sipcall::out(error)));
    return error;
  }

  // Sends a call whose reply comes later; *reply is set, to the error or
  // null, when it does.
  struct Reply {
    // Stays false while the call is pending, which sets a pending call apart from one that
    // succeeded, as both have a null error.
    bool arrived = false;
    sipcall::Owned<GError> error;
  };
  // Returns before the call is answered. The Reply is written to from the callback, so it has to
  // outlive the answer; the tests wait for arrived before it goes out of scope.
  void call_async(const char *method, GVariant *args, Reply *reply) {
    g_dbus_connection_call(
        client(), kName, kPath, kName, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *out = static_cast<Reply *>(data);
          sipcall::Owned<GError> error;
          sipcall::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, sipcall::out(error)));
          out->error = std::move(error);
          out->arrived = true;
        },
        reply);
  }

  GDBusConnection *client() { return bus.system_connection(); }

  bed::PrivateBus bus{bed::BusOptions{false}};
  std::unique_ptr<bed::Vevo> vevo = bed::Vevo::spawn(bus);
};

// The client's view of a vevo failure: the code, and the message once the
// D-Bus error name is stripped off.
void expect_vevo_error(sipcall::Owned<GError> error, int code, const std::string &message) {
  // ASSERT leaves this helper only, so the calling test goes on after a mismatch. It is needed
  // here because the lines below read the error.
  ASSERT_TRUE(error) << "the call succeeded; expected error " << code;
  // GDBus rebuilds the domain and the code from the D-Bus error name, so the quark is compared by
  // its string and the test needs no vevo header for it.
  EXPECT_STREQ(g_quark_to_string(error->domain), "vevo-error-quark");
  EXPECT_EQ(error->code, code);
  // GDBus puts "GDBus.Error:" and the error name in front of the message; without this step the
  // comparison below would fail. Domain and code are not changed by it.
  g_dbus_error_strip_remote_error(error.get());
  EXPECT_EQ(error->message, message);
}

// ---------------------------------------------------------------------------

TEST_F(ServiceTest, StateMachineFailuresReachTheClientAsCodes) {
  // Walks idle, active, active with a ring beside it, ringing, active and idle, with the code that
  // a wrong call gets on the way: 2 beside an active call, 1 for Answer without a ring, 4 while
  // only a ring is left.
  ASSERT_TRUE(vevo);
  EXPECT_FALSE(call("Call", call_args("sip:door@example.org", "door")));
  expect_vevo_error(call("Call", call_args("sip:door@example.org", "door")), 2, "A call is already active");
  expect_vevo_error(call("Answer"), 1, "No call is ringing");
  vevo->ring();
  // The established call comes first; the stand-in's hang-up leaves the ring.
  expect_vevo_error(call("Call", call_args("sip:door@example.org", "")), 2, "A call is already active");
  // Ends the established call only, so the state falls back to ringing and the next Call meets 4
  // where it met 2 before.
  EXPECT_FALSE(call("TerminateActiveCalls"));
  EXPECT_EQ(vevo->state(), "ringing");
  expect_vevo_error(call("Call", call_args("sip:door@example.org", "")), 4, "A call is ringing");
  EXPECT_FALSE(call("Answer"));
  EXPECT_EQ(vevo->state(), "active");
  EXPECT_FALSE(call("TerminateActiveCalls"));
  EXPECT_EQ(vevo->state(), "idle");
}

TEST_F(ServiceTest, ErrorTravelsAsAnUnmappedGError) {
  ASSERT_TRUE(vevo);
  vevo->script("Call", "error", 2, "A call is already active");
  auto error = call("Call", call_args("sip:a", "b"));
  ASSERT_TRUE(error);
  // The name is read from the front of the message, so it must not have been stripped before. In
  // it the hyphens of vevo-error-quark are written as _2d, the hexadecimal code of the character,
  // and code 2 ends it as Code2.
  auto name = sipcall::adopt(g_dbus_error_get_remote_error(error.get()));
  EXPECT_STREQ(name.get(), "org.gtk.GDBus.UnmappedGError.Quark._vevo_2derror_2dquark.Code2");
}

TEST_F(ServiceTest, ScriptedErrorCodesArriveUnchanged) {
  ASSERT_TRUE(vevo);
  // Zero, negative numbers and both ends of the int range have to survive the trip through the
  // error name, which carries the code as text. Code 0 must still arrive as an error, not as a
  // success.
  const struct {
    const char *method;
    int code;
    const char *message;
  } cases[] = {
      {"Call", 0, "zero"},          {"Call", 3, "Busy here"},   {"Answer", 4, ""},
      {"TerminateActiveCalls", 9, "odd"}, {"Call", -1, "minus one"}, {"Answer", -42, ""},
      {"Call", G_MAXINT, "max"},    {"Call", G_MININT, "min"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(std::string(test.method) + " code " + std::to_string(test.code));
    vevo->script(test.method, "error", test.code, test.message);
    // Answer and TerminateActiveCalls take no arguments; a null variant sends an empty body.
    GVariant *args = std::string(test.method) == "Call" ? call_args("sip:x", "y") : nullptr;
    expect_vevo_error(call(test.method, args), test.code, test.message);
  }
  EXPECT_EQ(vevo->state(), "idle") << "a scripted outcome must not touch the call state";
}

TEST_F(ServiceTest, ScriptedSuccessLeavesStateAlone) {
  ASSERT_TRUE(vevo);
  // One script answers one call. The first Call succeeds and leaves the state idle; the second
  // finds no script, is really placed and makes it active.
  vevo->script("Call", "ok");
  EXPECT_FALSE(call("Call", call_args("sip:a", "")));
  EXPECT_EQ(vevo->state(), "idle");
  EXPECT_FALSE(call("Call", call_args("sip:a", "")));
  // Without this script Answer would fail with code 1, since nothing rings. The active call is not
  // touched, as the refusal with code 2 at the end shows.
  vevo->script("Answer", "ok");
  EXPECT_FALSE(call("Answer"));
  EXPECT_EQ(vevo->state(), "active");
  expect_vevo_error(call("Call", call_args("sip:a", "")), 2, "A call is already active");
}

// What State says a Call meets wins over a script, which the refused Call
// still uses up; the stand-in's Received lists the Call all the same.
TEST_F(ServiceTest, StateRefusesACallBeforeItsScript) {
  ASSERT_TRUE(vevo);
  vevo->ring();
  vevo->script("Call", "ok");
  vevo->script("Call", "error", 9, "second");
  // Meets the ring and uses up the "ok" script. The Call for sip:b then meets the active call with
  // code 2 and uses up the script with code 9, so neither scripted outcome is ever seen.
  expect_vevo_error(call("Call", call_args("sip:a", "acc")), 4, "A call is ringing");
  EXPECT_FALSE(call("Answer"));
  expect_vevo_error(call("Call", call_args("sip:b", "")), 2, "A call is already active");
  EXPECT_FALSE(call("TerminateActiveCalls"));
  // The state is idle again, so a leftover script would now decide. Code 9 here would mean that a
  // refused call had left its script in the queue.
  EXPECT_FALSE(call("Call", call_args("sip:c", ""))) << "both scripts were used up by the refused calls";
  const std::vector<bed::Received> expected = {{"Call", {"sip:a", "acc"}},
                                               {"Answer", {}},
                                               {"Call", {"sip:b", ""}},
                                               {"TerminateActiveCalls", {}},
                                               {"Call", {"sip:c", ""}}};
  EXPECT_EQ(vevo->received(), expected);
}

TEST_F(ServiceTest, ScriptsQueuePerMethodAndRecordWhatArrived) {
  ASSERT_TRUE(vevo);
  vevo->script("Call", "error", 7, "first");
  // Queued between two scripts for Call, yet it waits for Answer: with a single queue for all
  // methods, the second Call would get the wrong outcome.
  vevo->script("Answer", "ok");
  vevo->script("Call", "error", 8, "second");

  expect_vevo_error(call("Call", call_args("sip:one", "acc")), 7, "first");
  EXPECT_FALSE(call("Answer"));
  expect_vevo_error(call("Call", call_args("sip:two", "")), 8, "second");
  EXPECT_FALSE(call("Call", call_args("sip:three", "acc")));  // queue empty: the state decides
  EXPECT_FALSE(call("TerminateActiveCalls"));

  const std::vector<bed::Received> expected = {
      {"Call", {"sip:one", "acc"}}, {"Answer", {}}, {"Call", {"sip:two", ""}},
      {"Call", {"sip:three", "acc"}}, {"TerminateActiveCalls", {}},
  };
  // Scripted and unscripted calls stand in one list, in the order they arrived, whatever their
  // outcome was.
  EXPECT_EQ(vevo->received(), expected);
  vevo->reset();
  EXPECT_TRUE(vevo->received().empty());
}

TEST_F(ServiceTest, ScriptedDBusErrorArrivesInTheGDBusDomain) {
  ASSERT_TRUE(vevo);
  // For this outcome the message argument carries the name of the D-Bus error, and the code is not
  // used in the check.
  vevo->script("Call", "dbus-error", 0, "org.freedesktop.DBus.Error.NoReply");
  auto error = call("Call", call_args("sip:a", ""));
  ASSERT_TRUE(error);
  // NoReply is a standard name that GDBus knows, so the error comes in its own domain and not
  // under the vevo quark.
  EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) << error->message;
}

TEST_F(ServiceTest, ScriptRejectsUnknownMethodsAndOutcomes) {
  ASSERT_TRUE(vevo);
  // Ring is a method of the control interface and Hangup is none of the service, so neither can be
  // scripted; "maybe" is no outcome.
  const std::pair<const char *, const char *> cases[] = {
      {"Hangup", "ok"}, {"Ring", "normal"}, {"Call", "maybe"}, {"", ""}, {"Call", "dbus-error"}};
  for (const auto &[method, outcome] : cases) {
    SCOPED_TRACE(std::string(method) + "/" + outcome);
    sipcall::Owned<GError> error;
    // Calls Script directly, because the error of the control call itself is what is checked here.
    sipcall::adopt(g_dbus_connection_call_sync(
        client(), kName, sipcall::contract::kControlPath, sipcall::contract::kControlInterface, "Script",
        g_variant_new("(ssisub)", method, outcome, 0, "", 0u, FALSE), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, sipcall::out(error)));
      EXPECT_TRUE(error && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS));
  }
  EXPECT_FALSE(call("Call", call_args("sip:a", ""))) << "a rejected script must not be queued";
}

TEST_F(ServiceTest, HeldCallsAreAnsweredOnReleaseInArrivalOrder) {
  ASSERT_TRUE(vevo);
  // The last argument holds the answer back until release_held(); the outcome "normal" then leaves
  // the decision to the state at that moment.
  vevo->script("Call", "normal", 0, "", 0, true);
  vevo->script("Call", "normal", 0, "", 0, true);
  Reply first, second;
  call_async("Call", call_args("sip:first", ""), &first);
  call_async("Call", call_args("sip:second", ""), &second);
  // A held call is listed as received on arrival, so the list shows when both are waiting.
  // Releasing earlier could miss the second one.
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 2; }));

  // Runs the loop for a while, so that a reply sent too early would be delivered and noticed.
  bed::iterate_for(100);
  EXPECT_FALSE(first.arrived || second.arrived);
  EXPECT_EQ(vevo->state(), "idle") << "the state decides when the call is answered, not when it arrives";

  vevo->release_held();
  ASSERT_TRUE(bed::iterate_until([&] { return first.arrived && second.arrived; }));
  EXPECT_FALSE(first.error);
  // Both arrived while the state was idle. The first is answered first and becomes the active
  // call, so the second gets code 2; the other order would swap the two results.
  expect_vevo_error(std::move(second.error), 2, "A call is already active");
}

TEST_F(ServiceTest, DelayedCallIsAnsweredAsScripted) {
  ASSERT_TRUE(vevo);
  vevo->script("Answer", "error", 5, "late", 50);
  // The blocking call waits out the delay. Only the answer is checked, not how long it took.
  expect_vevo_error(call("Answer"), 5, "late");
}

TEST_F(ServiceTest, ResetAnswersHeldCallsThenForgetsEverything) {
  ASSERT_TRUE(vevo);
  // This held call is pending at the reset, while the script for Answer is still unused: the first
  // has to be answered, the second dropped.
  vevo->script("Call", "error", 9, "held", 0, true);
  vevo->script("Answer", "error", 3, "never used");
  Reply held;
  call_async("Call", call_args("sip:a", ""), &held);
  ASSERT_TRUE(bed::iterate_until([&] { return !vevo->received().empty(); }));

  vevo->reset();
  ASSERT_TRUE(bed::iterate_until([&] { return held.arrived; }));
  // The held call still gets its scripted answer, not a timeout or a D-Bus error.
  expect_vevo_error(std::move(held.error), 9, "held");
  EXPECT_EQ(vevo->state(), "idle");
  EXPECT_TRUE(vevo->received().empty());
  // Code 3 would mean that the script for Answer had survived the reset; code 1 is what the idle
  // state gives.
  expect_vevo_error(call("Answer"), 1, "No call is ringing");
}

TEST_F(ServiceTest, DisconnectFailsAHeldCallAtOnce) {
  ASSERT_TRUE(vevo);
  vevo->script("Call", "ok", 0, "", 0, true);
  Reply held;
  call_async("Call", call_args("sip:a", ""), &held);
  ASSERT_TRUE(bed::iterate_until([&] { return !vevo->received().empty(); }));

  vevo->disconnect();
  // Well within the client's 25 s default timeout: the bus fails the call
  // as soon as the stand-in has gone.
  ASSERT_TRUE(bed::iterate_until([&] { return held.arrived; }));
  ASSERT_TRUE(held.error);
  // The failure comes from the bus and not from the script. Comparing with a std::string compares
  // the text; two char pointers would be compared by address.
  EXPECT_NE(g_quark_to_string(held.error->domain), std::string("vevo-error-quark"));
}

TEST_F(ServiceTest, VanishAndAppearMoveOnlyTheName) {
  // This call has to be still there when the name comes back, which shows that the process was not
  // restarted in between.
  ASSERT_FALSE(call("Call", call_args("sip:a", "")));
  vevo->vanish();
  sipcall::Owned<GError> error = call("Call", call_args("sip:a", ""));
  ASSERT_TRUE(error);
  // With no owner for the name, the bus itself answers.
  EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << error->message;
  // The process and its state stay: the control interface still answers.
  EXPECT_EQ(vevo->state(), "active");
  vevo->appear();
  // Reaches the same process under the regained name, where the first call is still active.
  expect_vevo_error(call("Call", call_args("sip:a", "")), 2, "A call is already active");
}

TEST_F(ServiceTest, ArgumentsOverTheLimitAreRefusedWithTheirOwnCode) {
  ASSERT_TRUE(vevo);
  // The longest argument allowed and one byte more. The first is sent as the URI and the second as
  // the account, so the limit is seen to hold for either argument.
  const std::string longest(65536, 'u');
  const std::string too_long(65537, 'u');
  EXPECT_FALSE(call("Call", call_args(longest.c_str(), "")));
  // Back to idle, so that the next refusal can only come from the length and not from an active
  // call.
  EXPECT_FALSE(call("TerminateActiveCalls"));
  expect_vevo_error(call("Call", call_args("sip:a", too_long.c_str())), 11,
                    "An argument of 65537 bytes is longer than the 65536 bytes allowed");
  const std::vector<bed::Received> expected = {{"Call", {longest, ""}}, {"TerminateActiveCalls", {}}};
  EXPECT_EQ(vevo->received(), expected) << "a refused call must not reach the call state";
}

TEST_F(ServiceTest, ReceivedKeepsOnlyTheLastThousandCalls) {
  ASSERT_TRUE(vevo);
  // Calls sip:0 to sip:1004. The first is placed and the others are refused with code 2, but all
  // are recorded; the five oldest, sip:0 to sip:4, fall out and leave sip:5 at the front.
  for (int i = 0; i < 1005; i++) {
    call("Call", call_args(("sip:" + std::to_string(i)).c_str(), ""));
  }
  const auto received = vevo->received();
  ASSERT_EQ(received.size(), 1000u);
  EXPECT_EQ(received.front().args.front(), "sip:5");
  EXPECT_EQ(received.back().args.front(), "sip:1004");
}

TEST(AcceptAllTest, EveryCallSucceedsAndStateStays) {
  bed::PrivateBus bus{bed::BusOptions{false}};
  auto vevo = bed::Vevo::spawn(bus, {"--accept-all", "--quiet"});
  ASSERT_TRUE(vevo);
  for (int i = 0; i < 3; i++) {
    sipcall::Owned<GError> error;
    sipcall::adopt(g_dbus_connection_call_sync(bus.system_connection(), kName, kPath, kName, "Call",
                                               call_args("sip:a", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                               nullptr, sipcall::out(error)));
    EXPECT_FALSE(error) << error->message;
  }
  EXPECT_EQ(vevo->state(), "idle");
  EXPECT_EQ(vevo->received().size(), 3u);
}

}  // namespace

// ---------------------------------------------------------------------------
// The properties and CallEnded as a plain client sees them.

class ObservedTest : public ServiceTest {
 protected:
  // The base class is built first, so the bus is running by now. The watcher has a connection
  // apart from the client's, as any other program on the bus would.
  ObservedTest() {
    sipcall::Owned<GError> error;
    watcher_ = harness::connect_private(bus.address(), sipcall::out(error));
    if (!watcher_) ADD_FAILURE() << error->message;
    // Interface and member are left open, so both PropertiesChanged and CallEnded from the
    // service's path come to on_signal, which tells them apart.
    subscription_ = g_dbus_connection_signal_subscribe(watcher_.get(), kName, nullptr, nullptr, kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // A round trip, so that the subscription is in place before the test acts.
    sipcall::adopt(g_dbus_connection_call_sync(watcher_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  }
  // on_signal gets this object as its data, so the subscription ends before the vectors it fills
  // are destroyed.
  ~ObservedTest() override { g_dbus_connection_signal_unsubscribe(watcher_.get(), subscription_); }

  sipcall::Owned<GVariant> get(const char *name) {
    sipcall::Owned<GError> error;
    auto reply = sipcall::adopt(g_dbus_connection_call_sync(
        watcher_.get(), kName, kPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kName, name),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, sipcall::out(error)));
    if (!reply) {
      ADD_FAILURE() << error->message;
      return {};
    }
    GVariant *value = nullptr;
    // The reply is a tuple around a variant; this takes out the inner value as a new reference,
    // which the caller owns.
    g_variant_get(reply.get(), "(v)", &value);
    return sipcall::adopt(value);
  }
  // The variant lives until the end of the return statement, by when its string has been copied.
  std::string state() { return g_variant_get_string(get("State").get(), nullptr); }
  // Without type annotations an empty list prints as [] and an empty dictionary as {}, whatever
  // their element types.
  std::string printed(const char *name) { return sipcall::adopt(g_variant_print(get(name).get(), FALSE)).get(); }

  std::vector<std::string> states_announced;  // State in each PropertiesChanged that holds it
  std::vector<size_t> calls_announced;        // how many Calls in each PropertiesChanged that holds them
  std::vector<std::string> ended;             // each CallEnded, printed

 private:
  // Runs while a test iterates the main loop. Static, since GDBus takes a plain function pointer;
  // the object comes back through data.
  static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *interface,
                        const gchar *member, GVariant *parameters, gpointer data) {
    auto *self = static_cast<ObservedTest *>(data);
    if (std::string(member) == "CallEnded" && interface == std::string(sipcall::contract::kEventsInterface)) {
      self->ended.push_back(sipcall::adopt(g_variant_print(parameters, FALSE)).get());
      return;
    }
    if (std::string(member) != "PropertiesChanged") return;
    const gchar *changed_interface = nullptr;
    GVariant *changed = nullptr;
    // The interface name is borrowed from parameters, the dictionary is a new reference that has
    // to be released, and the list of invalidated names is skipped.
    g_variant_get(parameters, "(&s@a{sv}@as)", &changed_interface, &changed, nullptr);
    auto owned = sipcall::adopt(changed);
    const gchar *value = nullptr;
    // A message may hold State, Calls or both, so each is recorded by itself and the two vectors
    // can differ in length.
    if (g_variant_lookup(changed, "State", "&s", &value)) self->states_announced.emplace_back(value);
    if (auto calls = sipcall::adopt(g_variant_lookup_value(changed, "Calls", G_VARIANT_TYPE("aa{sv}")))) {
      self->calls_announced.push_back(g_variant_n_children(calls.get()));
    }
  }

  sipcall::Owned<GDBusConnection> watcher_;
  guint subscription_ = 0;
};

TEST_F(ObservedTest, PropertiesFollowTheCallsAndCallEndedSaysWhy) {
  ASSERT_TRUE(vevo);
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(printed("Calls"), "[]");
  EXPECT_EQ(printed("Accounts"), "{}") << "the stand-in takes any account and lists none";

  // The clock is read on both sides of the call, so that "since" can be checked against a range in
  // microseconds of real time.
  const gint64 before = g_get_real_time();
  EXPECT_FALSE(call("Call", call_args("sip:flat@example.org", "door")));
  const gint64 after = g_get_real_time();
  auto calls = get("Calls");
  ASSERT_EQ(g_variant_n_children(calls.get()), 1u);
  auto first = sipcall::adopt(g_variant_get_child_value(calls.get(), 0));
  // The lookups below lend out strings that belong to first, so text is valid as long as first is.
  const gchar *text = nullptr;
  gint64 since = 0;
  EXPECT_TRUE(g_variant_lookup(first.get(), "peer", "&s", &text) && text == std::string("sip:flat@example.org"));
  EXPECT_TRUE(g_variant_lookup(first.get(), "account", "&s", &text) && text == std::string("door"));
  EXPECT_TRUE(g_variant_lookup(first.get(), "direction", "&s", &text) && text == std::string("outgoing"));
  EXPECT_TRUE(g_variant_lookup(first.get(), "state", "&s", &text) && text == std::string("established"));
  EXPECT_TRUE(g_variant_lookup(first.get(), "since", "x", &since) && since >= before && since <= after);
  EXPECT_EQ(state(), "active");

  vevo->ring();
  EXPECT_EQ(state(), "active") << "an established call comes before one that rings beside it";
  EXPECT_EQ(g_variant_n_children(get("Calls").get()), 2u);
  // The ring was newer, so the outgoing call ends and takes this reason into its CallEnded; the
  // ringing call then decides the state.
  vevo->end_call("486 Busy Here");  // the oldest: the outgoing call
  EXPECT_EQ(state(), "ringing");
  EXPECT_FALSE(call("Answer"));
  EXPECT_FALSE(call("TerminateActiveCalls"));
  EXPECT_EQ(state(), "idle");

  // The calls above were synchronous, so their signals are delivered in this loop.
  ASSERT_TRUE(bed::iterate_until([&] { return ended.size() == 2 && states_announced.size() == 4; }));
  EXPECT_EQ(states_announced, (std::vector<std::string>{"active", "ringing", "active", "idle"}));
  // Placing gives 1 call and the ring 2; ending the first leaves 1, answering keeps 1 and hanging
  // up gives 0. The ring changes Calls but not State, which is why there are five entries here and
  // four states.
  EXPECT_EQ(calls_announced, (std::vector<size_t>{1, 2, 1, 1, 0})) << "Calls changes with State or without it";
  EXPECT_EQ(ended, (std::vector<std::string>{"('sip:flat@example.org', 'door', '486 Busy Here')",
                                             "('', '', 'Connection reset by user')"}));
}

// State sampled at random moments of a scripted session says what the next
// Call meets: 2 exactly when calling or active, 4 exactly when ringing.
TEST_F(ObservedTest, StatePredictsCall) {
  ASSERT_TRUE(vevo);
  // The seed differs from run to run and is put in the trace, so that a failing sequence can be
  // repeated by setting it here.
  const guint32 seed = g_random_int();
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto *random = g_rand_new_with_seed(seed);
  unsigned predicted[3] = {0, 0, 0};  // idle, refused with 2, refused with 4
  for (int step = 0; step < 200; step++) {
    // The upper bound is exclusive: 0 to 4, with equal chances. Answer and TerminateActiveCalls
    // may fail when nothing fits them, and their errors are ignored, as only the state they leave
    // matters.
    switch (g_rand_int_range(random, 0, 5)) {
      case 0: vevo->ring(); break;
      case 1: call("Answer"); break;
      case 2: call("TerminateActiveCalls"); break;
      case 3:
        // There has to be a call to end, which any state but idle promises.
        if (state() != "idle") vevo->end_call("487 Request Terminated");
        break;
      default: {
        // Read directly before the Call, with nothing done in between that could change it.
        const std::string seen = state();
        sipcall::Owned<GError> error = call("Call", call_args("sip:flat@example.org", ""));
        const int code = error ? error->code : 0;
        SCOPED_TRACE("step " + std::to_string(step) + ": State was " + seen);
        // Compared as equalities, so they fail both when the code comes without its state and when
        // the state comes without its code.
        EXPECT_EQ(code == 2, seen == "calling" || seen == "active");
        EXPECT_EQ(code == 4, seen == "ringing");
        EXPECT_EQ(code == 0, seen == "idle");
        // Code 0 counts in the first slot, 2 in the second and anything else in the third; the
        // checks above already fail for a code other than 0, 2 and 4.
        predicted[code == 0 ? 0 : code == 2 ? 1 : 2]++;
      }
    }
  }
  g_rand_free(random);
  // Each kind of answer came up, or the session proved little.
  EXPECT_GT(predicted[0], 0u);
  EXPECT_GT(predicted[1], 0u);
  EXPECT_GT(predicted[2], 0u);
}
