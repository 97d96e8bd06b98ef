// vevo-standin: a stand-in for the SIP call service, owning
// the service's bus name on a bus until it is told to quit, the bus goes away
// or a SIGINT/SIGTERM arrives.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "common/exit_status.h"
#include "common/glib_ptr.h"
#include "core/daemon.h"
#include "core/service.h"
#include "standin/standin_backend.h"

// Options are parsed before the bus is touched, so bad ones and --version end the program without
// a connection. The locals are declared in order of dependence: the service points to the backend,
// and both use the transcript and the daemon's connection, so destruction in reverse order takes
// each user before what it uses.
int main(int argc, char **argv) {
  // GOption writes --help in the user's encoding.
  std::setlocale(LC_ALL, "");
  vevo::DaemonOptions common;
  gboolean accept_all = FALSE;
  // The entries hold the address of `accept_all`, and the parse writes through it, so its value is
  // read only after the parse.
  const GOptionEntry entries[] = {
      {"accept-all", 0, 0, G_OPTION_ARG_NONE, &accept_all,
       "Let every Call succeed without changing the call state", nullptr},
      {},
  };
  auto options = sipcall::adopt(g_option_context_new("- stand-in for the SIP call service"));
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  vevo::add_daemon_options(options.get(), &common);
  g_option_context_set_description(options.get(),
                                   "Exit status: 0 when told to quit or the bus goes, 1 on a failure at run time,\n"
                                   "2 for bad options.");
  vevo::Daemon daemon("vevo-standin");
  sipcall::Owned<GError> error;
  if (!g_option_context_parse(options.get(), &argc, &argv, sipcall::out(error))) {
    daemon.fail("bad options", error.get());
    return SIPCALL_EXIT_USAGE;
  }
  if (common.version) {
    std::printf("vevo-standin %s\n", VEVO_VERSION);
    return EXIT_SUCCESS;
  }
  if (!daemon.connect(common.bus)) return EXIT_FAILURE;

  const vevo::Transcript transcript(common.quiet);
  vevo::StandinOptions standin_options;
  standin_options.accept_all = accept_all;
  // Both lambdas hold the daemon by reference, which works because it is declared earlier and so
  // outlives the backend.
  vevo::StandinBackend backend(
      daemon.connection(), &transcript, standin_options, [&daemon] { daemon.quit(EXIT_SUCCESS); },
      [&daemon](bool present) { daemon.set_present(present); });
  vevo::Service service(daemon.connection(), &backend, &transcript);
  // The service object goes first; if that fails, the control object is not tried and `error`
  // holds the one failure. Both are in place before the loop runs.
  if (!service.export_object(sipcall::out(error)) || !backend.export_control(sipcall::out(error))) {
    return daemon.fail("cannot export the service objects", error.get());
  }
  return daemon.run();
}
