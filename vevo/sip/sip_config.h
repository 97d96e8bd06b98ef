// vevo-sip's configuration file (a GKeyFile):
//   [sip]             listen=IP:PORT            (required; baresip's SIP address, numeric)
//                     control=127.0.0.1:PORT    (optional; baresip's ctrl_tcp port, fixed)
//                     ca_file=PATH              (optional; the CAs a next hop over TLS is
//                                                checked against, tls_next_hop.h; also
//                                                baresip's sip_cafile)
//   [account ID]      aor=sip:user@host[:port]  (required; one group per account)
//                     registrar=sip:host        (optional; where REGISTER goes, and calls
//                                                without an outbound proxy)
//                     outbound=sip:host         (optional; the proxy every request goes
//                                                through, REGISTER too)
//                     auth_user=NAME            (optional)
//                     password=SECRET | password_file=PATH  (optional, one of the two)
//                     regint=SECONDS            (optional; 0 = do not register,
//                                                the default without a registrar)
//                     listen=IP:PORT            (the account's own SIP stack's address;
//                                                optional for the first account, whose
//                                                default is [sip] listen)
//                     media_encryption=NAME     (optional; none, srtp, srtp-mand or
//                                                dtls_srtp, as baresip names them)
//                     accept_from=sip:PATTERN,... (optional; the callers taken)
//                     keys_without_encryption=yes|no (optional; no: the keys of
//                                                a call whose media is not
//                                                encrypted are not announced)
//                     ring_timeout=SECONDS      (optional; how long an incoming
//                                                call rings, 30 by default)
//                     sip_sources=ADDR[/LEN],...  (optional; where the packet filter
//                                                takes the stack's SIP from, beside the
//                                                registrar or outbound proxy)
//   [audio]           the devices, recording and codecs: see media_config.h
// Anything else, a group or a key given twice, and text that is not UTF-8
// or that GKeyFile cannot parse, is an error naming the file and line. A
// file that holds a password (this one with password=, or a password_file)
// is refused when other users, or a group vevo-sip does not run as, may
// open it.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "media_config.h"

namespace vevo::sip {

struct Account {
  std::string id;
  std::string aor;
  std::string registrar;
  std::string outbound;
  std::string auth_user;
  std::string password;  // never printed
  guint regint = 0;
  std::string listen;  // where the account's own baresip listens for SIP
  std::vector<std::string> accept_from;  // glob patterns of callers' URIs; empty: anyone
  std::string media_encryption = "none";
  // Whether a key pressed in a call whose media is not encrypted is
  // announced all the same: anyone who can send RTP to the door during
  // such a call can press one.
  bool keys_without_encryption = false;
  // How long an incoming call may ring before it is ended. Long enough for
  // a person at the door to press, short enough that a caller who never
  // gets an answer holds the line for half a minute, not for baresip's
  // own two; about what a PBX lets a call ring unanswered.
  guint ring_timeout_ms = 30000;
  // Addresses and prefixes (as GIO writes them: "10.199.0.0/24",
  // "fd00::5") that the packet filter takes the stack's SIP from, beside
  // its outbound proxy or registrar; the service itself never reads them.
  std::vector<std::string> sip_sources;
};

struct SipConfig {
  std::string listen;
  // The first account's baresip's ctrl_tcp port, the next account's the
  // port after it, and so on; 0: a free port, picked at each start.
  guint16 control_port = 0;
  // The TLS relay of the first account (tls_next_hop.h), the next
  // account's the port after it, and so on; 0: a free port, picked at
  // each run. With a fixed control port, each account's relay takes the
  // port one account count above its control port, so that one firewall
  // rule names both.
  guint16 relay_port = 0;
  std::string ca_file;  // empty: none
  std::vector<Account> accounts;  // in file order; the first is the default
  AudioConfig audio;
};

// The fixed ports of the `index`-th account's control link and TLS relay,
// as its stack takes them (the relay's only where its next hop is reached
// over TLS); 0 where they are picked free at each run.
guint16 account_control_port(const SipConfig &config, size_t index);
guint16 account_relay_port(const SipConfig &config, size_t index);

// False with a message "FILE:LINE: what is wrong" (or "FILE: ..." for what
// the file lacks, or cannot be read); no message quotes a line of the file,
// nor holds a password.
bool load_sip_config(const std::string &path, SipConfig *config, GError **error);

// Whether the SIP stack listening at `listen` (HOST:PORT) takes `port`:
// baresip listens for SIP over TCP on its port and for TLS on the next, so
// no control port may be either.
bool is_sip_stack_port(guint64 port, const std::string &listen);

}  // namespace vevo::sip
