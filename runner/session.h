// One plugin instance, driven through its entry points as the host drives
// it, with every status report written to the transcript and counted.
#pragma once

#include <array>
#include <functional>

#include "runner/plugin_library.h"
#include "runner/transcript.h"

namespace runner {

class Session {
 public:
  struct Events {
    // A press got its final report, DONE or ABORTED, with its error if any;
    // the report's line is written.
    std::function<void(gint status, const GError *error)> settled;
    std::function<void()> destroyed;  // PLUGIN_STATUS_DESTROYED arrived
    std::function<void()> reporting;  // a report came in; its line is not yet written
    std::function<void(unsigned number)> pressing;  // press @number's line is written; plugin_start follows
  };

  Session(const PluginApi &api, Transcript &transcript, Events events);
  // Frees an instance that reported DESTROYED. One that did not is left
  // alone: requests may be outstanding, and plugin_free may only follow that
  // report.
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // plugin_create; a refusal is written to the transcript and returns false.
  bool create(TagwellNode *config, GHashTable *parameters, GHashTable *setup_parameters);
  // plugin_validate, then plugin_initialize.
  void validate_and_initialize();
  void press();
  // plugin_destroy, once; the destroyed event follows, at once or later.
  void destroy();

  unsigned presses() const { return presses_; }
  // Presses still waiting for their final report.
  unsigned outstanding() const { return presses_ > settled_ ? presses_ - settled_ : 0; }
  bool destroyed() const { return destroyed_; }
  // Reports received, indexed by status code 0..5.
  const std::array<unsigned, 6> &reports() const { return reports_; }
  unsigned total_reports() const;
  // DONE reports that carried an error.
  unsigned failed_done() const { return failed_done_; }

 private:
  static void on_status(gpointer data, gint status, GError *error);

  const PluginApi &api_;
  Transcript &transcript_;
  Events events_;
  SipCallPlugin *instance_ = nullptr;  // owned from create until freed
  unsigned presses_ = 0;
  unsigned settled_ = 0;
  unsigned unknown_reports_ = 0;
  unsigned failed_done_ = 0;
  std::array<unsigned, 6> reports_{};
  bool destroy_requested_ = false;
  bool destroyed_ = false;
};

}  // namespace runner
