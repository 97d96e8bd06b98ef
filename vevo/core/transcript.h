// The call service's transcript: where its lines go, and what each line
// says of a request, a reply and a backend's event. Every text from
// outside in a line is escaped as common/printable.h does and cut to a
// bound, so that no peer, client or registrar can forge a line, drive the
// terminal or make a line of unbounded length.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <utility>

#include "core/backend.h"

namespace vevo {

// Writes one transcript line, "vevo: LINE", flushed, unless quiet; or
// hands each line to a sink, for a test to read. In the journal, a line of
// say() is at priority info, one of warn() at warning: what the admin can
// mend (a refused registration, a call refused for want of it, the SIP
// stack restarting).
class Transcript {
 public:
  explicit Transcript(bool quiet) : quiet_(quiet) {}
  explicit Transcript(std::function<void(const std::string &line)> sink) : sink_(std::move(sink)) {}
  void say(const std::string &line) const { write(line, false); }
  void warn(const std::string &line) const { write(line, true); }

 private:
  void write(const std::string &line, bool warning) const;

  bool quiet_ = false;
  std::function<void(const std::string &)> sink_;
};

// Method("arg", "arg") as a person reads it; an argument longer than a
// screenful is cut and its length given.
std::string describe_call(const std::string &method, GVariant *parameters);

// What a reply says after its request's "->": the success's words, or
// "error CODE: MESSAGE", or "error NAME" for a D-Bus error; the backend's
// note follows. The message is cut at a kilobyte.
std::string describe_reply(const Reply &reply);

// The transcript's line for a change of call state, or "" for none; the
// peer and the reason are cut at a kilobyte. A call that ended with its
// stack gives the backend's own words for that end (vevo-sip's: "baresip
// is gone").
std::string describe_event(const CallEvent &event);

// The transcript's line for a key pressed at the far end.
std::string describe_dtmf(const DtmfEvent &event);

// The transcript's line for an account's new registration state; the
// registrar's words are cut at a kilobyte.
std::string describe_account_event(const AccountEvent &event);

// Text from outside as the transcript shows it: escaped and cut at a
// kilobyte, for a backend's own lines about a peer.
std::string outside_text(const std::string &text);

}  // namespace vevo
