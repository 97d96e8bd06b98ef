#include "runner/options.h"

#include <gio/gio.h>

#include <memory>

#include "common/contract.h"
#include "common/glib_ptr.h"

namespace runner {

namespace {

constexpr char kDescription[] =
    "Loads a call-action plugin, creates one instance from an action's XML configuration\n"
    "and two parameter tables, and drives it on a GLib main loop as the rule-engine host\n"
    "does: validate, initialize, one start per press, destroy, free.\n"
    "\n"
    "Plugin: --plugin PATH, or else the text of the configuration's <sofile> tag. A name\n"
    "without a slash goes through the dynamic linker's search path first (LD_LIBRARY_PATH,\n"
    "ld.so.cache), so a library path set by hand wins; when that finds nothing, the\n"
    "installed plugin folder (" SIPCALL_PLUGIN_DIR_FROM_BIN " from the runner's own folder)\n"
    "is tried. A relative path"
    " with a slash is taken from the configuration file's folder.\n"
    "\n"
    "Parameters: --param/--setup KEY=VALUE, repeatable, and key-value files with one\n"
    "KEY=VALUE a line (blank lines and lines starting with # skipped, white space around\n"
    "key and value removed; a NUL byte is refused). Each assignment splits at its first\n"
    "'=', so a value may hold '='. Files are read first, options then replace keys they\n"
    "repeat. An action parameter the plugin does not read is warned about. Without any\n"
    "setup option the setup table holds SETUP_PARAMETER_ACTION_TYPE=one_shot, as a host\n"
    "gives a one-shot action; --no-setup and --no-params pass no table at all.\n"
    "\n"
    "Presses: one per line of standard input (end of input ends the run once every press\n"
    "has its final report), or --fire N, one every --interval ms, the first after one\n"
    "interval (or --start-after ms), the destruction one interval after the last. With\n"
    "--wait-service (or --wait-service=MS) the presses begin once the call service's name\n"
    "(" SIPCALL_BUS_NAME ") has an owner and the instance has had its main-loop turns to see\n"
    "it; without it, a press refused before the service was seen says so.\n"
    "\n"
    "Transcript: one line per event on standard output; text from the plugin, the service\n"
    "or the inputs is shown with control characters escaped (\\n, \\xHH). After each\n"
    "press's final report, \"outcome N:\" says what it did: \"called URI\", \"hung up\",\n"
    "\"answered\", \"failed: WHY\" (the plugin reports a Call the service refused as DONE,\n"
    "with a warning line) or \"refused: WHY\" (ABORTED), told from the service's State;\n"
    "a \"hint:\" line follows a failure whose fix is known. --trace adds the service's\n"
    "changes of state, ended calls and keys pressed from its signals, which the plugin\n"
    "never receives, as they come (the caller group may receive them; no monitor is\n"
    "used); with it, each press waits for the previous one's final report, as with\n"
    "--wait-each.\n"
    "\n"
    "Environment: DBUS_SYSTEM_BUS_ADDRESS names the system bus (--bus sets it);\n"
    "LD_LIBRARY_PATH is searched for a bare plugin name; LC_ALL, LC_CTYPE and LANG give the\n"
    "encoding of the command line.\n"
    "\n"
    "Exit status:\n"
    "  0  the instance was destroyed and freed\n"
    "  2  bad command line, or a parameter file that cannot be read or parsed\n"
    "  3  the configuration cannot be read or is not well-formed XML\n"
    "  4  the plugin cannot be loaded, or none is named\n"
    "  5  the plugin lacks an entry point\n"
    "  6  the plugin refused creation\n"
    "  7  interrupted, and no DESTROYED report came within the --grace time, or a second\n"
    "     signal came first\n"
    "  8  --wait-service: the call service was not seen in time (the instance was destroyed)\n"
    "  9  --strict: a press ended ABORTED, a DONE carried an error, or the plugin warned\n"
    "     that the service refused the press's Call (each warning is repeated in a note)";

// Tells "--fire -1" from no --fire at all.
constexpr gint kFireUnset = G_MININT;

// Repeated KEY=VALUE options, collected in order.
gboolean on_param(const gchar *, const gchar *value, gpointer data, GError **) {
  // Stored whole and unchecked; the assignment is taken apart when main() builds the tables, so a
  // bad one is reported there and not by GOption.
  static_cast<Options *>(data)->params.emplace_back(value);
  return TRUE;
}

gboolean on_setup(const gchar *, const gchar *value, gpointer data, GError **) {
  static_cast<Options *>(data)->setup.emplace_back(value);
  return TRUE;
}

// The value is null when the option is given bare, which keeps the default wait. Otherwise it must
// be a plain decimal number from 0 to G_MAXUINT: 2500 is stored as 2500, while -1, 10s and
// 4294967296 are refused, with the option's name put in front of the message.
gboolean on_wait_service(const gchar *, const gchar *value, gpointer data, GError **error) {
  guint64 ms = kDefaultServiceWaitMs;
  if (value != nullptr && !g_ascii_string_to_unsigned(value, 10, 0, G_MAXUINT, &ms, error)) {
    g_prefix_error(error, "--wait-service=MS: ");
    return FALSE;
  }
  static_cast<Options *>(data)->triggers.wait_service_ms = static_cast<gint64>(ms);
  return TRUE;
}

// Takes ownership of a string GOption allocated and frees it after copying. Null, from an option
// not given, becomes the empty string, so an empty --config is treated like none at all.
std::string take(gchar *text) {
  auto owned = sipcall::adopt(text);
  return owned ? owned.get() : "";
}

bool fail(GError **error, const char *message) {
  g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, message);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

bool parse_options(int argc, char **argv, Options *options, GError **error) {
  gchar *config = nullptr;
  gchar *plugin = nullptr;
  gchar *bus = nullptr;
  gchar *params_file = nullptr;
  gchar *setup_file = nullptr;
  gboolean no_params = FALSE;
  gboolean no_setup = FALSE;
  gint fire = kFireUnset;
  gint interval_ms = static_cast<gint>(options->triggers.interval_ms);
  gint start_after_ms = -1;
  gboolean wait_each = FALSE;
  gboolean quiet = FALSE;
  gboolean no_timestamps = FALSE;
  gint stats_every = 0;
  gint grace_ms = static_cast<gint>(options->triggers.grace_ms);
  gboolean trace = FALSE;
  gboolean strict = FALSE;
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &config, "The action's XML configuration (required)", "FILE"},
      {"plugin", 'p', 0, G_OPTION_ARG_FILENAME, &plugin, "The plugin to load, instead of <sofile>", "PATH"},
      {"param", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_param), "An action parameter", "KEY=VALUE"},
      {"setup", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_setup), "A setup parameter", "KEY=VALUE"},
      {"params-file", 0, 0, G_OPTION_ARG_FILENAME, &params_file, "Action parameters from a file", "FILE"},
      {"setup-file", 0, 0, G_OPTION_ARG_FILENAME, &setup_file, "Setup parameters from a file", "FILE"},
      {"no-params", 0, 0, G_OPTION_ARG_NONE, &no_params, "Pass no action-parameter table", nullptr},
      {"no-setup", 0, 0, G_OPTION_ARG_NONE, &no_setup, "Pass no setup-parameter table", nullptr},
      {"bus", 'b', 0, G_OPTION_ARG_STRING, &bus, "Use the bus at ADDRESS as the system bus", "ADDRESS"},
      {"fire", 'n', 0, G_OPTION_ARG_INT, &fire, "Press N times on a timer instead of reading stdin", "N"},
      {"interval", 'i', 0, G_OPTION_ARG_INT, &interval_ms, "Time before each timed press (1000)", "MS"},
      {"start-after", 0, 0, G_OPTION_ARG_INT, &start_after_ms, "Time before the first timed press (one interval)", "MS"},
      {"wait-each", 'w', 0, G_OPTION_ARG_NONE, &wait_each, "Press only after the previous press's DONE or ABORTED", nullptr},
      {"grace", 0, 0, G_OPTION_ARG_INT, &grace_ms, "After a signal, time allowed for DESTROYED (2000)", "MS"},
      {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, "No press and status lines", nullptr},
      {"no-timestamps", 0, 0, G_OPTION_ARG_NONE, &no_timestamps, "No time at the start of each line", nullptr},
      {"stats-every", 0, 0, G_OPTION_ARG_INT, &stats_every, "Memory and report rate every SECONDS", "SECONDS"},
      {"wait-service", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(on_wait_service), "Before the first press, wait up to MS (10000) for the call service", "MS"},
      {"trace", 't', 0, G_OPTION_ARG_NONE, &trace,
       "Show the service's changes of state, ended calls and keys under each press; implies --wait-each", nullptr},
      {"strict", 0, 0, G_OPTION_ARG_NONE, &strict, "Exit 9 when a press was refused, failed, or drew the plugin's warning", nullptr},
      {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {},
  };
  std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(
      g_option_context_new("- try a call-action plugin as the rule-engine host would run it"),
      g_option_context_free);
  GOptionGroup *group = g_option_group_new(nullptr, nullptr, nullptr, options, nullptr);
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context.get(), group);
  g_option_context_set_description(context.get(), kDescription);
  const bool parsed = g_option_context_parse(context.get(), &argc, &argv, error);

  options->config = take(config);
  options->plugin = take(plugin);
  options->bus = take(bus);
  options->params_file = take(params_file);
  options->setup_file = take(setup_file);
  if (!parsed) return false;
  options->version = version;
  if (version) return true;

  if (argc > 1) return fail(error, "unexpected arguments after the options");
  if (options->config.empty()) return fail(error, "--config FILE is required");
  if (no_params && (!options->params.empty() || !options->params_file.empty()))
    return fail(error, "--no-params goes with no other action parameters");
  if (no_setup && (!options->setup.empty() || !options->setup_file.empty()))
    return fail(error, "--no-setup goes with no other setup parameters");
  if (interval_ms < 0) return fail(error, "--interval must not be negative");
  if (start_after_ms < -1) return fail(error, "--start-after must not be negative");
  if (stats_every < 0) return fail(error, "--stats-every must not be negative");
  // Every time is handed to GLib in milliseconds, as a guint.
  if (static_cast<guint>(stats_every) > G_MAXUINT / 1000)
    return fail(error, "--stats-every is too long: its milliseconds do not fit in 32 bits");
  sipcall::Owned<GError> address_error;
  if (!options->bus.empty() && !g_dbus_is_supported_address(options->bus.c_str(), sipcall::out(address_error))) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--bus \"%s\" is not a bus address GIO can use: %s",
                options->bus.c_str(), address_error->message);
    return false;
  }
  if (grace_ms < 0) return fail(error, "--grace must not be negative");
  if (fire < 0 && fire != kFireUnset) return fail(error, "--fire must not be negative");

  options->no_params = no_params;
  options->no_setup = no_setup;
  options->triggers.fire = fire == kFireUnset ? -1 : fire;
  options->triggers.interval_ms = static_cast<guint>(interval_ms);
  options->triggers.start_after_ms = start_after_ms < 0 ? options->triggers.interval_ms
                                                        : static_cast<guint>(start_after_ms);
  // Presses that overlap would have their requests and replies interleaved
  // under the last of them; one at a time, each press's trace stands under it.
  options->triggers.wait_each = wait_each || trace;
  options->triggers.grace_ms = static_cast<guint>(grace_ms);
  options->quiet = quiet;
  options->timestamps = !no_timestamps;
  options->stats_every = static_cast<guint>(stats_every);
  options->trace = trace;
  options->strict = strict;
  return true;
}

}  // namespace runner
