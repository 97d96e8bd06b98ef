#include "call_listing.h"

#include <glib.h>

#include <sstream>

namespace vevo::sip {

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

}  // namespace vevo::sip
