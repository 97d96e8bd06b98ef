// What the call service's D-Bus face asks of whatever places the calls:
// the scripted stand-in or a real SIP user agent.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/contract.h"

namespace vevo {

// The codes of the service's failures, defined with their meanings in the
// contract; under vevo's own names here, for both backends.
using sipcall::contract::kArgumentTooLong;
using sipcall::contract::kCallActive;
using sipcall::contract::kCallRinging;
using sipcall::contract::kMaxArgumentBytes;
using sipcall::contract::kNoCallRinging;
using sipcall::contract::kNotRegistered;
using sipcall::contract::kStackNotReady;
using sipcall::contract::kStackRefused;
using sipcall::contract::kUnknownAccount;
using sipcall::contract::kUnusableUri;

// How one request of the service interface is answered.
struct Reply {
  // ok: success; error: a GError of our domain with `code`; dbus_error: the
  // D-Bus error named `dbus_name`, which GDBus maps into its own domain;
  // race: a Call that the backend let through found other calls held by
  // the time its turn came, and did nothing: the call model, which decides
  // whether a Call may go, says what it meets (CallModel::settled).
  enum class Kind { ok, error, dbus_error, race };
  Kind kind = Kind::ok;
  int code = 0;
  std::string message;    // ok: what happened, for the transcript; else the error's message
  std::string dbus_name;  // dbus_error: the error's name
  std::string note;       // the backend's remark for the transcript line only, e.g. " [after 5 ms]"

  static Reply success(std::string what) { return {Kind::ok, 0, std::move(what), {}, {}}; }
  static Reply failure(int code, std::string message) { return {Kind::error, code, std::move(message), {}, {}}; }
  static Reply race(std::string what) { return {Kind::race, 0, std::move(what), {}, {}}; }
};

// Called once with the request's reply, from the main loop. A completion
// that is dropped uncalled leaves the request unanswered.
using Done = std::function<void(Reply)>;

enum class Direction { incoming, outgoing };

// Where a call the backend holds stands: dialling (an outgoing call that
// the stack has not reported yet), ringing (here or at the far end), or
// established.
enum class CallStage { dialling, ringing, established };

// Why a call left the backend's list.
enum class Ending {
  closed,      // the SIP side ended it; `reason` says how, e.g. "486 Busy Here"
  stack_gone,  // the SIP stack ended or restarted with the call
  refused,     // the dial never went out; the request's reply says why
};

// A call as the backend holds it.
struct CallInfo {
  unsigned key = 0;  // the backend's name for the call, the same in each of its events and never reused
  std::string peer;  // the far end's URI as the Call named it, or the caller's; may be empty if unknown
  std::string account;  // the account's ID
  Direction direction = Direction::outgoing;
  CallStage stage = CallStage::dialling;
};

// One change in the calls a backend holds, reported as it sees it.
struct CallEvent {
  enum class Kind { added, changed, removed };
  Kind kind = Kind::added;
  CallInfo call;                  // added, changed: as it is now; removed: as it was last
  Ending ending = Ending::closed;  // removed only
  std::string reason;             // removed with Ending::closed: what the SIP side said

  static CallEvent added(CallInfo call) { return {Kind::added, std::move(call), Ending::closed, {}}; }
  static CallEvent changed(CallInfo call) { return {Kind::changed, std::move(call), Ending::closed, {}}; }
  static CallEvent removed(CallInfo call, Ending ending, std::string reason = {}) {
    return {Kind::removed, std::move(call), ending, std::move(reason)};
  }
};

// A key pressed at the far end of a call the backend holds, as RFC 4733
// telephone-events or SIP INFO.
struct DtmfEvent {
  CallInfo call;
  char digit = 0;  // 0-9, *, #, A-D
};

// Where an account's registration stands.
enum class Registration { none, registering, registered, failed };

// A change in an account's registration, as the backend sees it.
struct AccountEvent {
  std::string account;  // the account's ID
  Registration registration = Registration::none;
  // failed: the registrar's status line, e.g. "401 Unauthorized", or what
  // the SIP stack said when it did not take the account
  std::string error;
  bool stack_refused = false;  // failed: the SIP stack does not have the account, so nothing can call from it
};

// A completion shared by `count` requests that answers `done` once: with
// the first failure, or with the last reply once every one succeeded.
inline Done one_reply_for(size_t count, Done done) {
  struct Tally {
    size_t left;
    Done done;
  };
  auto tally = std::make_shared<Tally>(Tally{count, std::move(done)});
  return [tally](Reply reply) {
    if (!tally->done) return;
    if (reply.kind != Reply::Kind::ok || --tally->left == 0) std::exchange(tally->done, nullptr)(std::move(reply));
  };
}

class Backend {
 public:
  virtual ~Backend() = default;

  // "Call": places a call to `uri` from `account` ("" is the default one).
  virtual void place(const std::string &uri, const std::string &account, Done done) = 0;
  // "Answer": accepts the ringing incoming call.
  virtual void answer(Done done) = 0;
  // "TerminateActiveCalls".
  virtual void hang_up_all(Done done) = 0;
  // A "Call" that the service refused for its State, without handing it
  // over; the stand-in counts it as received.
  virtual void turned_away(const std::string & /*uri*/, const std::string & /*account*/) {}

  // Receives every change of the calls the backend holds, whether a
  // request or the far end caused it, in the order they happen.
  void on_call_event(std::function<void(const CallEvent &)> listener) { listener_ = std::move(listener); }
  // Receives each key pressed at the far end, once, in the order pressed.
  void on_dtmf(std::function<void(const DtmfEvent &)> listener) { dtmf_listener_ = std::move(listener); }
  // Receives every change of an account's registration.
  void on_account_event(std::function<void(const AccountEvent &)> listener) {
    account_listener_ = std::move(listener);
  }

 protected:
  void call_event(const CallEvent &event) const {
    if (listener_) listener_(event);
  }
  void dtmf_event(const DtmfEvent &event) const {
    if (dtmf_listener_) dtmf_listener_(event);
  }
  void account_event(const AccountEvent &event) const {
    if (account_listener_) account_listener_(event);
  }

 private:
  std::function<void(const CallEvent &)> listener_;
  std::function<void(const DtmfEvent &)> dtmf_listener_;
  std::function<void(const AccountEvent &)> account_listener_;
};

}  // namespace vevo
