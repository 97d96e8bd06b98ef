/* A plugin that lacks plugin_abort, for the runner to refuse by name. */
#include "sipcall-plugin.h"

/* The bodies do nothing but give each of these entry points a symbol to be found, so the name left
   out is the one thing that can be missed. Returning NULL with error left unset is enough, as no
   plugin object is ever built. */
SipCallPlugin *plugin_create(TagwellNode *config, GHashTable *parameters, GHashTable *setup_parameters,
                             gpointer host_arg1, gpointer host_arg2, PluginStatusFunc status_cb,
                             gpointer status_cb_data, GError **error) {
  (void)config, (void)parameters, (void)setup_parameters, (void)host_arg1, (void)host_arg2;
  (void)status_cb, (void)status_cb_data, (void)error;
  return NULL;
}

void plugin_validate(SipCallPlugin *plugin) { (void)plugin; }
void plugin_initialize(SipCallPlugin *plugin) { (void)plugin; }
void plugin_start(SipCallPlugin *plugin) { (void)plugin; }
gboolean plugin_check_running(SipCallPlugin *plugin) { (void)plugin; return FALSE; }
void plugin_stop(SipCallPlugin *plugin) { (void)plugin; }
void plugin_destroy(SipCallPlugin *plugin) { (void)plugin; }
void plugin_free(SipCallPlugin *plugin) { (void)plugin; }
