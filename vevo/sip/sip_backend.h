// The backend that places real SIP calls: its own baresip, driven over
// ctrl_tcp, with the call state tracked from baresip's events alone.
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

// How long a command may take before the stack counts as not ready and
// baresip as stuck. Well inside a D-Bus client's default 25 s.
constexpr guint kCommandTimeoutMs = 3000;
// How long baresip may take to end its calls and quit when we stop.
constexpr guint kStopWithinMs = 2000;

class SipBackend : public Backend {
 public:
  struct Hooks {
    std::function<void()> first_ready;  // baresip can take calls for the first time
    // baresip ended, a few runs over, before it ever became ready: the
    // setup is wrong (the SIP address taken, say), and restarting would
    // not mend it.
    std::function<void(const std::string &why)> never_ready;
  };

  SipBackend(SipConfig config, BaresipSetup setup, const Transcript *transcript, Hooks hooks);
  ~SipBackend() override;
  SipBackend(const SipBackend &) = delete;
  SipBackend &operator=(const SipBackend &) = delete;

  // Starts the first baresip; false if it cannot even be spawned.
  bool start(GError **error);
  // Ends every call with a BYE and baresip with it, restarting nothing;
  // returns once baresip is gone, within kStopWithinMs and a little.
  // Runs the main context meanwhile.
  void stop();

  void place(const std::string &uri, const std::string &account, Done done) override;
  void answer(Done done) override;
  void hang_up_all(Done done) override;

 private:
  struct Call {
    std::string id;  // SIP Call-ID
    std::string peer;
    bool incoming = false;
    bool established = false;
  };

  // A command that acts on baresip's current account or call, and the
  // selection ("uafind" AOR, "callfind" Call-ID) that makes `target` current.
  struct Selected {
    std::string select;
    std::string target;
    std::string what;  // the target as a message names it
    std::string name;
    std::string params;
    std::string success;
    Done done;
  };

  static gboolean on_restart(gpointer self);
  bool spawn(GError **error);
  void on_event(const CtrlMessage &event);
  void on_ended(const std::string &why);
  // Queues a command behind its selection; `done` gets the reply.
  void command_on(Selected step);
  void run_selected();
  void finish_selected(Reply reply);
  Reply reply_to(const std::string &name, bool answered, const CtrlMessage &response, const std::string &success);
  Call *find(const std::string &id);
  Call *ringing_call();
  const Account *account_named(const std::string &id) const;

  SipConfig config_;
  BaresipSetup setup_;
  const Transcript *transcript_;  // not owned
  Hooks hooks_;
  std::unique_ptr<BaresipProcess> process_;  // owned; the current or last run
  CtrlConnection *ctrl_ = nullptr;  // not owned: process_'s, while it is ready
  bool was_ready_ = false;
  unsigned unready_runs_ = 0;
  gint64 started_at_ = 0;
  guint backoff_ms_;
  guint restart_timer_ = 0;
  GMainLoop *stop_loop_ = nullptr;  // not owned: stop()'s, while it waits

  // What is current in baresip is shared by every command, so each
  // selection and its command run alone, one pair after another; the
  // first is in flight while selecting_.
  std::deque<Selected> selected_;
  bool selecting_ = false;

  std::vector<Call> calls_;
  // A dial has gone out and no event with its Call-ID has come back yet.
  bool placing_ = false;
  std::string placing_aor_;
};

}  // namespace vevo::sip
