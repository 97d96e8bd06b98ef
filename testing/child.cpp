#include "testing/child.h"

#include <sys/prctl.h>

#include <csignal>

namespace harness {

namespace {

// The signal comes when the thread that spawned the child ends: every
// caller spawns from its main thread.
void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

} // namespace

sipcall::Owned<GSubprocess> spawn_child(GSubprocessFlags flags, const std::vector<std::string> &argv,
                                        GError **error) {
  std::vector<const gchar *> args;
  for (const auto &arg : argv)
    args.push_back(arg.c_str());
  args.push_back(nullptr);
  sipcall::Owned<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
  g_subprocess_launcher_set_child_setup(launcher.get(), die_with_parent, nullptr, nullptr);
  auto child = sipcall::adopt(g_subprocess_launcher_spawnv(launcher.get(), args.data(), error));
  if (!child)
    g_prefix_error(error, "cannot run %s: ", args[0]);
  return child;
}

} // namespace harness
