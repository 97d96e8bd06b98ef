// What the service's transcript makes of text from outside: a peer's
// address, the SIP side's reason, a client's arguments and the replies
// built from them. None of it may start a line of its own, drive the
// terminal or make a line of unbounded length; on the bus, in the
// properties and CallEnded, it must be UTF-8.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/contract.h"
#include "core/service.h"
#include "sip/sip_backend.h"
#include "testing/gtest/bus_bed.h"

namespace {

using namespace std::string_literals;

// A line as a failure shows it: its start and its size, for a line that is
// wrongly long is the fault in question.
std::string head(const std::string &line) {
  return line.size() <= 300 ? line : line.substr(0, 300) + "... (" + std::to_string(line.size()) + " bytes)";
}

constexpr auto &kName = sipcall::contract::kBusName;
constexpr auto &kPath = sipcall::contract::kObjectPath;

// A backend whose calls come and go as the test says, as a peer's would.
class PeerBackend : public vevo::Backend {
 public:
  void place(const std::string &, const std::string &, vevo::Done) override {}
  void answer(vevo::Done) override {}
  void hang_up_all(vevo::Done) override {}
  void happen(const vevo::CallEvent &event) const { call_event(event); }
};

vevo::CallInfo call_with(std::string peer, vevo::Direction direction, vevo::CallStage stage) {
  return {1, std::move(peer), "door", direction, stage};
}

TEST(TranscriptTest, PeersAndReasonsAreEscapedAndBounded) {
  using vevo::CallEvent;
  using vevo::CallStage;
  using vevo::Direction;
  using vevo::Ending;
  const std::string long_peer = "sip:" + std::string(60000, 'a');
  const struct {
    const char *name;
    CallEvent event;
    std::string line;
  } cases[] = {
      {"ESC sequences and a CR in a caller's address",
       CallEvent::added(
           call_with("sip:\x1b]0;owned\x07\x1b[2Jdoor\r@127.0.0.1", Direction::incoming, CallStage::ringing)),
       "incoming call from sip:\\x1B]0;owned\\x07\\x1B[2Jdoor\\r@127.0.0.1 (ringing)"},
      {"a newline that would forge a line",
       CallEvent::changed(
           call_with("sip:a@h\nvevo: call established with sip:b@h", Direction::outgoing, CallStage::established)),
       "call established with sip:a@h\\nvevo: call established with sip:b@h"},
      {"bytes that are not UTF-8, and a C1 control",
       CallEvent::changed(call_with("sip:j\xf6rg\xc2\x9b@h", Direction::outgoing, CallStage::ringing)),
       "sip:j\\xF6rg\\u009B@h is ringing"},
      {"a reason with a line of its own",
       CallEvent::removed(call_with("sip:flat@h", Direction::outgoing, CallStage::established), Ending::closed,
                          "486 Busy\r\nvevo: call with sip:x closed (200 OK)\0"s),
       "call with sip:flat@h closed (486 Busy\\r\\nvevo: call with sip:x closed (200 OK)\\x00)"},
      {"a stack's own words for its end, with a line of their own",
       CallEvent::removed(call_with("sip:flat@h", Direction::outgoing, CallStage::established), Ending::stack_gone,
                          "the stack stopped\nvevo: call established"),
       "call with sip:flat@h ended: the stack stopped\\nvevo: call established"},
      {"a peer of 60 KB",
       CallEvent::removed(call_with(long_peer, Direction::incoming, CallStage::ringing), Ending::stack_gone,
                          "baresip is gone"),
       "call with " + long_peer.substr(0, 1024) + "... (60004 bytes) ended: baresip is gone"},
  };
  PeerBackend backend;
  std::vector<std::string> lines;
  const vevo::Transcript transcript([&lines](const std::string &line) { lines.push_back(line); });
  vevo::Service service(nullptr, &backend, &transcript);
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    lines.clear();
    backend.happen(test.event);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0] == test.line) << "  got: " << head(lines[0]) << "\n want: " << head(test.line);
  }
}

// A D-Bus string must be UTF-8: outside text reaches the properties and
// CallEnded with each stray byte as U+FFFD, never as a message GDBus
// refuses to build.
TEST(BusTextTest, PeersAndReasonsReachTheBusAsUtf8) {
  bed::PrivateBus bus{bed::BusOptions{false}};
  PeerBackend backend;
  const vevo::Transcript transcript(true);
  vevo::Service service(bus.system_connection(), &backend, &transcript);
  sipcall::Owned<GError> error;
  ASSERT_TRUE(service.export_object(sipcall::out(error))) << error->message;
  // A client of its own, whose Get the service answers on the main
  // context that the test iterates.
  auto client = harness::connect_private(bus.address(), sipcall::out(error));
  ASSERT_TRUE(client) << error->message;
  std::vector<std::string> ended;
  const guint subscription = g_dbus_connection_signal_subscribe(
      client.get(), nullptr, sipcall::contract::kEventsInterface, "CallEnded", kPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
         gpointer data) {
        static_cast<std::vector<std::string> *>(data)->push_back(
            sipcall::adopt(g_variant_print(parameters, FALSE)).get());
      },
      &ended, nullptr);

  const vevo::CallInfo call = call_with("sip:j\xf6rg@h", vevo::Direction::incoming, vevo::CallStage::ringing);
  backend.happen(vevo::CallEvent::added(call));
  bool answered = false;
  sipcall::Owned<GVariant> reply;
  struct Wait {
    bool *answered;
    sipcall::Owned<GVariant> *reply;
  } wait{&answered, &reply};
  g_dbus_connection_call(
      client.get(), g_dbus_connection_get_unique_name(bus.system_connection()), kPath,
      "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kName, "Calls"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *out = static_cast<Wait *>(data);
        *out->reply = sipcall::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        *out->answered = true;
      },
      &wait);
  ASSERT_TRUE(bed::iterate_until([&] { return answered; }));
  ASSERT_TRUE(reply);
  EXPECT_NE(std::string(sipcall::adopt(g_variant_print(reply.get(), FALSE)).get()).find("'peer': <'sip:j\uFFFDrg@h'>"),
            std::string::npos);
  backend.happen(vevo::CallEvent::removed(call, vevo::Ending::closed, "486 \xff\0busy"s));
  EXPECT_TRUE(bed::iterate_until([&] { return !ended.empty(); }));
  EXPECT_EQ(ended, (std::vector<std::string>{"('sip:j\uFFFDrg@h', 'door', '486 \uFFFD\uFFFDbusy')"}));
  g_dbus_connection_signal_unsubscribe(client.get(), subscription);
}

// A Call with an account that vevo-sip does not have, refused before
// baresip is asked anything: the account shows in both halves of the line,
// the request's and the reply's.
class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vevo::sip::SipConfig config;
    config.listen = "127.0.0.1:5070";
    vevo::sip::Account door;
    door.id = "door";
    door.aor = "sip:door@127.0.0.1:5070";
    config.accounts = {door};
    backend_ = std::make_unique<vevo::sip::SipBackend>(config, vevo::sip::BaresipSetup{}, &transcript_,
                                                       vevo::sip::SipBackend::Hooks{});
    service_ = std::make_unique<vevo::Service>(bus_.system_connection(), backend_.get(), &transcript_);
    sipcall::Owned<GError> error;
    ASSERT_TRUE(service_->export_object(sipcall::out(error))) << error->message;
    client_ = harness::connect_private(bus_.address(), sipcall::out(error));
    ASSERT_TRUE(client_) << error->message;
  }

  // The transcript's line for Call(uri, account), once it is answered.
  std::string line_for(const std::string &uri, const std::string &account) {
    lines_.clear();
    bool answered = false;
    g_dbus_connection_call(
        client_.get(), g_dbus_connection_get_unique_name(bus_.system_connection()), kPath, kName, "Call",
        g_variant_new("(ss)", uri.c_str(), account.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          sipcall::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          *static_cast<bool *>(data) = true;
        },
        &answered);
    EXPECT_TRUE(bed::iterate_until([&] { return answered; }));
    return lines_.size() == 1 ? lines_[0] : "(" + std::to_string(lines_.size()) + " lines)";
  }

  bed::PrivateBus bus_{bed::BusOptions{false}};
  std::vector<std::string> lines_;
  const vevo::Transcript transcript_{[this](const std::string &line) { lines_.push_back(line); }};
  std::unique_ptr<vevo::sip::SipBackend> backend_;
  std::unique_ptr<vevo::Service> service_;
  sipcall::Owned<GDBusConnection> client_;  // owned
};

TEST_F(ReplyTest, AnAccountThatWouldForgeALineIsEscapedInTheReplyToo) {
  const std::string escaped = "door\\r\\nvevo: Answer() -> answering sip:x\\x1B[2J";
  EXPECT_EQ(line_for("sip:flat@127.0.0.1", "door\r\nvevo: Answer() -> answering sip:x\x1b[2J"),
            "Call(\"sip:flat@127.0.0.1\", \"" + escaped + "\") -> error " +
                std::to_string(sipcall::contract::kUnknownAccount) + ": Unknown account \"" + escaped + "\"");
}

TEST_F(ReplyTest, AnAccountOf60KBIsCutInBothHalvesOfItsLine) {
  const std::string line = line_for("sip:flat@127.0.0.1", std::string(60000, 'a'));
  EXPECT_LT(line.size(), 1500u) << head(line);
  // The reply's message, "Unknown account \"...\"", shown in part with its size.
  EXPECT_TRUE(g_str_has_suffix(line.c_str(), "aaaa... (60018 bytes)")) << head(line);
}

}  // namespace
