/*
 * Turns a press and its final report into one line of text, and a failure's text into advice.
 * describe_outcome looks at the report and the warning first, and infers what happened from the
 * States only when neither tells of a failure. hint_for then searches that finished line for known
 * pieces of error text, so the error text must pass through unaltered for a hint to be found.
 */
#include "runner/outcome.h"

#include "common/contract.h"
#include "common/glib_ptr.h"
#include "runner/transcript.h"
#include "sipcall-plugin.h"

namespace runner {

namespace {

bool holds(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// The service's own failures arrive under its unregistered error domain,
// whose D-Bus name ends in the code.
bool has_service_code(const std::string &text, int code) {
  // The closing colon keeps code 1 from matching a text that holds "Code12:".
  return holds(text, ("vevo_2derror_2dquark.Code" + std::to_string(code) + ":").c_str());
}

bool call_up(const std::string &state) { return state == "calling" || state == "active"; }

}  // namespace

// ---------------------------------------------------------------------------

std::string describe_outcome(const PressRecord &press, gint status, const GError *error, const std::string &uri) {
  if (status == PLUGIN_STATUS_ABORTED) {
    // Both branches yield an allocated string, so one owner can free either.
    auto described = sipcall::adopt(error != nullptr ? Transcript::describe(error) : g_strdup("no error given"));
    return std::string("refused: ") + described.get();
  }
  if (!press.warning.empty()) return "failed: " + press.warning;
  if (error != nullptr) {
    auto described = sipcall::adopt(Transcript::describe(error));
    return std::string("failed: ") + described.get();
  }
  // A change seen before the report settles a race with the state read at
  // the press; without one, the state the Call found decides.
  const std::string &before = press.state_at_press;
  const std::string after = press.changes.empty() ? "" : press.changes.back();
  // With "idle" read at the press and changes "ringing", "active", the call rang just before the
  // press took effect: the result is "answered", not "called".
  const bool rang = before == "ringing" || (!press.changes.empty() && press.changes.front() == "ringing");
  if (after == "idle" && call_up(before)) return "hung up";
  if (after == "active" && rang) return "answered";
  if (call_up(after) && (before == "idle" || before.empty())) return "called " + uri;
  // From here no change decided it: "idle" with no changes gives "called".
  if (before == "idle") return "called " + uri;
  if (call_up(before)) return "hung up";
  if (before == "ringing") return "answered";
  return "done (the service's State was not seen)";
}

std::string hint_for(const std::string &failure, bool system_bus, const std::string &user) {
  if (holds(failure, "org.freedesktop.DBus.Error.AccessDenied"))
    return "only root and the group " SIPCALL_CALLER_GROUP " may call the service; run: usermod -aG " SIPCALL_CALLER_GROUP
           " " + user + ", then log in again (a process gets its groups when it starts)";
  // Tested on either bus; only the place to look differs.
  if (has_service_code(failure, sipcall::contract::kNotRegistered))
    return system_bus ? "the account's registrar refused it or did not answer; its answer is in: journalctl -u "
                        "vevo-sip -p warning"
                      : "the account's registrar refused it or did not answer; see the service's output";
  if (holds(failure, "vevo not started") && system_bus)
    return "the call service is not on the system bus; why is in: journalctl -u vevo-sip -b";
  return "";
}

}  // namespace runner
