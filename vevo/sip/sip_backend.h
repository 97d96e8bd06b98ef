// The backend that places real SIP calls: its own baresip, driven over
// ctrl_tcp, with the call state tracked from baresip's events alone.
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
// established.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "baresip_process.h"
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
  };

  // What a command acts on, made current in baresip first: an account
  // ("uafind AOR") or a call ("callfind CALL-ID").
  struct Target {
    std::string select;        // the selecting command
    std::string key;           // its parameter
    std::string confirmation;  // what baresip 1.0 answers once the target is current
    std::string described;     // the target as a message names it
    static Target account(const std::string &aor, std::string described);
    static Target call(const std::string &id, std::string described);
  };

  // A command behind the selection of its target; `done` gets the reply.
  struct Step {
    Target target;
    std::string command;
    std::string params;
    std::string success;  // the reply's text once the command succeeded
    Done done;
  };

  void enter(Phase next, const std::string &why = {});
  bool spawn(GError **error);
  static gboolean on_restart(gpointer self);
  void on_ended(const std::string &why);
  guint next_backoff();
  Reply not_ready() const;

  void on_event(const CtrlMessage &event);
  Call *match(const CtrlMessage &event);
  Call *find_key(unsigned key);
  Call *ringing_call();
  void add_call(Call call);
  void remove_call(const Call *call, Ending ending, const std::string &reason = {});
  size_t end_every_call();
  const Account *account_named(const std::string &id) const;
  std::string account_id(const std::string &aor) const;

  void queue(Step step);
  void run_next_step();
  void on_selected(bool answered, const CtrlMessage &response);
  void on_commanded(bool answered, const CtrlMessage &response);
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

  // What is current in baresip is shared by every command, so each
  // selection and its command run alone, one step after another; the
  // front one is in flight while step_in_flight_.
  std::deque<Step> steps_;
  bool step_in_flight_ = false;

  std::vector<Call> calls_;
  unsigned next_key_ = 1;
};

}  // namespace vevo::sip
