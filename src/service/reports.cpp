// Entry points that only report their status: outstanding requests go on.
#include "service/report.h"

void plugin_validate(SipCallPlugin *plugin) noexcept { sipcall::report(plugin, PLUGIN_STATUS_VALIDATED); }

void plugin_stop(SipCallPlugin *plugin) noexcept { sipcall::report(plugin, PLUGIN_STATUS_STOPPED); }

void plugin_abort(SipCallPlugin *plugin) noexcept { sipcall::report(plugin, PLUGIN_STATUS_ABORTED); }
