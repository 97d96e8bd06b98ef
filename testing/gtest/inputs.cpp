/*
 * Turns an XML literal into an owned node; after bad XML the caller still gets null back.
 */
#include "testing/gtest/inputs.h"

#include <gtest/gtest.h>

namespace support {

Node make_node(const std::string &xml) {
  sipcall::Owned<GError> error;
  Node node(tagwell_node_new_from_string(xml.c_str(), -1, sipcall::out(error)));
  EXPECT_TRUE(node) << (error ? error->message : "");
  return node;
}

} // namespace support
