#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "bus_bed.h"
#include "common/contract.h"

namespace bed {

namespace {

using sipcall::contract::kBusName;
using sipcall::contract::kControlInterface;
using sipcall::contract::kControlPath;
constexpr int kWaitMs = 5000;
constexpr int kPollMs = 10;

// Polls without touching any main context: nothing of the code under test
// may run from inside a bed call.
bool poll_until(const std::function<bool()> &done, int timeout_ms = kWaitMs) {
  // The monotonic clock counts microseconds, so the default 5000 ms adds 5000 * 1000 = 5,000,000
  // to now. Setting the wall clock does not move the deadline.
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * G_TIME_SPAN_MILLISECOND;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) return false;
    g_usleep(kPollMs * G_TIME_SPAN_MILLISECOND);
  }
  return true;
}

// The call consumes args when it is floating, as g_variant_new returns it, so callers do not free
// it. A reply of another type than reply_type counts as a failure, so callers can unpack a
// non-null result without checking it.
sipcall::Owned<GVariant> bus_call(GDBusConnection *connection, const char *method, GVariant *args,
                             const char *reply_type, GError **error) {
  return sipcall::adopt(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
}

// The unique name owning `name`, or "" when nobody does.
std::string owner_of(GDBusConnection *connection, const char *name) {
  auto reply = bus_call(connection, "GetNameOwner", g_variant_new("(s)", name), "(s)", nullptr);
  if (!reply) return "";
  const char *owner = nullptr;
  // The & borrows the string from the reply, which lives until the returned std::string has been
  // built from it.
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

// Returns 0 on failure, after adding a test failure; attach must not let that value reach kill(2).
pid_t pid_of(GDBusConnection *connection, const std::string &owner) {
  sipcall::Owned<GError> error;
  auto reply = bus_call(connection, "GetConnectionUnixProcessID", g_variant_new("(s)", owner.c_str()),
                        "(u)", sipcall::out(error));
  if (!reply) {
    ADD_FAILURE() << "cannot get the pid of " << owner << ": " << error->message;
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

// Opens a connection of its own instead of the shared one from g_bus_get_sync, so its references
// do not keep that one alive. The message-bus flag makes GDBus say Hello and get a unique name,
// without which the bus would not route its calls.
sipcall::Owned<GDBusConnection> connect_control(const PrivateBus &bus) {
  sipcall::Owned<GError> error;
  auto connection = sipcall::adopt(g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, sipcall::out(error)));
  if (!connection) ADD_FAILURE() << "cannot connect to the private bus: " << error->message;
  return connection;
}

}  // namespace

// ---------------------------------------------------------------------------

bool Received::operator==(const Received &other) const {
  return method == other.method && args == other.args;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Received. Two arguments a and b print as ("a", "b"), none as ().
void PrintTo(const Received &received, std::ostream *out) {
  *out << received.method << "(";
  for (size_t i = 0; i < received.args.size(); ++i) {
    *out << (i ? ", \"" : "\"") << received.args[i] << "\"";
  }
  *out << ")";
}

// ---------------------------------------------------------------------------

std::unique_ptr<Vevo> Vevo::spawn(const PrivateBus &bus, const std::vector<std::string> &options) {
  auto control = connect_control(bus);
  if (!control) return nullptr;
  sipcall::Owned<GError> error;
  // The entries are borrowed from bus and options, which outlive the call below. The null pushed
  // last marks the end of the array for g_subprocess_newv.
  std::vector<const gchar *> argv{VEVO_STANDIN_PATH, "--address", bus.address().c_str()};
  for (const auto &option : options) argv.push_back(option.c_str());
  argv.push_back(nullptr);
  // stdout is inherited, so the stand-in's transcript lands in the test log.
  auto process = sipcall::adopt(g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, sipcall::out(error)));
  if (!process) {
    ADD_FAILURE() << "cannot run " VEVO_STANDIN_PATH ": " << error->message;
    return nullptr;
  }
  const pid_t pid = static_cast<pid_t>(g_ascii_strtoll(g_subprocess_get_identifier(process.get()), nullptr, 10));

  // The name may be owned by someone else, e.g. a stand-in the bus started
  // on demand; ours then exits, which ends the wait early.
  std::string owner;
  // Ends on either of two events: our child owns the name, or it has ended, which shows as a null
  // identifier. Comparing pids keeps another owner from being taken for ours.
  const bool owned = poll_until([&] {
    owner = owner_of(control.get(), kBusName);
    return (!owner.empty() && pid_of(control.get(), owner) == pid) ||
           g_subprocess_get_identifier(process.get()) == nullptr;
  });
  // The poll is also true for a child that has ended, hence the second test. The forced exit comes
  // before the wait, which would otherwise block while the child runs.
  if (!owned || g_subprocess_get_identifier(process.get()) == nullptr) {
    ADD_FAILURE() << "the spawned stand-in did not come to own " << kBusName;
    g_subprocess_force_exit(process.get());
    g_subprocess_wait(process.get(), nullptr, nullptr);
    return nullptr;
  }
  return std::unique_ptr<Vevo>(new Vevo(std::move(control), owner, pid, std::move(process)));
}

std::unique_ptr<Vevo> Vevo::attach(const PrivateBus &bus) {
  auto control = connect_control(bus);
  if (!control) return nullptr;
  std::string owner;
  // The lambda stores each answer in owner, so after success it holds the unique name without
  // another call.
  if (!poll_until([&] { return !(owner = owner_of(control.get(), kBusName)).empty(); })) {
    ADD_FAILURE() << "nobody came to own " << kBusName;
    return nullptr;
  }
  // Without a pid, kill(2) would hit our own process group instead.
  const pid_t pid = pid_of(control.get(), owner);
  if (pid <= 0) return nullptr;
  return std::unique_ptr<Vevo>(new Vevo(std::move(control), owner, pid, nullptr));
}

Vevo::Vevo(sipcall::Owned<GDBusConnection> control, std::string owner, pid_t pid,
           sipcall::Owned<GSubprocess> process)
    : control_(std::move(control)), owner_(std::move(owner)), pid_(pid), process_(std::move(process)) {}

Vevo::~Vevo() {
  // A process that has ended needs no Quit, and its pid is not signalled.
  if (process_ended()) return;
  // Quit fails at once when the process has already left the bus.
  sipcall::adopt(g_dbus_connection_call_sync(control_.get(), owner_.c_str(), kControlPath, kControlInterface,
                                             "Quit", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kWaitMs, nullptr,
                                             nullptr));
  // This wait starts after the Quit call has returned or timed out, so each step has its own 5000
  // ms. Having to kill fails the test even if the kill works.
  if (wait_process_ended()) return;
  ADD_FAILURE() << "the stand-in did not quit; killing it";
  kill();
}

// ---------------------------------------------------------------------------

sipcall::Owned<GVariant> Vevo::control_call(const char *method, GVariant *args, const char *reply_type) {
  sipcall::Owned<GError> error;
  // Addressed to the unique name: a well-known name on an activatable bus
  // would start a new stand-in if this one has gone.
  auto reply = sipcall::adopt(g_dbus_connection_call_sync(
      control_.get(), owner_.c_str(), kControlPath, kControlInterface, method, args,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, sipcall::out(error)));
  if (!reply) ADD_FAILURE() << "vevo control call " << method << " failed: " << error->message;
  // A method without results still replies with an empty tuple; null means that the call failed.
  return reply;
}

void Vevo::ring() { control_call("Ring", nullptr, nullptr); }

void Vevo::script(const std::string &method, const std::string &outcome, int code,
                  const std::string &message, unsigned delay_ms, bool hold) {
  control_call("Script",
               g_variant_new("(ssisub)", method.c_str(), outcome.c_str(), code, message.c_str(),
                             delay_ms, hold),
               nullptr);
}

void Vevo::release_held() { control_call("ReleaseHeld", nullptr, nullptr); }

// An empty list can mean no calls or a failed query; the latter has also added a test failure.
std::vector<Received> Vevo::received() {
  std::vector<Received> calls;
  auto reply = control_call("Received", nullptr, "(a(sas))");
  if (!reply) return calls;
  GVariantIter *iter = nullptr;
  g_variant_get(reply.get(), "(a(sas))", &iter);
  const char *method = nullptr;
  GVariantIter *args = nullptr;
  while (g_variant_iter_loop(iter, "(&sas)", &method, &args)) {
    Received call{method, {}};
    const char *arg = nullptr;
    while (g_variant_iter_loop(args, "&s", &arg)) call.args.emplace_back(arg);
    calls.push_back(std::move(call));
  }
  g_variant_iter_free(iter);
  return calls;
}

// Returns "" when the query fails, with the test failure already added by control_call.
std::string Vevo::state() {
  auto reply = control_call("State", nullptr, "(s)");
  if (!reply) return "";
  const char *state = nullptr;
  g_variant_get(reply.get(), "(&s)", &state);
  return state;
}

void Vevo::reset() { control_call("Reset", nullptr, nullptr); }

// The result of the control call is not tested: after a failure the wait still runs and can add a
// second test failure.
void Vevo::disconnect() {
  control_call("Disconnect", nullptr, nullptr);
  EXPECT_TRUE(wait_name_gone()) << "the stand-in still owns its name after Disconnect";
}

void Vevo::vanish() {
  control_call("Vanish", nullptr, nullptr);
  EXPECT_TRUE(poll_until([this] { return owner_of(control_.get(), kBusName).empty(); }))
      << "the stand-in still owns the service name after Vanish";
}

void Vevo::appear() {
  control_call("Appear", nullptr, nullptr);
  EXPECT_TRUE(poll_until([this] { return owner_of(control_.get(), kBusName) == owner_; }))
      << "the stand-in does not own the service name after Appear";
}

void Vevo::quit() {
  control_call("Quit", nullptr, nullptr);
  // Leaving the bus and ending are checked apart, so the log tells a process that kept its
  // connection from one that left the bus but still runs.
  EXPECT_TRUE(wait_name_gone()) << "the stand-in still owns its name after Quit";
  EXPECT_TRUE(wait_process_ended()) << "the stand-in still runs after Quit";
}

// A spawned child is killed through its GSubprocess, which keeps track of whether it was reaped;
// an attached one is known only by pid. The :: selects kill(2) over this method.
void Vevo::kill() {
  if (process_) {
    g_subprocess_force_exit(process_.get());
  } else {
    ::kill(pid_, SIGKILL);
  }
  EXPECT_TRUE(wait_name_gone()) << "the stand-in still owns its name after SIGKILL";
  EXPECT_TRUE(wait_process_ended()) << "the stand-in still runs after SIGKILL";
}

// ---------------------------------------------------------------------------

bool Vevo::wait_name_gone() {
  return poll_until([this] {
    sipcall::Owned<GError> error;
    auto reply = bus_call(control_.get(), "NameHasOwner", g_variant_new("(s)", owner_.c_str()), "(b)", sipcall::out(error));
    if (!reply) {
      // A closed connection means the bus is gone, and the name with it.
      return true;
    }
    gboolean has_owner = FALSE;
    // A "b" is written as a gboolean, which is an int, so the target must not be a C++ bool.
    g_variant_get(reply.get(), "(b)", &has_owner);
    return !has_owner;
  });
}

// For an attached process, signal 0 sends nothing and only tests the pid. ESRCH means no such
// process, while EPERM would mean that it exists, so it has not ended.
bool Vevo::process_ended() const {
  // GSubprocess reaps its child from GLib's worker thread and then forgets
  // the identifier.
  if (process_) return g_subprocess_get_identifier(process_.get()) == nullptr;
  // A process the bus started is the bus's to reap, which dbus-daemon does
  // only about a second later: a zombie has ended too.
  if (::kill(pid_, 0) != 0) return errno == ESRCH;
  gchar *raw = nullptr;
  auto path = sipcall::adopt(g_strdup_printf("/proc/%d/stat", static_cast<int>(pid_)));
  // The process can be reaped between the signal test and this read; the missing file then means
  // that it has ended.
  if (!g_file_get_contents(path.get(), &raw, nullptr, nullptr)) return true;
  auto stat = sipcall::adopt(raw);
  const char *after_name = std::strrchr(stat.get(), ')');  // "pid (name) state ..."
  // For "42 (vevo) Z 1" the text after the last ')' is " Z 1", so this is true; with S in place of
  // Z it is false. The order of the tests stops at the string's end.
  return after_name && after_name[1] == ' ' && after_name[2] == 'Z';
}

bool Vevo::wait_process_ended() {
  // A spawned child is reaped on GLib's worker thread, so this wait can succeed although it never
  // iterates a main context.
  return poll_until([this] { return process_ended(); });
}

}  // namespace bed
