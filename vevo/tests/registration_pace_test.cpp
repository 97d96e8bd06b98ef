// When a registrar's confirmations come far more often than the account's
// regint asks: the registration then counts as failed.
#include "registration_pace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr gint64 kSecond = G_USEC_PER_SEC;

// Confirmations `every` µs apart, `count` of them from time 0: the number
// of the first that was refused (from 1), 0 for none, and what it said.
struct Refusal {
  size_t refused = 0;
  std::string why;
};
Refusal confirm(vevo::sip::RegistrationPace *pace, gint64 every, size_t count) {
  pace->begin();
  for (size_t i = 0; i < count; ++i) {
    std::string why = pace->confirmed(static_cast<gint64>(i) * every);
    if (!why.empty()) return {i + 1, why};
  }
  return {};
}

TEST(RegistrationPaceTest, ARefreshFarMoreOftenThanRegintAsksFails) {
  const struct {
    const char *name;
    guint regint;
    gint64 every;
    size_t refused;
    const char *why;
  } cases[] = {
      {"regint granted: renewed at 90 %", 60, 54 * kSecond, 0, ""},
      {"a registrar that grants less than asked, 20 s", 3600, 18 * kSecond, 0, ""},
      {"200 OK with expires=0: at once", 60, 400, 5, "200 OK, confirmed 5 times within 1 ms though regint is 60 s"},
      {"expires=1: every 0.9 s", 60, 9 * kSecond / 10, 5,
       "200 OK, confirmed 5 times within 3600 ms though regint is 60 s"},
      {"expires=10: every 9 s", 3600, 9 * kSecond, 5, "200 OK, confirmed 5 times within 36 s though regint is 3600 s"},
      {"what a short regint asks for itself", 10, 9 * kSecond, 0, ""},
      {"but not half of that", 10, 4 * kSecond, 15, "200 OK, confirmed 15 times within 56 s though regint is 10 s"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    vevo::sip::RegistrationPace pace(test.regint);
    const Refusal run = confirm(&pace, test.every, 40);
    EXPECT_EQ(run.refused, test.refused);
    EXPECT_EQ(run.why, test.why);
  }
}

// A registration begun anew counts from there.
TEST(RegistrationPaceTest, EachRegistrationCountsFromItsBeginning) {
  vevo::sip::RegistrationPace pace(60);
  pace.begin();
  for (gint64 at : {0, 1, 2, 3}) EXPECT_EQ(pace.confirmed(at), "");
  pace.begin();
  for (gint64 at : {10, 11, 12, 13}) EXPECT_EQ(pace.confirmed(at), "");
  EXPECT_NE(pace.confirmed(14), "");
}

}  // namespace
