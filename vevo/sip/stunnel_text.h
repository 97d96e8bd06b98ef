// stunnel's dialect, as the TLS relay speaks it (Debian's stunnel4, 5.68):
// the configuration of one relay, and what stunnel's log says when a
// connection through it fails. What each line relies on is measured in
// docs/baresip-1.0.md ("stunnel, the TLS relay").
//
// The log, as stunnel writes it to stderr at `debug = warning`, one line
// each, "DATE TIME LOGn[ID]: MESSAGE", ID the connection's number ("ui"
// for the main thread). A connection whose certificate is refused:
//   LOG4[0]: CERT: Pre-verification error: self-signed certificate
//   LOG4[0]: Rejected by CERT at depth=0: CN=127.0.0.1
//   LOG3[0]: SSL_connect: ../ssl/statem/statem_clnt.c:1889: error:0A000086:SSL routines::certificate verify failed
// with "CERT: Subject checks failed" in the first line when the name is
// not the one checked; one that no address of the next hop takes:
//   LOG3[0]: s_connect: connect 127.0.0.1:5061: Connection refused (111)
//   LOG3[0]: No more addresses to connect
// and one whose name does not resolve:
//   LOG3[0]: Error resolving "pbx.example.org": Neither nodename nor servname known (EAI_NONAME)
//   LOG3[0]: No remote host resolved
// A configuration it refuses at start, or a port it cannot bind, is said
// in "[!] WHY" lines before it exits with status 1:
//   [!] No trusted certificates found
//   [!] Service [next-hop]: Failed to initialize TLS context
//   [!] Configuration failed
#pragma once

#include <glib.h>

#include <map>
#include <string>

#include "tls_next_hop.h"

namespace vevo::sip {

// The configuration of a relay that takes SIP over TCP on 127.0.0.1:port
// and speaks it over TLS to `target`, refusing a certificate whose chain
// does not end in one of the CAs of `ca_file` or that is not for the
// target's host, and any TLS older than 1.2.
std::string stunnel_config(const TlsTarget &target, const std::string &ca_file, guint16 port);

// What stunnel's log says about the relay's connections, a line at a time.
class StunnelLog {
 public:
  explicit StunnelLog(TlsTarget target) : target_(std::move(target)) {}

  // Takes one line of the log; once a connection to the next hop has
  // failed for good, why, in words that name the next hop (else "").
  std::string take(const std::string &line);
  // Why stunnel stopped, for when it exits: what it refused at start, or
  // else the last error it logged ("" if none).
  std::string why_ended() const;

 private:
  TlsTarget target_;
  // What a connection's earlier lines said, until its failure is final.
  std::map<std::string, std::string> pending_;  // by connection
  std::string refused_at_start_;                // its "[!]" lines but the last, which only sums them up
  std::string last_error_;
};

}  // namespace vevo::sip
