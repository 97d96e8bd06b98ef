// vevo-sip with a configuration it cannot use, started by the bus: a client
// that asked for the service would otherwise wait for the bus's activation
// timeout (25 s on Debian) and learn nothing. It owns the name for a while
// all the same and answers every call, and every property read, with
// kNotConfigured and where the reason is, then exits with the status of a
// bad configuration, so that the next client's call starts it anew.
#pragma once

#include <glib.h>

#include <string>

#include "daemon.h"

namespace vevo::sip {

// Runs @daemon's loop for @seconds, refusing with @why and the journal of
// the systemd @unit that says more; returns the exit status.
int refuse_calls(Daemon &daemon, const std::string &why, guint seconds, const std::string &unit);

}  // namespace vevo::sip
