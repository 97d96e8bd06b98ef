// Owning pointers for the types that only the SIP side holds (json-glib's,
// string vectors, and the socket service of its tests' fake baresip), in the same table of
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
SIPCALL_FREE_WITH_OBJECT_UNREF(JsonParser);
SIPCALL_FREE_WITH_OBJECT_UNREF(JsonBuilder);
SIPCALL_FREE_WITH_OBJECT_UNREF(GSocketService);

}  // namespace sipcall
