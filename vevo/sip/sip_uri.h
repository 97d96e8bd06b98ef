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

// The parts of a usable URI: the user part ("" if none) and the URI up to
// its parameters and headers. baresip names an account by the latter,
// byte for byte as written, and finds it by nothing else.
std::string sip_uri_user(const std::string &uri);
std::string sip_uri_without_parameters(const std::string &uri);

}  // namespace vevo::sip
