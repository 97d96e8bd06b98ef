/*
 * Sends the request asynchronously and counts its reply in on_reply, which runs while wait_until
 * iterates the main context. start returns without waiting, so calls may overlap; run_serially
 * keeps its own to one at a time by waiting for done_ to move on.
 */
#include "bench/bare_call.h"

#include "bench/host_action.h"
#include "bench/measure.h"
#include "common/contract.h"

namespace bench {

BareCall::BareCall(GDBusConnection *system)
    : system_(system), args_(sipcall::adopt(g_variant_ref_sink(g_variant_new("(ss)", kUri, kAccount)))) {}

void BareCall::start() {
  g_dbus_connection_call(system_, sipcall::contract::kBusName, sipcall::contract::kObjectPath,
                         sipcall::contract::kInterface, "Call", args_.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_reply, this);
}

void BareCall::run_serially(unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    const unsigned target = done_ + 1;
    start();
    wait_until([&] { return done_ >= target; });
  }
}

void BareCall::on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  auto *self = static_cast<BareCall *>(data);
  sipcall::Owned<GError> error;
  sipcall::Owned<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, sipcall::out(error)));
  // A failed call still counts as done below, so an error reply ends the wait in run_serially too.
  if (error)
    self->errors_++;
  self->done_++;
}

} // namespace bench
