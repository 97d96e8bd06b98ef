// The instance record behind the host's opaque SipCallPlugin handle. Tests
// include this header to look inside a record; the plugin exports nothing
// of it.
#pragma once

#include "common/glib_ptr.h"
#include "sipcall-plugin.h"

#include <cstddef>

struct _SipCallPlugin {
  // From GLib's allocator, not the C++ runtime's operator new: the plugin
  // links no C++ runtime, since hosts are C programs that would otherwise
  // map libstdc++ for it. Zero-filled, so that a record creation gives up
  // on half-way goes through the same release as any other.
  static void *operator new(std::size_t size) { return g_malloc0(size); }
  static void operator delete(void *memory) noexcept { g_free(memory); }

  PluginStatusFunc status_cb = nullptr;
  gpointer status_cb_data = nullptr;           // the host's, passed back with every report
  sipcall::Owned<GVariant> call_args;          // owned, sunk "(ss)": (sip_uri, sip_account_id)
  gboolean alternate_call_terminate = FALSE;
  gboolean running = FALSE;
  sipcall::Owned<GDBusProxy> proxy;            // owned, nullable: set while the service is present
  guint watch_id = 0;                          // bus-name watch, 0 when none
  gboolean service_up = FALSE;                 // TRUE exactly when proxy is set
  guint pending_calls = 0;                     // requests issued and not yet completed
  gboolean destroy_pending = FALSE;
  gboolean free_pending = FALSE;               // plugin_free came while requests were outstanding
};

namespace sipcall {

// Drops the watch, the proxy and the call arguments, then frees the record
// unless requests are outstanding: their completions still hold it, and the
// one that leaves none outstanding calls release_if_freed().
void release_record(SipCallPlugin *self) noexcept;

// For a completion, once it has counted itself off: TRUE when the host has
// already freed the instance, which then must not report or send anything;
// the record itself is gone when this was the last outstanding request.
bool release_if_freed(SipCallPlugin *self) noexcept;

} // namespace sipcall
