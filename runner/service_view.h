// The call service as a caller sees it, on the host's own connection and
// without a monitor: its State, read when it appears and followed through
// PropertiesChanged, and its ended calls and keys pressed from its signals,
// all of which the bus's policy lets a member of the caller group receive.
// What each press did is told from the state it found (outcome.h); --trace
// writes the changes as they come, so that they stand under the press that
// caused them.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "common/glib_ptr.h"
#include "runner/transcript.h"

namespace runner {

class ServiceView {
 public:
  // @changed runs with each new State; with @trace each change, ended call
  // and key is written as a "trace:" line.
  ServiceView(GDBusConnection *connection, Transcript &transcript, bool trace,
              std::function<void(const std::string &state)> changed);
  ~ServiceView();
  ServiceView(const ServiceView &) = delete;
  ServiceView &operator=(const ServiceView &) = delete;

  // Reads State anew: the service has (re)appeared, and nothing says what
  // it holds until it changes. @read runs once the reply is in, whatever it
  // said, unless another refresh or the view's end came first.
  void refresh(std::function<void()> read);
  // "idle", "calling", "ringing", "active", or "" while unknown.
  const std::string &state() const { return state_; }

 private:
  static void on_properties(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                            GVariant *parameters, gpointer data);
  static void on_events(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *member,
                        GVariant *parameters, gpointer data);
  static void on_state_read(GObject *source, GAsyncResult *result, gpointer data);
  void set_state(const std::string &state);

  GDBusConnection *connection_;  // not owned; outlives the view
  Transcript &transcript_;
  bool trace_;
  std::function<void(const std::string &)> changed_;
  std::string state_;
  guint properties_id_ = 0;
  guint events_id_ = 0;
  sipcall::Owned<GCancellable> reading_;  // the Get under way, if any
  std::function<void()> read_;
};

}  // namespace runner
