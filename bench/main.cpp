// sipcall-bench: what the plugin costs, measured against a baseline taken
// in the same run, printed as one table row by row. bench/run.sh runs it
// (make bench).
#include "bench/figures.h"
#include "bench/measure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr char kDescription[] =
    "Starts a private dbus-daemon that it sees as its system bus, vevo-standin on it, and\n"
    "measures the plugin against a baseline of the same run, each pair interleaved and the\n"
    "median of several rounds taken. Sizes, from the environment:\n"
    "  BENCH_ROUNDS (9)              interleaved rounds of each comparison\n"
    "  BENCH_ACTIONS (2000)          round-trip pairs per round\n"
    "  BENCH_SHELL_PRESSES (20)      dbus-send presses per round\n"
    "  BENCH_CREATIONS (20000)       instances created and freed per round\n"
    "  BENCH_SCALE_MAX (1000)        instances at most: 1, 10, 100 ... up to it\n"
    "  BENCH_MEMORY_ACTIONS (100000) actions on one instance for the resident size\n"
    "  BENCH_CYCLES (10000)          create/initialize/free cycles for the resident size";

// Warnings and criticals mean a figure was taken off a failing path: the
// plugin logs nothing on the way of a successful action.
unsigned complaints = 0;

// As the default handler this gets the messages of log domains that have no handler of their own.
// It only adds counting: GLib's handler still prints the message and applies its usual rules.
void count_complaints(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0)
    complaints++;
  g_log_default_handler(domain, level, message, nullptr);
}

bench::Knobs read_knobs() {
  bench::Knobs knobs{};
  knobs.rounds = bench::env_knob("BENCH_ROUNDS", 9);
  knobs.actions = bench::env_knob("BENCH_ACTIONS", 2000);
  knobs.shell_presses = bench::env_knob("BENCH_SHELL_PRESSES", 20);
  knobs.creations = bench::env_knob("BENCH_CREATIONS", 20000);
  // The default of 1000 gives 1, 10, 100 and 1000; a limit of 500 stops at 100, as the limit
  // itself is not added.
  for (unsigned n = 1, most = bench::env_knob("BENCH_SCALE_MAX", 1000); n <= most; n *= 10)
    knobs.scale.push_back(n);
  // Growth is read from the 1,000th on.
  knobs.memory_actions = bench::env_knob("BENCH_MEMORY_ACTIONS", 100000);
  knobs.cycles = bench::env_knob("BENCH_CYCLES", 10000);
  // memory_figures takes its first reading after 1,000 and subtracts that from memory_actions,
  // which is unsigned and would wrap round below it. The minimum of 2000 leaves at least as many
  // again over which growth can show.
  if (knobs.memory_actions < 2000 || knobs.cycles < 2000)
    bench::die("BENCH_MEMORY_ACTIONS and BENCH_CYCLES must be at least 2000");
  return knobs;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// A file named by an option, or none.
File open_output(const gchar *path, const char *mode) {
  // An empty File is how the rest of main sees an option that was not given; unique_ptr skips its
  // deleter for null, so fclose is not called on it.
  if (path == nullptr)
    return File(nullptr, std::fclose);
  File file(std::fopen(path, mode), std::fclose);
  if (!file)
    bench::die("cannot write %s: %s", path, g_strerror(errno));
  return file;
}

} // namespace

int main(int argc, char **argv) {
  gint callgrind_actions = 0;
  gchar *csv_path = nullptr;
  gchar *table_path = nullptr;
  gchar *scale_csv_path = nullptr;
  bench::Instructions instructions;
  // The parser writes through these addresses, so the variables must outlive the parse and keep
  // their initial values when an option is absent: 0 leaves the callgrind mode off, and negative
  // instruction counts mean none were given. The empty entry at the end closes the list.
  const GOptionEntry entries[] = {
      {"callgrind-actions", 0, 0, G_OPTION_ARG_INT, &callgrind_actions,
       "Only run N plugin actions, then N bare calls, for callgrind (see run.sh)", "N"},
      {"instructions-own", 0, 0, G_OPTION_ARG_DOUBLE, &instructions.own,
       "Instructions per action in libsipcall.so, from callgrind", "COUNT"},
      {"instructions-plugin", 0, 0, G_OPTION_ARG_DOUBLE, &instructions.plugin,
       "Instructions per plugin action on the host's thread, from callgrind", "COUNT"},
      {"instructions-bare", 0, 0, G_OPTION_ARG_DOUBLE, &instructions.bare,
       "Instructions per bare call on the host's thread, from callgrind", "COUNT"},
      {"csv", 0, 0, G_OPTION_ARG_FILENAME, &csv_path,
       "Append each row to FILE as CSV: section,figure,measured,baseline,ratio,against (no header)", "FILE"},
      {"table", 0, 0, G_OPTION_ARG_FILENAME, &table_path, "Write the whole table at full width to FILE", "FILE"},
      {"scale-csv", 0, 0, G_OPTION_ARG_FILENAME, &scale_csv_path,
       "Write the scale figures to FILE as CSV, a line for each number of instances", "FILE"},
      {},
  };
  sipcall::Owned<GOptionContext> options(g_option_context_new("- what the call-action plugin costs"));
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  g_option_context_set_description(options.get(), kDescription);
  sipcall::Owned<GError> error;
  const bool parsed = g_option_context_parse(options.get(), &argc, &argv, sipcall::out(error));
  // GLib allocates the strings and leaves them to the caller. They are adopted only after the
  // parse, since before it the pointers are still null.
  auto csv_name = sipcall::adopt(csv_path);
  auto table_name = sipcall::adopt(table_path);
  auto scale_csv_name = sipcall::adopt(scale_csv_path);
  if (!parsed)
    bench::die_of_usage("%s (see --help)", error->message);

  // Installed before any bus or plugin instance exists, so that warnings from their setup are
  // counted as well.
  g_log_set_default_handler(count_complaints, nullptr);
  // Has to exist before the first wait_until, which BenchBus or the benchmarks may reach, and
  // stays until main returns.
  bench::Watchdog watchdog;

  // This mode ends here, before the knobs are read and the output files opened, so BENCH_
  // variables and the file options have no effect on it.
  if (callgrind_actions > 0) {
    bench::BenchBus bus;
    bench::callgrind_windows(bus, static_cast<unsigned>(callgrind_actions));
    return complaints == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
  }

  const bench::Knobs knobs = read_knobs();
  // Rows are appended, so the file can gather several runs, while the scale file starts afresh
  // each time. Both are opened before anything is measured: a path that cannot be written ends the
  // program at once.
  const File csv = open_output(csv_name.get(), "a");
  const File scale_csv = open_output(scale_csv_name.get(), "w");
  bench::Table table(stdout, csv.get());
  bench::creation_figures(knobs, table);
  {
    bench::BenchBus bus;
    bench::round_trip_figures(bus, knobs, instructions, table);
    bench::memory_figures(bus, knobs, table);
    bench::scale_figures(bus, knobs, table, scale_csv.get());
  }
  if (const File full = open_output(table_name.get(), "w"))
    table.print_full(full.get());
  // The table has been printed by now and stays as it is; the exit status is what tells a calling
  // script not to rely on it.
  if (complaints != 0) {
    std::printf("\n%u warnings were logged during the run: the figures above are not of the normal path.\n",
                complaints);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
