// Who may read the files vevo-sip reads: the service's user must be able
// to, and nobody else where a file holds a password. Run as root (the
// admin's --check), a file is judged for the service's user, whom the unit
// runs vevo-sip as, when this system has it. Each "what is wrong" names
// the user, the owners and the mode, and ends with the commands that mend
// it.
#pragma once

#include <string>

namespace vevo::sip {

// The commands that give the file at `path` to root and the service's
// group, which may read it and no more.
std::string service_group_fix(const std::string &path);

// "" when the service's user may read the file at `path` (or its mode
// cannot be read); else why not, with the fix.
std::string unreadable_by_service(const std::string &path);

// What is wrong with a file that holds a password, with the commands that
// mend it; "" when the service may read it and no one else may.
std::string exposure(const std::string &path);

}  // namespace vevo::sip
