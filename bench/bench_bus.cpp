#include "bench_bus.h"

#include <sys/prctl.h>

#include <csignal>

#include "common/contract.h"
namespace bench {

namespace {

constexpr auto &kServiceName = sipcall::contract::kBusName;
using sipcall::contract::kControlInterface;
using sipcall::contract::kControlPath;
constexpr gint64 kStartTimeoutUs = 5 * G_USEC_PER_SEC;

void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

sipcall::Owned<GSubprocess> spawn(GSubprocessFlags flags, const gchar *const *argv) {
  sipcall::Owned<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
  g_subprocess_launcher_set_child_setup(launcher.get(), die_with_parent, nullptr, nullptr);
  sipcall::Owned<GError> error;
  auto process = sipcall::adopt(g_subprocess_launcher_spawnv(launcher.get(), argv, sipcall::out(error)));
  if (!process)
    die("cannot run %s: %s", argv[0], error->message);
  return process;
}

bool name_has_owner(GDBusConnection *connection, const char *name) {
  auto reply = sipcall::adopt(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply)
    g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

void stop(GSubprocess *process) {
  g_subprocess_send_signal(process, SIGTERM);
  g_subprocess_wait(process, nullptr, nullptr);
}

} // namespace

BenchBus::BenchBus() {
  // The daemon warns on stderr that it may not raise its file limit, which
  // is harmless; a daemon that does not start shows as no address.
  const gchar *const daemon_argv[] = {"dbus-daemon", "--config-file=" BENCH_BUS_CONFIG, "--nofork",
                                      "--print-address=1", nullptr};
  daemon_ = spawn(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                  daemon_argv);
  sipcall::Owned<GDataInputStream> lines(g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
  auto address = sipcall::adopt(g_data_input_stream_read_line(lines.get(), nullptr, nullptr, nullptr));
  if (!address)
    die("dbus-daemon --config-file=%s printed no address", BENCH_BUS_CONFIG);
  address_ = address.get();
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);

  sipcall::Owned<GError> error;
  system_ = sipcall::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, sipcall::out(error)));
  if (!system_)
    die("cannot connect to the private bus: %s", error->message);
  // The daemon going down at the end must not raise SIGTERM in this process.
  g_dbus_connection_set_exit_on_close(system_.get(), FALSE);

  // Every "Call" succeeds and leaves the line as it was, so each action is
  // one request and one reply however often it runs.
  const gchar *const vevo_argv[] = {VEVO_STANDIN_PATH, "--address", address_.c_str(), "--quiet",
                                    "--accept-all", nullptr};
  vevo_ = spawn(G_SUBPROCESS_FLAGS_NONE, vevo_argv);
  const gint64 deadline = g_get_monotonic_time() + kStartTimeoutUs;
  while (!name_has_owner(system_.get(), kServiceName)) {
    // GSubprocess forgets the identifier once it has reaped the child.
    if (g_get_monotonic_time() > deadline || g_subprocess_get_identifier(vevo_.get()) == nullptr)
      die("vevo-standin did not come to own %s", kServiceName);
    g_usleep(10 * 1000);
  }
  sipcall::Owned<GError> owner_error;
  auto owner = sipcall::adopt(g_dbus_connection_call_sync(
      system_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      sipcall::out(owner_error)));
  if (!owner)
    die("cannot find the owner of %s: %s", kServiceName, owner_error->message);
  const gchar *unique_name = nullptr;
  g_variant_get(owner.get(), "(&s)", &unique_name);
  vevo_name_ = unique_name;
}

void BenchBus::control(const char *method) const {
  sipcall::Owned<GError> error;
  auto reply = sipcall::adopt(g_dbus_connection_call_sync(system_.get(), vevo_name_.c_str(), kControlPath,
                                                          kControlInterface, method, nullptr, nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, sipcall::out(error)));
  if (!reply)
    die("the stand-in refused %s: %s", method, error->message);
}

BenchBus::~BenchBus() {
  stop(vevo_.get());
  system_.reset();
  stop(daemon_.get());
  g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace bench
