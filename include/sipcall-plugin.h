/*
 * The call-action plugin as a host sees it: status codes, the status
 * callback, the opaque instance and the nine entry points.
 *
 * Every entry point is called on the thread that runs the host's GLib main
 * loop. The plugin's own callbacks run in the main context that is the
 * thread default when plugin_initialize() and plugin_start() are called.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#if defined(__cplusplus)
#define SIPCALL_PLUGIN_NOEXCEPT noexcept
#else
#define SIPCALL_PLUGIN_NOEXCEPT
#endif

#define SIPCALL_PLUGIN_EXPORT __attribute__((visibility("default")))

typedef struct _TagwellNode TagwellNode;

typedef enum {
  PLUGIN_STATUS_VALIDATED = 0,
  PLUGIN_STATUS_INITIALIZED = 1,
  PLUGIN_STATUS_DONE = 2,
  PLUGIN_STATUS_STOPPED = 3,
  PLUGIN_STATUS_ABORTED = 4,
  PLUGIN_STATUS_DESTROYED = 5,
} PluginStatus;

/*
 * Called with the user data given to plugin_create(), a PluginStatus and an
 * error or NULL; the error becomes the callee's to free. A report is the
 * plugin's last use of the instance in that call: inside a
 * PLUGIN_STATUS_DESTROYED report the host may call plugin_free().
 */
typedef void (*PluginStatusFunc)(gpointer user_data, gint status, GError *error);

typedef struct _SipCallPlugin SipCallPlugin;

/*
 * Checks the configuration node and both parameter tables and builds an
 * instance. On failure returns NULL and sets @error in the domain of
 * korvo_error_quark(). The node and tables stay the caller's; nothing is
 * kept of them. host_arg1 and host_arg2 are ignored.
 */
SIPCALL_PLUGIN_EXPORT SipCallPlugin *plugin_create(TagwellNode *config, GHashTable *parameters,
                                                   GHashTable *setup_parameters, gpointer host_arg1,
                                                   gpointer host_arg2, PluginStatusFunc status_cb,
                                                   gpointer status_cb_data,
                                                   GError **error) SIPCALL_PLUGIN_NOEXCEPT;

/* Reports PLUGIN_STATUS_VALIDATED at once. */
SIPCALL_PLUGIN_EXPORT void plugin_validate(SipCallPlugin *plugin) SIPCALL_PLUGIN_NOEXCEPT;

/*
 * Starts watching the call service on the system bus (once per instance)
 * and reports PLUGIN_STATUS_INITIALIZED at once, before the service can
 * have been seen.
 */
SIPCALL_PLUGIN_EXPORT void plugin_initialize(SipCallPlugin *plugin) SIPCALL_PLUGIN_NOEXCEPT;

/*
 * Places the call. Reports PLUGIN_STATUS_DONE when the request and any
 * follow-up have completed, or PLUGIN_STATUS_ABORTED at once (error code 4)
 * when the service is not present.
 */
SIPCALL_PLUGIN_EXPORT void plugin_start(SipCallPlugin *plugin) SIPCALL_PLUGIN_NOEXCEPT;

/* TRUE from a request going out until the completion that finishes it. */
SIPCALL_PLUGIN_EXPORT gboolean plugin_check_running(SipCallPlugin *plugin) SIPCALL_PLUGIN_NOEXCEPT;

/* Report PLUGIN_STATUS_STOPPED / PLUGIN_STATUS_ABORTED at once; outstanding
 * requests go on and report when they complete. */
SIPCALL_PLUGIN_EXPORT void plugin_stop(SipCallPlugin *plugin) SIPCALL_PLUGIN_NOEXCEPT;
SIPCALL_PLUGIN_EXPORT void plugin_abort(SipCallPlugin *plugin) SIPCALL_PLUGIN_NOEXCEPT;

/*
 * Reports PLUGIN_STATUS_DESTROYED at once, or, while requests are
 * outstanding, from the completion that leaves none outstanding.
 */
SIPCALL_PLUGIN_EXPORT void plugin_destroy(SipCallPlugin *plugin) SIPCALL_PLUGIN_NOEXCEPT;

/*
 * Releases the instance. Meant for an instance with nothing outstanding
 * (before any start, or after PLUGIN_STATUS_DESTROYED). Called earlier, the
 * instance falls silent at once and the last completion frees what is left.
 */
SIPCALL_PLUGIN_EXPORT void plugin_free(SipCallPlugin *plugin) SIPCALL_PLUGIN_NOEXCEPT;

G_END_DECLS
