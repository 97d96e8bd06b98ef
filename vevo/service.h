// The stand-in's D-Bus objects: the call service at /com/velk/SIPCall and
// the control interface at /com/velk/SIPCall/Control that tests steer it by.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call_state.h"
#include "common/glib_ptr.h"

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

struct ServiceOptions {
  bool quiet = false;       // no transcript lines
  bool accept_all = false;  // every "Call" succeeds and the call state stays as it is
};

class Service {
 public:
  // exit_requested runs once Quit or Disconnect has been answered; the
  // caller then flushes and closes the connection and exits. Quit answers
  // pending calls first, Disconnect leaves them unanswered. set_present
  // runs on Vanish (false) and Appear (true): the caller releases or owns
  // the bus name, while the objects stay reachable by the unique name.
  Service(GDBusConnection *connection, ServiceOptions options, std::function<void()> exit_requested,
          std::function<void(bool)> set_present);
  ~Service();  // pending calls that were not answered stay unanswered
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // Registers both objects on the connection; must precede owning the bus
  // name, so that nobody who sees the name finds the objects missing.
  bool export_objects(GError **error);

 private:
  // One call of the service interface that is not answered yet.
  struct Pending {
    Service *service;                             // not owned
    sipcall::Owned<GDBusMethodInvocation> invocation;  // owned; given away by the reply
    Script script;
    std::string text;                             // e.g. Call("sip:x", "acc"), for the transcript
    guint timer = 0;                              // source of a delayed reply, 0 if none
  };

  static void on_service_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *method, GVariant *parameters,
                              GDBusMethodInvocation *invocation, gpointer self);
  static void on_control_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                              const gchar *method, GVariant *parameters,
                              GDBusMethodInvocation *invocation, gpointer self);
  static gboolean on_delay_elapsed(gpointer pending);

  void receive(const gchar *method, GVariant *parameters, sipcall::Owned<GDBusMethodInvocation> invocation);
  void answer(std::unique_ptr<Pending> pending, const char *when);
  void answer_all_pending(bool held_only);
  std::unique_ptr<Pending> take_pending(Pending *pending);
  void control(const std::string &method, GVariant *parameters, GDBusMethodInvocation *invocation);
  void say(const std::string &line) const;

  GDBusConnection *connection_;                         // not owned; outlives the service
  ServiceOptions options_;
  std::function<void()> exit_requested_;
  std::function<void(bool)> set_present_;
  sipcall::Owned<GDBusNodeInfo> service_info_;
  sipcall::Owned<GDBusNodeInfo> control_info_;
  guint service_registration_ = 0;
  guint control_registration_ = 0;

  CallState calls_;
  std::map<std::string, std::deque<Script>> scripts_;  // by method name, FIFO
  std::deque<std::unique_ptr<Pending>> pending_;        // held or delayed, in arrival order
  std::vector<std::pair<std::string, std::vector<std::string>>> received_;
};

}  // namespace vevo
