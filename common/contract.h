// What the plugin and the call service agree on, and what every program
// of the project that speaks to either takes from here: where the service
// lives on the bus, the codes its failures carry, and the codes of the
// host's domain that the plugin sets. vevo/com.velk.SIPCall.xml says the
// same to a reader of the bus; this header is what the code compiles.
#pragma once

#include <cstddef>

// Macros as well as constants so that other literals (help texts, the
// stand-in's control object) are joined to them at compile time instead of
// repeating them.
#define SIPCALL_BUS_NAME "com.velk.SIPCall"
#define SIPCALL_OBJECT_PATH "/com/velk/SIPCall"

// code, name, meaning: one line per code of the service's failures. The
// enum and the table below are both made from this list, so a code and
// what it means are written once.
#define SIPCALL_SERVICE_ERRORS(X)                                                                         \
  X(1, kNoCallRinging, "no call is ringing (Answer)")                                                     \
  X(2, kCallActive, "a call is active or still being set up (Call)")                                      \
  X(4, kCallRinging, "a call is ringing (Call)")                                                          \
  X(6, kUnknownAccount, "unknown account (Call)")                                                         \
  X(9, kUnusableUri, "unusable SIP URI: not sip: with user and host, or too long for the stack (Call)")   \
  X(10, kStackNotReady, "the SIP stack is not ready: starting, restarting, slow, or 64 requests wait")    \
  X(11, kArgumentTooLong, "an argument longer than 65,536 bytes")                                         \
  X(12, kStackRefused, "the SIP stack refused or did not do the request; the message says why")         \
  X(13, kNotRegistered, "account not registered: its registration failed; the message has the registrar's status (Call)") \
  X(14, kNotConfigured, "the service cannot take calls: its configuration is missing or refused; the message says where to read why")

namespace sipcall::contract {

inline constexpr char kBusName[] = SIPCALL_BUS_NAME;
inline constexpr char kObjectPath[] = SIPCALL_OBJECT_PATH;
inline constexpr char kInterface[] = SIPCALL_BUS_NAME;  // the same string as the bus name
// The service's signals, on the same object: none of them reaches a client
// that subscribes to the signals of kInterface, as the plugin's proxy does.
inline constexpr char kEventsInterface[] = SIPCALL_BUS_NAME ".Events";

// The stand-in's test control, beside the service object; never installed.
inline constexpr char kControlPath[] = SIPCALL_OBJECT_PATH "/Control";
inline constexpr char kControlInterface[] = SIPCALL_BUS_NAME ".Control";

// Failures of the service, GErrors of the "vevo-error-quark" domain. The
// plugin decides by the code alone, whatever the domain.
enum ServiceError : int {
#define SIPCALL_ENUMERATOR(code, name, meaning) name = code,
  SIPCALL_SERVICE_ERRORS(SIPCALL_ENUMERATOR)
#undef SIPCALL_ENUMERATOR
};

struct ServiceErrorMeaning {
  ServiceError code;
  const char *meaning;
};

inline constexpr ServiceErrorMeaning kServiceErrors[] = {
#define SIPCALL_MEANING(code, name, meaning) {name, meaning},
    SIPCALL_SERVICE_ERRORS(SIPCALL_MEANING)
#undef SIPCALL_MEANING
};

// Codes on which the plugin finishes without a log line, as on success.
// The device's call service ends a request with these for outcomes that
// leave the host nothing to act on; in GDBus's own domain the same numbers
// are NameHasNoOwner, IOError, NotSupported and LimitsExceeded, failures of
// the bus rather than refusals of the service, and the presence watch shows
// a service that went away on its own. The plugin decides by the code
// alone, so both finish quietly. vevo-sip and the stand-in send none of
// them.
constexpr bool finishes_quietly(int code) { return code == 3 || code == 5 || code == 7 || code == 8; }

// None of the service's own failures may be one of those: each must reach
// the host's log.
#define SIPCALL_LOGGED(code, name, meaning) static_assert(!finishes_quietly(name), #name " would be silent");
SIPCALL_SERVICE_ERRORS(SIPCALL_LOGGED)
#undef SIPCALL_LOGGED

// Longest string argument either side takes: the plugin refuses a longer
// parameter at creation, the service a longer argument with
// kArgumentTooLong. No SIP stack carries more, and a far longer one makes a
// message over the bus's size limit.
inline constexpr std::size_t kMaxArgumentBytes = 65536;

// Codes of the host's domain (korvo_error_quark) that the plugin sets.
enum HostError : int {
  kInvalidInput = 0,       // creation: a missing table, too few tags, a bad value
  kMissingTag = 2,         // creation: the configuration lacks <plugin> or <sofile>
  kServiceNotRunning = 4,  // a start while the service is absent: "vevo not started"
};

}  // namespace sipcall::contract
