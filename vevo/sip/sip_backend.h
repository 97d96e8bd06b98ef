// The backend that places real SIP calls: its own baresip, driven over
// ctrl_tcp, with the call state tracked from baresip's events and checked
// against baresip's own list of calls.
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
// and holds its calls in one list, each dialling (the dial went out, or is
// about to, and baresip has reported nothing of it yet), ringing or
// established. Events are matched to calls by Call-ID, direction and
// account; what does not fit (a call closed that we never held, a call we
// cannot name or do not accept) makes it check its list against baresip's
// own, account by account, as does the control link's return after a
// loss; while it holds calls it checks every check_ms, and while it holds
// none, whenever the liveness command lists a call. What baresip has and
// we do not hold is ended.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "baresip_process.h"
#include "registration_pace.h"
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
  // After a registration failed, the account is taken from baresip, which
  // would otherwise retry in bursts, and given back after this delay,
  // doubled after each failure up to the longest, and back to the first
  // once it registered; a refused password waits the longest at once.
  guint first_reregister_ms = 30000;
  guint longest_reregister_ms = 600000;
};

// Incoming calls that may ring at once on an account; a newer one ends the
// oldest. baresip's accept answers a call only while it rings alone (with
// two ringing it answers neither), so a second ringing call serves only to
// jam Answer; and a caller who got in first, a stranger's forged call,
// must not keep the flat's later call from ringing. An established call
// is never ended for one that rings.
inline constexpr size_t kMostRinging = 1;

// Requests waiting for baresip, beyond which they are refused: a door bell
// is pressed at a person's pace and each request is done within a few
// command timeouts, so 64 is far more than any real use queues, and small
// enough that answering them all when the link closes is quick.
inline constexpr size_t kMostWaiting = 64;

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

  SipBackend(SipConfig config, BaresipSetup setup, const Transcript *transcript, Hooks hooks,
             SipTiming timing = {});
  ~SipBackend() override;
  SipBackend(const SipBackend &) = delete;
  SipBackend &operator=(const SipBackend &) = delete;

  // Starts the first baresip; false if it cannot even be spawned.
  bool start(GError **error);
  // Ends every call with a BYE and baresip with it, restarting nothing.
  // `stopped` runs once baresip is gone, within stop_within_ms and a
  // little, from the main loop; or at once when no baresip runs.
  void stop(std::function<void()> stopped);
  Phase phase() const { return phase_; }

  void place(const std::string &uri, const std::string &account, Done done) override;
  void answer(Done done) override;
  void hang_up_all(Done done) override;

 private:
  struct Call {
    CallInfo info;          // its key is ours: how a request's completion finds its call
    std::string id;         // SIP Call-ID; empty while dialling
    std::string account_aor;  // the account's AOR without its parameters, as baresip's events name it
    bool in_stack = false;    // baresip has it: it came in, or baresip took its dial
    bool answer_sent = false;  // baresip made the SDP of its 200 while it rang: it answered it
    bool encrypted = false;    // baresip said its audio is secured (CALL_MENC)
    std::string key_refusal = {};  // why its last key was not announced, as the transcript said
    gint64 ring_until = 0;         // an incoming call's: when it has rung long enough (monotonic µs)
    std::string ending = {};       // why we are ending it, for its CallEnded; empty: we are not
  };

  // One command of a step. A selection ("uafind AOR", "line N") names what
  // the next command acts on; baresip 1.0 confirms it in words.
  struct Command {
    std::string name;
    std::string params;
    std::string confirmation;  // a selection's: what baresip says once it is current
    std::string described;     // a selection's target, as a message names it
    // A selection that may fail: an account baresip lost has no calls
    // there, so a check skips the listing after it instead of failing.
    bool or_skip_next = false;
    // Runs once the command succeeded: it may put further commands first
    // in `next`, or end the step with a reply.
    std::function<std::optional<Reply>(const std::string &said, std::deque<Command> *next)> then;
    static Command line(unsigned line);
  };

  // Commands that run one after another, alone; `done` gets the reply:
  // the first failure, or `success`.
  struct Step {
    std::deque<Command> commands;
    std::string success;
    Done done;
  };

  // An Answer whose accept baresip took, until its call is established.
  struct AnswerWait {
    SipBackend *backend;  // not owned; removes the wait before it goes
    unsigned key;
    std::string peer;
    Done done;
    guint timer = 0;
  };

  void enter(Phase next, const std::string &why = {});
  bool prepare_run(GError **error);
  bool spawn(GError **error);
  static gboolean on_restart(gpointer self);
  void on_ended(const std::string &why);
  guint next_backoff();
  Reply not_ready() const;

  void on_event(const CtrlMessage &event);
  void on_incoming(const CtrlMessage &event);
  void on_key(Call *call, char digit);
  void on_registration(const CtrlMessage &event);
  void registration_failed(const Account *account, const std::string &why, bool broken_refresh = false);
  void on_relay_failed(size_t account, const std::string &why);
  void take_account_away();
  static gboolean on_reregister(gpointer self);
  void stop_reregistering();
  Call *match(const CtrlMessage &event);
  Call *find_key(unsigned key);
  Call *ringing_call();
  const Call *established_call() const;
  void end_ringing_call(unsigned key, const std::string &reason);
  void arm_ring_timer();
  static gboolean on_ring_timeout(gpointer self);
  void add_call(Call call);
  void remove_call(const Call *call, Ending ending, const std::string &reason = {});
  size_t end_every_call();
  const Account *account_named(const std::string &id) const;
  const Account *account_of(const std::string &aor) const;

  using Listing = std::optional<Reply> (SipBackend::*)(const std::string &aor, const std::string &said, unsigned rounds,
                                                       std::deque<Command> *next);
  Step every_account(Listing take, std::string success, Done done);
  Command listing(Listing take, const std::string &aor, unsigned rounds);
  // Each account runs its own baresip (see account_stacks.h), whose one
  // account is always current; only a backend given several needs to
  // select one.
  bool one_account() const { return config_.accounts.size() == 1; }
  bool account_still_current() const { return one_account() || incoming_seen_ == selected_at_; }
  // The calls held are every call baresip has, but those whose events are
  // still on their way: with one account, when no check has been asked
  // for since a listing last showed nothing unheld, and no request waits
  // that could change them first.
  bool every_call_held() const { return one_account() && checked_doubts_ == doubts_ && steps_.empty(); }
  Command select_account(const std::string &aor) const;
  void select_first(const std::string &aor, bool or_skip_next, std::deque<Command> *commands) const;
  void forget_hung_up(const std::string &aor);
  void reconcile();
  static gboolean on_check(gpointer self);
  std::optional<Reply> take_listing(const std::string &aor, const std::string &said, unsigned rounds,
                                    std::deque<Command> *next);
  std::optional<Reply> sweep_listing(const std::string &aor, const std::string &said, unsigned rounds,
                                     std::deque<Command> *next);
  Command sweep_hang_up(const std::string &aor, unsigned rounds, unsigned closing);
  std::optional<Reply> answer_listing(unsigned key, const std::string &said, std::deque<Command> *next);
  void wait_for_answer(unsigned key, Done done);
  void finish_answer(unsigned key, Reply reply);
  static gboolean on_answer_overdue(gpointer wait);

  void queue(Step step, bool ours = false);
  void run_steps();
  void send_next_command();
  void on_answered(bool answered, const CtrlMessage &response);
  void go_on(Step &step);
  void finish_unanswered(const std::string &command);
  void finish_step(Reply reply);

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
  guint restart_timer_ = 0;  // while restarting
  std::function<void()> stopped_;  // stop()'s, until it runs

  // What is current in baresip is shared by every command, so each step's
  // selections and commands run alone, one step after another; the front
  // one has a command in flight while step_in_flight_. run_steps() loops,
  // so a step finished inside it starts the next without nesting.
  std::deque<Step> steps_;
  bool step_in_flight_ = false;
  bool running_steps_ = false;
  bool reconcile_queued_ = false;  // one check of the calls waits at most
  unsigned doubts_ = 0;             // checks asked for
  unsigned checked_doubts_ = 0;     // doubts_ when a listing last showed only held calls
  // baresip makes an incoming call's account current by itself: a listing
  // or a line chosen after an incoming call's event since the last
  // "uafind" may be another account's.
  unsigned incoming_seen_ = 0;  // CALL_INCOMING events
  unsigned selected_at_ = 0;    // incoming_seen_ when "uafind" was last confirmed
  guint check_timer_ = 0;       // while calls are held
  guint ring_timer_ = 0;        // until the first ring_until of the calls held

  // While reregister_timer_ runs, baresip does not have the account of
  // this place in config_.accounts (one SIP stack serves one account).
  size_t reregistering_ = 0;
  guint reregister_ms_;
  guint reregister_timer_ = 0;
  std::vector<RegistrationPace> paces_;  // each account's, in config_.accounts' order

  std::vector<Call> calls_;
  unsigned next_key_ = 1;
  std::vector<std::unique_ptr<AnswerWait>> answers_;  // owned
};

}  // namespace vevo::sip
