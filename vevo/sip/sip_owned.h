// Owning pointers for the GLib and json-glib types that only the SIP side
// holds, in the same table of deleters as the rest of the project's.
#pragma once

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include "common/glib_ptr.h"

namespace sipcall {

template <> struct Free<JsonNode> {
  void operator()(JsonNode *node) const noexcept { json_node_unref(node); }
};
template <> struct Free<GKeyFile> {
  void operator()(GKeyFile *file) const noexcept { g_key_file_unref(file); }
};
template <> struct Free<GBytes> {
  void operator()(GBytes *bytes) const noexcept { g_bytes_unref(bytes); }
};

#define SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(Type)                                                   \
  template <> struct Free<Type> {                                                                  \
    void operator()(Type *object) const noexcept { g_object_unref(object); }                       \
  }
SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(JsonParser);
SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(JsonBuilder);
SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(GSocketClient);
SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(GSocketConnection);
SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(GSocket);
SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(GSocketAddress);
SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(GInetAddress);
SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(GCancellable);
SIPCALL_SIP_FREE_WITH_OBJECT_UNREF(GInputStream);
#undef SIPCALL_SIP_FREE_WITH_OBJECT_UNREF

}  // namespace sipcall
