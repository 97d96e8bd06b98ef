#include "run.h"

#include <glib-unix.h>

#include <csignal>

#include "exit_codes.h"

namespace runner {

namespace {

void remove_source(guint *id) {
  if (*id == 0) return;
  g_source_remove(*id);
  *id = 0;
}

}  // namespace

// ---------------------------------------------------------------------------

Run::Run(const PluginApi &api, Transcript &transcript, Triggers triggers)
    : session_(api, transcript,
               {[this] { on_settled(); }, [this] { g_main_loop_quit(loop_); }}),
      transcript_(transcript),
      triggers_(triggers),
      loop_(g_main_loop_new(nullptr, FALSE)),
      exit_code_(kExitDone) {}

Run::~Run() {
  input_.reset();
  remove_source(&tick_id_);
  remove_source(&grace_id_);
  remove_source(&sigint_id_);
  remove_source(&sigterm_id_);
  g_main_loop_unref(loop_);
}

bool Run::create(TagwellNode *config, GHashTable *parameters, GHashTable *setup_parameters) {
  return session_.create(config, parameters, setup_parameters);
}

int Run::run() {
  sigint_id_ = g_unix_signal_add(SIGINT, on_signal, this);
  sigterm_id_ = g_unix_signal_add(SIGTERM, on_signal, this);
  session_.validate_and_initialize();
  if (triggers_.fire >= 0) {
    schedule_tick(triggers_.start_after_ms);
  } else {
    input_ = std::make_unique<StdinReader>([this] { on_line(); }, [this] { on_input_end(); });
  }
  g_main_loop_run(loop_);
  return exit_code_;
}

// -- timed presses ------------------------------------------------------------

void Run::schedule_tick(guint delay_ms) { tick_id_ = g_timeout_add(delay_ms, on_tick, this); }

gboolean Run::on_tick(gpointer data) {
  auto *self = static_cast<Run *>(data);
  self->tick_id_ = 0;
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
  queued_++;
  press_queued();
}

void Run::on_input_end() {
  input_ended_ = true;
  finish_when_idle();
}

// Iterative, because a press refused at once settles from inside press().
void Run::press_queued() {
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

void Run::on_settled() {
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
  remove_source(&tick_id_);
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
  if (!self->session_.destroyed()) self->grace_id_ = g_timeout_add(self->triggers_.grace_ms, on_grace_over, self);
  return G_SOURCE_CONTINUE;
}

gboolean Run::on_grace_over(gpointer data) {
  auto *self = static_cast<Run *>(data);
  self->grace_id_ = 0;
  self->give_up();
  return G_SOURCE_REMOVE;
}

void Run::give_up() {
  transcript_.line("note: no DESTROYED report yet; leaving the instance unreleased");
  exit_code_ = kExitAbandoned;
  g_main_loop_quit(loop_);
}

}  // namespace runner
