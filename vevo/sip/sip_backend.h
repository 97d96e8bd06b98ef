// The backend of one account that places real SIP calls: its own
// baresip, driven over ctrl_tcp, with the call state tracked from
// baresip's events and checked against baresip's own list of calls.
//
// It is in one phase at a time, entered through enter():
//
//   stopped ──start()──▶ starting ──link up──▶ ready
//                           ▲                    │ baresip ends (or is killed:
//            backoff timer  │                    │ stuck, or its link lost)
//                           └──── restarting ◀───┘
//   starting, ended too often before ever ready ──▶ given_up
//   starting, ready ──stop()──▶ stopping ──baresip gone──▶ stopped
//   restarting, given_up ──stop()──▶ stopped
//
// and coordinates the jobs of units of their own: the commands to baresip
// wait in a queue (command_queue.h); the calls held are a table
// (call_table.h), which baresip's listing checks (call_checks.h) and the
// incoming calls join (incoming_calls.h); Answers wait for their calls to
// be established (answer_waits.h); and the account's registration is
// tried again on our schedule when it fails (registration_retry.h).
//
// baresip has the one account, so its every call is the account's, and a
// listing shows them all. Events are matched to calls by Call-ID and
// direction; what does not fit (a call closed that we never held, a call
// we cannot name or do not accept) makes it check its calls against
// baresip's list, as does the control link's return after a loss; while
// it holds calls it checks every check_ms, and while it holds none,
// whenever the liveness command lists a call. What baresip has and we do
// not hold is ended.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "answer_waits.h"
#include "backend.h"
#include "baresip_process.h"
#include "call_checks.h"
#include "call_table.h"
#include "command_queue.h"
#include "common/glib_ptr.h"
#include "incoming_calls.h"
#include "registration_retry.h"
#include "service.h"
#include "sip_config.h"

namespace vevo::sip {

// How long things may take. The defaults suit a real baresip; a test's fake
// one sets them short.
struct SipTiming {
  // How long a command may take before the stack counts as not ready and
  // baresip as stuck. Well inside a D-Bus client's default 25 s.
  guint command_timeout_ms = 3000;
  // How long baresip may take to end its calls and quit when we stop.
  guint stop_within_ms = 2000;
  // The delay before a restart: the first, doubled after each restart up
  // to the longest, and back to the first after a healthy run.
  guint first_backoff_ms = 200;
  guint longest_backoff_ms = 5000;
  guint healthy_run_ms = 10000;
  // Runs that end before baresip was ever ready, before we give up.
  unsigned unready_runs = 3;
  // While calls are held, how often they are checked against baresip's
  // list: a lost event is mended within this and a round trip.
  guint check_ms = 2000;
  // After a registration failed, the account is given back after this
  // delay, doubled after each failure up to the longest
  // (registration_retry.h).
  guint first_reregister_ms = 30000;
  guint longest_reregister_ms = 600000;
};

class SipBackend : public Backend {
 public:
  enum class Phase { stopped, starting, ready, restarting, stopping, given_up };

  struct Hooks {
    std::function<void()> first_ready;  // baresip can take calls for the first time
    // baresip ended, a few runs over, before it ever became ready: the
    // setup is wrong (the SIP address taken, say), and restarting would
    // not mend it.
    std::function<void(const std::string &why)> never_ready;
  };

  // `config` holds the one account (AccountStacks gives each its own).
  SipBackend(SipConfig config, BaresipSetup setup, const Transcript *transcript, Hooks hooks,
             SipTiming timing = {});
  ~SipBackend() override = default;
  SipBackend(const SipBackend &) = delete;
  SipBackend &operator=(const SipBackend &) = delete;

  // Starts the first baresip; false if it cannot even be spawned.
  bool start(GError **error);
  // Ends every call with a BYE and baresip with it, restarting nothing.
  // `stopped` runs once baresip is gone, within stop_within_ms and a
  // little, from the main loop; or at once when no baresip runs.
  void stop(std::function<void()> stopped);
  Phase phase() const { return phase_; }

  // A Call that meets a call held by the time its dial would go dials
  // nothing and answers Reply::race.
  void place(const std::string &uri, const std::string &account, Done done) override;
  void answer(Done done) override;
  void hang_up_all(Done done) override;

 private:
  using Call = CallTable::Call;

  const Account &account() const { return config_.accounts.front(); }

  void enter(Phase next, const std::string &why = {});
  bool prepare_run(GError **error);
  bool spawn(GError **error);
  static gboolean on_restart(gpointer self);
  void on_ended(const std::string &why);
  guint next_backoff();
  Reply not_ready() const;

  void on_event(const CtrlMessage &event);
  void on_key(Call *call, char digit);
  void on_call_changed(const CallEvent &event);
  void on_account_added(const std::string &refusal);
  void wait_for_answer(unsigned key, Done done);

  SipConfig config_;
  BaresipSetup setup_;
  const Transcript *transcript_;  // not owned
  Hooks hooks_;
  SipTiming timing_;

  Phase phase_ = Phase::stopped;
  std::unique_ptr<BaresipProcess> process_;  // owned; the current or last run
  gint64 started_at_ = 0;                    // when the current run began
  bool ever_ready_ = false;
  unsigned unready_runs_ = 0;  // runs that ended before ever_ready_
  guint backoff_ms_;
  sipcall::SourceId restart_timer_;  // while restarting
  std::function<void()> stopped_;    // stop()'s, until it runs

  CallTable calls_;
  CommandQueue queue_;
  AnswerWaits answers_;
  RegistrationRetry registration_;
  CallChecks checks_;
  IncomingCalls incoming_;
};

}  // namespace vevo::sip
