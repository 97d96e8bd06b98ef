/* A library outside baresip's module folder, for the system and booted
 * tests to play a local user who makes baresip load it over its control
 * port ("insmod ../../../../PATH"): all it does when loaded is write that it
 * ran and as which user, beside itself, or in /tmp where that folder is
 * read-only to it (as the service's sandbox makes every other one). It
 * exports no baresip module, so baresip unloads it again; its constructor
 * has run by then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libgen.h>
#include <stdio.h>
#include <unistd.h>

static FILE *open_marker(const char *library) {
  char marker[4096], name[4096];
  FILE *file;
  snprintf(marker, sizeof marker, "%s.ran", library);
  file = fopen(marker, "w");
  if (file) return file;
  snprintf(name, sizeof name, "%s", library);
  snprintf(marker, sizeof marker, "/tmp/%s.ran", basename(name));
  return fopen(marker, "w");
}

__attribute__((constructor)) static void ran(void) {
  Dl_info self;
  FILE *file;
  if (!dladdr((void *)ran, &self) || !self.dli_fname) return;
  file = open_marker(self.dli_fname);
  if (!file) return;
  fprintf(file, "uid %u\n", (unsigned)getuid());
  fclose(file);
}
