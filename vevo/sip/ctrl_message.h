// The JSON messages of baresip's ctrl_tcp, read and written with json-glib.
#pragma once

#include <string>

namespace vevo::sip {

// {"command":"dial","params":"sip:…","token":"7"}; params left out when empty.
std::string command_json(const std::string &command, const std::string &params, const std::string &token);

struct CtrlMessage {
  // response: the answer to a command, matched by token; event: something
  // baresip saw (a call coming in, ringing, established, closed, ...).
  enum class Kind { response, event, other };
  Kind kind = Kind::other;
  // response
  bool ok = false;
  std::string data;
  std::string token;
  // event
  std::string type;  // CALL_INCOMING, CALL_RINGING, CALL_PROGRESS, CALL_ESTABLISHED, CALL_CLOSED, ...
  std::string id;    // the call's SIP Call-ID; absent on some events
  std::string direction;  // "incoming" or "outgoing"
  std::string peer_uri;
  std::string account_aor;
  std::string param;  // e.g. the reason a call closed
};

// False when `json` is not a JSON object; members of other types than
// expected are left empty. Bytes that are not UTF-8 never make it false:
// they come out as U+FFFD.
bool parse_ctrl_message(const std::string &json, CtrlMessage *message);

}  // namespace vevo::sip
