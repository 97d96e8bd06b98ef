// The door-bell action as C++ code that plays the host builds it: its
// configuration element, its parameters, and the tables a host hands over.
// demo/door-bell.xml and demo/door-bell.params hold the same for the runner.
#ifndef SIPCALL_DOOR_BELL_ACTION_H
#define SIPCALL_DOOR_BELL_ACTION_H

#include "common/glib_ptr.h"

#include <map>
#include <string>

namespace door_bell {

inline constexpr char kActionXml[] = "<action><plugin>sipcall</plugin><sofile>libsipcall.so</sofile></action>";
inline constexpr char kUri[] = "sip:door@example.org";
inline constexpr char kAccount[] = "door-account";

using Table = std::map<std::string, std::string>;

// A string-to-string table as a host builds it; the table owns copies.
inline sipcall::Owned<GHashTable> make_table(const Table &entries) {
  sipcall::Owned<GHashTable> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  for (const auto &[key, value] : entries)
    g_hash_table_insert(table.get(), g_strdup(key.c_str()), g_strdup(value.c_str()));
  return table;
}

} // namespace door_bell

#endif // SIPCALL_DOOR_BELL_ACTION_H
