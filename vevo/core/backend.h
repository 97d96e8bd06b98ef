// What the call service's D-Bus face asks of whatever places the calls:
// the scripted stand-in or a real SIP user agent.
#pragma once

#include <functional>
#include <string>

namespace vevo {

// Codes of the "vevo-error-quark" domain that either backend sends; the
// introspection XML documents each. A client acts on 2 and 4 and takes 3,
// 5, 7 and 8 as done, so the codes of our own failures are none of those
// and reach the client's log.
enum ErrorCode : int {
  kNoCallRinging = 1,
  kCallActive = 2,
  kCallRinging = 4,
  kUnknownAccount = 6,
  kUnusableUri = 9,
  kStackNotReady = 10,
  kArgumentTooLong = 11,
  kStackRefused = 12,
};

// Longest string argument the service takes; no SIP stack carries more.
constexpr size_t kMaxArgumentBytes = 65536;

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
