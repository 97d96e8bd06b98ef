#include "core/transcript.h"

#include <cstdio>
#include <string_view>

#include "common/glib_ptr.h"
#include "common/printable.h"
#include "core/journal.h"

namespace vevo {

namespace {

// How much of a long argument the transcript shows.
constexpr size_t kShownArgumentBytes = 200;
// How much of any other text from outside (a peer's address, the SIP
// side's reason, a reply's message, which may quote an argument) a
// transcript line shows: a SIP URI's usual length many times over, and
// still a line that a terminal and a log take whole.
constexpr size_t kShownTextBytes = 1024;

// Text from outside as a line shows it: escaped (common/printable.h), so
// that it cannot forge a line or drive the terminal, and cut after `bound`
// bytes with its full size; quoted, as an argument, with its own quotes
// escaped, which printable() leaves alone.
std::string shown(const std::string &text, size_t bound = kShownTextBytes, bool quoted = false) {
  const size_t kept = sipcall::whole_characters_within(text, bound);
  std::string out = sipcall::printable(std::string_view(text).substr(0, kept));
  if (quoted) {
    std::string inner;
    for (const char c : out) {
      if (c == '"') inner += '\\';
      inner += c;
    }
    out = "\"" + inner + "\"";
  }
  if (kept < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace

void Transcript::write(const std::string &line, bool warning) const {
  if (sink_) {
    sink_(line);
    return;
  }
  if (quiet_) return;
  // Flushed line by line: a person watching a demo, or a test log, sees each
  // call when it happens, whatever stdout is connected to.
  std::printf("%svevo: %s\n", journal_prefix(stdout, warning ? Priority::warning : Priority::info), line.c_str());
  std::fflush(stdout);
}

std::string describe_call(const std::string &method, GVariant *parameters) {
  std::string text = method + "(";
  GVariantIter iter;
  g_variant_iter_init(&iter, parameters);
  bool first = true;
  while (GVariant *raw = g_variant_iter_next_value(&iter)) {
    auto arg = sipcall::adopt(raw);
    if (!g_variant_is_of_type(arg.get(), G_VARIANT_TYPE_STRING)) continue;
    gsize length = 0;
    const gchar *value = g_variant_get_string(arg.get(), &length);
    if (!first) text += ", ";
    first = false;
    text += shown(std::string(value, length), kShownArgumentBytes, true);
  }
  return text + ")";
}

std::string describe_reply(const Reply &reply) {
  switch (reply.kind) {
    case Reply::Kind::ok:
      return shown(reply.message) + reply.note;
    case Reply::Kind::error:
    case Reply::Kind::race:  // settled into an error before it is told
      return "error " + std::to_string(reply.code) + ": " + shown(reply.message) + reply.note;
    case Reply::Kind::dbus_error:
      return "error " + shown(reply.dbus_name) + reply.note;
  }
  return reply.note;
}

// A dial shows in its request's line, and so does one that never went out.
std::string outside_text(const std::string &text) { return shown(text); }

// A peer may be unknown: the stand-in's scripted caller has none.
std::string describe_event(const CallEvent &event) {
  const CallInfo &call = event.call;
  const std::string with = call.peer.empty() ? "" : " with " + shown(call.peer);
  switch (event.kind) {
    case CallEvent::Kind::added:
      if (call.direction == Direction::outgoing) return "";
      return (call.peer.empty() ? "incoming call" : "incoming call from " + shown(call.peer)) + " (ringing)";
    case CallEvent::Kind::changed:
      return call.stage == CallStage::established ? "call established" + with
             : call.stage == CallStage::ringing   ? shown(call.peer) + " is ringing"
                                                  : "";
    case CallEvent::Kind::removed:
      switch (event.ending) {
        case Ending::closed:
          return "call" + with + " closed (" + shown(event.reason) + ")";
        case Ending::stack_gone:
          // The backend's own words for its stack's end. vevo-sip's SIP
          // backend gives none yet, and these are its words.
          return "call" + with + " ended: " + (event.reason.empty() ? "baresip is gone" : shown(event.reason));
        case Ending::refused: return "";
      }
  }
  return "";
}

std::string describe_dtmf(const DtmfEvent &event) {
  return std::string("key ") + event.digit + " pressed" + (event.call.peer.empty() ? "" : " by " + shown(event.call.peer));
}

std::string describe_account_event(const AccountEvent &event) {
  const std::string account = "account " + shown(event.account);
  switch (event.registration) {
    case Registration::none:
      return account + " does not register";
    case Registration::registering:
      return account + " is registering";
    case Registration::registered:
      return account + " is registered";
    case Registration::failed:
      return account + " failed to register (" + shown(event.error) + ")";
  }
  return "";
}

}  // namespace vevo
