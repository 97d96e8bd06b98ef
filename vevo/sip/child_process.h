// What every child of vevo-sip (baresip, a TLS relay) shares: it ends with
// us, however we end, and its end is said in one way.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>

namespace vevo::sip {

// A child setup function for GSubprocessLauncher: the child gets SIGKILL
// when we die.
void die_with_parent(gpointer unused);

// The child's pid, or 0 once it has ended: GIO reaps a child that ends at
// once in its worker thread, and forgets its pid then, maybe before the
// spawn's caller asks.
pid_t child_pid(GSubprocess *process);

// "exited with status N" or "killed by signal N", for a child that ended.
std::string how_it_ended(GSubprocess *process);

}  // namespace vevo::sip
