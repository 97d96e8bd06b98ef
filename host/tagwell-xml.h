/*
 * Building and reading configuration nodes: what the host does before it
 * hands an action's XML element to a plugin.
 */
#pragma once

#include "tagwell.h"

G_BEGIN_DECLS

#define TAGWELL_XML_ERROR (tagwell_xml_error_quark())
GQuark tagwell_xml_error_quark(void);

typedef enum {
  TAGWELL_XML_ERROR_MALFORMED, /* not well-formed, or not exactly one root element */
  TAGWELL_XML_ERROR_IO,        /* the file could not be read */
} TagwellXmlError;

/*
 * Parses a document with exactly one root element and returns that element
 * (owned, free with tagwell_node_free()), or NULL with @error set; a
 * malformed document's message names the line and column.
 */
TagwellNode *tagwell_node_new_from_string(const gchar *xml, gssize length, GError **error);
TagwellNode *tagwell_node_new_from_file(const gchar *path, GError **error);
void tagwell_node_free(TagwellNode *node);

const gchar *tagwell_node_get_name(TagwellNode *node);
/* The element's character data with surrounding white space removed. */
const gchar *tagwell_node_get_text(TagwellNode *node);

G_END_DECLS
