/* The host library's view of an action's XML configuration element. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _TagwellNode TagwellNode;

/* The child tags of @node; free the list with g_list_free(), the elements stay @node's. */
GList *tagwell_get_all_tags(TagwellNode *node);

/* The first child tag of @node named @name, or NULL. */
TagwellNode *tagwell_find_tag(TagwellNode *node, const gchar *name);

G_END_DECLS
