/*
 * Turns a call's state and its account's settings into a reason text, for a single key press or
 * for the start-up notice; an empty string means the key counts or there is nothing to tell.
 */
#include "key_policy.h"

namespace vevo::sip {

std::string key_refusal(bool established, bool encrypted, const Account &account) {
  if (!established) return "the call was not answered";
  if (!encrypted && !account.keys_without_encryption) return "the call's media is not encrypted";
  return "";
}

std::string keys_notice(const Account &account) {
  const std::string name = "account " + account.id + ": ";
  if (account.keys_without_encryption) {
    return name +
           "keys_without_encryption=yes: a key pressed in a call whose media is not encrypted is announced, "
           "and anyone who can send RTP to the door during such a call can press one";
  }
  // Only "none" rules out encryption beforehand; srtp may still fall back to plain RTP, which
  // key_refusal() judges call by call.
  if (account.media_encryption == "none") {
    return name + "its media is not encrypted (media_encryption=none), so no key pressed in its calls is announced";
  }
  return "";
}

}  // namespace vevo::sip
