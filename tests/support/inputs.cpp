/*
 * Turns literal C++ strings into the GLib table and Tagwell node that plugin_create takes, each
 * returned in a wrapper that owns it.
 */
#include "inputs.h"

#include <gtest/gtest.h>

namespace support {

sipcall::Owned<GHashTable> make_table(const Table &entries) {
  sipcall::Owned<GHashTable> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  for (const auto &[key, value] : entries)
    g_hash_table_insert(table.get(), g_strdup(key.c_str()), g_strdup(value.c_str()));
  return table;
}

Node make_node(const std::string &xml) {
  sipcall::Owned<GError> error;
  Node node(tagwell_node_new_from_string(xml.c_str(), -1, sipcall::out(error)));
  // A failed parse is recorded without ending the test, so the caller still receives the empty
  // node.
  EXPECT_TRUE(node) << (error ? error->message : "");
  return node;
}

} // namespace support
