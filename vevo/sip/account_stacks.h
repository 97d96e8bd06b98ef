// The backend of vevo-sip: one SipBackend, with a baresip of its own, for
// each account, behind one Backend face.
//
// A baresip has one current account, which `dial` calls from and which
// every incoming call switches to; choosing an account and dialling are
// two commands, so another account's caller can slip in between. With one
// account to each baresip there is nothing to choose, and a call always
// leaves from the account it names.
//
// The service's state spans the stacks, and its call model, which sees the
// calls of all, decides whether a Call may go; here a Call goes to its
// account's stack, Answer to the stack whose call rings,
// TerminateActiveCalls to every stack holding a call. With one account
// there is one stack, and every request goes straight to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "sip_backend.h"

namespace vevo::sip {

class AccountStacks : public Backend {
 public:
  // Each account's stack listens on the account's `listen`, and takes
  // control_port (and relay_port) plus its place in the file, if one is
  // fixed. `hooks`:
  // first_ready once every stack has been ready; never_ready once, for the
  // first stack that gives up.
  AccountStacks(const SipConfig &config, const BaresipSetup &setup, const Transcript *transcript,
                SipBackend::Hooks hooks, SipTiming timing = {});
  AccountStacks(const AccountStacks &) = delete;
  AccountStacks &operator=(const AccountStacks &) = delete;

  // Starts every stack's baresip; false if one cannot even be spawned.
  bool start(GError **error);
  // Stops every stack; `stopped` runs once all have stopped.
  void stop(std::function<void()> stopped);

  void place(const std::string &uri, const std::string &account, Done done) override;
  void answer(Done done) override;
  void hang_up_all(Done done) override;

 private:
  struct Stack {
    std::string account_id;
    // Owned; names the account in each line, with more than one. Declared
    // first, so that it outlives the backend whose lines go through it.
    std::unique_ptr<Transcript> transcript;
    std::unique_ptr<SipBackend> backend;  // owned
    std::vector<CallInfo> calls;          // as its events report them, under the stack's own keys
  };

  void on_stack_event(size_t index, const CallEvent &event);
  unsigned key_of(size_t index, unsigned stack_key) const;
  Stack *stack_of(const std::string &account_id);
  Stack *stack_with_ringing_call();
  size_t call_count() const;

  SipBackend::Hooks hooks_;
  std::vector<Stack> stacks_;
  size_t stacks_ready_ = 0;  // those that have been ready at least once
  bool given_up_ = false;
  size_t stacks_stopping_ = 0;
  std::function<void()> stopped_;  // stop()'s, until every stack has stopped
};

}  // namespace vevo::sip
