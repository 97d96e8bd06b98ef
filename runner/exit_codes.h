// The runner's exit statuses, one per way a run can end; --help lists them.
#pragma once

#include "common/exit_status.h"

namespace runner {

enum ExitCode : int {
  kExitDone = 0,       // the instance was destroyed and freed
  kExitUsage = SIPCALL_EXIT_USAGE,  // bad command line, or a parameter file that cannot be read or parsed
  kExitConfig = 3,     // the configuration file cannot be read or is not well-formed
  kExitLoad = 4,       // the plugin cannot be loaded, or none is named
  kExitSymbol = 5,     // the plugin lacks one of the nine entry points
  kExitRefused = 6,    // plugin_create refused the inputs
  kExitAbandoned = 7,  // interrupted, and no DESTROYED report before the grace time or a second signal
  kExitNoService = 8,  // --wait-service: the call service was not seen in time
  kExitStrict = 9,     // --strict: a press ended ABORTED, or a DONE carried an error
};

}  // namespace runner
