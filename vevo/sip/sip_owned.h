// Owning pointers for the types that only the SIP side holds (json-glib's,
// string vectors, the resolver and address masks of the packet filter, and
// the socket service of its tests' fake baresip), in the same table of
// deleters as the rest of the project's.
#pragma once

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include "common/glib_ptr.h"

namespace sipcall {

template <> struct Free<JsonNode> {
  void operator()(JsonNode *node) const noexcept { json_node_unref(node); }
};
// A string vector, as g_strsplit returns it.
template <> struct Free<gchar *> {
  void operator()(gchar **strings) const noexcept { g_strfreev(strings); }
};
template <>
struct Free<GSrvTarget> {
  void operator()(GSrvTarget *target) const noexcept { g_srv_target_free(target); }
};
SIPCALL_FREE_WITH_OBJECT_UNREF(GResolver);
SIPCALL_FREE_WITH_OBJECT_UNREF(GInetAddressMask);
SIPCALL_FREE_WITH_OBJECT_UNREF(JsonParser);
SIPCALL_FREE_WITH_OBJECT_UNREF(JsonBuilder);
SIPCALL_FREE_WITH_OBJECT_UNREF(GSocketService);

}  // namespace sipcall
