// The call service on the bus: the service object and its error
// replies, over whichever backend places the calls; its lines go to a
// Transcript (core/transcript.h).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/call_model.h"
#include "core/transcript.h"

namespace vevo {

// The domain of every failure the service sends. Its string,
// "vevo-error-quark", is what GDBus puts into the error names on the wire.
GQuark vevo_error_quark();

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

}  // namespace vevo
