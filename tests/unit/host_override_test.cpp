// A host process that exports the host functions itself: the plugin binds
// to them at load time, reports in the host's own error domain and walks
// the host's own nodes. This executable links the plugin but neither of
// the stand-in libraries' code paths is used.
#include "sipcall-plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Children are borrowed pointers: the tests keep the nodes on the stack, each declared before the
// parent that points to it.
struct _TagwellNode {
  std::string name;
  std::vector<TagwellNode *> children;
};

namespace {
// Filled by the host functions below when the plugin calls them. They outlive a single test, so a
// test that compares them resets them first.
std::vector<std::string> looked_up;
int listed = 0;
} // namespace

extern "C" {

GQuark korvo_error_quark(void) { return g_quark_from_static_string("own-host-error"); }

// Returns a new list in child order; its elements still belong to the node.
GList *tagwell_get_all_tags(TagwellNode *node) {
  listed++;
  GList *tags = nullptr;
  for (TagwellNode *child : node->children)
    tags = g_list_append(tags, child);
  return tags;
}

// The name is noted before the search, so lookups that find nothing are recorded too. Only direct
// children are searched, and the first match wins.
TagwellNode *tagwell_find_tag(TagwellNode *node, const gchar *name) {
  looked_up.emplace_back(name);
  for (TagwellNode *child : node->children) {
    if (child->name == name)
      return child;
  }
  return nullptr;
}
}

namespace {

// The tables exist before the constructor's body runs, as member initializers come first. They
// have no destroy functions, so the cast literals are never freed.
struct HostTables {
  HostTables() {
    g_hash_table_insert(parameters, const_cast<char *>("sip_uri"), const_cast<char *>("sip:a"));
    g_hash_table_insert(setup, const_cast<char *>("SETUP_PARAMETER_ACTION_TYPE"), const_cast<char *>("one_shot"));
  }
  ~HostTables() {
    g_hash_table_unref(parameters);
    g_hash_table_unref(setup);
  }
  GHashTable *parameters = g_hash_table_new(g_str_hash, g_str_equal);
  GHashTable *setup = g_hash_table_new(g_str_hash, g_str_equal);
};

// The callback owns the error it is given; g_clear_error also accepts the null that comes with a
// report without one.
void ignore_status(gpointer, gint, GError *error) { g_clear_error(&error); }

TEST(HostOverride, PluginWalksHostNodes) {
  TagwellNode plugin{"plugin", {}};
  TagwellNode sofile{"sofile", {}};
  TagwellNode action{"action", {&plugin, &sofile}};
  HostTables tables;
  looked_up.clear();
  listed = 0;

  SipCallPlugin *instance =
      plugin_create(&action, tables.parameters, tables.setup, nullptr, nullptr, ignore_status, nullptr, nullptr);
  ASSERT_NE(instance, nullptr);
  plugin_free(instance);
  // One listing and two lookups in this order prove that the plugin called the functions above.
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"plugin", "sofile"}));
}

TEST(HostOverride, ErrorsAreInHostDomain) {
  TagwellNode plugin{"plugin", {}};
  TagwellNode other{"other", {}};
  // Two children satisfy the tag count, so creation gets as far as the lookup of sofile and fails
  // there.
  TagwellNode action{"action", {&plugin, &other}};
  HostTables tables;
  GError *error = nullptr;

  // Silences the line that the refusal logs. The check before the restore is an EXPECT, so its
  // failure does not leave this handler installed.
  g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
  EXPECT_EQ(plugin_create(&action, tables.parameters, tables.setup, nullptr, nullptr, ignore_status, nullptr,
                          &error),
            nullptr);
  g_log_set_default_handler(g_log_default_handler, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(g_quark_to_string(error->domain), "own-host-error");
  EXPECT_EQ(error->code, 2);
  EXPECT_STREQ(error->message, "Corrupt plugin configuration, could not find <sofile> xml tag");
  g_error_free(error);
}

} // namespace
