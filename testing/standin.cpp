/*
 * Starts or finds the process that owns the service's bus name, steers it with synchronous D-Bus
 * calls and watches it end. A factory opens a private connection, polls the bus until the name has
 * the wanted owner, and builds an object holding the connection, the owner's unique name, its pid
 * and, for a spawned child, the GSubprocess. Control calls go to that unique name, and those that
 * change presence on the bus then poll until the change shows. Failures come back as null or
 * false, with the reason in a GError.
 */
#include "testing/standin.h"

#include "common/contract.h"
#include "testing/bus.h"
#include "testing/child.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

namespace harness {

namespace {

using sipcall::contract::kBusName;
using sipcall::contract::kControlInterface;
using sipcall::contract::kControlPath;
constexpr int kWaitMs = 5000;

// Polls without touching any main context: nothing of the code under test
// may run from inside a harness call. Often, because fuzz runs wait here
// for every change of presence.
bool poll_until(const std::function<bool()> &done) {
  const gint64 deadline = g_get_monotonic_time() + gint64{kWaitMs} * G_TIME_SPAN_MILLISECOND;
  while (!done()) {
    // The condition is tested before the deadline, so it runs at least once, and a change that
    // shows during the last sleep still counts as success.
    if (g_get_monotonic_time() >= deadline)
      return false;
    g_usleep(G_TIME_SPAN_MILLISECOND);
  }
  return true;
}

// Returns false so that it can end a || chain or a return statement. A null error is allowed, as
// g_set_error then does nothing; otherwise *error must still be empty.
bool timed_out(GError **error, const char *what) {
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "%s", what);
  return false;
}

sipcall::Owned<GVariant> bus_call(GDBusConnection *connection, const char *method, GVariant *args,
                                  const char *reply_type, GError **error) {
  return sipcall::adopt(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
}

// The unique name owning the service's name, or "" when nobody does.
std::string owner_of(GDBusConnection *connection) {
  // The bus answers with an error when the name has no owner. The error is dropped, so other
  // failures, such as a closed connection, read as "nobody" too.
  auto reply = bus_call(connection, "GetNameOwner", g_variant_new("(s)", kBusName), "(s)", nullptr);
  if (!reply)
    return "";
  const char *owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

// Returns 0 on failure. With a null error the prefixing does nothing, so spawn can ask again and
// again while owners come and go.
pid_t pid_of(GDBusConnection *connection, const std::string &owner, GError **error) {
  auto reply = bus_call(connection, "GetConnectionUnixProcessID", g_variant_new("(s)", owner.c_str()), "(u)", error);
  if (!reply) {
    g_prefix_error(error, "cannot get the pid of %s: ", owner.c_str());
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

} // namespace

std::ostream &operator<<(std::ostream &out, const Received &received) {
  out << received.method << "(";
  for (size_t i = 0; i < received.args.size(); ++i)
    out << (i ? ", \"" : "\"") << received.args[i] << "\"";
  return out << ")";
}

// ---------------------------------------------------------------------------

std::unique_ptr<Standin> Standin::spawn(const std::string &address, const std::vector<std::string> &options,
                                        GError **error) {
  // Connecting first means that a failure here leaves no process to clean up.
  auto control = connect_private(address, error);
  if (!control)
    return nullptr;
  std::vector<std::string> argv{VEVO_STANDIN_PATH, "--address", address};
  argv.insert(argv.end(), options.begin(), options.end());
  auto process = spawn_child(G_SUBPROCESS_FLAGS_NONE, argv, error);
  if (!process)
    return nullptr;
  // GIO forgets the pid of a child that has ended already.
  const gchar *identifier = g_subprocess_get_identifier(process.get());
  const pid_t pid = identifier ? static_cast<pid_t>(g_ascii_strtoll(identifier, nullptr, 10)) : 0;

  // The name may be owned by someone else, e.g. a stand-in the bus started
  // on demand; ours then exits, which ends the wait early.
  std::string owner;
  // The owner must be our own child, so its pid is compared instead of accepting the first owner
  // seen. If an owner leaves between the two calls, the pid lookup fails and the next round asks
  // again.
  const bool owned = poll_until([&] {
    owner = owner_of(control.get());
    return (!owner.empty() && pid_of(control.get(), owner, nullptr) == pid) || child_ended(process.get());
  });
  // The poll also returns true when the child has ended, so that is tested again here. Killing
  // before waiting keeps the wait from blocking on a child that still runs.
  if (!owned || child_ended(process.get())) {
    g_subprocess_force_exit(process.get());
    g_subprocess_wait(process.get(), nullptr, nullptr);
    timed_out(error, "the spawned stand-in did not come to own " SIPCALL_BUS_NAME);
    return nullptr;
  }
  return std::unique_ptr<Standin>(new Standin(std::move(control), owner, pid, std::move(process)));
}

std::unique_ptr<Standin> Standin::attach(const std::string &address, GError **error) {
  auto control = connect_private(address, error);
  if (!control)
    return nullptr;
  std::string owner;
  if (!poll_until([&] { return !(owner = owner_of(control.get())).empty(); })) {
    timed_out(error, "nobody came to own " SIPCALL_BUS_NAME);
    return nullptr;
  }
  // Without a pid, kill(2) would hit our own process group instead.
  const pid_t pid = pid_of(control.get(), owner, error);
  if (pid <= 0)
    return nullptr;
  return std::unique_ptr<Standin>(new Standin(std::move(control), owner, pid, nullptr));
}

Standin::Standin(sipcall::Owned<GDBusConnection> control, std::string owner, pid_t pid,
                 sipcall::Owned<GSubprocess> process)
    : control_(std::move(control)), owner_(std::move(owner)), pid_(pid), process_(std::move(process)) {}

Standin::~Standin() {
  if (!ended())
    stop(nullptr);
}

// ---------------------------------------------------------------------------

sipcall::Owned<GVariant> Standin::control_over(GDBusConnection *connection, const char *method, GVariant *args,
                                               const char *reply_type, GError **error) {
  // Addressed to the unique name: a well-known name on an activatable bus
  // would start a new stand-in if this one has gone.
  auto reply = sipcall::adopt(g_dbus_connection_call_sync(
      connection, owner_.c_str(), kControlPath, kControlInterface, method, args,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
  if (!reply)
    g_prefix_error(error, "vevo control call %s failed: ", method);
  return reply;
}

bool Standin::script(const std::string &method, const std::string &outcome, gint32 code, const std::string &message,
                     guint32 delay_ms, bool hold, GError **error) {
  // The signature fixes order and types: two strings, an int32, a string, a uint32 and a boolean.
  // A successful call without results still returns an empty tuple, so non-null means success.
  return control("Script",
                 g_variant_new("(ssisub)", method.c_str(), outcome.c_str(), code, message.c_str(), delay_ms, hold),
                 nullptr, error) != nullptr;
}

bool Standin::received(std::vector<Received> *calls, GError **error) {
  // Cleared before the call, so a failed one leaves an empty list, not older entries.
  calls->clear();
  auto reply = control("Received", nullptr, "(a(sas))", error);
  if (!reply)
    return false;
  GVariantIter *iter = nullptr;
  g_variant_get(reply.get(), "(a(sas))", &iter);
  const char *method = nullptr;
  GVariantIter *args = nullptr;
  // g_variant_iter_loop frees the args iterator on the next round and at the end, so the body must
  // neither free it nor break out. The reply [("Dial", ["a"]), ("Answer", [])] gives two entries,
  // the second without arguments.
  while (g_variant_iter_loop(iter, "(&sas)", &method, &args)) {
    Received call{method, {}};
    const char *arg = nullptr;
    while (g_variant_iter_loop(args, "&s", &arg))
      call.args.emplace_back(arg);
    calls->push_back(std::move(call));
  }
  g_variant_iter_free(iter);
  return true;
}

// On failure *state keeps its old value.
bool Standin::state(std::string *state, GError **error) {
  auto reply = control("State", nullptr, "(s)", error);
  if (!reply)
    return false;
  const char *text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  *state = text;
  return true;
}

bool Standin::vanish(GError **error) {
  if (!control("Vanish", nullptr, nullptr, error))
    return false;
  // owner_of gives "" for a failed query as well, so a closed connection also ends this wait with
  // success.
  return poll_until([this] { return owner_of(control_.get()).empty(); }) ||
         timed_out(error, "the stand-in still owns the service name after Vanish");
}

bool Standin::appear(GError **error) {
  if (!control("Appear", nullptr, nullptr, error))
    return false;
  return poll_until([this] { return owner_of(control_.get()) == owner_; }) ||
         timed_out(error, "the stand-in does not own the service name after Appear");
}

bool Standin::disconnect(GError **error) {
  // The wait is for the unique name, which goes with the connection, not just for the service's
  // name. If the call fails, && skips the wait and keeps the first error.
  return control("Disconnect", nullptr, nullptr, error) && wait_name_gone("Disconnect", error);
}

bool Standin::quit(GError **error) {
  return control("Quit", nullptr, nullptr, error) && wait_name_gone("Quit", error) && wait_ended("Quit", error);
}

bool Standin::kill(GError **error) {
  if (process_)
    g_subprocess_force_exit(process_.get());
  else
    ::kill(pid_, SIGKILL);
  return wait_name_gone("SIGKILL", error) && wait_ended("SIGKILL", error);
}

// Quit is sent directly, not through control, to limit the call to 5000 ms and to drop its error.
// A process that hangs can take 5 s for the reply and 5 s more to end before it is killed.
bool Standin::stop(GError **error) {
  if (ended())
    return true;
  // Quit fails at once when the process has already left the bus.
  sipcall::adopt(g_dbus_connection_call_sync(control_.get(), owner_.c_str(), kControlPath, kControlInterface, "Quit",
                                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kWaitMs, nullptr, nullptr));
  // Passing null here and to kill keeps error empty for the single message below. The result is
  // false even when the kill worked.
  if (wait_ended("Quit", nullptr))
    return true;
  kill(nullptr);
  return timed_out(error, "the stand-in did not quit; killing it");
}

// ---------------------------------------------------------------------------

bool Standin::wait_name_gone(const char *after, GError **error) {
  const bool gone = poll_until([this] {
    auto reply = bus_call(control_.get(), "NameHasOwner", g_variant_new("(s)", owner_.c_str()), "(b)", nullptr);
    // A closed connection means the bus is gone, and the name with it.
    if (!reply)
      return true;
    gboolean has_owner = FALSE;
    g_variant_get(reply.get(), "(b)", &has_owner);
    return !has_owner;
  });
  if (!gone)
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the stand-in still owns its name after %s", after);
  return gone;
}

bool Standin::ended() const {
  if (process_)
    return child_ended(process_.get());
  // A process the bus started is the bus's to reap, which dbus-daemon does
  // only about a second later: a zombie has ended too.
  if (::kill(pid_, 0) != 0)
    return errno == ESRCH;
  gchar *raw = nullptr;
  auto path = sipcall::adopt(g_strdup_printf("/proc/%d/stat", static_cast<int>(pid_)));
  if (!g_file_get_contents(path.get(), &raw, nullptr, nullptr))
    return true;
  auto stat = sipcall::adopt(raw);
  // The last ')' is sought because the name may contain one: in "42 (a) b) Z 1" it is followed by
  // " Z", a zombie, so the result is true, while "42 (a) S 1" gives false.
  const char *after_name = std::strrchr(stat.get(), ')'); // "pid (name) state ..."
  return after_name && after_name[1] == ' ' && after_name[2] == 'Z';
}

bool Standin::wait_ended(const char *after, GError **error) {
  const bool gone = poll_until([this] { return ended(); });
  if (!gone)
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the stand-in still runs after %s", after);
  return gone;
}

} // namespace harness
