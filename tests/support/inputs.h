// What a host hands to plugin_create, built from literals.
#ifndef SIPCALL_TESTS_INPUTS_H
#define SIPCALL_TESTS_INPUTS_H

#include "common/glib_ptr.h"
#include "tagwell-xml.h"

#include <map>
#include <memory>
#include <string>

namespace support {

using Table = std::map<std::string, std::string>;

// A string-to-string table as the host builds it; the table owns copies.
sipcall::Owned<GHashTable> make_table(const Table &entries);

struct NodeFree {
  void operator()(TagwellNode *node) const noexcept { tagwell_node_free(node); }
};
using Node = std::unique_ptr<TagwellNode, NodeFree>;

// Parses an action's configuration element; fails the test on bad XML.
Node make_node(const std::string &xml);

// A configuration element with the two tags that creation requires.
inline const char kActionXml[] =
    "<action><plugin>sipcall</plugin><sofile>libsipcall.so</sofile></action>";

} // namespace support

#endif // SIPCALL_TESTS_INPUTS_H
