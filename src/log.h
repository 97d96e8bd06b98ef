// Every log line of the plugin is GLib's log with no domain, and every
// format begins with "%s" filled with LOG_PREFIX.
#pragma once

#include <glib.h>

namespace sipcall {

inline constexpr char LOG_PREFIX[] = "";

// The text of an error for a log line; GLib allows a NULL message.
inline const gchar *message_of(const GError *error, const gchar *fallback) noexcept {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

} // namespace sipcall
