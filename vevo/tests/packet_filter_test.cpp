// The packet filter's ruleset and the next hops it names, as far as no
// resolver is asked: numeric hosts, and a name /etc/hosts holds. That nft
// loads it and that it drops what it should is shown on real packets, in
// the network-namespace bed (tests/sip/netns_test.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/glib_ptr.h"
#include "next_hop.h"
#include "packet_filter.h"
#include "sip_owned.h"

namespace {

using vevo::sip::FilteredStack;

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(PacketFilterTest, EachStackTakesSipOnlyFromItsSources) {
  const std::vector<FilteredStack> stacks = {
      {"door", "10.199.0.3:5070", "its registrar sip:10.199.0.2", {"10.199.0.2", "fd00::2", "10.199.1.0/24"}, 0, ""},
      {"porch", "0.0.0.0:5072", "its sip_sources", {"fd00::5"}, 0, ""},
      {"side", "[fd00::3]:5074", "its sip_sources", {"10.199.0.9"}, 0, ""},
      {"open", "10.199.0.3:5076", "", {}, 0, ""},
  };
  const std::string ruleset = vevo::sip::packet_filter("/etc/vevo.conf", stacks, 5080, 4, 104);
  SCOPED_TRACE(ruleset);
  // A load replaces the table of the one before it, in one transaction.
  EXPECT_NE(ruleset.find("\ntable inet vevo-sip\ndelete table inet vevo-sip\ntable inet vevo-sip {\n"),
            std::string::npos);
  // Each family against its own set: an IPv6 packet is never let through
  // for want of an IPv6 set.
  for (const char *line :
       {"\tchain account_1 {", "\t\tip saddr { 10.199.0.2, 10.199.1.0/24 } accept", "\t\tip6 saddr { fd00::2 } accept",
        "\t\tcounter drop", "\t\tip daddr 10.199.0.3 udp dport 5070 jump account_1",
        "\t\tip daddr 10.199.0.3 tcp dport { 5070, 5071 } jump account_1",
        // A stack on every address takes SIP to any of them.
        "\t\tudp dport 5072 jump account_2", "\t\ttcp dport { 5072, 5073 } jump account_2",
        "\t\tip6 daddr fd00::3 udp dport 5074 jump account_3",
        "\t\tip daddr 127.0.0.1 tcp dport 5080-5083 meta skuid != 104 counter reject with tcp reset"})
    EXPECT_TRUE(has_line(ruleset, line)) << line;
  EXPECT_TRUE(has_line(ruleset, "\t\tip6 saddr { fd00::5 } accept"));
  EXPECT_EQ(ruleset.find("ip saddr {  }"), std::string::npos);
  // No chain, no rule for the open account: it says so.
  EXPECT_EQ(ruleset.find("account_4"), std::string::npos);
  EXPECT_EQ(ruleset.find("dport 5076"), std::string::npos);
  EXPECT_NE(
      ruleset.find("# [account open] SIP on 10.199.0.3:5076 (UDP and TCP) and 5077 (TLS):\n\t# taken from anyone"),
      std::string::npos);
  // One account: one control port.
  EXPECT_TRUE(has_line(vevo::sip::packet_filter("/etc/vevo.conf", {stacks[0]}, 5080, 1, 104),
                       "\t\tip daddr 127.0.0.1 tcp dport 5080 meta skuid != 104 counter reject with tcp reset"));
}

// An account over TLS takes SIP from no one but its sip_sources, loopback
// included, as its stack speaks to its next hop only over the connection
// it opens to its relay; the relay's port is the service user's alone, as
// the control ports are; and what comes back on the door's own connections
// is let in before any rule of a SIP port could meet it.
TEST(PacketFilterTest, AnAccountOverTlsTakesSipOnlyThroughItsRelay) {
  const std::vector<FilteredStack> stacks = {
      {"tls", "127.0.0.1:5070", "", {}, 5083, "its registrar sips:pbx.example.org"},
      {"plain", "10.199.0.3:5072", "its registrar sip:10.199.0.2 (10.199.0.2)", {"10.199.0.2"}, 0, ""},
      {"tls-peers", "10.199.0.3:5074", "its sip_sources", {"10.199.0.4"}, 5085, "its outbound proxy sips:edge"},
  };
  const std::string ruleset = vevo::sip::packet_filter("/etc/vevo.conf", stacks, 5080, 3, 104);
  SCOPED_TRACE(ruleset);
  const std::string account_1 = "\tchain account_1 {\n\t\tcounter drop\n\t}\n";
  EXPECT_NE(ruleset.find(account_1), std::string::npos);
  for (const char *line :
       {"\t\tip daddr 127.0.0.1 udp dport 5070 jump account_1",
        "\t\tip daddr 127.0.0.1 tcp dport { 5070, 5071 } jump account_1", "\t\tip saddr { 10.199.0.4 } accept",
        "\t\tip daddr 10.199.0.3 udp dport 5074 jump account_3",
        "\t\tip daddr 127.0.0.1 tcp dport { 5080-5083, 5085 } meta skuid != 104 counter reject "
        "with tcp reset"})
    EXPECT_TRUE(has_line(ruleset, line)) << line;
  const size_t established = ruleset.find("\t\tct state established,related accept\n");
  ASSERT_NE(established, std::string::npos);
  EXPECT_LT(established, ruleset.find(" jump "));
  EXPECT_LT(ruleset.find("type filter hook input"), established);

  const std::vector<std::string> report = vevo::sip::packet_filter_report(stacks, 5080, 3, 104);
  const std::vector<std::string> want = {
      "[account tls] SIP on 127.0.0.1:5070 (UDP and TCP) and 5071 (TLS): from no one; its registrar "
      "sips:pbx.example.org is reached through its TLS relay on 127.0.0.1:5083, over the connection the stack opens "
      "to the relay",
      "[account plain] SIP on 10.199.0.3:5072 (UDP and TCP) and 5073 (TLS): only from its registrar sip:10.199.0.2 "
      "(10.199.0.2)",
      "[account tls-peers] SIP on 10.199.0.3:5074 (UDP and TCP) and 5075 (TLS): only from its sip_sources; its "
      "outbound proxy sips:edge is reached through its TLS relay on 127.0.0.1:5085, over the connection the stack "
      "opens to the relay",
  };
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(report.begin(), report.begin() + 3), want);
  EXPECT_EQ(report[3].rfind("the control ports 127.0.0.1:5080-5082 and the TLS relays' 127.0.0.1:5083, 5085: only "
                            "uid 104",
                            0),
            0u)
      << report[3];
}

// From a configuration: each account's next hop is its outbound proxy,
// else its registrar; one reached over TLS is not admitted, and its
// relay's port is the one its stack takes. No name is looked up: the
// registrar behind a numeric proxy is never asked for.
TEST(PacketFilterTest, StacksFollowTheAccountsNextHops) {
  vevo::sip::SipConfig config;
  config.control_port = 5080;
  config.relay_port = 5083;  // as the configuration's loader fixes it: control + 3 accounts
  const auto account_at = [](const char *id, const char *listen, const char *registrar, const char *outbound) {
    vevo::sip::Account account;
    account.id = id;
    account.listen = listen;
    account.registrar = registrar;
    account.outbound = outbound;
    return account;
  };
  config.accounts = {account_at("proxied", "127.0.0.1:5070", "sip:pbx.invalid", "sip:10.199.0.7:5060"),
                     account_at("tls", "127.0.0.1:5072", "sip:10.199.0.2;transport=tls", ""),
                     account_at("open", "127.0.0.1:5074", "", "")};
  config.accounts[1].sip_sources = {"10.199.0.4"};
  auto resolver = sipcall::adopt(g_resolver_get_default());
  std::vector<FilteredStack> stacks;
  std::string why;
  ASSERT_TRUE(vevo::sip::filtered_stacks(config, resolver.get(), &stacks, &why)) << why;
  ASSERT_EQ(stacks.size(), 3u);
  EXPECT_EQ(stacks[0].sources, std::vector<std::string>{"10.199.0.7"});
  EXPECT_EQ(stacks[0].admitted, "its outbound proxy sip:10.199.0.7:5060 (10.199.0.7)");
  EXPECT_EQ(stacks[0].relayed_to, "");
  EXPECT_EQ(stacks[1].sources, std::vector<std::string>{"10.199.0.4"});
  EXPECT_EQ(stacks[1].admitted, "its sip_sources");
  EXPECT_EQ(stacks[1].relayed_to, "its registrar sip:10.199.0.2;transport=tls");
  EXPECT_EQ(stacks[1].relay_port, 5084);
  EXPECT_TRUE(stacks[2].sources.empty());
  EXPECT_EQ(stacks[2].relayed_to, "");
}

// Where no resolver is asked, or only /etc/hosts: a numeric host is its
// address, whatever the port, user or parameters around it.
TEST(PacketFilterTest, NextHopsWithANumericHostAreTheirAddress) {
  auto resolver = sipcall::adopt(g_resolver_get_default());
  const struct {
    const char *uri;
    std::vector<std::string> addresses;
  } cases[] = {
      {"sip:10.199.0.2", {"10.199.0.2"}},
      {"sip:10.199.0.2:5060;transport=tcp", {"10.199.0.2"}},
      {"sip:pbx@10.199.0.2:5060", {"10.199.0.2"}},
      {"sip:[fd00::2]:5060", {"fd00::2"}},
      {"sips:[FD00:0::2];transport=tls", {"fd00::2"}},
      {"sip:localhost:5060", {"127.0.0.1", "::1"}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.uri);
    std::vector<std::string> addresses;
    std::string why;
    ASSERT_TRUE(vevo::sip::next_hop_addresses(resolver.get(), vevo::sip::next_hop_in(test.uri), &addresses, &why))
        << why;
    std::sort(addresses.begin(), addresses.end());
    auto want = test.addresses;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(addresses, want);
  }
}

// What decides where baresip sends, read as libre reads it: the transport
// is the first ;transport= before the headers, whatever its case, and a
// port that is none is no port.
TEST(PacketFilterTest, ANextHopsPartsAreReadAsTheStackReadsThem) {
  const struct {
    const char *uri;
    const char *host;
    guint16 port;
    const char *transport;
    bool tls;
    bool well_formed;
  } cases[] = {
      {"sip:pbx.example.org", "pbx.example.org", 0, "", false, true},
      {"sip:door@pbx.example.org:5062;lr;Transport=TCP", "pbx.example.org", 5062, "tcp", false, true},
      {"sip:pbx.example.org;transport=udp;transport=tls", "pbx.example.org", 0, "udp", false, true},
      {"sip:pbx.example.org?x=;transport=tls", "pbx.example.org", 0, "", false, true},
      {"sips:[fd00::2]:5061", "fd00::2", 5061, "", true, true},
      {"sip:pbx.example.org:0", "pbx.example.org", 0, "", false, false},
      {"sip:[pbx.example.org]", "pbx.example.org", 0, "", false, false},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.uri);
    const vevo::sip::NextHop hop = vevo::sip::next_hop_in(test.uri);
    EXPECT_EQ(hop.host, test.host);
    EXPECT_EQ(hop.port, test.port);
    EXPECT_EQ(hop.transport, test.transport);
    EXPECT_EQ(hop.tls, test.tls);
    EXPECT_EQ(hop.well_formed, test.well_formed);
  }
}

}  // namespace
