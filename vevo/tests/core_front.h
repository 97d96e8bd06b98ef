// The service's core in front of a backend, for the tests that drive one
// without a bus: as Service::receive, the call model decides whether a
// Call may go and words a race, and a Call from an account that failed for
// good is refused before the backend is asked.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call_model.h"

namespace vevo {

class CoreFront {
 public:
  explicit CoreFront(std::vector<AccountInfo> accounts) : accounts_(std::move(accounts)) {}

  void take(const CallEvent &event) { model_.apply(event, g_get_real_time()); }
  void take(const AccountEvent &event) { apply(event, &accounts_); }

  // What a Call from `account` meets before the backend; none when it goes.
  std::optional<Reply> refusal(const std::string &account) const {
    if (auto refusal = model_.refusal()) return refusal;
    return registration_refusal(accounts_, account);
  }
  // `done`, given the backend's reply to a Call as the core settles it.
  Done settling(Done done) const {
    return [this, done = std::move(done)](Reply reply) { done(model_.settled(std::move(reply))); };
  }

 private:
  CallModel model_;
  std::vector<AccountInfo> accounts_;
};

}  // namespace vevo
