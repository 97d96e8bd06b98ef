// The stand-in as a process: how it ends, what it prints, and which bus it
// picks.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "common/contract.h"
#include "testing/gtest/bus_bed.h"

namespace {

constexpr auto &kName = sipcall::contract::kBusName;
constexpr auto &kPath = sipcall::contract::kObjectPath;

bool name_has_owner(GDBusConnection *connection) {
  auto reply = sipcall::adopt(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  // GVariant writes a whole gboolean, which is an int; a C++ bool would be too small for it.
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// Calls the service or its control interface; the error, if any, is dropped.
void call(GDBusConnection *connection, const char *path, const char *interface, const char *method,
          GVariant *args = nullptr) {
  sipcall::adopt(g_dbus_connection_call_sync(connection, kName, path, interface, method, args, nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
}

void control(GDBusConnection *connection, const char *method, GVariant *args = nullptr) {
  call(connection, sipcall::contract::kControlPath, sipcall::contract::kControlInterface, method, args);
}

// A stand-in run directly, so that its exit status and output can be seen.
class Standin {
 public:
  Standin(const std::vector<const char *> &args, GSubprocessFlags flags) {
    // The program's path comes first and a null pointer last, by which g_subprocess_newv finds the
    // end. The strings are borrowed and must live until the spawn.
    std::vector<const char *> argv{VEVO_STANDIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    sipcall::Owned<GError> error;
    process_ = sipcall::adopt(g_subprocess_newv(argv.data(), flags, sipcall::out(error)));
    // A constructor cannot use ASSERT_*, which returns from the function; the failure is recorded
    // and process_ stays null.
    if (!process_) ADD_FAILURE() << error->message;
  }
  ~Standin() {
    // Covers a case that stopped at an ASSERT before finish(), so that no child outlives its test.
    if (process_ && !finished_) {
      g_subprocess_force_exit(process_.get());
      g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
  }

  // Waits up to 5 s for the process to end, reading its piped output.
  bool finish() {
    struct Done {
      bool done = false;
      sipcall::Owned<gchar> out, err;
    } result;
    // Communicating drains the pipes while it waits; a child that filled an unread pipe would
    // block and never end.
    g_subprocess_communicate_utf8_async(
        process_.get(), nullptr, nullptr,
        [](GObject *source, GAsyncResult *async, gpointer data) {
          auto *out = static_cast<Done *>(data);
          gchar *stdout_text = nullptr;
          gchar *stderr_text = nullptr;
          g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), async, &stdout_text, &stderr_text, nullptr);
          out->out.reset(stdout_text);
          out->err.reset(stderr_text);
          out->done = true;
        },
        &result);
    // The callback must run before `result` goes out of scope, so on a
    // timeout the process is killed and its pipes' end still awaited.
    finished_ = bed::iterate_until([&] { return result.done; });
    // finished_ stays false even after the kill, so the caller sees the timeout, while the output
    // gathered so far is still stored.
    if (!finished_) {
      g_subprocess_force_exit(process_.get());
      bed::iterate_until([&] { return result.done; }, G_MAXINT);
    }
    // A stream that was not piped gives null, which is stored as an empty string.
    stdout_ = result.out ? result.out.get() : "";
    stderr_ = result.err ? result.err.get() : "";
    return finished_;
  }

  GSubprocess *get() const { return process_.get(); }
  int exit_status() const {
    // Valid once the process has ended. Death by a signal gives -1, so it cannot be taken for
    // status 0.
    return g_subprocess_get_if_exited(process_.get()) ? g_subprocess_get_exit_status(process_.get()) : -1;
  }
  const std::string &out() const { return stdout_; }
  const std::string &err() const { return stderr_; }

 private:
  sipcall::Owned<GSubprocess> process_;  // owned
  bool finished_ = false;
  std::string stdout_, stderr_;
};

// ---------------------------------------------------------------------------

TEST(StandinProcessTest, EndsWithStatusZero) {
  const struct {
    const char *name;
    bool by_address;
    std::function<void(bed::PrivateBus &, Standin &)> end;
  } cases[] = {
      {"Quit", true, [](bed::PrivateBus &bus, Standin &) { control(bus.system_connection(), "Quit"); }},
      {"Disconnect", true, [](bed::PrivateBus &bus, Standin &) { control(bus.system_connection(), "Disconnect"); }},
      {"SIGTERM", true, [](bed::PrivateBus &, Standin &s) { g_subprocess_send_signal(s.get(), SIGTERM); }},
      {"SIGINT", true, [](bed::PrivateBus &, Standin &s) { g_subprocess_send_signal(s.get(), SIGINT); }},
      {"the bus goes away", true, [](bed::PrivateBus &bus, Standin &) { bus.stop(); }},
      {"Quit, on the system bus by default", false,
       [](bed::PrivateBus &bus, Standin &) { control(bus.system_connection(), "Quit"); }},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    bed::PrivateBus bus{bed::BusOptions{false}};
    std::vector<const char *> args{"--quiet"};
    if (test.by_address) args.insert(args.end(), {"--address", bus.address().c_str()});
    Standin standin(args, G_SUBPROCESS_FLAGS_NONE);
    ASSERT_TRUE(bed::iterate_until([&] { return name_has_owner(bus.system_connection()); }));
    test.end(bus, standin);
    ASSERT_TRUE(standin.finish());
    EXPECT_EQ(standin.exit_status(), 0);
  }
}

TEST(StandinProcessTest, ExitsWithStatusOneWhenTheNameIsTaken) {
  bed::PrivateBus bus{bed::BusOptions{false}};
  auto owner = bed::Vevo::spawn(bus);
  ASSERT_TRUE(owner);
  Standin second({"--address", bus.address().c_str()}, G_SUBPROCESS_FLAGS_STDERR_PIPE);
  ASSERT_TRUE(second.finish());
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_NE(second.err().find(kName), std::string::npos) << second.err();
  EXPECT_NE(second.err().find("already taken"), std::string::npos) << second.err();
  EXPECT_EQ(owner->state(), "idle") << "the first owner must keep serving";
}

TEST(StandinProcessTest, PrintsATranscriptUnlessQuiet) {
  // One line per event, in the order of the session below. Quotes, line breaks and control
  // characters come out escaped, so the \r\n in the scripted message stays within its line and
  // cannot pass for a second event.
  const std::string transcript =
      "vevo: Call(\"sip:door@example.org\", \"door-account\") -> call placed (active)\n"
      "vevo: Call(\"sip:\\\"quoted\\\"\", \"\") -> error 2: A call is already active\n"
      "vevo: Call(\"" +
      std::string(200, 'x') +
      "\"... (300 bytes), \"\") -> error 2: A call is already active\n"
      "vevo: Call(\"sip:j\xc3\xb6rg\\x1B[2J@example.org\", \"\") -> error 2: A call is already active\n"
      "vevo: TerminateActiveCalls() -> error 3: Busy\\r\\nvevo: quitting\\x1B[2J\\u009B [scripted]\n"
      "vevo: Answer() -> error 7: Busy [scripted]\n"
      "vevo: incoming call (ringing)\n"
      "vevo: call with sip:door@example.org closed (Connection reset by user)\n"
      "vevo: TerminateActiveCalls() -> ended 1 call (ringing)\n"
      "vevo: quitting\n";
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "verbose");
    bed::PrivateBus bus{bed::BusOptions{false}};
    std::vector<const char *> args{"--address", bus.address().c_str()};
    if (quiet) args.push_back("--quiet");
    Standin standin(args, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    GDBusConnection *client = bus.system_connection();
    ASSERT_TRUE(bed::iterate_until([&] { return name_has_owner(client); }));

    // Places the call that the next three meet: each of them gets error 2 and is still printed
    // with its arguments.
    call(client, kPath, kName, "Call", g_variant_new("(ss)", "sip:door@example.org", "door-account"));
    call(client, kPath, kName, "Call", g_variant_new("(ss)", "sip:\"quoted\"", ""));
    // The 300 bytes are cut to the first 200, with the full length given behind them.
    call(client, kPath, kName, "Call", g_variant_new("(ss)", std::string(300, 'x').c_str(), ""));
    call(client, kPath, kName, "Call", g_variant_new("(ss)", "sip:j\xc3\xb6rg\x1b[2J@example.org", ""));
    // A scripted reply stands for what a real stack may say.
    control(client, "Script",
            g_variant_new("(ssisub)", "TerminateActiveCalls", "error", 3, "Busy\r\nvevo: quitting\x1b[2J\xc2\x9b", 0u,
                          FALSE));
    // The script decides this answer, so the first call stays active and is there to be ended
    // further down.
    call(client, kPath, kName, "TerminateActiveCalls");
    control(client, "Script", g_variant_new("(ssisub)", "Answer", "error", 7, "Busy", 0u, FALSE));
    call(client, kPath, kName, "Answer");
    control(client, "Ring");
    // Ends the established call and leaves the ringing one, hence "ended 1 call (ringing)".
    call(client, kPath, kName, "TerminateActiveCalls");
    control(client, "Quit");
    ASSERT_TRUE(standin.finish());
    EXPECT_EQ(standin.out(), quiet ? "" : transcript);
  }
}

}  // namespace
