// Releasing an instance, whole or half built.
#include "instance/record.h"

namespace sipcall {

void release_record(SipCallPlugin *self) noexcept {
  if (self->watch_id != 0) {
    // Ends the watch first, since its handlers take this record as their data.
    g_bus_unwatch_name(self->watch_id);
    self->watch_id = 0;
  }
  self->proxy.reset();
  self->service_up = FALSE;
  self->call_args.reset();
  if (self->pending_calls != 0) {
    // The completions now own the delete: with two requests outstanding, the first only counts
    // itself off and the second frees the record.
    self->free_pending = TRUE;
    return;
  }
  delete self;
}

bool release_if_freed(SipCallPlugin *self) noexcept {
  if (!self->free_pending)
    return false;
  if (self->pending_calls == 0)
    delete self;
  return true;
}

} // namespace sipcall

void plugin_free(SipCallPlugin *plugin) noexcept {
  if (plugin != nullptr)
    sipcall::release_record(plugin);
}
