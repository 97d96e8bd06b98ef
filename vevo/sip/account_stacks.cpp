/*
 * Runs one SipBackend per account and makes them look like a single Backend. Requests go down to
 * the stack chosen by account id, by ringing call or by held calls; events come back up through
 * callbacks wired in the constructor, with call keys renumbered to stay distinct. Each stack's
 * `calls` list, updated by on_stack_event, is what the routing reads. At least one account is
 * needed, since the first stack is the fallback for requests that match none.
 */
#include "account_stacks.h"

#include <algorithm>
#include <utility>

namespace vevo::sip {

AccountStacks::AccountStacks(const SipConfig &config, const BaresipSetup &setup, const Transcript *transcript,
                             SipBackend::Hooks hooks, SipTiming timing)
    : hooks_(std::move(hooks)) {
  const size_t count = config.accounts.size();
  // The stacks' listeners hold `this` and their place in stacks_, which
  // therefore never grows after this.
  stacks_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const Account &account = config.accounts[i];
    SipConfig own;
    own.listen = account.listen;
    own.control_port = account_control_port(config, i);
    own.relay_port = account_relay_port(config, i);
    own.ca_file = config.ca_file;
    own.accounts = {account};
    own.audio = config.audio;
    Stack stack;
    stack.account_id = account.id;
    // With one account, lines go straight to the caller's transcript. Otherwise the prefixing
    // lambda keeps the bare pointer, so that transcript must outlive the stacks.
    if (count > 1) {
      stack.transcript = std::make_unique<Transcript>([transcript, prefix = "account " + account.id + ": "](
                                                          const std::string &line) { transcript->say(prefix + line); });
    }
    SipBackend::Hooks own_hooks;
    // stacks_.size() is the full count only after this loop, so no backend may report ready before
    // start().
    own_hooks.first_ready = [this] {
      if (++stacks_ready_ == stacks_.size() && hooks_.first_ready) hooks_.first_ready();
    };
    // std::exchange returns the old flag: false for the first stack to give up, true for later
    // ones, which are dropped.
    own_hooks.never_ready = [this](const std::string &why) {
      if (!std::exchange(given_up_, true) && hooks_.never_ready) hooks_.never_ready(why);
    };
    stack.backend = std::make_unique<SipBackend>(
        std::move(own), setup, stack.transcript ? stack.transcript.get() : transcript, std::move(own_hooks), timing);
    stack.backend->on_call_event([this, i](const CallEvent &event) { on_stack_event(i, event); });
    // The key is mapped as in on_stack_event, so a listener can match a digit to its call.
    stack.backend->on_dtmf([this, i](const DtmfEvent &event) {
      DtmfEvent forwarded = event;
      forwarded.call.key = key_of(i, event.call.key);
      dtmf_event(forwarded);
    });
    stack.backend->on_account_event([this](const AccountEvent &event) { account_event(event); });
    stacks_.push_back(std::move(stack));
  }
}

bool AccountStacks::start(GError **error) {
  for (auto &stack : stacks_) {
    // A failure leaves the earlier stacks started; stop() covers them too.
    if (!stack.backend->start(error)) return false;
  }
  return true;
}

void AccountStacks::stop(std::function<void()> stopped) {
  // A second stop() during the first replaces the callback, so only the latest runs.
  stopped_ = std::move(stopped);
  if (stacks_stopping_ > 0) return;  // under way: `stopped` runs when the last stack has stopped
  // A stack with no baresip running stops at once, inside its stop().
  stacks_stopping_ = stacks_.size();
  for (auto &stack : stacks_) {
    // The full count is set beforehand: two stacks that stop at once take it 2, 1, 0, where
    // counting up in the loop would reach 0 after the first.
    stack.backend->stop([this] {
      if (--stacks_stopping_ == 0 && stopped_) std::exchange(stopped_, nullptr)();
    });
  }
}

// ---------------------------------------------------------------------------

// The keys of stack i are i+1, i+1+N, i+1+2N, ...: unique across stacks
// and, as each stack's own, never reused.
unsigned AccountStacks::key_of(size_t index, unsigned key) const {
  // With 3 stacks, key 2 of stack 1 gives (2 - 1) * 3 + 1 + 1 = 5; with one stack keys stay
  // unchanged. Stack keys must start at 1, as 0 would wrap.
  return static_cast<unsigned>((key - 1) * stacks_.size() + index + 1);
}

void AccountStacks::on_stack_event(size_t index, const CallEvent &event) {
  auto &calls = stacks_[index].calls;
  auto held =
      std::find_if(calls.begin(), calls.end(), [&](const CallInfo &call) { return call.key == event.call.key; });
  switch (event.kind) {
    case CallEvent::Kind::added:
      calls.push_back(event.call);
      break;
    case CallEvent::Kind::changed:
      if (held != calls.end()) *held = event.call;
      break;
    case CallEvent::Kind::removed:
      if (held != calls.end()) calls.erase(held);
      break;
  }
  // Forwarded after the list is updated, so a listener that makes a request from its handler is
  // routed by the current calls.
  CallEvent forwarded = event;
  forwarded.call.key = key_of(index, event.call.key);
  call_event(forwarded);
}

AccountStacks::Stack *AccountStacks::stack_of(const std::string &account_id) {
  if (account_id.empty()) return &stacks_.front();
  auto it =
      std::find_if(stacks_.begin(), stacks_.end(), [&](const Stack &stack) { return stack.account_id == account_id; });
  return it == stacks_.end() ? nullptr : &*it;
}

AccountStacks::Stack *AccountStacks::stack_with_ringing_call() {
  auto it = std::find_if(stacks_.begin(), stacks_.end(), [](const Stack &stack) {
    // Direction is checked too, so an outgoing call that is ringing at the far end is not taken
    // for one to answer.
    return std::any_of(stack.calls.begin(), stack.calls.end(), [](const CallInfo &call) {
      return call.direction == Direction::incoming && call.stage == CallStage::ringing;
    });
  });
  return it == stacks_.end() ? nullptr : &*it;
}

size_t AccountStacks::call_count() const {
  size_t count = 0;
  for (const auto &stack : stacks_) count += stack.calls.size();
  return count;
}

// ---------------------------------------------------------------------------

// The service's call model has decided that a Call may go, by the calls of
// every stack. It goes to the account's stack; an account no stack has,
// the first stack refuses, as one alone would.
void AccountStacks::place(const std::string &uri, const std::string &account_id, Done done) {
  Stack *stack = stack_of(account_id);
  (stack ? stack : &stacks_.front())->backend->place(uri, account_id, std::move(done));
}

void AccountStacks::answer(Done done) {
  Stack *stack = stack_with_ringing_call();
  (stack ? stack : &stacks_.front())->backend->answer(std::move(done));
}

void AccountStacks::hang_up_all(Done done) {
  // Collected before any hang-up, because removal events may empty the lists meanwhile.
  std::vector<Stack *> holding;
  for (auto &stack : stacks_) {
    if (!stack.calls.empty()) holding.push_back(&stack);
  }
  if (holding.size() <= 1) {
    (holding.empty() ? &stacks_.front() : holding.front())->backend->hang_up_all(std::move(done));
    return;
  }
  // Counted up front for the same reason: two calls on one stack and one on another report "ending
  // 3 calls".
  const size_t count = call_count();
  const Done each = one_reply_for(holding.size(), [count, done = std::move(done)](Reply reply) {
    if (reply.kind == Reply::Kind::ok) reply.message = "ending " + std::to_string(count) + " calls";
    done(std::move(reply));
  });
  for (Stack *stack : holding) stack->backend->hang_up_all(each);
}

}  // namespace vevo::sip
