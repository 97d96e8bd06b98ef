#include "runner/log_relay.h"

namespace runner {

LogRelay::LogRelay(Transcript &transcript)
    : transcript_(transcript), previous_(g_log_set_default_handler(on_log, this)) {}

LogRelay::~LogRelay() { g_log_set_default_handler(previous_, nullptr); }

void LogRelay::on_log(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer data) {
  auto *self = static_cast<LogRelay *>(data);
  if (domain == nullptr) {
    self->transcript_.log(level, message);
    if (self->observer_) self->observer_(level, message);
    return;
  }
  self->previous_(domain, level, message, nullptr);
}

}  // namespace runner
