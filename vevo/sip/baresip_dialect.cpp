#include "baresip_dialect.h"

#include <gio/gio.h>

#include <sstream>

#include "sip_owned.h"

namespace vevo::sip {

namespace {

constexpr char kConfig[] =
    "poll_method epoll\n"
    "sip_listen %s\n"
    "%s"
    "%s"
    "call_local_timeout %u\n"
    "call_max_calls %u\n"
    "module_path %s\n"
    "%s"
    "module_tmp account.so\n"
    "module_app menu.so\n"
    "module_app ctrl_tcp.so\n"
    "ctrl_tcp_listen 127.0.0.1:%u\n";

// With no net_interface baresip puts the address of the default route's
// interface into its SDP, so the media of a loopback call would go to
// that address. Naming the listen address (an interface name like "lo" is
// refused) keeps the media where the signalling is
// (tests/baresip-facts/config.py: media_address_follows_net_interface,
// interface_name_refused).
std::string media_address_line(const std::string &listen) {
  std::string host = listen.substr(0, listen.rfind(':'));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!g_hostname_is_ip_address(host.c_str())) return "";
  auto address = sipcall::adopt(g_inet_address_new_from_string(host.c_str()));
  if (!address || g_inet_address_get_is_any(address.get())) return "";
  return "net_interface " + host + "\n";
}

constexpr char kCreateFailed[] = "create_ua failed: ";

}  // namespace

std::string config_text(const ConfigValues &values) {
  return sipcall::adopt(g_strdup_printf(kConfig, values.listen.c_str(), media_address_line(values.listen).c_str(),
                                        values.ca_file.empty() ? "" : ("sip_cafile " + values.ca_file + "\n").c_str(),
                                        values.ringing_within_s, kMaxCalls, values.module_path.c_str(),
                                        values.media.c_str(), values.ctrl_port))
      .get();
}

std::string account_line(const Account &account, guint16 relay_port) {
  std::string line = "<" + account.aor + ">;regint=" + std::to_string(account.regint);
  if (!account.auth_user.empty()) line += ";auth_user=" + account.auth_user;
  if (!account.password.empty()) line += ";auth_pass=" + account.password;
  // baresip sends every request through its outbound proxy, REGISTER
  // included; without one, the registrar is where REGISTER and calls go.
  const std::string next_hop = relay_port != 0 ? "sip:127.0.0.1:" + std::to_string(relay_port) + ";transport=tcp"
                               : account.outbound.empty() ? account.registrar
                                                          : account.outbound;
  if (!next_hop.empty()) line += ";outbound=\"" + next_hop + "\"";
  if (account.media_encryption != "none") line += ";mediaenc=" + account.media_encryption;
  return line;
}

std::string uanew_params(const std::string &account_line) { return account_line + ";call_transfer=no"; }

// "Creating UA for LINE ...\nmenu: create_ua failed: No such file or directory\n".
std::string account_refusal(const std::string &uanew_answer) {
  const size_t at = uanew_answer.rfind(kCreateFailed);
  if (at == std::string::npos) return "";
  const size_t from = at + sizeof kCreateFailed - 1;
  const size_t end = uanew_answer.find('\n', from);
  return uanew_answer.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string account_selected(const std::string &aor) { return "ua: " + aor; }

std::string line_selected(unsigned line) { return "setting current call: line " + std::to_string(line); }

std::string call_selected(const std::string &id) { return "setting current call: " + id; }

// A call's line: "> [line 2]  0:00:07   INCOMING  (on hold)  sip:one@h:5060",
// with "  " in place of "> " for a call that is not current.
std::vector<ListedCall> parse_call_listing(const std::string &text) {
  std::vector<ListedCall> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t open = line.find("[line ");
    const size_t close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos) continue;
    ListedCall call;
    call.current = line.compare(0, open, "> ") == 0;
    call.line = static_cast<unsigned>(g_ascii_strtoull(line.c_str() + open + 6, nullptr, 10));
    std::istringstream words(line.substr(close + 1));
    std::string duration;
    words >> duration >> call.state;
    // The peer is the last word: "(on hold)" and the like come before it.
    std::string word;
    while (words >> word) call.peer = word;
    if (call.line == 0 || call.state.empty() || call.peer.empty()) continue;
    calls.push_back(std::move(call));
  }
  return calls;
}

bool secures_audio(const std::string &menc_param) { return menc_param.rfind("0,audio", 0) == 0; }

char pressed_key(const std::string &dtmf_param) {
  if (dtmf_param.size() != 1) return 0;
  return std::string("0123456789*#ABCD").find(dtmf_param[0]) != std::string::npos ? dtmf_param[0] : 0;
}

}  // namespace vevo::sip
