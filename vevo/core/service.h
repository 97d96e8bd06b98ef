// The call service on the bus: the service object, its error
// replies and the transcript, over whichever backend places the calls.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "call_model.h"
#include "common/glib_ptr.h"

namespace vevo {

// The domain of every failure the service sends. Its string,
// "vevo-error-quark", is what GDBus puts into the error names on the wire.
GQuark vevo_error_quark();

// Writes one transcript line, "vevo: LINE", flushed, unless quiet; or
// hands each line to a sink, for a test to read. In the journal, a line of
// say() is at priority info, one of warn() at warning: what the admin can
// mend (a refused registration, a call refused for want of it, the SIP
// stack restarting).
class Transcript {
 public:
  explicit Transcript(bool quiet) : quiet_(quiet) {}
  explicit Transcript(std::function<void(const std::string &line)> sink) : sink_(std::move(sink)) {}
  void say(const std::string &line) const { write(line, false); }
  void warn(const std::string &line) const { write(line, true); }

 private:
  void write(const std::string &line, bool warning) const;

  bool quiet_ = false;
  std::function<void(const std::string &)> sink_;
};

class Service {
 public:
  // `backend` and `transcript` outlive the service, which takes the
  // backend's call events until it is gone. Replies that the backend sends
  // after the service is gone are still delivered: each request keeps its
  // invocation. `accounts` is what the Accounts property lists.
  Service(GDBusConnection *connection, Backend *backend, const Transcript *transcript,
          std::vector<AccountInfo> accounts = {});
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // Registers the object with both its interfaces; must precede owning
  // the bus name, so that nobody who sees the name finds the object missing.
  bool export_object(GError **error);

 private:
  static void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                      GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self);
  static GVariant *on_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *name,
                                   GError **error, gpointer self);
  void receive(const std::string &method, GVariant *parameters, GDBusMethodInvocation *invocation);
  void on_event(const CallEvent &event);
  void on_dtmf(const DtmfEvent &event);
  void on_account_event(const AccountEvent &event);
  GVariant *property(const std::string &name) const;  // floating

  GDBusConnection *connection_;  // not owned; outlives the service
  Backend *backend_;             // not owned
  const Transcript *transcript_;  // not owned
  std::vector<AccountInfo> accounts_;
  // Shared with the requests under way, which settle a backend's race by it.
  std::shared_ptr<CallModel> model_ = std::make_shared<CallModel>();
  guint registration_ = 0;
  guint events_registration_ = 0;
};

// Method("arg", "arg") as a person reads it; an argument longer than a
// screenful is cut and its length given. Like every text from outside in a
// transcript line, the arguments are escaped as common/printable.h does.
std::string describe_call(const std::string &method, GVariant *parameters);

// The transcript's line for a change of call state, or "" for none; the
// peer and the reason are escaped and cut at a kilobyte.
std::string describe_event(const CallEvent &event);

// The transcript's line for an account's new registration state; the
// registrar's words are escaped and cut at a kilobyte.
std::string describe_account_event(const AccountEvent &event);

// Text from outside as the transcript shows it: escaped and cut at a
// kilobyte, for a backend's own lines about a peer.
std::string outside_text(const std::string &text);

}  // namespace vevo
