// What the transcript says a press did, and the hints that follow a
// failure: the plugin's report alone cannot tell a call from a hang-up, or
// a refused Call from a placed one.
#include <gtest/gtest.h>

#include <ostream>

#include "common/glib_ptr.h"
#include "korvo.h"
#include "runner/outcome.h"
#include "sipcall-plugin.h"

namespace {

using runner::PressRecord;

constexpr char kUri[] = "sip:flat@example.org";

struct OutcomeCase {
  const char *name;
  PressRecord press;
  gint status;
  bool with_error;
  std::string outcome;
};

// By name: gtest would otherwise print the case's bytes, padding and all,
// which valgrind rightly calls uninitialised.
void PrintTo(const OutcomeCase &test, std::ostream *out) { *out << test.name; }

class Outcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, IsTold) {
  const auto &test = GetParam();
  auto error = sipcall::adopt(test.with_error ? g_error_new_literal(korvo_error_quark(), 4, "vevo not started") : nullptr);
  EXPECT_EQ(runner::describe_outcome(test.press, test.status, error.get(), kUri), test.outcome);
}

const std::string kWarning = "Failed to finish make call action (GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: no)";

INSTANTIATE_TEST_SUITE_P(
    Cases, Outcome,
    testing::Values(
        OutcomeCase{"IdleIsACall", {1, "idle", {}, ""}, PLUGIN_STATUS_DONE, false, std::string("called ") + kUri},
        OutcomeCase{"IdleThenCalling", {1, "idle", {"calling"}, ""}, PLUGIN_STATUS_DONE, false,
                    std::string("called ") + kUri},
        OutcomeCase{"UnknownThenActive", {1, "", {"active"}, ""}, PLUGIN_STATUS_DONE, false,
                    std::string("called ") + kUri},
        OutcomeCase{"ActiveIsAHangUp", {2, "active", {}, ""}, PLUGIN_STATUS_DONE, false, "hung up"},
        OutcomeCase{"CallingThenIdle", {2, "calling", {"idle"}, ""}, PLUGIN_STATUS_DONE, false, "hung up"},
        OutcomeCase{"RingingIsAnAnswer", {3, "ringing", {}, ""}, PLUGIN_STATUS_DONE, false, "answered"},
        // The ring's signal came after the press's line but before its Call.
        OutcomeCase{"RingSeenLateThenActive", {3, "idle", {"ringing", "active"}, ""}, PLUGIN_STATUS_DONE, false,
                    "answered"},
        OutcomeCase{"UnknownState", {1, "", {}, ""}, PLUGIN_STATUS_DONE, false, "done (the service's State was not seen)"},
        OutcomeCase{"WarningIsAFailure", {1, "idle", {}, kWarning}, PLUGIN_STATUS_DONE, false, "failed: " + kWarning},
        OutcomeCase{"ErrorIsAFailure", {2, "active", {}, ""}, PLUGIN_STATUS_DONE, true,
                    "failed: korvo-error-quark 4: vevo not started"},
        OutcomeCase{"AbortedIsARefusal", {1, "", {}, ""}, PLUGIN_STATUS_ABORTED, true,
                    "refused: korvo-error-quark 4: vevo not started"}),
    [](const testing::TestParamInfo<OutcomeCase> &test) { return test.param.name; });

// A hint names the fix, and points at the journal only where there is one.
TEST(Hint, NamesTheFix) {
  EXPECT_EQ(runner::hint_for("failed: " + kWarning, true, "door"),
            "only root and the group " SIPCALL_CALLER_GROUP " may call the service; run: usermod -aG " SIPCALL_CALLER_GROUP
            " door, then log in again (a process gets its groups when it starts)");
  const std::string refused = "refused: korvo-error-quark 4: vevo not started";
  EXPECT_EQ(runner::hint_for(refused, true, "door"),
            "the call service is not on the system bus; why is in: journalctl -u vevo-sip -b");
  EXPECT_EQ(runner::hint_for(refused, false, "door"), "");
  const std::string unregistered =
      "failed: Failed to finish make call action (GDBus.Error:org.gtk.GDBus.UnmappedGError.Quark._vevo_2derror_"
      "2dquark.Code13: account not registered)";
  EXPECT_EQ(runner::hint_for(unregistered, true, "door"),
            "the account's registrar refused it or did not answer; its answer is in: journalctl -u vevo-sip -p warning");
  EXPECT_EQ(runner::hint_for("called sip:flat@example.org", true, "door"), "");
}

}  // namespace
