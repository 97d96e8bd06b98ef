// Which strings vevo-sip hands to its SIP stack as URIs. baresip itself
// would complete "bogus" to a call to our own address, so it is checked
// here first.
#pragma once

#include <string>
#include <vector>

namespace vevo::sip {

// "sip:" or "sips:", then an optional "user@", then a host (and the rest:
// port, parameters), with no spaces, control characters, quotes or angle
// brackets anywhere. On false, *why says what is wrong.
bool usable_sip_uri(const std::string &uri, std::string *why);

// A usable URI that baresip 1.0 dials as written: "sip:" with a user part.
// It knows no "sips:" (it would dial "sip:sips:..." over plain UDP), and
// fills a URI without a user in with our own address.
bool dialable_sip_uri(const std::string &uri, std::string *why);

// Whether `uri`, without its parameters, matches one of the glob patterns
// ('*' any run of characters, '?' one); an empty list matches every URI.
// The patterns of a comma-separated list, e.g. "sip:*@pbx.example.org,
// sip:flat@127.0.0.2", each stripped of spaces; empty ones dropped.
std::vector<std::string> sip_uri_patterns(const std::string &list);
bool sip_uri_matches(const std::vector<std::string> &patterns, const std::string &uri);

// The parts of a usable URI: the user part ("" if none) and the URI up to
// its parameters and headers. baresip names an account by the latter,
// byte for byte as written, and finds it by nothing else.
std::string sip_uri_user(const std::string &uri);
std::string sip_uri_without_parameters(const std::string &uri);

}  // namespace vevo::sip
