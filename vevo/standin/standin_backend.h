// The scripted stand-in backend: a small call state that tests and demos
// steer through the control interface beside the service object.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/glib_ptr.h"
#include "core/backend.h"
#include "core/transcript.h"
#include "standin/call_state.h"

namespace vevo {

// How the next call of one service method is answered.
struct Script {
  // normal: the call state decides; ok: succeed; error: fail with code and
  // message; dbus_error: fail with the D-Bus error named by message, which
  // GDBus maps into its own domain (as the bus's own errors arrive).
  enum class Outcome { normal, ok, error, dbus_error };
  Outcome outcome = Outcome::normal;
  int code = 0;
  std::string message;
  unsigned delay_ms = 0;
  bool hold = false;  // wins over delay_ms: a held call waits for ReleaseHeld
};

struct StandinOptions {
  bool accept_all = false;  // every "Call" succeeds and the call state stays as it is
};

// The most service calls the control interface's Received remembers; older
// ones are forgotten first.
constexpr size_t kReceivedHistory = 1000;

class StandinBackend : public Backend {
 public:
  // exit_requested runs once Quit or Disconnect has been answered; the
  // caller then flushes and closes the connection and exits. Quit answers
  // pending calls first, Disconnect leaves them unanswered. set_present
  // runs on Vanish (false) and Appear (true).
  StandinBackend(GDBusConnection *connection, const Transcript *transcript, StandinOptions options,
                 std::function<void()> exit_requested, std::function<void(bool)> set_present);
  ~StandinBackend() override;  // pending calls that were not answered stay unanswered, their timers gone
  StandinBackend(const StandinBackend &) = delete;
  StandinBackend &operator=(const StandinBackend &) = delete;

  // Registers the control object; must precede owning the bus name.
  bool export_control(GError **error);

  void place(const std::string &uri, const std::string &account, Done done) override;
  void answer(Done done) override;
  void hang_up_all(Done done) override;
  // Received lists it, and it takes the next script of "Call": a scripted
  // outcome never overrides what State says a Call meets.
  void turned_away(const std::string &uri, const std::string &account) override;

 private:
  // One call of the service interface that is not answered yet.
  struct Pending {
    StandinBackend *backend;  // not owned
    std::string method;
    std::vector<std::string> args;
    Done done;
    Script script;
    sipcall::SourceId timer;  // a delayed reply's, if any
  };

  static void on_control_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *method, GVariant *parameters,
                              GDBusMethodInvocation *invocation, gpointer self);
  static gboolean on_delay_elapsed(gpointer pending);

  void record(const std::string &method, std::vector<std::string> args);
  void receive(std::string method, std::vector<std::string> args, Done done);
  void reply(std::unique_ptr<Pending> pending, const char *when);
  void reply_all_pending(bool held_only);
  void publish();
  std::unique_ptr<Pending> take_pending(Pending *pending);
  void control(const std::string &method, GVariant *parameters, GDBusMethodInvocation *invocation);

  GDBusConnection *connection_;   // not owned; outlives the backend
  const Transcript *transcript_;  // not owned
  StandinOptions options_;
  std::function<void()> exit_requested_;
  std::function<void(bool)> set_present_;
  guint control_registration_ = 0;

  CallState calls_;
  std::map<std::string, std::deque<Script>> scripts_;  // by method name, FIFO
  std::deque<std::unique_ptr<Pending>> pending_;        // held or delayed, in arrival order
  std::deque<std::pair<std::string, std::vector<std::string>>> received_;  // at most kReceivedHistory
};

}  // namespace vevo
