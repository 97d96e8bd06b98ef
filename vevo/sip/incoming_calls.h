// The calls that come in: which of them are held, how long each may ring,
// and that one rings at a time.
//
// A call we cannot tell from others, or whose caller the account does not
// accept, is not held: the check that follows finds it in baresip's list
// and ends it, before anything could answer it. One held is ended by its
// Call-ID, which callfind selects, once it has rung ring_timeout or a
// newer caller takes its place.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>

#include "call_checks.h"
#include "call_table.h"
#include "command_queue.h"
#include "common/glib_ptr.h"
#include "ctrl_message.h"
#include "service.h"
#include "sip_config.h"

namespace vevo::sip {

// Incoming calls that may ring at once; a newer one ends the oldest.
// baresip's accept answers a call only while it rings alone (with two
// ringing it answers neither), so a second ringing call serves only to jam
// Answer; and a caller who got in first, a stranger's forged call, must
// not keep the flat's later call from ringing. An established call is
// never ended for one that rings.
inline constexpr size_t kMostRinging = 1;

class IncomingCalls {
 public:
  // Every pointer and `account` outlive the object.
  IncomingCalls(CallTable *calls, CommandQueue *queue, CallChecks *checks, const Transcript *transcript,
                const Account &account)
      : calls_(calls), queue_(queue), checks_(checks), transcript_(transcript), account_(account) {}
  IncomingCalls(const IncomingCalls &) = delete;
  IncomingCalls &operator=(const IncomingCalls &) = delete;

  // baresip's CALL_INCOMING.
  void on_incoming(const CtrlMessage &event);

 private:
  void end_ringing_call(unsigned key, const std::string &reason);
  void arm_timer();
  static gboolean on_ring_timeout(gpointer self);

  CallTable *calls_;              // not owned
  CommandQueue *queue_;           // not owned
  CallChecks *checks_;            // not owned
  const Transcript *transcript_;  // not owned
  const Account &account_;        // not owned
  sipcall::SourceId timer_;       // until the first ring_until of the calls held
};

}  // namespace vevo::sip
