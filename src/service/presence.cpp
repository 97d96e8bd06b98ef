// Presence of the call service: one bus-name watch per instance, and a
// proxy held while the service owns its name.
#include "common/contract.h"
#include "instance/record.h"
#include "log.h"
#include "service/report.h"

namespace {

using sipcall::LOG_PREFIX;
using sipcall::Owned;

void sip_service_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer user_data) noexcept {
  auto *self = static_cast<SipCallPlugin *>(user_data);
  Owned<GError> error;
  self->proxy = sipcall::adopt(g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, sipcall::contract::kBusName,
      sipcall::contract::kObjectPath, sipcall::contract::kInterface, nullptr, sipcall::out(error)));
  if (self->proxy) {
    self->service_up = TRUE;
    return;
  }
  g_log(nullptr, G_LOG_LEVEL_CRITICAL, "%sFailed to setup DBus proxy: %s", LOG_PREFIX,
        sipcall::message_of(error.get(), "error"));
  self->service_up = FALSE;
}

void sip_service_vanished(GDBusConnection *, const gchar *, gpointer user_data) noexcept {
  auto *self = static_cast<SipCallPlugin *>(user_data);
  self->service_up = FALSE;
  // A reply still on its way through the old proxy is then not read.
  self->proxy.reset();
}

} // namespace

void plugin_initialize(SipCallPlugin *plugin) noexcept {
  if (plugin->watch_id == 0) {
    // Handlers run in the thread-default main context of this call; the
    // watch ends only with plugin_free, so no destroy notifier is needed.
    plugin->watch_id = g_bus_watch_name(G_BUS_TYPE_SYSTEM, sipcall::contract::kBusName,
                                        G_BUS_NAME_WATCHER_FLAGS_AUTO_START, sip_service_appeared,
                                        sip_service_vanished, plugin, nullptr);
  }
  sipcall::report(plugin, PLUGIN_STATUS_INITIALIZED);
}
