#include "incoming_calls.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "baresip_dialect.h"
#include "sip_uri.h"

namespace vevo::sip {

namespace {

// A Call-ID by which the call can be told from others: not empty, and one
// that fits a command, as baresip's own "callfind" would need it.
bool usable_call_id(const std::string &id) { return !id.empty() && command_bytes("callfind", id) <= kLongestCommand; }

// What a time in milliseconds reads as in a reason: "30 s", or "250 ms".
std::string duration_text(guint ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

// A second call with the Call-ID of one held is a call we cannot tell from
// others: baresip has both, and its events would pass for the held one's.
void IncomingCalls::on_incoming(const CtrlMessage &event) {
  if (event.direction == "outgoing") return;
  std::string refusal;
  if (const CallTable::Call *held = calls_->match(event)) {
    refusal = "with the Call-ID of the call from " + outside_text(held->info.peer);
  } else if (!usable_call_id(event.id)) {
    refusal = event.id.empty() ? "with no Call-ID" : "with a Call-ID of " + std::to_string(event.id.size()) + " bytes";
  } else if (!sip_uri_matches(account_.accept_from, event.peer_uri)) {
    refusal = "on " + account_.id + ", not in its accept_from";
  }
  if (!refusal.empty()) {
    transcript_->say("incoming call from " + outside_text(event.peer_uri) + " " + refusal + ": ended");
    checks_->doubt();
    return;
  }
  CallTable::Call call{{0, event.peer_uri, account_.id, Direction::incoming, CallStage::ringing}, event.id, true};
  call.ring_until = g_get_monotonic_time() + static_cast<gint64>(account_.ring_timeout_ms) * 1000;
  calls_->add(std::move(call));
  arm_timer();
  // The oldest calls that ring beyond the bound give way, the newest first
  // in line: kMostRinging says why.
  for (unsigned key : calls_->ringing_beyond(kMostRinging))
    end_ringing_call(key, "a newer incoming call took its place");
}

// Ends the held call `key` while it still rings here, `reason` being what
// its CallEnded says, unless it was answered or ended in the meantime.
void IncomingCalls::end_ringing_call(unsigned key, const std::string &reason) {
  CallTable::Call *call = calls_->find(key);
  if (!call || !call->ending.empty()) return;
  call->ending = reason;
  Command find =
      Command::find_call(call->id, "the call from " + call->info.peer,
                         [this, key](const std::string &, std::deque<Command> *next) -> std::optional<Reply> {
                           CallTable::Call *found = calls_->find(key);
                           if (!found) return Reply::success("ended already");
                           if (found->info.stage != CallStage::ringing) {
                             found->ending.clear();
                             return Reply::success("answered meanwhile");
                           }
                           next->push_front(Command::hangup());
                           return std::nullopt;
                         });
  // A call that could not be ended rings on, answerable, and is tried
  // again in a second; the check finds it if baresip has it no longer.
  Step step{{std::move(find)}, "ended", [this, key](const Reply &reply) {
              if (reply.kind == Reply::Kind::ok) return;
              if (CallTable::Call *failed = calls_->find(key)) {
                failed->ending.clear();
                failed->ring_until = g_get_monotonic_time() + G_USEC_PER_SEC;
                arm_timer();
              }
              checks_->doubt();
            }};
  step.ours = true;
  queue_->queue(std::move(step));
}

// One timer for every ringing call: set for the first to ring too long.
void IncomingCalls::arm_timer() {
  timer_.clear();
  const gint64 first = calls_->first_ring_deadline();
  if (first == 0) return;
  const gint64 wait_us = std::max<gint64>(0, first - g_get_monotonic_time());
  timer_ = sipcall::SourceId(g_timeout_add(static_cast<guint>((wait_us + 999) / 1000), on_ring_timeout, this));
}

gboolean IncomingCalls::on_ring_timeout(gpointer data) {
  auto *self = static_cast<IncomingCalls *>(data);
  self->timer_.released();
  const std::string reason = "not answered within " + duration_text(self->account_.ring_timeout_ms);
  for (unsigned key : self->calls_->overdue(g_get_monotonic_time())) self->end_ringing_call(key, reason);
  self->arm_timer();
  return G_SOURCE_REMOVE;
}

}  // namespace vevo::sip
