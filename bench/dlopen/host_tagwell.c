/* A C host's own libtagwell, as far as loading the plugin needs it: the
 * bench never creates an instance, so nothing here is ever called. */
#include "tagwell.h"

GList *tagwell_get_all_tags(TagwellNode *node) {
  (void)node;
  return NULL;
}

TagwellNode *tagwell_find_tag(TagwellNode *node, const gchar *name) {
  (void)node;
  (void)name;
  return NULL;
}
