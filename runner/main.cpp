// sipcall-runner: the rule-engine host's part, played on the command line, so
// a call-action plugin can be tried without a device.
#include <clocale>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/glib_ptr.h"
#include "common/printable.h"
#include "runner/exit_codes.h"
#include "runner/log_relay.h"
#include "runner/options.h"
#include "runner/parameters.h"
#include "runner/plugin_library.h"
#include "runner/run.h"
#include "runner/stats.h"
#include "runner/transcript.h"
#include "tagwell-node-ptr.h"

namespace {

using runner::Options;

using Node = sipcall::Owned<TagwellNode>;

// Details come from outside (file contents, paths, GLib's messages quoting
// the command line) and are escaped like the transcript.
int complain(int code, const char *what, const char *detail) {
  std::fprintf(stderr, "sipcall-runner: %s%s\n", what, sipcall::printable(detail).c_str());
  return code;
}

// Where the plugin installs, seen from where the runner itself lies; empty
// when the runner cannot tell where it is.
std::string installed_plugin_dir() {
  auto self = sipcall::adopt(g_file_read_link("/proc/self/exe", nullptr));
  if (!self) return "";
  auto bin_dir = sipcall::adopt(g_path_get_dirname(self.get()));
  auto dir = sipcall::adopt(g_build_filename(bin_dir.get(), SIPCALL_PLUGIN_DIR_FROM_BIN, nullptr));
  auto canonical = sipcall::adopt(g_canonicalize_filename(dir.get(), nullptr));
  return canonical.get();
}

// A key the plugin never reads is most likely a typing error.
void warn_of_unknown_keys(GHashTable *parameters) {
  if (parameters == nullptr) return;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init(&iter, parameters);
  while (g_hash_table_iter_next(&iter, &key, nullptr)) {
    const std::string name = static_cast<const char *>(key);
    if (name == "sip_uri" || name == "sip_account_id" || name == "alternate_call_terminate") continue;
    std::fprintf(stderr,
                 "sipcall-runner: warning: unknown action parameter \"%s\"; the plugin reads sip_uri, "
                 "sip_account_id and alternate_call_terminate\n",
                 sipcall::printable(name).c_str());
  }
}

// A table from a file and assignments, or none at all when @absent. Null
// with @error set when a file or an assignment is bad.
bool build_table(bool absent, const std::string &file, const std::vector<std::string> &assignments,
                 sipcall::Owned<GHashTable> *table, GError **error) {
  if (absent) return true;
  *table = runner::new_parameter_table();
  if (!file.empty() && !runner::add_assignments_from_file(table->get(), file.c_str(), error)) return false;
  for (const auto &assignment : assignments) {
    if (!runner::add_assignment(table->get(), assignment.c_str(), error)) return false;
  }
  return true;
}

bool lacks_sip_uri(GHashTable *parameters) {
  if (parameters == nullptr) return false;
  const auto *uri = static_cast<const gchar *>(g_hash_table_lookup(parameters, "sip_uri"));
  return uri == nullptr || *uri == '\0';
}

std::string plugin_path(const Options &options, TagwellNode *config) {
  if (!options.plugin.empty()) return options.plugin;
  TagwellNode *sofile = tagwell_find_tag(config, "sofile");
  if (sofile == nullptr) return "";
  return runner::plugin_path_for_sofile(tagwell_node_get_text(sofile), options.config);
}

// The bus as the user named it, if at all: a note that it cannot be reached
// must not speak of the system bus when the user gave an address.
std::string named_bus(const Options &options) {
  if (!options.bus.empty()) return "the bus at " + options.bus + " (--bus)";
  if (const gchar *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS"))
    return std::string("the system bus at ") + address + " (DBUS_SYSTEM_BUS_ADDRESS)";
  return "the system bus";
}

// The host's shared system-bus connection must outlive a bus that goes away:
// by default GDBus would then end the whole process. Null, with a note, when
// the bus cannot be reached; the plugin then finds the service absent.
sipcall::Owned<GDBusConnection> prepare_system_bus(const std::string &bus, runner::Transcript &transcript) {
  sipcall::Owned<GError> error;
  auto connection = sipcall::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, sipcall::out(error)));
  if (!connection) {
    transcript.line("note: cannot reach %s: %s; the call service will count as absent", bus.c_str(), error->message);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

// --strict turns a run that ended well into a failure when a press was
// refused, a follow-up request failed, or the plugin warned that the
// service refused its Call (which the plugin reports DONE, as the host
// expects).
int strict_status(const Options &options, const runner::Run &run, int status, runner::Transcript &transcript) {
  const runner::Session &session = run.session();
  const unsigned aborted = session.reports()[PLUGIN_STATUS_ABORTED];
  const auto &warned = run.warned();
  if (!options.strict || status != runner::kExitDone || (aborted == 0 && session.failed_done() == 0 && warned.empty()))
    return status;
  transcript.line("note: --strict: %u ABORTED, %u DONE with an error, %zu DONE after a warning", aborted,
                  session.failed_done(), warned.size());
  for (const auto &press : warned) transcript.line("note: --strict: %s", press.c_str());
  return runner::kExitStrict;
}

std::string parameter(GHashTable *parameters, const char *key) {
  const auto *value = parameters ? static_cast<const gchar *>(g_hash_table_lookup(parameters, key)) : nullptr;
  return value ? value : "";
}

// Lets the callbacks GDBus has already queued run out (a bus-name watch
// ended in plugin_free still has some), before the plugin's code is unloaded.
void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------

int main(int argc, char **argv) {
  // The command line is in the user's encoding, which GOption turns into
  // UTF-8; figures stay in the C locale's form for the scripts that read them.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  Options options;
  sipcall::Owned<GError> error;
  if (!runner::parse_options(argc, argv, &options, sipcall::out(error))) {
    const std::string message = std::string(error->message) + " (see --help)";
    return complain(runner::kExitUsage, "", message.c_str());
  }
  if (options.version) {
    std::printf("sipcall-runner %s\n", SIPCALL_VERSION);
    return runner::kExitDone;
  }
  const std::string bus = named_bus(options);
  if (!options.bus.empty()) g_setenv("DBUS_SYSTEM_BUS_ADDRESS", options.bus.c_str(), TRUE);

  // The host gives a one-shot action this setup unless told otherwise.
  const bool default_setup = !options.no_setup && options.setup.empty() && options.setup_file.empty();
  if (default_setup) options.setup.emplace_back("SETUP_PARAMETER_ACTION_TYPE=one_shot");
  sipcall::Owned<GHashTable> parameters;
  sipcall::Owned<GHashTable> setup;
  if (!build_table(options.no_params, options.params_file, options.params, &parameters, sipcall::out(error)) ||
      !build_table(options.no_setup, options.setup_file, options.setup, &setup, sipcall::out(error)))
    return complain(runner::kExitUsage, "", error->message);
  warn_of_unknown_keys(parameters.get());

  Node config(tagwell_node_new_from_file(options.config.c_str(), sipcall::out(error)));
  if (!config)
    return complain(runner::kExitConfig, "cannot read the configuration: ", error->message);

  const std::string path = plugin_path(options, config.get());
  if (path.empty())
    return complain(runner::kExitLoad, "no plugin to load: give --plugin or a <sofile> tag", "");
  runner::PluginLibrary::Failure failure;
  std::string message;
  auto library = runner::PluginLibrary::open(path, installed_plugin_dir(), &failure, &message);
  if (!library) {
    return complain(failure == runner::PluginLibrary::Failure::kOpen ? runner::kExitLoad : runner::kExitSymbol,
                    "cannot use the plugin: ", message.c_str());
  }

  runner::Transcript transcript(options.timestamps, options.quiet);
  runner::LogRelay log_relay(transcript);
  auto system_bus = prepare_system_bus(bus, transcript);
  // The service's journal is the system's: only without --bus and
  // DBUS_SYSTEM_BUS_ADDRESS does a hint point there.
  if (options.trace && !system_bus) transcript.line("note: --trace: no bus to watch; the run goes on without a trace");
  const bool real_system_bus = options.bus.empty() && g_getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr;

  int status;
  {
    runner::Run run(library->api(), transcript, options.triggers, system_bus.get(),
                    {options.trace, parameter(parameters.get(), "sip_uri"), real_system_bus});
    log_relay.observe([&run](GLogLevelFlags level, const gchar *line) { run.note_log(level, line); });
    if (!run.create(config.get(), parameters.get(), setup.get())) {
      // The plugin's refusal names the key, not how the runner takes it.
      if (lacks_sip_uri(parameters.get()))
        transcript.line("note: no sip_uri: give --param sip_uri=URI, or a line sip_uri=URI in a --params-file");
      log_relay.observe({});
      return runner::kExitRefused;
    }
    std::optional<runner::StatsTicker> stats;
    if (options.stats_every > 0) stats.emplace(run.session(), transcript, options.stats_every);
    status = run.run();
    runner::write_summary(run.session(), transcript);
    status = strict_status(options, run, status, transcript);
    log_relay.observe({});
  }
  drain_main_context();
  return status;
}
