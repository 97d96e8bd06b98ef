// vevo-sip's configuration file and the URIs it hands to baresip.
#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "sip_config.h"
#include "sip_uri.h"

namespace {

class SipConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("sip-config-XXXXXX", nullptr);
    ASSERT_TRUE(dir);
    dir_ = dir;
    g_free(dir);
  }
  void TearDown() override {
    for (const char *name : {"vevo.conf", "password"}) g_unlink((dir_ + "/" + name).c_str());
    g_rmdir(dir_.c_str());
  }
  std::string write(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
    return path;
  }
  // The error message, or "" when the file loads.
  std::string load(const std::string &text, vevo::sip::SipConfig *config) {
    GError *error = nullptr;
    if (vevo::sip::load_sip_config(write("vevo.conf", text), config, &error)) return "";
    std::string message = error->message;
    g_error_free(error);
    return message.substr(message.find("vevo.conf") + std::string("vevo.conf").size());
  }
  std::string dir_;
};

TEST_F(SipConfigTest, AccountsBecomeBaresipLines) {
  write("password", "s3cret\n");
  vevo::sip::SipConfig config;
  ASSERT_EQ(load("[sip]\nlisten=127.0.0.1:5070\n"
                 "[account door-account]\naor=sip:door@127.0.0.1:5070\n"
                 "[account office]\naor=sip:desk@pbx.example.org\nregistrar=sip:pbx.example.org\n"
                 "auth_user=desk\npassword_file=" + dir_ + "/password\n",
                 &config),
            "");
  EXPECT_EQ(config.listen, "127.0.0.1:5070");
  EXPECT_EQ(config.control_port, 0);
  ASSERT_EQ(config.accounts.size(), 2u);
  EXPECT_EQ(config.accounts[0].id, "door-account");
  EXPECT_EQ(vevo::sip::account_line(config.accounts[0]), "<sip:door@127.0.0.1:5070>;regint=0");
  EXPECT_EQ(vevo::sip::account_line(config.accounts[1]),
            "<sip:desk@pbx.example.org>;regint=3600;auth_user=desk;auth_pass=s3cret;"
            "outbound=\"sip:pbx.example.org\"");
  EXPECT_EQ(load("[sip]\nlisten=[::1]:5070\ncontrol=127.0.0.1:4444\n[account a]\naor=sip:a@[::1]:5070\n", &config),
            "");
  EXPECT_EQ(config.control_port, 4444);
}

// accept_from: comma-separated patterns, spaces around them dropped; it
// goes to no baresip line, since baresip 1.0 has no such filter.
TEST_F(SipConfigTest, AcceptFromIsAListOfPatterns) {
  vevo::sip::SipConfig config;
  ASSERT_EQ(load("[sip]\nlisten=127.0.0.1:5070\n[account door]\naor=sip:door@127.0.0.1:5070\n"
                 "accept_from= sip:flat@* ,, sip:*@pbx.example.org\n",
                 &config),
            "");
  EXPECT_EQ(config.accounts[0].accept_from, (std::vector<std::string>{"sip:flat@*", "sip:*@pbx.example.org"}));
  EXPECT_EQ(vevo::sip::account_line(config.accounts[0]), "<sip:door@127.0.0.1:5070>;regint=0");
  EXPECT_TRUE(vevo::sip::sip_uri_matches(config.accounts[0].accept_from, "sip:flat@10.0.0.2:5060;transport=udp"));
  EXPECT_FALSE(vevo::sip::sip_uri_matches(config.accounts[0].accept_from, "sip:flatmate@10.0.0.2"));
  EXPECT_TRUE(vevo::sip::sip_uri_matches({}, "sip:anyone@anywhere"));
}

TEST_F(SipConfigTest, MistakesNameTheLineAndNeverThePassword) {
  const std::string head = "[sip]\nlisten=127.0.0.1:5070\n[account a]\naor=sip:a@127.0.0.1\n";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {head + "colour=blue\n", ":5: unknown key \"colour\" in [account a]"},
      {head + "[phone]\nx=1\n", ":5: unknown group [phone]: only [sip] and [account ID]"},
      {"[sip]\nlisten=127.0.0.1:5070\nport=1\n", ":3: unknown key \"port\" in [sip]"},
      {"[sip]\nlisten=nowhere\n", ":2: listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070"},
      {"[sip]\nlisten=foo:5090\n", ":2: listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070"},
      {"[sip]\nlisten=::1:5090\n", ":2: listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070"},
      {"[sip]\nlisten=127.0.0.1:65535\n", ":2: listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070"},
      {head + "[account b]\naor=sip:b@h\n[account a]\nregint=0\n", ":7: [account a] appears a second time (first at line 3)"},
      {"[sip]\nlisten=127.0.0.1:5070\ncontrol=0.0.0.0:4444\n", ":3: control must be 127.0.0.1:PORT"},
      {"[sip]\nlisten=127.0.0.1:5070\ncontrol=127.0.0.1:5071\n",
       ":3: control must not be the listen port or the one above it (SIP over TCP and TLS)"},
      {"[sip]\nlisten=127.0.0.1:5070\n", ": at least one [account ID] group is needed"},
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
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.text);
    vevo::sip::SipConfig config;
    const std::string message = load(test.text, &config);
    EXPECT_EQ(message, test.message);
    EXPECT_EQ(message.find("secret"), std::string::npos);
  }
}

TEST(SipUriTest, TheAddressBaresipNamesAnAccountBy) {
  EXPECT_EQ(vevo::sip::sip_uri_without_parameters("sip:Side@127.0.0.1:5070;transport=udp"), "sip:Side@127.0.0.1:5070");
  EXPECT_EQ(vevo::sip::sip_uri_without_parameters("SIP:a@h?subject=x"), "SIP:a@h");
  EXPECT_EQ(vevo::sip::sip_uri_without_parameters("sip:a@b@h:1"), "sip:a@b@h:1");
  EXPECT_EQ(vevo::sip::sip_uri_user("sip:a@b@h;x=@"), "a@b");
  EXPECT_EQ(vevo::sip::sip_uri_user("sips:h;user=x"), "");
}

TEST(SipUriTest, OnlyUrisThatNameAHostAreUsable) {
  for (const char *good : {"sip:flat@127.0.0.1:5072", "sips:flat@example.org", "SIP:127.0.0.1",
                           "sip:a@b@127.0.0.1;transport=tcp", "sip:[::1]:5060"}) {
    std::string why;
    EXPECT_TRUE(vevo::sip::usable_sip_uri(good, &why)) << good << ": " << why;
  }
  for (const char *bad : {"", "bogus", "sip:", "sip:flat@", "sip:flat@;x=y", "tel:+123", "sip:a b@h",
                          "sip:a@h\n", "sip:a\x7f@h", "sip:<a@h>", "sip:\"a\"@h", "sip:@:5060"}) {
    std::string why;
    EXPECT_FALSE(vevo::sip::usable_sip_uri(bad, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
