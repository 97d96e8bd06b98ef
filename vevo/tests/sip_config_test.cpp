// vevo-sip's configuration file and the URIs it hands to baresip.
#include <glib/gstdio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "baresip_dialect.h"
#include "sip_config.h"
#include "sip_uri.h"
#include "tls_next_hop.h"

namespace {

// What a file of CAs holds, as far as the configuration's check looks.
constexpr char kCertificate[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// A configuration file's text, and the message it gets ("" when it loads).
struct ConfigCase {
  std::string text;
  std::string message;
};

// Gives a test a folder of its own, in which write() puts the files that a configuration names.
// load() and load_file() then run the real loader on vevo.conf and reduce its error to a text that
// is the same whatever the folder is called, so a test can compare the whole message.
class SipConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("sip-config-XXXXXX", nullptr);
    // A fatal failure here keeps the test's body from running, so no test goes on to write below
    // an empty path.
    ASSERT_TRUE(dir);
    dir_ = dir;
    // dir_ holds its own copy by now; GLib allocated the string, so g_free releases it.
    g_free(dir);
  }
  void TearDown() override {
    // g_rmdir removes only an empty folder, so a test that writes a file under a new name must add
    // that name here, or the folder stays behind. A name that the test never wrote makes g_unlink
    // fail, which does no harm and is ignored.
    for (const char *name : {"vevo.conf", "password", "ca.pem"}) g_unlink((dir_ + "/" + name).c_str());
    g_rmdir(dir_.c_str());
  }
  // Private to its owner unless told otherwise, as a file holding a
  // password must be; the whole text, NUL bytes too.
  std::string write(const std::string &name, const std::string &text, int mode = 0600) {
    const std::string path = dir_ + "/" + name;
    // The size is passed rather than -1, which would stop at the first NUL byte. EXPECT stands
    // here because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
    // A new file's mode depends on the umask, while chmod sets exactly the bits asked for. The
    // tests of file modes compare these bits in the messages.
    EXPECT_EQ(g_chmod(path.c_str(), mode), 0);
    return path;
  }
  // The error message after "DIR/vevo.conf", where DIR stands for the
  // test's folder wherever it appears; "" when the file loads.
  std::string load(const std::string &text, vevo::sip::SipConfig *config, int mode = 0600) {
    // Writes vevo.conf anew on each call, so one test can load many texts in a row; the mode and
    // the group that an earlier step gave the file are gone.
    return load_file(write("vevo.conf", text, mode), config);
  }
  // Loads a file as it stands. A test that has changed the file's group needs this one, since
  // load() would write the file again first.
  std::string load_file(const std::string &path, vevo::sip::SipConfig *config) {
    GError *error = nullptr;
    if (vevo::sip::load_sip_config(path, config, &error)) return "";
    // The text is copied because g_error_free releases the message along with the error.
    std::string message = error->message;
    g_error_free(error);
    // Replaces each mention of the folder, not just the first. With a folder /tmp/sip-config-abc,
    // "/tmp/sip-config-abc/vevo.conf:5: ..." becomes "DIR/vevo.conf:5: ...". The search goes on
    // from the place just replaced, and ends when the folder is no longer found.
    for (size_t at = message.find(dir_); at != std::string::npos; at = message.find(dir_, at))
      message.replace(at, dir_.size(), "DIR");
    // Cuts at the first mention of the file, which leaves ":5: ..." for an error on a line and ":
    // ..." for one about the file as a whole. A later mention stays, as in "run: chmod 640
    // DIR/vevo.conf".
    return message.substr(message.find("DIR/vevo.conf") + std::string("DIR/vevo.conf").size());
  }
  std::string dir_;
};

TEST_F(SipConfigTest, AccountsBecomeBaresipLines) {
  // The file ends in a line break, but auth_pass=s3cret below has none: the loader must drop it,
  // or it would split the account's line in two.
  write("password", "s3cret\n");
  vevo::sip::SipConfig config;
  // ASSERT rather than EXPECT, because the lines below index config.accounts, which holds nothing
  // to look at when the load fails.
  ASSERT_EQ(load("[sip]\nlisten=127.0.0.1:5070\n"
                 "[account door-account]\naor=sip:door@127.0.0.1:5070\n"
                 "[account office]\naor=sip:desk@pbx.example.org\nregistrar=sip:pbx.example.org\n"
                 "auth_user=desk\npassword_file=" +
                     dir_ + "/password\nlisten=127.0.0.1:5072\n"
                     "[account proxied]\naor=sip:hall@pbx.example.org\nregistrar=sip:pbx.example.org\n"
                     "outbound=sip:edge.example.org;transport=tcp\nregint=0\nlisten=127.0.0.1:5074\n",
                 &config),
            "");
  EXPECT_EQ(config.listen, "127.0.0.1:5070");
  // Without control= in [sip], the port is 0, which stands for no fixed control port.
  EXPECT_EQ(config.control_port, 0);
  ASSERT_EQ(config.accounts.size(), 3u);
  EXPECT_EQ(config.accounts[0].id, "door-account");
  // Each account's own SIP stack: the first where [sip] says, the others where they say.
  EXPECT_EQ(config.accounts[0].listen, "127.0.0.1:5070");
  EXPECT_EQ(config.accounts[1].listen, "127.0.0.1:5072");
  // An account without a registrar gets regint=0 and no outbound, so it never registers.
  EXPECT_EQ(vevo::sip::account_line(config.accounts[0]), "<sip:door@127.0.0.1:5070>;regint=0");
  // With a registrar and no regint= key the interval is 60 seconds, and the registrar itself
  // serves as the outbound proxy because no outbound= is given. The password comes from the file,
  // yet ends up in the line just as password= would.
  EXPECT_EQ(vevo::sip::account_line(config.accounts[1]),
            "<sip:desk@pbx.example.org>;regint=60;auth_user=desk;auth_pass=s3cret;"
            "outbound=\"sip:pbx.example.org\"");
  // Every request goes through the outbound proxy, when there is one.
  EXPECT_EQ(vevo::sip::account_line(config.accounts[2]),
            "<sip:hall@pbx.example.org>;regint=0;outbound=\"sip:edge.example.org;transport=tcp\"");
  EXPECT_EQ(config.ca_file, "");
  EXPECT_EQ(load("[sip]\nlisten=[::1]:5070\ncontrol=127.0.0.1:4444\n[account a]\naor=sip:a@[::1]:5070\n", &config),
            "");
  EXPECT_EQ(config.control_port, 4444);
  // The loader opens ca_file and looks for a PEM certificate in it, so the file must exist before
  // the load.
  write("ca.pem", kCertificate);
  ASSERT_EQ(load("[sip]\nlisten=127.0.0.1:5070\nca_file=" + dir_ + "/ca.pem\n[account a]\naor=sip:a@h\n", &config), "");
  EXPECT_EQ(config.ca_file, dir_ + "/ca.pem");
}

// An account whose next hop is reached over TLS goes through a relay of
// its own, which checks the certificate against the host the next hop's
// URI names: its line names the relay, and a host that cannot be checked,
// or TLS to a registrar that the door never speaks to, is refused.
TEST_F(SipConfigTest, ANextHopOverTlsIsCheckedAgainstItsHost) {
  write("ca.pem", kCertificate);
  const std::string head =
      "[sip]\nlisten=127.0.0.1:5070\nca_file=" + dir_ + "/ca.pem\n[account a]\naor=sip:a@pbx.example.org\n";
  const struct {
    std::string keys;
    std::string target;  // the relay's next hop, "" for none
    // Whether the host is an IP address rather than a name, which decides what the certificate is
    // compared with. It is looked at only when there is a target.
    bool numeric;
  } hops[] = {
      {"registrar=sip:pbx.example.org;transport=tls\n", "pbx.example.org:5061", false},
      {"registrar=sips:pbx.example.org:5071\n", "pbx.example.org:5071", false},
      {"registrar=sip:door@10.199.0.7:5062;lr;TRANSPORT=TLS?subject=x\n", "10.199.0.7:5062", true},
      {"registrar=sip:[::1];transport=tls\n", "[::1]:5061", true},
      {"registrar=sip:pbx.example.org\noutbound=sip:edge.example.org;transport=tls\n", "edge.example.org:5061", false},
      {"registrar=sip:pbx.example.org;transport=tcp\n", "", false},
      {"registrar=sip:pbx.example.org;transport=tlsx\n", "", false},
      {"outbound=sip:pbx.example.org;transport=tls\n", "pbx.example.org:5061", false},
  };
  for (const auto &hop : hops) {
    SCOPED_TRACE(hop.keys);
    vevo::sip::SipConfig config;
    ASSERT_EQ(load(head + hop.keys, &config), "");
    const auto target = vevo::sip::tls_next_hop(config.accounts[0]);
    // An account without a TLS next hop yields an empty optional, shown here as "" so that one
    // comparison covers both outcomes.
    EXPECT_EQ(target ? target->shown() : "", hop.target);
    if (target) {
      EXPECT_EQ(target->numeric, hop.numeric);
    }
  }
  vevo::sip::SipConfig config;
  ASSERT_EQ(load(head + "registrar=sip:pbx.example.org;transport=tls\n", &config), "");
  // The second argument is the port of the account's relay. The line then names the relay on the
  // loopback address over plain TCP instead of the registrar, since the TLS part begins at the
  // relay. The registrar still counts for regint, which stays at 60.
  EXPECT_EQ(vevo::sip::account_line(config.accounts[0], 4444),
            "<sip:a@pbx.example.org>;regint=60;outbound=\"sip:127.0.0.1:4444;transport=tcp\"");

  // With a fixed control port, an account's relay takes the port as many
  // above the account's control port as there are accounts.
  const std::string ca = "ca_file=" + dir_ + "/ca.pem\n";
  // Account a has no TLS next hop, but it still counts when the ports are dealt out, because the
  // block is sized by the number of accounts and not by the number of relays.
  ASSERT_EQ(load("[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:5080\n" + ca + "[account a]\naor=sip:a@h\n" +
                     "[account b]\naor=sip:b@h\nlisten=127.0.0.1:5072\noutbound=sips:pbx.example.org\n",
                 &config),
            "");
  // This is the first port of the relays' block: two accounts take 5080 and 5081 for control, so
  // relays start at 5080 + 2 = 5082, and account b's own would be 5083.
  EXPECT_EQ(config.relay_port, 5082);
  ASSERT_EQ(load("[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:5080\n[account a]\naor=sip:a@h\n", &config), "");
  // Without an account that goes over TLS no ports are set aside for relays, although control is
  // fixed.
  EXPECT_EQ(config.relay_port, 0);

  // The end of the message that each uncheckable host or port gets; a case puts the line and the
  // key, registrar or outbound, in front.
  const std::string unchecked =
      " is reached over TLS, but its certificate can be checked only against a host name (letters, digits, '-' and "
      "'.') or a numeric address, and a port from 1 to 65535";
  // The hosts fail on an underscore, a final dot or an unclosed bracket, the ports on 0, on
  // letters after the digits or on a second colon. With control at 5069 and one account, the relay
  // would need 5070, which is the listen port; at 65535 it would need 65536. In the last case the
  // file holds a backslash and an n, which the key file format turns into a line break, so the
  // path would bring a second line, "CAfile = /x", with it.
  const ConfigCase cases[] = {
      {head + "registrar=sip:pbx.example.org;transport=tls\noutbound=sip:edge.example.org\n",
       ":7: registrar asks for TLS, but every request goes to outbound, which is not reached over TLS: the "
       "registrar's certificate cannot be checked; give outbound=...;transport=tls"},
      {head + "registrar=sip:pbx_1.example.org;transport=tls\n", ":6: registrar" + unchecked},
      {head + "registrar=sip:pbx.example.org.;transport=tls\n", ":6: registrar" + unchecked},
      {head + "registrar=sip:pbx.example.org:0;transport=tls\n", ":6: registrar" + unchecked},
      {head + "registrar=sip:pbx.example.org:5061x;transport=tls\n", ":6: registrar" + unchecked},
      {head + "outbound=sip:[::1;transport=tls\n", ":6: outbound" + unchecked},
      {head + "outbound=sips:edge.example.org:5061:1\n", ":6: outbound" + unchecked},
      {"[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:5069\n" + ca + "[account a]\naor=sip:a@h\n" +
           "registrar=sips:pbx.example.org\n",
       ":3: control is the first of two ports for each account, its SIP stack's and its TLS relay's, which must be "
       "neither past 65535 nor a listen port or the one above it"},
      {"[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:65535\n" + ca + "[account a]\naor=sip:a@h\n" +
           "registrar=sips:pbx.example.org\n",
       ":3: control is the first of two ports for each account, its SIP stack's and its TLS relay's, which must be "
       "neither past 65535 nor a listen port or the one above it"},
      // The relay and baresip each take the CAs' path as a line of their configuration.
      {"[sip]\nlisten=127.0.0.1:5070\nca_file=" + dir_ + "/password\n", ":3: ca_file holds no PEM certificate"},
      {"[sip]\nlisten=127.0.0.1:5070\nca_file=" + dir_ + "/ca.pem\\nCAfile = /x\n",
       ":3: ca_file must be the absolute path of a file"},
  };
  // This gives the ca_file case a file that exists and can be read but holds no certificate, so
  // the refusal comes from its content and not from a missing file.
  write("password", "s3cret\n");
  for (const auto &test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(load(test.text, &config), test.message);
  }
}

TEST_F(SipConfigTest, EachAccountHasAStackOfItsOwn) {
  const std::string head = "[sip]\nlisten=127.0.0.1:5070\n[account a]\naor=sip:a@127.0.0.1:5070\n";
  const ConfigCase cases[] = {
      {head + "[account b]\naor=sip:b@127.0.0.1:5072\n",
       ":5: [account b] needs listen=HOST:PORT: each account after the first has a SIP stack of its own, on its "
       "own port"},
      {head + "[account b]\naor=sip:b@h\nlisten=127.0.0.1:5071\n",
       ":7: listen is another account's SIP port or next to it (SIP over TCP and TLS)"},
      {head + "[account b]\naor=sip:b@h\nlisten=127.0.0.1:5069\n",
       ":7: listen is another account's SIP port or next to it (SIP over TCP and TLS)"},
      {head + "[account b]\naor=sip:b@h\nlisten=b:5072\n",
       ":7: listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070"},
      {"[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:5079\n[account a]\naor=sip:a@h\n"
       "[account b]\naor=sip:b@h\nlisten=127.0.0.1:5080\n",
       ":3: control and the ports after it, one for each account, must not be a listen port or the one above it "
       "(SIP over TCP and TLS)"},
      {"[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:65535\n[account a]\naor=sip:a@h\n"
       "[account b]\naor=sip:b@h\nlisten=127.0.0.1:5080\n",
       ":3: control is the first of one port for each account's SIP stack, and they pass 65535"},
      // The same port on another address is another socket.
      {head + "[account b]\naor=sip:b@127.0.0.2\nlisten=127.0.0.2:5070\n", ""},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.text);
    vevo::sip::SipConfig config;
    EXPECT_EQ(load(test.text, &config), test.message);
  }
  vevo::sip::SipConfig config;
  // A layout without a clash: the stacks take 5074 and 5075, 5076 and 5077, and control takes 5080
  // and 5081.
  ASSERT_EQ(load("[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:5080\n[account a]\naor=sip:a@h\n"
                 "listen=127.0.0.1:5074\n[account b]\naor=sip:b@h\nlisten=127.0.0.1:5076\n",
                 &config),
            "");
  // A listen= in the first account's own group goes before the one in [sip], which is only its
  // default.
  EXPECT_EQ(config.accounts[0].listen, "127.0.0.1:5074");
  EXPECT_EQ(config.control_port, 5080);
}

// accept_from: comma-separated patterns, spaces and tabs around them
// dropped; it goes to no baresip line, since baresip 1.0 has no such
// filter. A list that would not mean what it says stops vevo-sip, naming
// the line: one that reads as "anyone" (empty), one that matches nobody
// (no sip:, quotes, ';' between patterns, which are matched without the
// caller's URI parameters).
TEST_F(SipConfigTest, AcceptFromIsAListOfPatterns) {
  const std::string head = "[sip]\nlisten=127.0.0.1:5070\n[account door]\naor=sip:door@127.0.0.1:5070\n";
  vevo::sip::SipConfig config;
  // Blanks are put before the first pattern, on both sides of the comma and at the end of the
  // line. The '*' is stored as written and takes effect only when a caller is matched.
  ASSERT_EQ(load(head + "accept_from= sip:flat@pbx.example.org ,\tsip:*@10.199.0.* \n", &config), "");
  EXPECT_EQ(config.accounts[0].accept_from, (std::vector<std::string>{"sip:flat@pbx.example.org", "sip:*@10.199.0.*"}));
  EXPECT_EQ(vevo::sip::account_line(config.accounts[0]), "<sip:door@127.0.0.1:5070>;regint=0");
  ASSERT_EQ(load(head + "accept_from=sip:flat@pbx.example.org\t,sip:b@pbx \t\n", &config), "");
  EXPECT_EQ(config.accounts[0].accept_from, (std::vector<std::string>{"sip:flat@pbx.example.org", "sip:b@pbx"}));
  // A registrar's URIs carry no port; the caller's parameters are not matched.
  EXPECT_TRUE(vevo::sip::sip_uri_matches(config.accounts[0].accept_from, "sip:flat@pbx.example.org;transport=tls"));
  // The port is part of what is compared: a pattern without one does not match a caller's URI that
  // spells one out, even the usual port for TLS.
  EXPECT_FALSE(vevo::sip::sip_uri_matches(config.accounts[0].accept_from, "sip:flat@pbx.example.org:5061"));
  // A pattern must cover the whole address, so flat does not let flatmate in.
  EXPECT_FALSE(vevo::sip::sip_uri_matches(config.accounts[0].accept_from, "sip:flatmate@pbx.example.org"));
  // An empty list lets anyone call. That is why the loader refuses an accept_from= without a value
  // instead of storing it as an empty list.
  EXPECT_TRUE(vevo::sip::sip_uri_matches({}, "sip:anyone@anywhere"));
  // The same config held two patterns a moment ago, so this also shows that a load replaces the
  // accounts of the one before rather than adding to them.
  ASSERT_EQ(load(head, &config), "");
  EXPECT_TRUE(config.accounts[0].accept_from.empty()) << "without the key, anyone";

  // Expected for a value that is empty or just blanks. A lone comma is a different mistake, two
  // empty entries, and is reported as entry 1.
  const std::string no_caller =
      ":5: accept_from: it names no caller: give sip: patterns, separated by commas, or leave it out to take any "
      "caller";
  // Entries are counted from 1, and the first bad one is named. A quoted pattern does not start
  // with sip: either, but the message about the quote comes first, since that is what the user has
  // to change. The pattern list with ';' does start with sip: and would pass for one long pattern,
  // so it needs a check of its own.
  const ConfigCase cases[] = {
      {head + "accept_from=\n", no_caller},
      {head + "accept_from= \t \n", no_caller},
      {head + "accept_from=,\n", ":5: accept_from: entry 1 is empty"},
      {head + "accept_from= , \n", ":5: accept_from: entry 1 is empty"},
      {head + "accept_from=sip:flat@pbx,,sip:b@pbx\n", ":5: accept_from: entry 2 is empty"},
      {head + "accept_from=sip:flat@pbx,\n", ":5: accept_from: entry 2 is empty"},
      {head + "accept_from=flat@pbx.example.org\n",
       ":5: accept_from: entry 1 does not start with sip:, so it would match no caller"},
      {head + "accept_from=sip:flat@pbx, <sip:b@pbx>\n",
       ":5: accept_from: entry 2 does not start with sip:, so it would match no caller"},
      {head + "accept_from=\"sip:flat@pbx.example.org\"\n",
       ":5: accept_from: it holds a quote: patterns are written bare, separated by commas"},
      {head + "accept_from='sip:flat@pbx', 'sip:b@pbx'\n",
       ":5: accept_from: it holds a quote: patterns are written bare, separated by commas"},
      {head + "accept_from=sip:flat@pbx.example.org;sip:b@pbx.example.org\n",
       ":5: accept_from: it holds ';': patterns are separated by commas, and match the caller's URI without its "
       "parameters"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(load(test.text, &config), test.message);
  }
}

// The keys of a call whose media is not encrypted are announced only when
// the account says so; an incoming call rings 30 s unless it says otherwise.
TEST_F(SipConfigTest, KeysAndRingingArePerAccount) {
  const std::string head = "[sip]\nlisten=127.0.0.1:5070\n[account door]\naor=sip:door@127.0.0.1:5070\n";
  vevo::sip::SipConfig config;
  ASSERT_EQ(load(head, &config), "");
  EXPECT_FALSE(config.accounts[0].keys_without_encryption);
  EXPECT_EQ(config.accounts[0].ring_timeout_ms, 30000u);
  // The file gives seconds and the account keeps milliseconds: 12 becomes 12000.
  ASSERT_EQ(load(head + "keys_without_encryption=yes\nring_timeout=12\n", &config), "");
  EXPECT_TRUE(config.accounts[0].keys_without_encryption);
  EXPECT_EQ(config.accounts[0].ring_timeout_ms, 12000u);
  // Neither key changes the line for baresip; both are vevo-sip's own business.
  EXPECT_EQ(vevo::sip::account_line(config.accounts[0]), "<sip:door@127.0.0.1:5070>;regint=0");
  // Only the words yes and no are taken, so true is refused rather than read as no. The range for
  // ringing includes both its ends, which makes 0 and 601 the nearest wrong values, and a unit
  // after the number is an error.
  const ConfigCase cases[] = {
      {head + "keys_without_encryption=true\n", ":5: keys_without_encryption must be yes or no"},
      {head + "ring_timeout=0\n", ":5: ring_timeout must be a number of seconds from 1 to 600"},
      {head + "ring_timeout=601\n", ":5: ring_timeout must be a number of seconds from 1 to 600"},
      {head + "ring_timeout=30s\n", ":5: ring_timeout must be a number of seconds from 1 to 600"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(load(test.text, &config), test.message);
  }
}

TEST_F(SipConfigTest, MistakesNameTheLineAndNeverThePassword) {
  const std::string head = "[sip]\nlisten=127.0.0.1:5070\n[account a]\naor=sip:a@127.0.0.1\n";
  const ConfigCase cases[] = {
      {head + "colour=blue\n", ":5: unknown key \"colour\" in [account a]"},
      {head + "[phone]\nx=1\n", ":5: unknown group [phone]: only [sip], [audio] and [account ID]"},
      {"[sip]\nlisten=127.0.0.1:5070\nport=1\n", ":3: unknown key \"port\" in [sip]"},
      {"[sip]\nlisten=nowhere\n",
       ":2: listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070"},
      {"[sip]\nlisten=foo:5090\n",
       ":2: listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070"},
      {"[sip]\nlisten=::1:5090\n",
       ":2: listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070"},
      {"[sip]\nlisten=127.0.0.1:65535\n",
       ":2: listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070"},
      {head + "[account b]\naor=sip:b@h\n[account a]\nregint=0\n",
       ":7: [account a] appears a second time (first at line 3)"},
      {"[sip]\nlisten=127.0.0.1:5070\ncontrol=0.0.0.0:4444\n", ":3: control must be 127.0.0.1:PORT"},
      {"[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:5071\n",
       ":3: control must not be the listen port or the one above it (SIP over TCP and TLS)"},
      {"[sip]\nlisten=127.0.0.1:5070\n", ": at least one [account ID] group is needed"},
      {"[sip]\nlisten=127.0.0.1:5070\nca_file=ca.pem\n", ":3: ca_file must be the absolute path of a file"},
      {"[sip]\nlisten=127.0.0.1:5070\nca_file=/nonexistent/ca.pem\n", ":3: ca_file must be the absolute path of a file"},
      {head + "outbound=edge\n", ":5: outbound is no usable SIP URI: it does not begin with sip: or sips:"},
      {"[account a]\naor=sip:a@h\n", ": a [sip] group with listen=HOST:PORT is needed"},
      {"[sip]\nlisten=127.0.0.1:1\n[account a]\nregint=0\n", ":3: [account a] needs aor=sip:..."},
      {"[sip]\nlisten=127.0.0.1:1\n[account a]\naor=door\n",
       ":4: aor is no usable SIP URI: it does not begin with sip: or sips:"},
      {head + "regint=-1\n", ":5: regint must be a number of seconds (0: do not register)"},
      {head + "password=top;secret\n",
       ":5: the password holds a space, ';', ',', a quote or a bracket, which the SIP stack's accounts file "
       "cannot carry"},
      {head + "password=x\npassword_file=/p\n", ":6: give password or password_file, not both"},
      {"[sip]\nlisten=127.0.0.1:1\n[account a]\naor=sip:127.0.0.1\n", ":4: aor needs a user part: sip:USER@HOST"},
      {"[sip]\nlisten=127.0.0.1:1\n[account a]\naor=sip:a:secret@h\n",
       ":4: aor must not carry a password: give password= instead"},
      {head + "[account b]\naor=sip:b@h\n[account c]\n\naor=sip:a@127.0.0.1;transport=tcp\n",
       ":9: aor is the address of [account a] (line 4) but for its parameters; the SIP stack tells accounts "
       "apart by address alone"},
      // What GKeyFile would refuse, quoting the line, or take silently.
      {head + "password:secret\n", ":5: neither KEY=VALUE, [GROUP] nor a # comment; is '=' missing?"},
      {head + "=secret\n", ":5: no valid key name before '='"},
      {head + "[account secret\n", ":5: a group line is [NAME], with no brackets or control characters in NAME"},
      {"listen=127.0.0.1:5070\n[sip]\n", ":1: a key before the first [group]"},
      {"[sip]\nEncoding=secret\n", ":2: Encoding= names an encoding other than UTF-8"},
      {head + "password=\xe9t\xe9-secret\n", ":5: bytes that are not UTF-8: the file must be UTF-8 text"},
      {"[sip]\nlisten=127.0.0.1:5070\n[account \xe9]\n", ":3: bytes that are not UTF-8: the file must be UTF-8 text"},
      {head + std::string("\0", 1) + "password=secret\n", ":5: a NUL byte: the file must be UTF-8 text"},
      {head + "password=secret\\\n",
       ":5: the value of password has a backslash that starts none of \\s \\n \\t \\r \\\\"},
      // GKeyFile has no comment after a group, and takes one after a value as the value's.
      {"[sip]\nlisten=127.0.0.1:5070\n[account a]   # the door\naor=sip:a@h\n",
       ":3: a # comment stands on a line of its own, not after [GROUP]"},
      {"[sip]\nlisten=127.0.0.1:5070    # baresip's SIP port\n",
       ":2: a # comment stands on a line of its own; after listen= it would be part of the value"},
      {head + "password=se#cret\nregint=60\t# a minute\n",
       ":6: a # comment stands on a line of its own; after regint= it would be part of the value"},
      {head + "aor=sip:b@127.0.0.1\n", ":5: aor appears a second time in [account a] (first at line 4)"},
      {"[sip]\nlisten=127.0.0.1:5070\n listen = 127.0.0.1:5072\n",
       ":3: listen appears a second time in [sip] (first at line 2)"},
      // Kept as a key of its own whatever the locale, rather than dropped.
      {head + "aor[de]=sip:b@127.0.0.1\n", ":5: unknown key \"aor[de]\" in [account a]"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.text);
    vevo::sip::SipConfig config;
    const std::string message = load(test.text, &config);
    EXPECT_EQ(message, test.message);
    // The exact comparison would accept a leak if someone wrote the value into the expected
    // message too; this check would still fail.
    EXPECT_EQ(message.find("secret"), std::string::npos);
  }
}

TEST_F(SipConfigTest, APasswordFileMustHoldOneLineOfText) {
  const struct {
    std::string password;
    std::string message;
  } cases[] = {
      {"s3cret\r\n", ""},
      {std::string("s3c\0ret\n", 8), ":5: the password file holds a NUL byte"},
      {"s3c\xe9ret\n", ":5: the password file holds bytes that are not UTF-8"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.message);
    write("password", test.password);
    vevo::sip::SipConfig config;
    EXPECT_EQ(
        load("[sip]\nlisten=127.0.0.1:5070\n[account a]\naor=sip:a@127.0.0.1\npassword_file=" + dir_ + "/password\n",
             &config),
        test.message);
  }
}

// As ssh refuses a private key: a file that holds a password is refused
// when others may open it, or a group other than the one vevo-sip runs as.
TEST_F(SipConfigTest, FilesHoldingAPasswordAreTheServicesAlone) {
  const std::string head = "[sip]\nlisten=127.0.0.1:5070\n[account a]\naor=sip:a@127.0.0.1\n";
  const std::string in_file = head + "password=s3cret\n";
  // Here the configuration holds no more than the password file's path, so its own mode does not
  // matter, and the password file's mode is checked instead.
  const std::string by_file = head + "password_file=" + dir_ + "/password\n";
  // A write bit for others counts as much as a read bit. The advised mode is the present one with
  // the bits for others cleared and the rest kept: 0644 becomes 640, 0602 becomes 600, and 0622
  // becomes 620.
  const struct {
    std::string config;
    int config_mode;
    int password_mode;
    std::string message;
  } cases[] = {
      {in_file, 0600, 0600, ""},
      // root:vevo 0640, as docs/installing.md installs it: the group is the service's own.
      {in_file, 0640, 0600, ""},
      {in_file, 0644, 0600,
       ":5: this file holds a password and mode 0644 opens it to other users; run: chmod 640 DIR/vevo.conf"},
      {in_file, 0602, 0600,
       ":5: this file holds a password and mode 0602 opens it to other users; run: chmod 600 DIR/vevo.conf"},
      // Without a password the file is no secret.
      {head, 0644, 0600, ""},
      {by_file, 0644, 0640, ""},
      {by_file, 0600, 0604,
       ":5: the password file DIR/password: mode 0604 opens it to other users; run: chmod 600 DIR/password"},
      {by_file, 0600, 0622,
       ":5: the password file DIR/password: mode 0622 opens it to other users; run: chmod 620 DIR/password"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.message);
    // Written anew for each case, since the mode is part of the case; the cases with password= in
    // the configuration leave this file unread.
    write("password", "s3cret\n", test.password_mode);
    vevo::sip::SipConfig config;
    EXPECT_EQ(load(test.config, &config, test.config_mode), test.message);
  }
}

TEST_F(SipConfigTest, AGroupOtherThanTheServicesMayNotOpenAPassword) {
  // A group this process may give a file: any, for root; else one of its own.
  std::vector<gid_t> groups;
  // Root may give a file to any group, so the whole group database is a source; another user may
  // give it only to a group the process belongs to.
  if (geteuid() == 0) {
    while (const group *entry = getgrent()) groups.push_back(entry->gr_gid);
    endgrent();
  } else {
    // Called with a size of 0, getgroups writes nothing and returns how many groups there are. The
    // second call fills the vector, which is then cut to the number really written.
    groups.resize(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  }
  gid_t other = getegid();
  // Starts from the process's own group and takes the last one that differs. With 1000 as its own
  // and a list of 1000, 27, 1000 the result goes 1000, 27, 27. If it is still the own group
  // afterwards, there was no other.
  for (const gid_t gid : groups) other = gid != getegid() ? gid : other;
  if (other == getegid()) GTEST_SKIP() << "no group but the process's own to give a file";
  const group *entry = getgrgid(other);
  // A group number can be in use without an entry in the database, and the messages below need its
  // name.
  ASSERT_TRUE(entry);
  // Copied at once, because getgrgid returns storage that the next group lookup may overwrite, and
  // the loader has to look the name up as well.
  const std::string name = entry->gr_name;

  const std::string head = "[sip]\nlisten=127.0.0.1:5070\n[account a]\naor=sip:a@127.0.0.1\n";
  vevo::sip::SipConfig config;
  const std::string in_file = write("vevo.conf", head + "password=s3cret\n", 0640);
  // An owner of -1 leaves the owner as it is and changes just the group.
  ASSERT_EQ(chown(in_file.c_str(), static_cast<uid_t>(-1), other), 0);
  // Calls load_file(), since load() would replace the file and undo the chown. The mode 0640 is
  // accepted for the service's own group; here the group's bits are the problem, so the advice is
  // 600.
  EXPECT_EQ(load_file(in_file, &config), ":5: this file holds a password and mode 0640 opens it to group " + name +
                                             ", which vevo-sip does not run as; run: chmod 600 DIR/vevo.conf");

  const std::string password = write("password", "s3cret\n", 0640);
  ASSERT_EQ(chown(password.c_str(), static_cast<uid_t>(-1), other), 0);
  // load() will do this time: it rewrites vevo.conf, and the file with the changed group is the
  // password file.
  EXPECT_EQ(load(head + "password_file=" + password + "\n", &config),
            ":5: the password file DIR/password: mode 0640 opens it to group " + name +
                ", which vevo-sip does not run as; run: chmod 600 DIR/password");
}

// sip_sources: numeric addresses and prefixes for the packet filter, as
// GIO writes them; anything else stops the service with the line.
TEST_F(SipConfigTest, SipSourcesAreAddressesAndPrefixes) {
  const std::string head = "[sip]\nlisten=127.0.0.1:5070\n[account a]\naor=sip:a@127.0.0.1\n";
  // Ends before the entry's number; each case adds that and the reason, "is empty" or "is none".
  const std::string wrong =
      ":5: sip_sources must be numeric addresses or prefixes (no bits set past the prefix), separated by commas, "
      "e.g. 10.199.0.0/24, fd00::5; entry ";
  const ConfigCase cases[] = {
      {head + "sip_sources=\n", wrong + "1 is empty"},
      {head + "sip_sources=10.199.0.2,\n", wrong + "2 is empty"},
      {head + "sip_sources=10.199.0.2 , flat.example.org\n", wrong + "2 is none"},
      {head + "sip_sources=10.199.0.5/24\n", wrong + "1 is none"},
      {head + "sip_sources=10.199.0.0/33\n", wrong + "1 is none"},
      {head + "sip_sources=10.199.0.2;10.199.0.3\n", wrong + "1 is none"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.text);
    vevo::sip::SipConfig config;
    EXPECT_EQ(load(test.text, &config), test.message);
  }
  vevo::sip::SipConfig config;
  // Blanks around an entry are dropped, and an address comes out in its usual short form,
  // FD00:0::5 as fd00::5. One without a prefix stays without, rather than gaining /32 or /128.
  ASSERT_EQ(load(head + "sip_sources= 10.199.0.0/24 ,10.199.1.5, FD00:0::5 , fd00::/8\n", &config), "");
  EXPECT_EQ(config.accounts[0].sip_sources,
            (std::vector<std::string>{"10.199.0.0/24", "10.199.1.5", "fd00::5", "fd00::/8"}));
}

// The address is what remains before the first ';' or '?'. Capitals and the port are kept as
// written, so two spellings of one address stay different texts.
TEST(SipUriTest, TheAddressBaresipNamesAnAccountBy) {
  EXPECT_EQ(vevo::sip::sip_uri_without_parameters("sip:Side@127.0.0.1:5070;transport=udp"), "sip:Side@127.0.0.1:5070");
  EXPECT_EQ(vevo::sip::sip_uri_without_parameters("SIP:a@h?subject=x"), "SIP:a@h");
  EXPECT_EQ(vevo::sip::sip_uri_without_parameters("sip:a@b@h:1"), "sip:a@b@h:1");
  // The user ends at the last '@' of the address, so "a@b@h" has the user a@b. The parameters are
  // cut off first, or the '@' in x=@ would be taken for that last one.
  EXPECT_EQ(vevo::sip::sip_uri_user("sip:a@b@h;x=@"), "a@b");
  // Without an '@' there is no user, and a parameter called user does not supply one.
  EXPECT_EQ(vevo::sip::sip_uri_user("sips:h;user=x"), "");
}

TEST(SipUriTest, OnlyUrisThatNameAHostAreUsable) {
  // A user part is optional here; that an aor must have one is a rule of the loader.
  for (const char *good : {"sip:flat@127.0.0.1:5072", "sips:flat@example.org", "SIP:127.0.0.1",
                           "sip:a@b@127.0.0.1;transport=tcp", "sip:[::1]:5060"}) {
    std::string why;
    EXPECT_TRUE(vevo::sip::usable_sip_uri(good, &why)) << good << ": " << why;
  }
  // Some have no host, such as "sip:flat@;x=y" and "sip:@:5060", or another scheme. The rest hold
  // a blank, a control character, a quote or an angle bracket: account_line() puts URIs between
  // angle brackets or quotes on a single line, and such a character would end them early.
  for (const char *bad : {"", "bogus", "sip:", "sip:flat@", "sip:flat@;x=y", "tel:+123", "sip:a b@h",
                          "sip:a@h\n", "sip:a\x7f@h", "sip:<a@h>", "sip:\"a\"@h", "sip:@:5060"}) {
    std::string why;
    EXPECT_FALSE(vevo::sip::usable_sip_uri(bad, &why)) << bad;
    // A refusal must come with its reason, since the loader puts it after "is no usable SIP URI: "
    // in the message.
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
