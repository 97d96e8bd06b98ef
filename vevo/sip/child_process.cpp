#include "child_process.h"

#include <signal.h>
#include <sys/prctl.h>

namespace vevo::sip {

void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

pid_t child_pid(GSubprocess *process) {
  const gchar *identifier = g_subprocess_get_identifier(process);
  return identifier ? static_cast<pid_t>(g_ascii_strtoll(identifier, nullptr, 10)) : 0;
}

std::string how_it_ended(GSubprocess *process) {
  return g_subprocess_get_if_signaled(process)
             ? "killed by signal " + std::to_string(g_subprocess_get_term_sig(process))
             : "exited with status " + std::to_string(g_subprocess_get_exit_status(process));
}

}  // namespace vevo::sip
