// The host's main loop around one instance: presses from a timer or from
// standard input, then destruction, and SIGINT/SIGTERM handling.
#pragma once

#include <glib.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/glib_ptr.h"
#include "runner/outcome.h"
#include "runner/service_view.h"
#include "runner/service_watch.h"
#include "runner/session.h"
#include "runner/stdin_reader.h"
#include "runner/transcript.h"

namespace runner {

struct Triggers {
  int fire = -1;             // presses from a timer; below 0, one per line of standard input
  guint interval_ms = 1000;  // before each timed press, and before the destruction that follows them
  guint start_after_ms = 1000;  // before the first timed press, so the service can be seen first
  bool wait_each = false;    // a press waits for the previous one's final report (DONE or ABORTED)
  guint grace_ms = 2000;     // after a signal, how long DESTROYED may take before the run is abandoned
  gint64 wait_service_ms = -1;  // below 0, press at once; else first wait this long for the call service
};

// What the transcript tells beside the plugin's own reports.
struct Telling {
  bool trace = false;       // the service's changes of state, ended calls and keys, as they come
  std::string uri;          // the sip_uri pressed, for "called URI"
  bool system_bus = false;  // the real system bus, whose service has a journal to point at
};

class Run {
 public:
  // @system_bus is the host's shared connection, null when there is no bus;
  // it outlives the run.
  Run(const PluginApi &api, Transcript &transcript, Triggers triggers, GDBusConnection *system_bus, Telling telling);
  ~Run();
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  // plugin_create; false when refused (the refusal is in the transcript).
  bool create(TagwellNode *config, GHashTable *parameters, GHashTable *setup_parameters);
  // Validates, initializes and presses (with wait_service_ms, only once the
  // call service has been seen), then destroys: when the timed presses are
  // done, or at end of input once every press has its final report, or on
  // a signal, or when the wait for the service is over. Returns when
  // DESTROYED has arrived (kExitDone, or kExitNoService after a wait in
  // vain), or when a signal's grace period ran out without it or a second
  // signal came (kExitAbandoned).
  int run();

  const Session &session() const { return session_; }
  // A line the plugin logged; a warning belongs to the report that follows it.
  void note_log(GLogLevelFlags level, const gchar *message);
  // "press N: WHY" for each press that ended DONE without an error but
  // after the plugin's warning: a Call the service refused.
  const std::vector<std::string> &warned() const { return warned_; }

 private:
  static gboolean on_tick(gpointer data);
  static gboolean on_signal(gpointer data);
  static gboolean on_grace_over(gpointer data);
  static gboolean on_wait_over(gpointer data);
  void on_service_seen();
  void begin_presses();
  void on_line();
  void on_input_end();
  void on_settled(gint status, const GError *error);
  void tell_outcome(gint status, const GError *error);
  void press_queued();
  void finish_when_idle();
  void finish();
  void give_up();
  void schedule_tick(guint delay_ms);

  Session session_;
  Transcript &transcript_;
  Triggers triggers_;
  sipcall::Owned<GMainLoop> loop_;
  GDBusConnection *system_bus_;         // nullable, not owned
  Telling telling_;
  std::unique_ptr<ServiceWatch> service_;  // null without a bus; from initialization on
  std::unique_ptr<ServiceView> view_;      // likewise
  std::deque<PressRecord> pressed_;        // presses awaiting their final report, oldest first
  std::string warning_;                    // the plugin's last warning, until a report takes it
  std::vector<std::string> warned_;
  std::unique_ptr<StdinReader> input_;  // nullable: only when pressing from standard input
  sipcall::SourceId wait_;              // the wait for the service, while it lasts
  bool refusal_seen_ = false;           // the first press refused for want of the service came
  sipcall::SourceId tick_;
  sipcall::SourceId grace_;
  sipcall::SourceId sigint_;
  sipcall::SourceId sigterm_;
  int fired_ = 0;
  unsigned queued_ = 0;  // lines waiting for the press before them to settle
  bool pressing_queued_ = false;
  bool input_ended_ = false;
  bool finishing_ = false;
  bool interrupted_ = false;
  int exit_code_;
};

}  // namespace runner
