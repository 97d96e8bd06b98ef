/*
 * Reads the instance's record directly and takes no references, so a pointer returned here is only
 * good while the instance holds it.
 */
#include "instance/probe.h"

#include "instance/record.h"

namespace sipcall::probe {

guint requests_outstanding(const SipCallPlugin *instance) noexcept { return instance->pending_calls; }

bool service_seen(const SipCallPlugin *instance) noexcept { return instance->service_up; }

const GDBusProxy *proxy(const SipCallPlugin *instance) noexcept { return instance->proxy.get(); }

guint watch(const SipCallPlugin *instance) noexcept { return instance->watch_id; }

Captured captured(const SipCallPlugin *instance) noexcept {
  // The comparison yields a bool, since list initialization refuses the narrowing from gboolean.
  return {instance->status_cb, instance->status_cb_data, instance->call_args.get(),
          instance->alternate_call_terminate != FALSE};
}

// The fields creation fills are left out, as they differ between fresh instances.
bool untouched(const SipCallPlugin *instance) noexcept {
  return !instance->running && !instance->proxy && instance->watch_id == 0 && !instance->service_up &&
         instance->pending_calls == 0 && !instance->destroy_pending && !instance->free_pending;
}

}  // namespace sipcall::probe
