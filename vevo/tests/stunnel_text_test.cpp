// stunnel's dialect as the TLS relay speaks it: what it is told to check,
// and what its log makes of a connection that failed. The lines are
// stunnel 5.68's own, as docs/baresip-1.0.md records them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stunnel_text.h"

namespace {

using vevo::sip::StunnelLog;
using vevo::sip::TlsTarget;

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A name is checked as a host name, sent as the server's name and looked
// up at each connection; an address is checked as an address, and no
// server name goes with it.
TEST(StunnelTextTest, TheRelayChecksTheChainAndTheHost) {
  const std::string by_name = vevo::sip::stunnel_config({"pbx.example.org", 5061, false}, "/etc/ca.pem", 4444);
  for (const char *line :
       {"client = yes", "accept = 127.0.0.1:4444", "connect = pbx.example.org:5061", "verifyChain = yes",
        "CAfile = /etc/ca.pem", "sslVersionMin = TLSv1.2", "checkHost = pbx.example.org", "sni = pbx.example.org",
        "delay = yes", "foreground = yes", "syslog = no", "pid =", "debug = warning"}) {
    EXPECT_TRUE(has_line(by_name, line)) << line << " in\n" << by_name;
  }
  EXPECT_FALSE(has_line(by_name, "checkIP = pbx.example.org"));
  const std::string by_address = vevo::sip::stunnel_config({"::1", 5062, true}, "/etc/ca.pem", 4444);
  for (const char *line : {"connect = ::1:5062", "checkIP = ::1", "sni =", "verifyChain = yes"}) {
    EXPECT_TRUE(has_line(by_address, line)) << line << " in\n" << by_address;
  }
  EXPECT_EQ(by_address.find("checkHost"), std::string::npos);
}

TEST(StunnelTextTest, AFailedConnectionIsSaidOnceItIsFinal) {
  const struct {
    std::vector<std::string> lines;
    std::string said;  // after the last line; every line before says nothing
  } cases[] = {
      {{"2027.01.03 10:06:07 LOG4[0]: CERT: Pre-verification error: self-signed certificate",
        "2027.01.03 10:06:07 LOG4[0]: Rejected by CERT at depth=0: CN=127.0.0.1",
        "2027.01.03 10:06:07 LOG3[0]: SSL_connect: ../ssl/statem/statem_clnt.c:1889: error:0A000086:SSL "
        "routines::certificate verify failed"},
       "TLS to 127.0.0.1:5061: certificate refused: self-signed certificate (CN=127.0.0.1)"},
      {{"2027.01.03 10:06:06 LOG4[3]: CERT: Subject checks failed",
        "2027.01.03 10:06:06 LOG4[3]: Rejected by CERT at depth=0: CN=elsewhere.example",
        "2027.01.03 10:06:06 LOG3[3]: SSL_connect: ../ssl/statem/statem_clnt.c:1889: error:0A000086:SSL "
        "routines::certificate verify failed"},
       "TLS to 127.0.0.1:5061: certificate refused: it is not for 127.0.0.1 (CN=elsewhere.example)"},
      {{"2027.01.03 10:06:22 LOG3[1]: s_connect: connect 127.0.0.1:5061: Connection refused (111)",
        "2027.01.03 10:06:22 LOG3[1]: No more addresses to connect"},
       "TLS to 127.0.0.1:5061: no connection: 127.0.0.1:5061: Connection refused (111)"},
      {{"2027.01.03 10:06:24 LOG3[0]: Error resolving \"127.0.0.1\": Neither nodename nor servname known "
        "(EAI_NONAME)",
        "2027.01.03 10:06:24 LOG3[0]: No remote host resolved"},
       "TLS to 127.0.0.1:5061: the name does not resolve: Neither nodename nor servname known (EAI_NONAME)"},
      {{"2027.01.03 10:06:24 LOG3[0]: SSL_connect: ../ssl/record/ssl3_record.c:354: error:0A00010B:SSL "
        "routines::wrong version number"},
       "TLS to 127.0.0.1:5061: handshake failed: wrong version number"},
      {{"2027.01.03 10:06:24 LOG3[0]: SSL_connect: Peer suddenly disconnected"},
       "TLS to 127.0.0.1:5061: handshake failed: Peer suddenly disconnected"},
      // A name's first address refused, its next taken: nothing failed. Two
      // connections at once keep their lines apart.
      {{"2027.01.03 10:06:22 LOG3[4]: s_connect: connect ::1:5061: Connection refused (111)",
        "2027.01.03 10:06:22 LOG4[5]: CERT: Pre-verification error: certificate has expired",
        "2027.01.03 10:06:22 LOG4[5]: Rejected by CERT at depth=0: CN=127.0.0.1",
        "2027.01.03 10:06:22 LOG3[5]: SSL_connect: x.c:1: error:0A000086:SSL routines::certificate verify failed"},
       "TLS to 127.0.0.1:5061: certificate refused: certificate has expired (CN=127.0.0.1)"},
      // What a refused certificate names is cut to a bound.
      {{"2027.01.03 10:06:07 LOG4[0]: CERT: Pre-verification error: self-signed certificate",
        "2027.01.03 10:06:07 LOG4[0]: Rejected by CERT at depth=0: CN=" + std::string(5000, 'x'),
        "2027.01.03 10:06:07 LOG3[0]: SSL_connect: x.c:1: error:0A000086:SSL routines::certificate verify failed"},
       "TLS to 127.0.0.1:5061: certificate refused: self-signed certificate (CN=" + std::string(253, 'x') + ")"},
      {{"2027.01.03 10:06:03 LOG5[0]: Certificate accepted at depth=0: CN=127.0.0.1", "no log line at all"}, ""},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.said);
    StunnelLog log(TlsTarget{"127.0.0.1", 5061, true});
    std::string said;
    for (size_t i = 0; i < test.lines.size(); ++i) {
      said = log.take(test.lines[i]);
      if (i + 1 < test.lines.size()) {
        EXPECT_EQ(said, "") << test.lines[i];
      }
    }
    EXPECT_EQ(said, test.said);
  }
}

// What it refused at start, which its own summing-up line would not say;
// else its last error.
TEST(StunnelTextTest, WhyItEndedIsWhatItRefused) {
  StunnelLog log(TlsTarget{"127.0.0.1", 5061, true});
  EXPECT_EQ(log.why_ended(), "");
  log.take("2027.01.03 10:06:22 LOG3[1]: No more addresses to connect");
  EXPECT_EQ(log.why_ended(), "No more addresses to connect");
  for (const char *line : {"[ ] Initializing service [next-hop]", "[!] No trusted certificates found",
                           "[!] Service [next-hop]: Failed to initialize TLS context", "[!] Configuration failed"}) {
    log.take(line);
  }
  EXPECT_EQ(log.why_ended(), "No trusted certificates found; Service [next-hop]: Failed to initialize TLS context");
}

}  // namespace
