#include "call_checks.h"

#include <utility>

#include "baresip_dialect.h"
#include "sip_uri.h"

namespace vevo::sip {

namespace {

// How many rounds of listing and ending one check takes at most, so that a
// flood of callers, new ones coming as old ones end, cannot keep it going:
// what is left, the next check ends.
constexpr unsigned kMostRounds = 8;

}  // namespace

Reply answer_would_hold_others(const CallInfo &call, size_t calls) {
  return Reply::failure(kStackRefused, "The SIP stack holds " + std::to_string(calls) + " calls on account " +
                                           call.account + ": answering would put the others on hold");
}

CallChecks::CallChecks(CallTable *calls, CommandQueue *queue, const Transcript *transcript, const Account &account,
                       guint every_ms, std::function<bool()> ready)
    : calls_(calls),
      queue_(queue),
      transcript_(transcript),
      account_(account),
      every_ms_(every_ms),
      ready_(std::move(ready)) {}

void CallChecks::doubt() {
  ++doubts_;
  if (queued_ || !ready_()) return;
  queued_ = true;
  Step step{{listing(&CallChecks::take_listing, 0)}, "checked", [this](Reply) { queued_ = false; }};
  step.ours = true;
  queue_->queue(std::move(step));
}

void CallChecks::held() {
  if (!timer_) timer_ = sipcall::SourceId(g_timeout_add(every_ms_, on_check, this));
}

gboolean CallChecks::on_check(gpointer data) {
  auto *self = static_cast<CallChecks *>(data);
  if (self->calls_->empty()) {
    self->timer_.released();
    return G_SOURCE_REMOVE;
  }
  self->doubt();
  return G_SOURCE_CONTINUE;
}

// "listcalls", whose answer goes to `take` with the round it is in.
Command CallChecks::listing(Listing take, unsigned rounds) {
  return Command::list_calls([this, take, rounds](const std::string &said, std::deque<Command> *next) {
    return (this->*take)(said, rounds, next);
  });
}

// A held call that baresip no longer has is removed, and a listed call
// that is not held is made current and ended, and the calls listed anew.
std::optional<Reply> CallChecks::take_listing(const std::string &said, unsigned rounds, std::deque<Command> *next) {
  const CallTable::Comparison seen = calls_->compare(parse_call_listing(said));
  for (unsigned key : seen.gone) calls_->remove(key, Ending::closed, "no longer in the SIP stack");
  // An event read before this response came before the listing: what it
  // doubted, the listing has seen.
  if (!seen.stranger) checked_doubts_ = doubts_;
  if (!seen.stranger || rounds >= kMostRounds) return std::nullopt;
  transcript_->say("a call with " + outside_text(seen.stranger->peer) +
                   " that the SIP stack has and this service does not hold: ended");
  next->push_front(listing(&CallChecks::take_listing, rounds + 1));
  next->push_front(Command::hangup());
  next->push_front(Command::line(seen.stranger->line));
  return std::nullopt;
}

// ---------------------------------------------------------------------------

Command CallChecks::hang_up_every_call() { return listing(&CallChecks::sweep_listing, 0); }

Command CallChecks::hang_up_the_one(unsigned key) { return sweep_hang_up(0, key); }

std::optional<Reply> CallChecks::sweep_listing(const std::string &said, unsigned rounds, std::deque<Command> *next) {
  const std::vector<ListedCall> listed = parse_call_listing(said);
  if (listed.empty()) {
    forget_hung_up();
    return std::nullopt;
  }
  if (rounds >= kMostRounds) {
    return Reply::failure(kStackRefused, "The SIP stack still holds calls on " +
                                             sip_uri_without_parameters(account_.aor) + " after " +
                                             std::to_string(rounds) + " hang-ups");
  }
  // baresip reports a call closed before its hangup's response: when the
  // one call listed is a held one whose close came, baresip is empty as of
  // the listing, and listing it again would only confirm that. A call that
  // came in meanwhile is any press's race, for the next check.
  next->push_front(sweep_hang_up(rounds, calls_->listed_alone(listed)));
  return std::nullopt;
}

// "hangup" of the current call; once held call `closing` (0 for none) has
// closed by then, baresip is empty, else it is listed anew.
Command CallChecks::sweep_hang_up(unsigned rounds, unsigned closing) {
  return Command::hangup([this, rounds, closing](const std::string &, std::deque<Command> *after) {
    if (closing != 0 && !calls_->find(closing)) {
      forget_hung_up();
    } else {
      after->push_front(listing(&CallChecks::sweep_listing, rounds + 1));
    }
    return std::nullopt;
  });
}

// The calls held once baresip has none.
void CallChecks::forget_hung_up() {
  for (unsigned key : calls_->in_stack()) calls_->remove(key, Ending::closed, "hung up");
}

// ---------------------------------------------------------------------------

Command CallChecks::accept_if_alone(unsigned key) {
  return Command::list_calls(
      [this, key](const std::string &said, std::deque<Command> *next) { return answer_listing(key, said, next); });
}

std::optional<Reply> CallChecks::answer_listing(unsigned key, const std::string &said, std::deque<Command> *next) {
  const CallTable::Call *call = calls_->find(key);
  if (!call) return Reply::failure(kNoCallRinging, "No call is ringing");
  const std::vector<ListedCall> listed = parse_call_listing(said);
  if (!calls_->among(listed, key)) {
    doubt();
    return Reply::failure(kStackRefused, "The SIP stack no longer has the call from " + call->info.peer);
  }
  if (listed.size() > 1) return answer_would_hold_others(call->info, listed.size());
  next->push_front(Command::accept());
  return std::nullopt;
}

}  // namespace vevo::sip
