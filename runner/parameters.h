// The two parameter tables the host hands to plugin_create, built from
// KEY=VALUE assignments on the command line and in key-value files.
//
// An assignment splits at its first '=': the key is what comes before, the
// value everything after, further '=' included. A later assignment of a key
// replaces an earlier one.
#pragma once

#include <glib.h>

#include <string>

#include "common/glib_ptr.h"

namespace runner {

// Owns its string keys and values.
sipcall::Owned<GHashTable> new_parameter_table();

// One command-line assignment, taken verbatim. Fails without '=' or with an
// empty key.
bool add_assignment(GHashTable *table, const char *assignment, GError **error);

// The text of a key-value file: one assignment a line, white space around
// key and value removed; blank lines and lines whose first non-blank
// character is '#' are skipped. A '#' after the start of a line is part of
// the value. A line holding a NUL byte is refused. @origin names the file
// in error messages, with the line number.
bool add_assignments_from_text(GHashTable *table, const std::string &text, const char *origin,
                               GError **error);
bool add_assignments_from_file(GHashTable *table, const char *path, GError **error);

}  // namespace runner
