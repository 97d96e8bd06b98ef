// What a host hands to plugin_create, built from literals.
#pragma once

#include "common/glib_ptr.h"
#include "tagwell-node-ptr.h"
#include "testing/door_bell_action.h"

#include <memory>
#include <string>

namespace support {

using door_bell::make_table;
using door_bell::Table;

using Node = sipcall::Owned<TagwellNode>;

// Parses an action's configuration element; fails the test on bad XML.
Node make_node(const std::string &xml);

// A configuration element with the two tags that creation requires.
using door_bell::kActionXml;

} // namespace support
