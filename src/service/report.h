// A status report to the host.
#pragma once

#include "instance/record.h"

#include <utility>

namespace sipcall {

// The error, if any, becomes the host's. The host may free the instance
// from inside the callback, so a report is the caller's last use of it.
inline void report(SipCallPlugin *self, PluginStatus status, Owned<GError> error = {}) noexcept {
  self->status_cb(self->status_cb_data, status, error.release());
}

} // namespace sipcall
