/*
 * Drives one plugin instance through PluginApi and keeps the tally of what it reports. Requests go
 * out through api_, and answers come back in on_status, which writes and counts each report before
 * raising settled or destroyed. A successful create must come first, since the later calls pass
 * instance_ on unchecked.
 */
#include "runner/session.h"

#include <numeric>

#include "common/glib_ptr.h"

namespace runner {

Session::Session(const PluginApi &api, Transcript &transcript, Events events)
    : api_(api), transcript_(transcript), events_(std::move(events)) {}

Session::~Session() {
  if (destroyed_) api_.free(instance_);
}

bool Session::create(TagwellNode *config, GHashTable *parameters, GHashTable *setup_parameters) {
  sipcall::Owned<GError> error;
  instance_ = api_.create(config, parameters, setup_parameters, nullptr, nullptr, on_status, this,
                          sipcall::out(error));
  if (instance_ != nullptr) return true;
  if (error) {
    auto described = sipcall::adopt(Transcript::describe(error.get()));
    transcript_.line("create refused: %s", described.get());
  } else {
    transcript_.line("create refused: no error given");
  }
  return false;
}

void Session::validate_and_initialize() {
  api_.validate(instance_);
  api_.initialize(instance_);
}

void Session::press() {
  // Counted before start, so a report that arrives inside that call already finds the press
  // outstanding and can settle it.
  presses_++;
  transcript_.press(presses_);
  if (events_.pressing) events_.pressing(presses_);
  api_.start(instance_);
}

void Session::destroy() {
  if (destroy_requested_) return;
  // Set before the call, so a repeated request from a handler running inside it returns early.
  destroy_requested_ = true;
  api_.destroy(instance_);
}

unsigned Session::total_reports() const {
  return std::accumulate(reports_.begin(), reports_.end(), unknown_reports_);
}

void Session::on_status(gpointer data, gint status, GError *error) {
  auto *self = static_cast<Session *>(data);
  auto owned = sipcall::adopt(error);  // a reported error is the host's to free
  if (self->events_.reporting) self->events_.reporting();
  self->transcript_.status(status, owned.get());
  if (status < 0 || status >= static_cast<gint>(self->reports_.size())) {
    self->unknown_reports_++;
    return;
  }
  self->reports_[status]++;
  if (status == PLUGIN_STATUS_DONE && owned) self->failed_done_++;
  // With 2 presses and 2 settled, a further DONE still counts in reports_ but settles nothing, so
  // settled_ never passes presses_.
  if ((status == PLUGIN_STATUS_DONE || status == PLUGIN_STATUS_ABORTED) && self->outstanding() > 0) {
    self->settled_++;
    if (self->events_.settled) self->events_.settled(status, owned.get());
  } else if (status == PLUGIN_STATUS_DESTROYED) {
    self->destroyed_ = true;
    if (self->events_.destroyed) self->events_.destroyed();
  }
}

}  // namespace runner
