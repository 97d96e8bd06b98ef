// The runner's command line.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "runner/run.h"

namespace runner {

struct Options {
  std::string config;        // required
  std::string plugin;        // empty: from the configuration's <sofile> tag
  std::string bus;           // empty: the real system bus
  std::string params_file;
  std::string setup_file;
  std::vector<std::string> params;  // KEY=VALUE, in command-line order
  std::vector<std::string> setup;
  bool no_params = false;    // hand plugin_create no parameter table at all
  bool no_setup = false;
  Triggers triggers;
  bool quiet = false;
  bool timestamps = true;
  guint stats_every = 0;     // seconds; 0 for none
  bool trace = false;        // show the service's changes of state from its signals
  bool strict = false;       // a press ABORTED or a DONE with an error fails the run
  bool version = false;      // print the version and do nothing else
};

// How long --wait-service waits when given no time.
constexpr guint kDefaultServiceWaitMs = 10000;

// Parses and checks the command line. --help prints and exits here.
bool parse_options(int argc, char **argv, Options *options, GError **error);

}  // namespace runner
