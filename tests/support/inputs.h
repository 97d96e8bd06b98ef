// What a host hands to plugin_create, built from literals.
#ifndef SIPCALL_TESTS_INPUTS_H
#define SIPCALL_TESTS_INPUTS_H

#include "common/glib_ptr.h"
#include "tagwell-node-ptr.h"

#include <map>
#include <memory>
#include <string>

namespace support {

using Table = std::map<std::string, std::string>;

// A string-to-string table as the host builds it; the table owns copies.
sipcall::Owned<GHashTable> make_table(const Table &entries);

using Node = sipcall::Owned<TagwellNode>;

// Parses an action's configuration element; fails the test on bad XML.
Node make_node(const std::string &xml);

// A configuration element with the two tags that creation requires.
inline const char kActionXml[] =
    "<action><plugin>sipcall</plugin><sofile>libsipcall.so</sofile></action>";

} // namespace support

#endif // SIPCALL_TESTS_INPUTS_H
