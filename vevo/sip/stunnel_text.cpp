#include "stunnel_text.h"

#include <utility>

namespace vevo::sip {

namespace {

// A certificate's subject comes from the next hop, which may send anything
// of up to a certificate's size: enough of it to tell which one it was.
constexpr size_t kSubjectBytes = 256;
// Connections whose failure has begun but whose last line never came (one
// address of a name refused, the next taken) are forgotten beyond these.
constexpr size_t kMostPending = 16;

bool starts_with(const std::string &text, const char *prefix, std::string *rest) {
  const std::string head = prefix;
  if (text.compare(0, head.size(), head) != 0) return false;
  *rest = text.substr(head.size());
  return true;
}

}  // namespace

std::string stunnel_config(const TlsTarget &target, const std::string &ca_file, guint16 port) {
  std::string text =
      "; The TLS relay of one run of a SIP stack, written by vevo-sip: SIP over\n"
      "; TCP from baresip on accept, over TLS to the next hop on connect.\n"
      "; In the foreground, as vevo-sip's child, which reads its log on stderr.\n"
      "foreground = yes\n"
      "syslog = no\n"
      "pid =\n"
      "debug = warning\n"
      "[next-hop]\n"
      "client = yes\n"
      "accept = 127.0.0.1:" +
      std::to_string(port) + "\nconnect = " + target.host + ":" + std::to_string(target.port) +
      "\n"
      "verifyChain = yes\n"
      "CAfile = " +
      ca_file +
      "\n"
      "sslVersionMin = TLSv1.2\n";
  // An address is no server name (RFC 6066), so it goes without one. A name
  // is resolved at each connection, so that one that does not resolve yet
  // at start (the network still coming up) does not stop the relay.
  if (target.numeric) return text + "checkIP = " + target.host + "\nsni =\n";
  return text + "checkHost = " + target.host + "\nsni = " + target.host + "\ndelay = yes\n";
}

std::string StunnelLog::take(const std::string &line) {
  std::string rest;
  if (starts_with(line, "[!] ", &rest)) {
    if (rest != "Configuration failed") refused_at_start_ += (refused_at_start_.empty() ? "" : "; ") + rest;
    return "";
  }
  // "DATE TIME LOGn[ID]: MESSAGE"
  const size_t log = line.find(" LOG");
  if (log == std::string::npos || log + 6 > line.size() || !g_ascii_isdigit(line[log + 4]) || line[log + 5] != '[')
    return "";
  const size_t close = line.find("]: ", log);
  if (close == std::string::npos) return "";
  const std::string id = line.substr(log + 6, close - log - 6);
  const std::string message = line.substr(close + 3);
  if (line[log + 4] <= '3') last_error_ = message;

  if (pending_.size() >= kMostPending && pending_.count(id) == 0) pending_.erase(pending_.begin());
  std::string reason;
  if (starts_with(message, "CERT: Pre-verification error: ", &rest)) {
    pending_[id] = "certificate refused: " + rest;
  } else if (message == "CERT: Subject checks failed") {
    pending_[id] = "certificate refused: it is not for " + target_.host;
  } else if (starts_with(message, "Rejected by CERT at depth=", &rest)) {
    const size_t colon = rest.find(": ");
    if (colon != std::string::npos) pending_[id] += " (" + rest.substr(colon + 2, kSubjectBytes) + ")";
  } else if (starts_with(message, "s_connect: ", &rest)) {
    // "connect ADDRESS: WHY", one for each address tried.
    if (rest.rfind("connect ", 0) == 0) rest = rest.substr(8);
    pending_[id] = "no connection: " + rest;
  } else if (starts_with(message, "Error resolving ", &rest)) {
    const size_t colon = rest.find(": ");
    pending_[id] = "the name does not resolve" + (colon == std::string::npos ? "" : rest.substr(colon));
  } else if (starts_with(message, "SSL_connect: ", &rest)) {
    // "FILE:LINE: error:CODE:SSL routines::WHY" or a sentence of stunnel's.
    const size_t why = rest.rfind("::");
    reason = pending_[id].empty() ? "handshake failed: " + (why == std::string::npos ? rest : rest.substr(why + 2))
                                  : pending_[id];
  } else if (message == "No more addresses to connect") {
    reason = pending_[id].empty() ? "no connection" : pending_[id];
  } else if (message == "No remote host resolved") {
    reason = pending_[id].empty() ? "the name does not resolve" : pending_[id];
  }
  if (reason.empty()) return "";
  pending_.erase(id);
  return "TLS to " + target_.shown() + ": " + reason;
}

std::string StunnelLog::why_ended() const { return refused_at_start_.empty() ? last_error_ : refused_at_start_; }

}  // namespace vevo::sip
