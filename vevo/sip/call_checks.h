// What baresip's own list of calls is asked for: the check that mends the
// calls held when an event may have been lost, the hang-up of every call
// baresip has, and the look before an accept.
//
// baresip has the one account, so its listing shows every call it has,
// but names no Call-ID: a listed call is told from the calls held by its
// peer and whether it rings here (call_table.h). What baresip has and is
// not held is made current by its line and ended; a held call it no
// longer has is removed.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "backend.h"
#include "call_table.h"
#include "command_queue.h"
#include "common/glib_ptr.h"
#include "service.h"
#include "sip_config.h"

namespace vevo::sip {

// Why Answer does not send accept, which puts every other call on hold.
Reply answer_would_hold_others(const CallInfo &call, size_t calls);

class CallChecks {
 public:
  // `calls`, `queue`, `transcript` and `account` outlive the checks; a
  // check goes only while `ready`.
  CallChecks(CallTable *calls, CommandQueue *queue, const Transcript *transcript, const Account &account,
             guint every_ms, std::function<bool()> ready);
  CallChecks(const CallChecks &) = delete;
  CallChecks &operator=(const CallChecks &) = delete;

  // Something may have changed unseen: the calls are checked, once, unless
  // a check waits already.
  void doubt();
  // A call is held: the calls are checked every every_ms while any is.
  void held();
  // The calls held are every call baresip has, but those whose events are
  // still on their way: when no check has been asked for since a listing
  // last showed nothing unheld, and no request waits that could change
  // them first.
  bool every_call_held() const { return checked_doubts_ == doubts_ && queue_->idle(); }

  // TerminateActiveCalls: baresip's current call ended until it lists
  // none, whatever is held; then none of the held is left. With the one
  // call held that baresip has (held `key`), its hang-up alone.
  Command hang_up_every_call();
  Command hang_up_the_one(unsigned key);
  // Answer of held call `key`: accept once the listing shows it, and it
  // alone, since accept answers the current call.
  Command accept_if_alone(unsigned key);

 private:
  using Listing = std::optional<Reply> (CallChecks::*)(const std::string &said, unsigned rounds,
                                                       std::deque<Command> *next);

  static gboolean on_check(gpointer self);
  Command listing(Listing take, unsigned rounds);
  std::optional<Reply> take_listing(const std::string &said, unsigned rounds, std::deque<Command> *next);
  std::optional<Reply> sweep_listing(const std::string &said, unsigned rounds, std::deque<Command> *next);
  Command sweep_hang_up(unsigned rounds, unsigned closing);
  void forget_hung_up();
  std::optional<Reply> answer_listing(unsigned key, const std::string &said, std::deque<Command> *next);

  CallTable *calls_;              // not owned
  CommandQueue *queue_;           // not owned
  const Transcript *transcript_;  // not owned
  const Account &account_;        // not owned
  guint every_ms_;
  std::function<bool()> ready_;
  bool queued_ = false;          // one check waits at most
  unsigned doubts_ = 0;          // checks asked for
  unsigned checked_doubts_ = 0;  // doubts_ when a listing last showed only held calls
  sipcall::SourceId timer_;      // while calls are held
};

}  // namespace vevo::sip
