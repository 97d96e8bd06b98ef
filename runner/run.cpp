#include "runner/run.h"

#include <glib-unix.h>

#include <csignal>

#include "korvo.h"
#include "runner/exit_codes.h"

namespace runner {

Run::Run(const PluginApi &api, Transcript &transcript, Triggers triggers, GDBusConnection *system_bus,
         Telling telling)
    : session_(api, transcript,
               {[this](gint status, const GError *error) { on_settled(status, error); },
                [this] { g_main_loop_quit(loop_.get()); },
                {},
                [this](unsigned number) {
                  pressed_.push_back({number, view_ ? view_->state() : "", {}, {}});
                }}),
      transcript_(transcript),
      triggers_(triggers),
      loop_(sipcall::adopt(g_main_loop_new(nullptr, FALSE))),
      system_bus_(system_bus),
      telling_(std::move(telling)),
      exit_code_(kExitDone) {}

// The timers and signal sources go with their members, after these.
Run::~Run() {
  input_.reset();
  service_.reset();
  view_.reset();
}

bool Run::create(TagwellNode *config, GHashTable *parameters, GHashTable *setup_parameters) {
  return session_.create(config, parameters, setup_parameters);
}

int Run::run() {
  sigint_ = sipcall::SourceId(g_unix_signal_add(SIGINT, on_signal, this));
  sigterm_ = sipcall::SourceId(g_unix_signal_add(SIGTERM, on_signal, this));
  session_.validate_and_initialize();
  // Watched after plugin_initialize, so that the plugin's own watch of the
  // name is ahead of ours on the same connection.
  if (system_bus_ != nullptr) {
    view_ = std::make_unique<ServiceView>(system_bus_, transcript_, telling_.trace, [this](const std::string &state) {
      for (auto &press : pressed_) press.changes.push_back(state);
    });
    service_ = std::make_unique<ServiceWatch>([this] { on_service_seen(); });
  }
  if (triggers_.wait_service_ms >= 0) {
    // Without a bus there is nothing to wait for: the wait ends at once.
    wait_ = sipcall::SourceId(
        g_timeout_add(service_ ? static_cast<guint>(triggers_.wait_service_ms) : 0, on_wait_over, this));
  } else {
    begin_presses();
  }
  g_main_loop_run(loop_.get());
  return exit_code_;
}

void Run::begin_presses() {
  if (triggers_.fire >= 0) {
    schedule_tick(triggers_.start_after_ms);
  } else {
    input_ = std::make_unique<StdinReader>([this] { on_line(); }, [this] { on_input_end(); });
  }
}

// -- waiting for the call service ------------------------------------------------

// With --wait-service the presses begin once the service's State is read
// too, so that the first press's outcome can be told.
void Run::on_service_seen() {
  view_->refresh([this] {
    if (!wait_) return;
    wait_.clear();
    begin_presses();
  });
}

gboolean Run::on_wait_over(gpointer data) {
  auto *self = static_cast<Run *>(data);
  self->wait_.released();
  if (self->service_) {
    self->transcript_.line("note: the call service (%s) was not seen within %" G_GINT64_FORMAT " ms; no press is made",
                           sipcall::contract::kBusName, self->triggers_.wait_service_ms);
  } else {
    self->transcript_.line("note: without a bus the call service (%s) cannot be seen; no press is made",
                           sipcall::contract::kBusName);
  }
  self->exit_code_ = kExitNoService;
  self->finish();
  return G_SOURCE_REMOVE;
}

// -- timed presses ------------------------------------------------------------

void Run::schedule_tick(guint delay_ms) { tick_ = sipcall::SourceId(g_timeout_add(delay_ms, on_tick, this)); }

gboolean Run::on_tick(gpointer data) {
  auto *self = static_cast<Run *>(data);
  self->tick_.released();
  if (self->fired_ == self->triggers_.fire) {
    self->finish();
    return G_SOURCE_REMOVE;
  }
  self->fired_++;
  self->session_.press();
  // A refused press settles inside press(), and has then scheduled the next tick.
  if (!self->triggers_.wait_each) self->schedule_tick(self->triggers_.interval_ms);
  return G_SOURCE_REMOVE;
}

// -- presses from standard input -----------------------------------------------

void Run::on_line() {
  if (!triggers_.wait_each) {
    session_.press();
    return;
  }
  // Three lines read during an outstanding press leave queued_ at 3; its final report then
  // releases one of them.
  queued_++;
  press_queued();
}

void Run::on_input_end() {
  input_ended_ = true;
  finish_when_idle();
}

// Iterative, because a press refused at once settles from inside press().
void Run::press_queued() {
  // A nested call from on_settled() returns here, leaving the outer loop to make the next press
  // and to check for the end once press() has returned.
  if (pressing_queued_) return;
  pressing_queued_ = true;
  while (queued_ > 0 && session_.outstanding() == 0 && !finishing_) {
    queued_--;
    session_.press();
  }
  pressing_queued_ = false;
  finish_when_idle();
}

void Run::finish_when_idle() {
  if (input_ended_ && queued_ == 0 && session_.outstanding() == 0) finish();
}

// -- both ------------------------------------------------------------------------

void Run::note_log(GLogLevelFlags level, const gchar *message) {
  if ((level & G_LOG_LEVEL_WARNING) != 0) warning_ = message;
}

// The plugin logs a failed request's warning just before the report that
// ends its press.
void Run::tell_outcome(gint status, const GError *error) {
  if (pressed_.empty()) return;
  PressRecord press = std::move(pressed_.front());
  pressed_.pop_front();
  press.warning = std::move(warning_);
  warning_.clear();
  const std::string outcome = describe_outcome(press, status, error, telling_.uri);
  transcript_.outcome(press.number, outcome.c_str(),
                      hint_for(outcome, telling_.system_bus, g_get_user_name()).c_str());
  if (status == PLUGIN_STATUS_DONE && error == nullptr && !press.warning.empty())
    warned_.push_back("press " + std::to_string(press.number) + ": " + press.warning);
}

void Run::on_settled(gint status, const GError *error) {
  tell_outcome(status, error);
  // A newcomer's first presses often come before the instance could see
  // the service; a refusal after a DONE or after the service was seen
  // needs no such word.
  if (status == PLUGIN_STATUS_ABORTED && !refusal_seen_ && g_error_matches(error, korvo_error_quark(), 4)) {
    refusal_seen_ = true;
    if ((!service_ || !service_->ever_seen()) && session_.reports()[PLUGIN_STATUS_DONE] == 0)
      transcript_.line("note: the call service had not been seen on the bus yet; --wait-service waits for it");
  }
  if (finishing_) return;
  if (triggers_.fire >= 0) {
    if (triggers_.wait_each) schedule_tick(triggers_.interval_ms);
  } else {
    press_queued();
  }
}

void Run::finish() {
  if (finishing_) return;
  finishing_ = true;
  if (input_) input_->stop();
  wait_.clear();
  tick_.clear();
  session_.destroy();
}

gboolean Run::on_signal(gpointer data) {
  auto *self = static_cast<Run *>(data);
  if (self->interrupted_) {
    self->give_up();
    return G_SOURCE_CONTINUE;
  }
  self->interrupted_ = true;
  self->transcript_.line("note: interrupted, destroying the instance");
  self->finish();
  if (!self->session_.destroyed())
    self->grace_ = sipcall::SourceId(g_timeout_add(self->triggers_.grace_ms, on_grace_over, self));
  return G_SOURCE_CONTINUE;
}

gboolean Run::on_grace_over(gpointer data) {
  auto *self = static_cast<Run *>(data);
  self->grace_.released();
  self->give_up();
  return G_SOURCE_REMOVE;
}

void Run::give_up() {
  transcript_.line("note: no DESTROYED report yet; leaving the instance unreleased");
  exit_code_ = kExitAbandoned;
  g_main_loop_quit(loop_.get());
}

}  // namespace runner
