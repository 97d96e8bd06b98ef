#include "fuzz/bus_rig.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

using sipcall::Owned;

[[noreturn]] void give_up(const char *what, const Owned<GError> &error) {
  std::fprintf(stderr, "bus rig: %s%s%s\n", what, error ? ": " : "", error ? error->message : "");
  std::exit(EXIT_FAILURE);
}

} // namespace

BusRig::BusRig() {
  Owned<GError> error;
  // No service folder: a call to the vanished name fails instead of
  // starting a second stand-in. The daemon dies with this process, however
  // it ends, and the stand-in leaves with its bus.
  bus_ = harness::Bus::start({}, sipcall::out(error));
  if (!bus_)
    give_up("cannot start the private bus", error);
  vevo_ = harness::Standin::spawn(bus_->address(), {"--quiet"}, sipcall::out(error));
  if (!vevo_)
    give_up("cannot run the stand-in", error);
  // What a host does: its process must not end when a bus singleton closes.
  system_ = harness::system_connection(sipcall::out(error));
  if (!system_)
    give_up("cannot connect to the system bus", error);
}

sipcall::Owned<GVariant> BusRig::control(const char *method, GVariant *args, const char *reply_type) {
  Owned<GError> error;
  auto reply = vevo_->control(method, args, reply_type, sipcall::out(error));
  if (!reply)
    give_up(method, error);
  return reply;
}

void BusRig::script(const std::string &method, const std::string &outcome, gint32 code, const std::string &message,
                    bool hold) {
  Owned<GError> error;
  if (!vevo_->script(method, outcome, code, message, 0, hold, sipcall::out(error)))
    give_up("Script", error);
}

void BusRig::set_present(bool present) {
  if (present == present_)
    return;
  Owned<GError> error;
  if (!(present ? vevo_->appear(sipcall::out(error)) : vevo_->vanish(sipcall::out(error))))
    give_up(present ? "the stand-in did not take its name back" : "the stand-in kept its name", error);
  present_ = present;
}

unsigned BusRig::follow_ups_received() {
  Owned<GError> error;
  std::vector<harness::Received> calls;
  if (!vevo_->received(&calls, sipcall::out(error)))
    give_up("Received", error);
  unsigned count = 0;
  for (const auto &call : calls)
    count += call.method != "Call";
  return count;
}

void BusRig::settle(const char *first) {
  for (int round = 0; round < 100; round++) {
    // Messages on one connection keep their order, and so do the stand-in's
    // answers: once this reply is in, every earlier one is too, and GDBus
    // has queued its completion on the main context.
    Owned<GError> error;
    auto reply = vevo_->control_over(system_.get(), round == 0 ? first : "State", nullptr, nullptr,
                                     sipcall::out(error));
    if (!reply)
      give_up("the stand-in did not answer on the system connection", error);
    bool dispatched = false;
    while (g_main_context_iteration(nullptr, FALSE))
      dispatched = true;
    if (!dispatched)
      return;
  }
  give_up("the main context never settled", nullptr);
}

} // namespace fuzz
