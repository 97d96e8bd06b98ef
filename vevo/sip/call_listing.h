// What baresip 1.0's "listcalls" answers, read: the calls of its current
// account, one a line, with the current one marked. It names no Call-ID,
// so a call is told by its line, state and peer.
#pragma once

#include <string>
#include <vector>

namespace vevo::sip {

struct ListedCall {
  unsigned line = 0;  // what "line N" makes current
  bool current = false;
  std::string state;  // INCOMING, OUTGOING, RINGING, EARLY, ESTABLISHED, ...
  std::string peer;   // the far end's URI
};

// The calls listed in `text`; lines that are no call are skipped.
std::vector<ListedCall> parse_call_listing(const std::string &text);

}  // namespace vevo::sip
