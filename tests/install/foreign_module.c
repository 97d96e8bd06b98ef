/* A library outside baresip's module folder, for the system test to play
 * a local user who makes baresip load it over its control port
 * ("insmod ../../../../PATH"): all it does when loaded is write, beside
 * itself, that it ran and as which user. It exports no baresip module, so
 * baresip unloads it again; its constructor has run by then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void ran(void) {
  Dl_info self;
  char marker[4096];
  FILE *file;
  if (!dladdr((void *)ran, &self) || !self.dli_fname) return;
  snprintf(marker, sizeof marker, "%s.ran", self.dli_fname);
  file = fopen(marker, "w");
  if (!file) return;
  fprintf(file, "uid %u\n", (unsigned)getuid());
  fclose(file);
}
