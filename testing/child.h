// A child process of the harness's, which dies with the process that
// started it however that one ends, so a crashed test, bench or fuzz run
// leaves no bus or stand-in behind.
#ifndef SIPCALL_TESTING_CHILD_H
#define SIPCALL_TESTING_CHILD_H

#include "common/glib_ptr.h"

#include <string>
#include <vector>

namespace harness {

sipcall::Owned<GSubprocess> spawn_child(GSubprocessFlags flags, const std::vector<std::string> &argv,
                                        GError **error);

// The child has ended and been reaped.
inline bool child_ended(GSubprocess *child) {
  // GSubprocess forgets the identifier once it has reaped the child.
  return g_subprocess_get_identifier(child) == nullptr;
}

} // namespace harness

#endif // SIPCALL_TESTING_CHILD_H
