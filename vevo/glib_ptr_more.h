// sipcall::Free for the GLib types that only the stand-in and the test bed
// hold, beside the project's common ones.
#pragma once

#include "common/glib_ptr.h"

namespace sipcall {

template <> struct Free<GDBusNodeInfo> {
  void operator()(GDBusNodeInfo *info) const noexcept { g_dbus_node_info_unref(info); }
};
template <> struct Free<GMainContext> {
  void operator()(GMainContext *context) const noexcept { g_main_context_unref(context); }
};
template <> struct Free<GSource> {
  void operator()(GSource *source) const noexcept { g_source_unref(source); }
};
template <> struct Free<GOptionContext> {
  void operator()(GOptionContext *context) const noexcept { g_option_context_free(context); }
};
template <> struct Free<GTestDBus> {
  void operator()(GTestDBus *bus) const noexcept { g_object_unref(bus); }
};
template <> struct Free<GDBusMethodInvocation> {
  void operator()(GDBusMethodInvocation *invocation) const noexcept { g_object_unref(invocation); }
};

}  // namespace sipcall
