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

// The patterns of a comma-separated list, e.g. "sip:*@pbx.example.org,
// sip:flat@127.0.0.2", each trimmed of spaces and tabs. False, with *why,
// for a list that would not mean what it says: one with no pattern or an
// empty entry (which would read as "anyone" or be dropped unseen), an
// entry that does not start with "sip:" (it matches no caller), quotes
// (taken as part of a pattern), or ';' (a pattern is matched against the
// URI without its parameters, so a ';'-separated list matches nobody).
bool sip_uri_patterns(const std::string &list, std::vector<std::string> *patterns, std::string *why);
// Whether `uri`, without its parameters, matches one of the glob patterns
// ('*' any run of characters, '?' one), byte for byte; an empty list
// matches every URI.
bool sip_uri_matches(const std::vector<std::string> &patterns, const std::string &uri);

// The parts of a usable URI: the user part ("" if none) and the URI up to
// its parameters and headers. baresip names an account by the latter,
// byte for byte as written, and finds it by nothing else.
std::string sip_uri_user(const std::string &uri);
std::string sip_uri_without_parameters(const std::string &uri);

}  // namespace vevo::sip
