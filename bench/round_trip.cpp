// One action's cost against the bare "Call", the bus messages it makes,
// and against what a user would do without the plugin: run dbus-send.
#include "bench/figures.h"
#include "bench/measure.h"
#include "bench/message_monitor.h"
#include "bench/progress.h"
#include "common/contract.h"

namespace bench {

namespace {

// The shell action a user would write instead, run through sh as a host
// runs one; dbus-send --system reads DBUS_SYSTEM_BUS_ADDRESS too.
void press_shell_action() {
  const std::string command = text("dbus-send --system --print-reply --dest=" SIPCALL_BUS_NAME " " SIPCALL_OBJECT_PATH
                                   " " SIPCALL_BUS_NAME ".Call string:'%s' string:'%s'",
                                   kUri, kAccount);
  const gchar *const argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  sipcall::Owned<GError> error;
  sipcall::Owned<GSubprocess> shell(g_subprocess_newv(
      argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
      sipcall::out(error)));
  if (!shell || !g_subprocess_wait_check(shell.get(), nullptr, sipcall::out(error)))
    die("the dbus-send action failed: %s", error->message);
}

std::string per_action(const MessageCounts &counts, unsigned n) {
  if (counts.calls == n && counts.replies == n && counts.others == 0)
    return "1 call + 1 reply";
  return text("%.3f calls + %.3f replies + %.3f other", static_cast<double>(counts.calls) / n,
              static_cast<double>(counts.replies) / n, static_cast<double>(counts.others) / n);
}

double total(const MessageCounts &counts) {
  return static_cast<double>(counts.calls + counts.replies + counts.others);
}

} // namespace

void round_trip_figures(const BenchBus &bus, const Knobs &knobs, const Instructions &instructions,
                        Table &table) {
  WarmPair pair(bus);
  Action &action = pair.action;
  BareCall &bare = pair.bare;

  const unsigned n = knobs.actions;
  table.section("One action: plugin_start to its DONE, one after another, against the same \"Call\" made directly");
  {
    // Counted apart from the timed rounds: the bus copies every message to a
    // monitor, which would slow both sides.
    progress_step("bus messages");
    MessageMonitor monitor(bus);
    const MessageCounts before = monitor.mark();
    action.run_serially(n);
    const MessageCounts between = monitor.mark();
    bare.run_serially(n);
    const MessageCounts after = monitor.mark();
    table.add({"bus messages per action (monitor)", per_action(between - before, n), per_action(after - between, n),
               ratio(total(between - before), total(after - between)), "bare g_dbus_connection_call"});
  }

  // Action by action, each beside a bare call: a round trip here is a
  // chain of wake-ups across three processes, whose cost drifts with the
  // machine's load by more than the plugin could add, and so falls on both.
  progress_step("round trip, action by action");
  const unsigned pairs = knobs.rounds * n;
  const auto [plugin_us, bare_us] = side_by_side(
      pairs,
      [&] { return time_us([&] { action.run_serially(1); }); },
      [&] { return time_us([&] { bare.run_serially(1); }); });
  table.add({text("round trip, µs per action (median of %u, each beside a bare call)", pairs),
             text("%.1f", plugin_us), text("%.1f", bare_us), ratio(plugin_us, bare_us),
             "bare g_dbus_connection_call, shared system connection"});

  if (instructions.own >= 0) {
    table.add({"instructions per action in libsipcall.so (callgrind)", text("%.0f", instructions.own), "-", "-",
               "the plugin's own code only"});
    table.add({"instructions per action on the host's thread (callgrind)", text("%.0f", instructions.plugin),
               text("%.0f", instructions.bare), ratio(instructions.plugin, instructions.bare),
               "bare g_dbus_connection_call, GLib and GIO included"});
  } else {
    table.add({"instructions per action (callgrind)", "not run", "", "", "valgrind is not installed"});
  }

  progress_step("dbus-send presses");
  const unsigned presses = knobs.rounds * knobs.shell_presses;
  const auto [plugin_press_us, shell_us] = side_by_side(
      presses,
      [&] { return time_us([&] { action.run_serially(1); }); },
      [&] { return time_us(press_shell_action); });
  table.add({text("µs per press (median of %u, each beside a dbus-send press)", presses),
             text("%.1f", plugin_press_us), text("%.1f", shell_us), ratio(plugin_press_us, shell_us),
             "sh -c 'dbus-send --system --print-reply ... Call'"});

  if (pair.reports.errors != 0 || bare.errors() != 0)
    die("%u plugin reports and %u bare calls carried errors", pair.reports.errors, bare.errors());
}

} // namespace bench
