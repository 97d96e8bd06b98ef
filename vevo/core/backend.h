// What the call service's D-Bus face asks of whatever places the calls:
// the scripted stand-in or a real SIP user agent.
#pragma once

#include <functional>
#include <string>

#include "common/contract.h"

namespace vevo {

// The codes of the service's failures, defined with their meanings in the
// contract; under vevo's own names here, for both backends.
using sipcall::contract::kArgumentTooLong;
using sipcall::contract::kCallActive;
using sipcall::contract::kCallRinging;
using sipcall::contract::kMaxArgumentBytes;
using sipcall::contract::kNoCallRinging;
using sipcall::contract::kStackNotReady;
using sipcall::contract::kStackRefused;
using sipcall::contract::kUnknownAccount;
using sipcall::contract::kUnusableUri;

// How one request of the service interface is answered.
struct Reply {
  // ok: success; error: a GError of our domain with `code`; dbus_error: the
  // D-Bus error named by `message`, which GDBus maps into its own domain.
  enum class Kind { ok, error, dbus_error };
  Kind kind = Kind::ok;
  int code = 0;
  std::string message;  // ok: what happened, for the transcript; else the error's message or name
  std::string note;     // added to the transcript line, e.g. " [scripted]"

  static Reply success(std::string what) { return {Kind::ok, 0, std::move(what), {}}; }
  static Reply failure(int code, std::string message) { return {Kind::error, code, std::move(message), {}}; }
};

// Called once with the request's reply, from the main loop. A completion
// that is dropped uncalled leaves the request unanswered.
using Done = std::function<void(Reply)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // "Call": places a call to `uri` from `account` ("" is the default one).
  virtual void place(const std::string &uri, const std::string &account, Done done) = 0;
  // "Answer": accepts the ringing incoming call.
  virtual void answer(Done done) = 0;
  // "TerminateActiveCalls".
  virtual void hang_up_all(Done done) = 0;

  // Receives a line for each change of call state the backend sees by
  // itself (a call coming in, a peer hanging up).
  void on_state_changed(std::function<void(const std::string &)> listener) { listener_ = std::move(listener); }

 protected:
  void state_changed(const std::string &what) const {
    if (listener_) listener_(what);
  }

 private:
  std::function<void(const std::string &)> listener_;
};

}  // namespace vevo
