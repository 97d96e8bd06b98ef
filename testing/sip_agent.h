// A baresip of the caller's own on a free loopback SIP port, with one
// account that does not register: the far end or the stranger of a test or
// a bench. It is told what to do over its control link and keeps every
// event it reports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sip/baresip_process.h"

namespace harness {

class SipAgent {
 public:
  // `ended` runs if baresip ends before the agent is destroyed.
  SipAgent(const std::string &user, std::function<void(const std::string &why)> ended);
  // Asks baresip to quit and waits until it has.
  ~SipAgent();
  SipAgent(const SipAgent &) = delete;
  SipAgent &operator=(const SipAgent &) = delete;

  bool start(GError **error);
  // Until its control link is up, at most `timeout_ms`.
  bool ready(int timeout_ms);
  // "sip:USER@127.0.0.1:PORT".
  const std::string &aor() const { return aor_; }
  // Sends a command; `response`, when given, gets its answer.
  void command(const std::string &name, const std::string &params = "",
               vevo::sip::CtrlConnection::Response response = nullptr);
  const std::vector<vevo::sip::CtrlMessage> &events() const { return events_; }
  // How many events of `type` it has seen, and a wait until `n` of them.
  size_t seen(const std::string &type) const;
  bool await(const std::string &type, size_t n, int timeout_ms);

 private:
  std::string aor_;
  std::function<void(const std::string &)> ended_;
  std::unique_ptr<vevo::sip::BaresipProcess> process_;  // owned
  vevo::sip::CtrlConnection *ctrl_ = nullptr;           // not owned: the process's, while it is up
  bool stopping_ = false;
  std::vector<vevo::sip::CtrlMessage> events_;
};

}  // namespace harness
