/* The baseline for loading the plugin: a C shared object that needs what
 * the plugin needs and exports nine trivial functions under the names of
 * its entry points. */
#define TRIVIAL_ENTRY_POINT(name)                                                                  \
  void name(void);                                                                                 \
  void name(void) {}

TRIVIAL_ENTRY_POINT(plugin_create)
TRIVIAL_ENTRY_POINT(plugin_validate)
TRIVIAL_ENTRY_POINT(plugin_initialize)
TRIVIAL_ENTRY_POINT(plugin_start)
TRIVIAL_ENTRY_POINT(plugin_check_running)
TRIVIAL_ENTRY_POINT(plugin_stop)
TRIVIAL_ENTRY_POINT(plugin_abort)
TRIVIAL_ENTRY_POINT(plugin_destroy)
TRIVIAL_ENTRY_POINT(plugin_free)
