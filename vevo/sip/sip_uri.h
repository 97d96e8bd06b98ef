// Which strings vevo-sip hands to its SIP stack as URIs. baresip itself
// would complete "bogus" to a call to our own address, so it is checked
// here first.
#pragma once

#include <string>

namespace vevo::sip {

// "sip:" or "sips:", then an optional "user@", then a host (and the rest:
// port, parameters), with no spaces, control characters, quotes or angle
// brackets anywhere. On false, *why says what is wrong.
bool usable_sip_uri(const std::string &uri, std::string *why);

}  // namespace vevo::sip
