#include "child_process.h"

#include <signal.h>
#include <sys/prctl.h>

namespace vevo::sip {

void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

std::string how_it_ended(GSubprocess *process) {
  return g_subprocess_get_if_signaled(process)
             ? "killed by signal " + std::to_string(g_subprocess_get_term_sig(process))
             : "exited with status " + std::to_string(g_subprocess_get_exit_status(process));
}

}  // namespace vevo::sip
