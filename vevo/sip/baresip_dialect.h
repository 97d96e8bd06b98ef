// baresip 1.0's dialect, in one place: the config vevo-sip writes for it,
// the account line and what every account of ours carries, the longest
// command it takes, the words it confirms a selection with, and the
// grammar of its listing of calls, of its refusal of an account and of
// its report of encrypted media. A baresip that says these otherwise
// needs its changes here; the experiments each comment names
// (tests/baresip-facts/, `make baresip-facts BARESIP=PATH`) say whether
// one does.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sip_config.h"

namespace vevo::sip {

// ---------------------------------------------------------------------------
// Limits

// ctrl_tcp joins "COMMAND PARAMS" in a buffer of 1,024 bytes with its NUL,
// and runs a longer one bare: a bare dial redials the previous URI, a bare
// uanew creates nothing and answers ok (tests/baresip-facts/command_limit.py:
// longest_dial, cut_dial_redials, other_commands_cut). Nothing longer than
// this is sent.
inline constexpr size_t kLongestCommand = 1023;

// "COMMAND PARAMS" as ctrl_tcp joins them: its length in bytes, as the
// limit counts them (command_limit.py: limit_in_utf8_bytes).
inline size_t command_bytes(const std::string &name, const std::string &params) {
  return name.size() + (params.empty() ? 0 : 1 + params.size());
}

// baresip refuses a call beyond call_max_calls on an account with 486,
// unseen on the control link, and counts ringing calls too
// (tests/baresip-facts/max_calls.py, reject.py). A stack holds a call that
// rings and one established, or one it dialled, and what it does not keep
// (a stranger, a caller that rang beyond the bound) it ends within a few
// round trips; 16 leaves room for a burst of those in the meantime, at two
// descriptors a call of the 1,024 that libre takes.
inline constexpr unsigned kMaxCalls = 16;

// ---------------------------------------------------------------------------
// The config

struct ConfigValues {
  std::string listen;          // sip_listen, e.g. 127.0.0.1:5070
  std::string ca_file;         // sip_cafile; empty: none
  guint ringing_within_s = 0;  // call_local_timeout
  std::string module_path;     // where baresip's modules are
  std::string media;           // the audio and media lines, modules included (media_config.h)
  guint16 ctrl_port = 0;       // ctrl_tcp on 127.0.0.1
};

// The config file of one run: the modules a call needs beside its media's,
// and nothing that touches a sound card (tests/baresip-facts/config.py).
std::string config_text(const ConfigValues &values);

// ---------------------------------------------------------------------------
// Accounts

// The account's line, as uanew takes it; with `relay_port`, its requests go
// over TCP to the TLS relay there (tls_relay.h) in place of its next hop
// (tests/baresip-facts/accounts.py: uanew_registers).
std::string account_line(const Account &account, guint16 relay_port = 0);

// What uanew is given for an account's line: the line with what every
// account of ours has. baresip 1.0 follows a peer's REFER on its own,
// dialling whatever it names, unseen by us: call_transfer=no refuses it
// (501) (tests/baresip-facts/refer.py: refused_with_call_transfer_no).
std::string uanew_params(const std::string &account_line);

// What baresip said when it refused an account, without the line it
// repeats first, password and all: "menu: create_ua failed: WHY" gives
// WHY (tests/baresip-facts/accounts.py: lax_parameters). "" when it said
// nothing else.
std::string account_refusal(const std::string &uanew_answer);

// ---------------------------------------------------------------------------
// Selections: what baresip says once the target of one is current
// (tests/baresip-facts/current.py: uafind_texts, current_account_only,
// current_call). A miss of callfind or line answers ok all the same, in
// other words, so the words are what counts.

std::string account_selected(const std::string &aor);  // uafind AOR
std::string line_selected(unsigned line);              // line N
std::string call_selected(const std::string &id);      // callfind CALL-ID

// A command that changes nothing in baresip: proof that its loop still
// turns, and at the same cost as reginfo a listing of the current
// account's calls, so that the owner can check what it holds while idle;
// a stopped baresip keeps its link and answers nothing
// (tests/baresip-facts/control_link.py: probes_change_nothing,
// stopped_answers_nothing).
inline constexpr char kLivenessCommand[] = "listcalls";

// ---------------------------------------------------------------------------
// Listings and events

// One call of listcalls' answer, which lists the calls of the current
// account, one a line, with the current one marked, and names no Call-ID:
// a call is told by its line, state and peer
// (tests/baresip-facts/listcalls.py: grammar_and_states).
struct ListedCall {
  unsigned line = 0;  // what "line N" makes current
  bool current = false;
  std::string state;  // INCOMING, OUTGOING, RINGING, EARLY, ESTABLISHED, ...
  std::string peer;   // the far end's URI
};

// The calls listed in `text`; lines that are no call are skipped.
std::vector<ListedCall> parse_call_listing(const std::string &text);

// Whether a listed call waits for an answer here.
inline bool rings_here(const ListedCall &call) { return call.state == "INCOMING"; }

// Whether a CALL_MENC event's param says the call's audio is secured:
// "0,audio,..." (event 0 is baresip's MENC_EVENT_SECURE)
// (tests/baresip-facts/menc.py).
bool secures_audio(const std::string &menc_param);

// The key of a CALL_DTMF_START's param, or 0 for what is no key: the
// digit comes with the start of a key press only, whatever carried it.
char pressed_key(const std::string &dtmf_param);

}  // namespace vevo::sip
