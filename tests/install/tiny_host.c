/* A host built only against the installed header: it loads the installed
 * plugin, resolves the nine entry points and sees a creation refused. */
#include <sipcall-plugin.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static const char *const entry_points[] = {
    "plugin_create", "plugin_validate", "plugin_initialize", "plugin_start", "plugin_check_running",
    "plugin_stop",   "plugin_abort",    "plugin_destroy",    "plugin_free",
};

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PLUGIN\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
     keeps the plugin's symbols out of the global scope, so they are reached through dlsym. */
  void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "tiny host: %s\n", dlerror());
    return 1;
  }
  for (size_t i = 0; i < sizeof entry_points / sizeof entry_points[0]; i++) {
    if (dlsym(plugin, entry_points[i]) == NULL) {
      fprintf(stderr, "tiny host: no %s\n", entry_points[i]);
      return 1;
    }
  }
  /* The compiler cannot check this hand-written signature against the plugin's, so the two must be
     kept equal. Storing through a void ** avoids a direct cast from object to function pointer,
     which ISO C does not define. */
  SipCallPlugin *(*create)(TagwellNode *, GHashTable *, GHashTable *, gpointer, gpointer, PluginStatusFunc,
                           gpointer, GError **);
  *(void **)&create = dlsym(plugin, "plugin_create");
  GError *error = NULL;
  g_log_set_default_handler((GLogFunc)g_log_default_handler, NULL);
  /* Evaluated left to right, so the message is read only once creation has returned NULL and set
     an error. */
  if (create(NULL, NULL, NULL, NULL, NULL, NULL, NULL, &error) != NULL || error == NULL ||
      strcmp(error->message, "No setup parameters supplied.") != 0) {
    fprintf(stderr, "tiny host: creation was not refused as expected\n");
    return 1;
  }
  printf("tiny host: %s refused creation with \"%s\" (status %d is DONE)\n", argv[1], error->message,
         PLUGIN_STATUS_DONE);
  g_error_free(error);
  return 0;
}
