// The calls one SIP stack's backend holds, each dialling (the dial went
// out, or is about to, and baresip has reported nothing of it yet),
// ringing or established, and how baresip's events and its listing of
// calls are matched to them. Every change is reported as it happens.
#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "baresip_dialect.h"
#include "ctrl_message.h"

namespace vevo::sip {

class CallTable {
 public:
  struct Call {
    CallInfo info;                 // its key is ours: how a request's completion finds its call
    std::string id = {};           // SIP Call-ID; empty while dialling
    bool in_stack = false;         // baresip has it: it came in, or baresip took its dial
    bool answer_sent = false;      // baresip made the SDP of its 200 while it rang: it answered it
    bool encrypted = false;        // baresip said its audio is secured (CALL_MENC)
    std::string key_refusal = {};  // why its last key was not announced, as the transcript said
    gint64 ring_until = 0;         // an incoming call's: when it has rung long enough (monotonic µs)
    std::string ending = {};       // why we are ending it, for its CallEnded; empty: we are not
  };

  // What a listing showed against the calls held that baresip has.
  struct Comparison {
    std::vector<unsigned> gone;          // held, and not listed
    std::optional<ListedCall> stranger;  // the first listed that is not held
  };

  // `changed` hears of every call added, changed and removed, in order.
  explicit CallTable(std::function<void(const CallEvent &)> changed) : changed_(std::move(changed)) {}

  // Holds `call` under a key of its own, never used before.
  Call *add(Call call);
  // The call has reached `stage`.
  void move_on(Call *call, CallStage stage);
  // A call that we ended closes with our reason, not baresip's.
  void remove(unsigned key, Ending ending, const std::string &reason = {});
  // The calls of a run that is over; returns how many there were.
  size_t remove_all(Ending ending);

  // The call an event is of, or null.
  Call *match(const CtrlMessage &event);
  Call *find(unsigned key);
  // One that rings here and that we are not ending: the call to answer.
  Call *ringing();
  bool any_established() const;
  bool empty() const { return calls_.empty(); }
  size_t size() const { return calls_.size(); }
  const std::vector<Call> &calls() const { return calls_; }

  // A listing of baresip's calls against those held that baresip has.
  Comparison compare(const std::vector<ListedCall> &listed) const;
  // Whether held call `key` is among the calls `listed`.
  bool among(const std::vector<ListedCall> &listed, unsigned key) const;
  // The held call that baresip has and lists as its only one; 0 for none.
  unsigned listed_alone(const std::vector<ListedCall> &listed) const;
  // The keys of the calls held that baresip has.
  std::vector<unsigned> in_stack() const;

  // The incoming calls that ring here beyond the `most` newest, oldest first.
  std::vector<unsigned> ringing_beyond(size_t most) const;
  // The first time a call that rings here, and that we are not ending, has
  // rung long enough; 0 for none.
  gint64 first_ring_deadline() const;
  // The calls that ring here and have rung long enough by `now`.
  std::vector<unsigned> overdue(gint64 now) const;

 private:
  std::function<void(const CallEvent &)> changed_;
  std::vector<Call> calls_;  // in the order they were added
  unsigned next_key_ = 1;
};

}  // namespace vevo::sip
