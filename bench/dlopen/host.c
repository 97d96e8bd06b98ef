/* sipcall-dlopen-bench: what loading the plugin costs a C host.
 *
 * Each measurement is a fresh process of this program (--measure LIBRARY):
 * it dlopens the library, resolves the nine entry points, and prints how
 * long that took and its resident size afterwards. The driver runs the
 * plugin and the baseline in turn, the one to go first alternating from
 * pair to pair, and prints the medians as rows of the bench's table.
 *
 *   sipcall-dlopen-bench [--runs N] [--csv FILE] [PLUGIN BASELINE]
 */
#include <glib.h>

#include "common/exit_status.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* A library that lacks one of these names fails its measurement. The row label in main gives their
   number in words, so it has to follow a change to this list. */
static const char *const entry_points[] = {
    "plugin_create", "plugin_validate", "plugin_initialize", "plugin_start", "plugin_check_running",
    "plugin_stop",   "plugin_abort",    "plugin_destroy",    "plugin_free",
};

/* ------------------------------------------------------------------------ */

static double now_ms(void) {
  struct timespec now;
  /* Setting the wall clock does not step the monotonic clock, so the difference of two readings is
     elapsed time. */
  clock_gettime(CLOCK_MONOTONIC, &now);
  /* Two seconds and 500000 ns give 2000 + 0.5 = 2000.5 ms. */
  return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

/* Returns -1 when the status file cannot be opened or has no VmRSS line; the parent process treats
   a negative size as a failed measurement. */
static long resident_kib(void) {
  FILE *status = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  if (status == NULL)
    return -1;
  /* On lines that do not begin with the label, sscanf converts nothing and kib keeps its -1. */
  while (fgets(line, sizeof line, status) != NULL)
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
      break;
  fclose(status);
  return kib;
}

/* The fresh process: nothing but the load happens before the figures. */
static int measure(const char *library) {
  const double start = now_ms();
  /* RTLD_NOW binds the library's functions during dlopen, so that work falls inside the timed span
     instead of being put off to a first call. */
  void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  for (size_t i = 0; i < G_N_ELEMENTS(entry_points); i++) {
    if (dlsym(handle, entry_points[i]) == NULL) {
      fprintf(stderr, "%s: no %s\n", library, entry_points[i]);
      return 1;
    }
  }
  /* The clock is read before resident_kib, which keeps the reading of /proc out of the figure. The
     handle is left open, so the library is still mapped when the size is taken. */
  const double elapsed = now_ms() - start;
  /* The parent parses this line with sscanf in measure_in_fresh_process: milliseconds first, then
     KiB, separated by a space. Change both together. */
  printf("%.6f %ld\n", elapsed, resident_kib());
  return 0;
}

/* ------------------------------------------------------------------------ */

typedef struct {
  GArray *ms;  /* owned, of double */
  GArray *kib; /* owned, of double */
} Samples;

/* Runs this program again with --measure and parses the one line it prints. Both arrays grow
   together on success; on failure neither does, and error is set. */
static gboolean measure_in_fresh_process(const char *self, const char *library, Samples *samples, GError **error) {
  const char *argv[] = {self, "--measure", library, NULL};
  g_autofree gchar *out = NULL;
  g_autofree gchar *err = NULL;
  gint wait_status = 0;
  if (!g_spawn_sync(NULL, (gchar **)argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, &err, &wait_status, error))
    return FALSE;
  /* A non-zero exit and death by a signal both end here. The child's stderr, such as the text from
     dlerror, goes in front of GLib's message, which by itself tells little more than the exit
     status. */
  if (!g_spawn_check_wait_status(wait_status, error)) {
    g_prefix_error(error, "loading %s: %s", library, err);
    return FALSE;
  }
  double ms = 0;
  double kib = 0;
  if (sscanf(out, "%lf %lf", &ms, &kib) != 2 || kib < 0) {
    g_set_error(error, G_SPAWN_ERROR, G_SPAWN_ERROR_FAILED, "loading %s printed \"%s\"", library, out);
    return FALSE;
  }
  g_array_append_val(samples->ms, ms);
  g_array_append_val(samples->kib, kib);
  return TRUE;
}

static int compare_doubles(const void *a, const void *b) {
  const double x = *(const double *)a;
  const double y = *(const double *)b;
  /* Yields -1, 0 or 1. Returning x - y as an int would cut a difference of 0.3 ms to 0 and call
     the two equal. */
  return (x > y) - (x < y);
}

/* Sorts the caller's array in place and needs at least one value, since middle - 1 would wrap on
   an empty one; main ensures that by refusing runs below 1. Four values give middle = 2, so the
   result is the mean of the sorted elements 1 and 2. */
static double median(GArray *values) {
  qsort(values->data, values->len, sizeof(double), compare_doubles);
  const guint middle = values->len / 2;
  return values->len % 2 != 0 ? g_array_index(values, double, middle)
                              : (g_array_index(values, double, middle - 1) + g_array_index(values, double, middle)) / 2;
}

/* One field of an RFC 4180 line: quoted when it holds a comma, a quote or a line break. */
static void csv_field(FILE *out, const char *field, const char *after) {
  if (strpbrk(field, ",\"\r\n") == NULL) {
    fprintf(out, "%s%s", field, after);
    return;
  }
  fputc('"', out);
  /* Quotes inside the field are doubled: 5" long becomes "5"" long". */
  for (const char *c = field; *c != '\0'; c++) {
    if (*c == '"')
      fputc('"', out);
    fputc(*c, out);
  }
  fprintf(out, "\"%s", after);
}

/* A finished row, already formatted as text, so that the printed table and the CSV file show the
   same figures. */
typedef struct {
  const char *figure;
  gchar *plugin;   /* owned */
  gchar *baseline; /* owned */
  gchar *ratio;    /* owned */
} Row;

static void print_row(FILE *out, const char *figure, const char *plugin, const char *baseline, const char *ratio,
                      const char *against) {
  fprintf(out, "%-34s  %10s  %10s  %11s  %s\n", figure, plugin, baseline, ratio, against);
}

/* ------------------------------------------------------------------------ */

int main(int argc, char **argv) {
  /* Handled before option parsing, which does not know --measure and would reject it. It also
     keeps the parser's work out of the measured process. */
  if (argc == 3 && strcmp(argv[1], "--measure") == 0)
    return measure(argv[2]);

  gint runs = 40;
  g_autofree gchar *csv = NULL;
  const GOptionEntry options[] = {
      {"runs", 0, 0, G_OPTION_ARG_INT, &runs, "Fresh processes for each side (40)", "N"},
      {"csv", 0, 0, G_OPTION_ARG_FILENAME, &csv,
       "Also append the rows to FILE as section,figure,measured,baseline,ratio,against", "FILE"},
      {NULL, 0, 0, 0, NULL, NULL, NULL},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("[PLUGIN BASELINE]");
  g_option_context_set_summary(context, "What loading the plugin costs a C host, beside a C object with the same "
                                        "NEEDED list; each load in a fresh process.");
  g_option_context_add_main_entries(context, options, NULL);
  g_autoptr(GError) error = NULL;
  /* Parsing removes the options from argv, so argc is 1 with no library named and 3 with both;
     naming just one is a usage error. */
  if (!g_option_context_parse(context, &argc, &argv, &error) || (argc != 1 && argc != 3) || runs < 1) {
    fprintf(stderr, "sipcall-dlopen-bench: %s\n", error != NULL ? error->message : "see --help");
    return SIPCALL_EXIT_USAGE;
  }
  const char *libraries[2] = {argc == 3 ? argv[1] : SIPCALL_PLUGIN_PATH, argc == 3 ? argv[2] : DLOPEN_BASELINE_PATH};
  /* The link names the running executable however it was started, whereas argv[0] may be a bare
     name found through PATH. */
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", &error);
  if (self == NULL) {
    fprintf(stderr, "sipcall-dlopen-bench: %s\n", error->message);
    return 1;
  }

  /* Index 0 is the plugin and index 1 the baseline, here and in libraries, ms and kib. */
  Samples samples[2];
  for (int side = 0; side < 2; side++) {
    samples[side].ms = g_array_new(FALSE, FALSE, sizeof(double));
    samples[side].kib = g_array_new(FALSE, FALSE, sizeof(double));
  }
  /* Pair 0 warms the page cache and is dropped. */
  for (gint pair = 0; pair <= runs && error == NULL; pair++) {
    for (int turn = 0; turn < 2 && error == NULL; turn++) {
      /* Pair 0 runs side 0 then 1, pair 1 runs 1 then 0, so neither side always profits from
         following the other. */
      const int side = (pair + turn) % 2;
      /* The result can be ignored because a failure sets error, which ends both loops. */
      measure_in_fresh_process(self, libraries[side], &samples[side], &error);
    }
    /* Emptying the arrays leaves exactly runs samples for each side, as the loop goes round runs +
       1 times. */
    if (pair == 0) {
      for (int side = 0; side < 2; side++) {
        g_array_set_size(samples[side].ms, 0);
        g_array_set_size(samples[side].kib, 0);
      }
    }
  }
  int status = 0;
  if (error != NULL) {
    fprintf(stderr, "sipcall-dlopen-bench: %s\n", error->message);
    status = 1;
  } else {
    const double ms[2] = {median(samples[0].ms), median(samples[1].ms)};
    const double kib[2] = {median(samples[0].kib), median(samples[1].kib)};
    const char *against = "a C object with the same NEEDED list";
    /* Time is compared as a quotient, 3 ms against 2 ms giving 1.50x. Size is compared as a signed
       difference, because both sizes include the host process itself: 5200 against 5000 KiB gives
       +200 KiB. */
    Row rows[] = {
        {"dlopen and the nine dlsym", g_strdup_printf("%.3f ms", ms[0]), g_strdup_printf("%.3f ms", ms[1]),
         g_strdup_printf("%.2fx", ms[0] / ms[1])},
        {"resident size after dlopen", g_strdup_printf("%.0f KiB", kib[0]), g_strdup_printf("%.0f KiB", kib[1]),
         g_strdup_printf("%+.0f KiB", kib[0] - kib[1])},
    };
    g_autofree gchar *section =
        g_strdup_printf("Loading into a C host: a fresh process each, median of %d each, interleaved", runs);
    printf("%s\n", section);
    print_row(stdout, "figure", "sipcall", "baseline", "vs baseline", "baseline is");
    for (size_t i = 0; i < G_N_ELEMENTS(rows); i++)
      print_row(stdout, rows[i].figure, rows[i].plugin, rows[i].baseline, rows[i].ratio, against);
    FILE *out = csv != NULL ? fopen(csv, "a") : NULL;
    /* The table is already printed by now. A failed open sets the status but does not return, so
       the loop below still frees the row strings. */
    if (csv != NULL && out == NULL) {
      fprintf(stderr, "sipcall-dlopen-bench: cannot append to %s\n", csv);
      status = 1;
    }
    for (size_t i = 0; i < G_N_ELEMENTS(rows); i++) {
      if (out != NULL) {
        csv_field(out, section, ",");
        csv_field(out, rows[i].figure, ",");
        csv_field(out, rows[i].plugin, ",");
        csv_field(out, rows[i].baseline, ",");
        csv_field(out, rows[i].ratio, ",");
        csv_field(out, against, "\n");
      }
      g_free(rows[i].plugin);
      g_free(rows[i].baseline);
      g_free(rows[i].ratio);
    }
    /* Buffered output may be written out only at fclose, so a full disk can first show up here. */
    if (out != NULL && fclose(out) != 0)
      status = 1;
  }
  for (int side = 0; side < 2; side++) {
    g_array_unref(samples[side].ms);
    g_array_unref(samples[side].kib);
  }
  return status;
}
