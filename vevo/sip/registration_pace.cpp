#include "registration_pace.h"

#include <algorithm>

namespace vevo::sip {

namespace {

constexpr gint64 kMinute = 60 * G_USEC_PER_SEC;
constexpr size_t kFewAMinute = 4;

std::string elapsed_text(gint64 us) {
  return us < 10 * G_USEC_PER_SEC ? std::to_string(us / 1000) + " ms" : std::to_string(us / G_USEC_PER_SEC) + " s";
}

}  // namespace

// baresip renews at 90 % of what is granted: regint asks for 60 / (0.9 ×
// regint) renewals a minute, and twice that is 1,200 / (9 × regint).
RegistrationPace::RegistrationPace(guint regint_s)
    : regint_s_(regint_s),
      most_(std::max<size_t>(kFewAMinute, regint_s == 0 ? 0 : (1200 + 9 * regint_s - 1) / (9 * regint_s))) {}

void RegistrationPace::begin() { recent_.clear(); }

std::string RegistrationPace::confirmed(gint64 now) {
  recent_.push_back(now);
  if (recent_.size() <= most_) return "";
  const gint64 span = now - recent_.front();
  recent_.pop_front();
  if (span >= kMinute) return "";
  return "200 OK, confirmed " + std::to_string(most_ + 1) + " times within " + elapsed_text(span) +
         " though regint is " + std::to_string(regint_s_) + " s";
}

}  // namespace vevo::sip
