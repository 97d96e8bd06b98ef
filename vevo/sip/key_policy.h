// Which keys pressed at the far end of a call vevo-sip announces as
// DtmfReceived. A key can open the door (a host's rule on '#'), so it
// counts only from a call that was answered, and whose media is encrypted
// unless the account says keys_without_encryption=yes.
//
// baresip 1.0 reports the keys of every call it has: SIP INFO in the early
// dialog of a call that only rings is taken and reported as one in an
// answered call, and RFC 4733 events come from whoever sends RTP to the
// call's port, from any address. Its sign of encrypted media is a
// CALL_MENC event for the call's audio: srtp and srtp-mand send it as the
// SDP is agreed, dtls_srtp once its handshake is done, before any key can
// come over the media; srtp that fell back to plain RTP sends none
// (docs/baresip-1.0.md).
#pragma once

#include <string>

#include "sip_config.h"

namespace vevo::sip {

// Why a key pressed in a call is not announced; "" when it is.
std::string key_refusal(bool established, bool encrypted, const Account &account);

// What the keys of the account's calls expose, or withhold, where that is
// worth a line at start-up and in --check; "" otherwise.
std::string keys_notice(const Account &account);

}  // namespace vevo::sip
