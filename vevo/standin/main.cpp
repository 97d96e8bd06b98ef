// vevo-standin: a stand-in for the SIP call service, owning
// the service's bus name on a bus until it is told to quit, the bus goes away
// or a SIGINT/SIGTERM arrives.
#include <cstdlib>

#include "common/exit_status.h"
#include "common/glib_ptr.h"
#include "daemon.h"
#include "service.h"
#include "standin_backend.h"

int main(int argc, char **argv) {
  vevo::BusChoice bus;
  gboolean quiet = FALSE;
  gboolean accept_all = FALSE;
  const GOptionEntry entries[] = {
      {"quiet", 0, 0, G_OPTION_ARG_NONE, &quiet, "Print no transcript of the calls", nullptr},
      {"accept-all", 0, 0, G_OPTION_ARG_NONE, &accept_all,
       "Let every Call succeed without changing the call state", nullptr},
      {},
  };
  auto options = sipcall::adopt(g_option_context_new("- stand-in for the SIP call service"));
  vevo::add_bus_options(options.get(), &bus);
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  g_option_context_set_description(options.get(),
                                   "Exit status: 0 when told to quit or the bus goes, 1 on a failure at run time,\n"
                                   "2 for bad options.");
  vevo::Daemon daemon("vevo-standin");
  sipcall::Owned<GError> error;
  if (!g_option_context_parse(options.get(), &argc, &argv, sipcall::out(error))) {
    daemon.fail("bad options", error.get());
    return SIPCALL_EXIT_USAGE;
  }
  if (!daemon.connect(bus)) return EXIT_FAILURE;

  const vevo::Transcript transcript(quiet);
  vevo::StandinOptions standin_options;
  standin_options.accept_all = accept_all;
  vevo::StandinBackend backend(
      daemon.connection(), &transcript, standin_options, [&daemon] { daemon.quit(EXIT_SUCCESS); },
      [&daemon](bool present) { daemon.set_present(present); });
  vevo::Service service(daemon.connection(), &backend, &transcript);
  if (!service.export_object(sipcall::out(error)) || !backend.export_control(sipcall::out(error))) {
    return daemon.fail("cannot export the service objects", error.get());
  }
  return daemon.run();
}
