// The TLS relay as a process, with Debian's stunnel4: what it says when a
// connection through it cannot reach the next hop, what it says when it
// refuses its configuration at start, and that it goes with its owner.
// The relay on a real registrar is in tests/sip/e2e_test.sh
// (registrar-tls*); these are the paths that those cases do not take.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "baresip_process.h"
#include "common/glib_ptr.h"
#include "main_context.h"
#include "runtime_folder.h"
#include "tls_relay.h"

namespace {

using vevo::sip::RelaySetup;
using vevo::sip::TlsRelay;

class TlsRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sipcall::adopt(g_find_program_in_path(vevo::sip::kRelayProgram)))
      GTEST_SKIP() << vevo::sip::kRelayProgram << " is not installed";
    sipcall::Owned<GError> error;
    ASSERT_TRUE(folder_.make("", sipcall::out(error))) << error->message;
  }

  // A relay to a port of loopback where nothing listens, and the CAs of `ca`.
  std::unique_ptr<TlsRelay> relay(const std::string &ca) {
    sipcall::Owned<GError> error;
    const std::string ca_file = folder_.path() + "/ca.pem";
    EXPECT_TRUE(folder_.write("ca.pem", ca, sipcall::out(error)));
    RelaySetup setup;
    nowhere_ = vevo::sip::pick_free_port(false);
    setup.target = {"127.0.0.1", nowhere_, true};
    setup.ca_file = ca_file;
    setup.port = vevo::sip::pick_port_beside("127.0.0.1:1", {nowhere_});
    port_ = setup.port;
    TlsRelay::Events events;
    events.failed = [this](const std::string &why) { failures_.push_back(why); };
    events.ended = [this](const std::string &why) { ended_ = why; };
    auto made = std::make_unique<TlsRelay>(setup, events);
    EXPECT_TRUE(made->start(&folder_, sipcall::out(error)));
    return made;
  }

  vevo::sip::RuntimeFolder folder_;
  guint16 nowhere_ = 0;
  guint16 port_ = 0;
  std::vector<std::string> failures_;
  std::string ended_;
};

TEST_F(TlsRelayTest, ANextHopOutOfReachIsSaidAndTheRelayGoesOn) {
  // A CA of its own, made as the test bed makes the registrar's.
  const std::string key = folder_.path() + "/ca.key";
  const std::string pem = folder_.path() + "/made.pem";
  const gchar *argv[] = {
      "openssl", "req",         "-x509",     "-newkey", "ec",        "-pkeyopt", "ec_paramgen_curve:P-256",
      "-nodes",  "-keyout",     key.c_str(), "-out",    pem.c_str(), "-days",    "1",
      "-subj",   "/CN=test CA", nullptr};
  gint status = -1;
  if (!g_spawn_sync(
          nullptr, const_cast<gchar **>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
      status != 0) {
    GTEST_SKIP() << "openssl could not make a CA";
  }
  gchar *ca = nullptr;
  ASSERT_TRUE(g_file_get_contents(pem.c_str(), &ca, nullptr, nullptr));
  auto relay = this->relay(sipcall::adopt(ca).get());
  std::string why;
  ASSERT_TRUE(harness::iterate_until([&] { return relay->listening(&why); })) << why;
  // What baresip does: a TCP connection to the relay, which closes it
  // once the next hop is out of reach, maybe before the connect returns.
  auto client = sipcall::adopt(g_socket_client_new());
  auto connection = sipcall::adopt(g_socket_client_connect_to_host(
      client.get(), ("127.0.0.1:" + std::to_string(port_)).c_str(), 0, nullptr, nullptr));
  ASSERT_TRUE(harness::iterate_until([&] { return !failures_.empty(); }));
  const std::string at = "127.0.0.1:" + std::to_string(nowhere_);
  EXPECT_EQ(failures_.front(), "TLS to " + at + ": no connection: " + at + ": Connection refused (111)");
  EXPECT_TRUE(relay->listening(&why)) << why;
  EXPECT_EQ(ended_, "");
  // Gone with its owner.
  const pid_t pid = relay->pid();
  relay.reset();
  EXPECT_NE(kill(pid, 0), 0);
}

TEST_F(TlsRelayTest, ACaFileItCannotTakeEndsItAtOnceSayingWhy) {
  auto relay = this->relay("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(harness::iterate_until([&] { return !ended_.empty(); }));
  EXPECT_EQ(ended_.rfind("exited with status 1: ", 0), 0u) << ended_;
  std::string why;
  EXPECT_FALSE(relay->listening(&why));
}

}  // namespace
