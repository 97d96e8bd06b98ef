/*
 * A plugin broken on purpose, for the soak to catch. BROKEN_PLUGIN_FAULTS
 * names its faults, separated by commas (default "abort,leak"):
 *   abort   every press is ABORTED "vevo not started" while the service is there
 *   leak    every press keeps 16 KiB more, written so that it is resident
 *   silent  no press ever gets its final report
 * A press that is neither aborted nor silent is DONE at once.
 */
#include <string.h>

#include "korvo.h"
#include "sipcall-plugin.h"

enum { kLeakBytes = 16 * 1024 };

struct _SipCallPlugin {
  PluginStatusFunc status_cb;
  gpointer status_cb_data;
  gboolean abort_presses;
  gboolean leak;
  gboolean silent;
};

/* What leaks stays reachable from here: a cache that never forgets, which
 * grows the process as a real leak does without tripping a leak checker. */
static GSList *kept; /* owned, with its blocks */

static gboolean has_fault(const gchar *faults, const gchar *name) {
  gchar **names = g_strsplit(faults, ",", -1);
  const gboolean found = g_strv_contains((const gchar *const *)names, name);
  g_strfreev(names);
  return found;
}

SipCallPlugin *plugin_create(TagwellNode *config, GHashTable *parameters, GHashTable *setup_parameters,
                             gpointer host_arg1, gpointer host_arg2, PluginStatusFunc status_cb,
                             gpointer status_cb_data, GError **error) {
  (void)config, (void)parameters, (void)setup_parameters, (void)host_arg1, (void)host_arg2, (void)error;
  const gchar *faults = g_getenv("BROKEN_PLUGIN_FAULTS");
  if (faults == NULL) faults = "abort,leak";
  SipCallPlugin *plugin = g_new0(SipCallPlugin, 1);
  plugin->status_cb = status_cb;
  plugin->status_cb_data = status_cb_data;
  plugin->abort_presses = has_fault(faults, "abort");
  plugin->leak = has_fault(faults, "leak");
  plugin->silent = has_fault(faults, "silent");
  return plugin;
}

void plugin_validate(SipCallPlugin *plugin) { plugin->status_cb(plugin->status_cb_data, PLUGIN_STATUS_VALIDATED, NULL); }

void plugin_initialize(SipCallPlugin *plugin) {
  plugin->status_cb(plugin->status_cb_data, PLUGIN_STATUS_INITIALIZED, NULL);
}

void plugin_start(SipCallPlugin *plugin) {
  if (plugin->leak) {
    gchar *block = g_malloc(kLeakBytes);
    memset(block, 0x5a, kLeakBytes);
    kept = g_slist_prepend(kept, block);
  }
  if (plugin->silent) return;
  if (plugin->abort_presses) {
    plugin->status_cb(plugin->status_cb_data, PLUGIN_STATUS_ABORTED,
                      g_error_new_literal(korvo_error_quark(), 4, "vevo not started"));
    return;
  }
  plugin->status_cb(plugin->status_cb_data, PLUGIN_STATUS_DONE, NULL);
}

gboolean plugin_check_running(SipCallPlugin *plugin) { return plugin->silent; }

void plugin_stop(SipCallPlugin *plugin) { plugin->status_cb(plugin->status_cb_data, PLUGIN_STATUS_STOPPED, NULL); }

void plugin_abort(SipCallPlugin *plugin) { plugin->status_cb(plugin->status_cb_data, PLUGIN_STATUS_ABORTED, NULL); }

void plugin_destroy(SipCallPlugin *plugin) {
  plugin->status_cb(plugin->status_cb_data, PLUGIN_STATUS_DESTROYED, NULL);
}

void plugin_free(SipCallPlugin *plugin) { g_free(plugin); }
