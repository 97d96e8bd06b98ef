// sip-invite-bench: how long a press takes to ring a real SIP phone, from
// the host runner's stdin to the INVITE's arrival at the flat (its
// CALL_INCOMING event), through the plugin, the bus and vevo-sip, against
// a baresip of the same setup sent a dial straight over ctrl_tcp. The two
// are interleaved in one run; the figure is the ratio of their medians.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baresip_process.h"
#include "bus.h"
#include "main_context.h"
#include "common/glib_ptr.h"
#include "measure.h"
#include "progress.h"
#include "table.h"
#include "sip_owned.h"

namespace {

using vevo::sip::BaresipProcess;
using vevo::sip::CtrlConnection;
using vevo::sip::CtrlMessage;

constexpr int kWaitMs = 10000;
constexpr guint kCommandMs = 3000;

[[noreturn]] void die(const std::string &why) { bench::die("%s", why.c_str()); }

// The conditions waited for are changed by callbacks that run while the loop is iterated: a
// child's line read, a baresip event. Each wait has its own limit of kWaitMs, and running out of
// it ends the program.
void wait_for(const std::function<bool()> &done, const std::string &what) {
  if (!harness::iterate_until(done, kWaitMs)) die("timed out waiting for " + what);
}

// The lines a child prints, read as they come.
class Child {
 public:
  // args only borrows the strings of argv, and g_subprocess_newv needs the closing null. The first
  // read is started here; from then on each finished read starts the next, so lines are collected
  // whenever the main context runs.
  Child(const std::vector<std::string> &argv, bool with_stdin) {
    std::vector<const gchar *> args;
    for (const auto &arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    const auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                     (with_stdin ? G_SUBPROCESS_FLAGS_STDIN_PIPE : 0));
    sipcall::Owned<GError> error;
    process_ = sipcall::adopt(g_subprocess_newv(args.data(), flags, sipcall::out(error)));
    if (!process_) die("cannot run " + argv[0] + ": " + error->message);
    out_ = sipcall::adopt(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
    read_line();
  }
  ~Child() {
    // A line read still pending must not land in a Child that is gone.
    g_cancellable_cancel(reading_.get());
    g_subprocess_send_signal(process_.get(), SIGTERM);
    // Waits for the exit, so that whatever is destroyed after this Child, such as the bus,
    // outlives the process.
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  // Counts over everything the child has printed since its start, as lines_ is never cleared. To
  // see a new line, a caller compares with an earlier count or with a running total.
  size_t count(const std::string &prefix) const {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string &line) {
      return line.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  void write(const char *text) {
    GOutputStream *in = g_subprocess_get_stdin_pipe(process_.get());
    g_output_stream_write_all(in, text, std::char_traits<char>::length(text), nullptr, nullptr, nullptr);
    g_output_stream_flush(in, nullptr, nullptr);
  }

 private:
  // Passes a bare pointer to this, which keeps nothing alive; the cancellable shared by all reads
  // is what lets the destructor call off the pending one.
  void read_line() {
    g_data_input_stream_read_line_async(out_.get(), G_PRIORITY_DEFAULT, reading_.get(), on_line, this);
  }
  static void on_line(GObject *source, GAsyncResult *result, gpointer data) {
    // Cancelled or at its end, the child's output says nothing more, and a
    // cancelled read's Child may be gone.
    gchar *line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
    if (!line) return;
    auto *self = static_cast<Child *>(data);
    // The string copies the line, and the adopted GLib buffer is freed at the end of this
    // statement.
    self->lines_.emplace_back(sipcall::adopt(line).get());
    self->read_line();
  }
  sipcall::Owned<GSubprocess> process_;
  sipcall::Owned<GDataInputStream> out_;
  sipcall::Owned<GCancellable> reading_ = sipcall::adopt(g_cancellable_new());
  std::vector<std::string> lines_;
};

// A baresip of ours on a free loopback port, its events counted by type.
struct Agent {
  std::unique_ptr<BaresipProcess> process;
  CtrlConnection *ctrl = nullptr;
  std::string uri;
  gint64 incoming_at = 0;  // monotonic time of the last CALL_INCOMING
  unsigned incoming = 0;
  unsigned closed = 0;

  // Returns only once the control connection is there, so send() can use ctrl without a check. The
  // handlers capture this, so an Agent must stay at the address where it was built.
  explicit Agent(const std::string &user) {
    const guint16 port = vevo::sip::pick_free_port(true);
    if (port == 0) die("no free loopback port");
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    uri = "sip:" + user + "@" + listen;
    vevo::sip::BaresipSetup setup;
    setup.listen = listen;
    setup.accounts = {"<" + uri + ">;regint=0"};
    BaresipProcess::Events events;
    events.ready = [this](CtrlConnection *c) { ctrl = c; };
    events.event = [this](const CtrlMessage &event) {
      if (event.type == "CALL_INCOMING") {
        // Stamped in the handler, on the same clock as press_at and dial_at, so the time a waiting
        // loop takes to notice is not measured.
        incoming_at = g_get_monotonic_time();
        incoming++;
      } else if (event.type == "CALL_CLOSED") {
        closed++;
      }
    };
    events.ended = [](const std::string &why) { die("a baresip of the bench " + why); };
    process = std::make_unique<BaresipProcess>(setup, std::move(events));
    sipcall::Owned<GError> error;
    if (!process->start(sipcall::out(error))) die(std::string("cannot start baresip: ") + error->message);
    wait_for([this] { return ctrl != nullptr; }, "baresip's ctrl_tcp");
  }
  // The reply is ignored: a command that fails shows up as a timeout of the wait that follows it.
  void send(const char *command, const std::string &params = "") {
    ctrl->send(command, params, [](bool, const CtrlMessage &) {}, kCommandMs);
  }
};


}  // namespace

int main(int argc, char **argv) {
  gchar *csv_arg = nullptr;
  gint rounds = 30;
  const GOptionEntry entries[] = {
      {"csv", 0, 0, G_OPTION_ARG_FILENAME, &csv_arg, "Also append the rows to FILE as CSV", "FILE"},
      {"rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "Interleaved pairs of calls (30)", "N"},
      {},
  };
  auto options = sipcall::adopt(g_option_context_new("- press to INVITE through vevo-sip, against a direct dial"));
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  sipcall::Owned<GError> error;
  if (!g_option_context_parse(options.get(), &argc, &argv, sipcall::out(error)) || rounds < 1) {
    // With a bad --rounds the parse itself has succeeded and error is null, hence the choice of
    // text.
    die(error ? error->message : "--rounds must be at least 1");
  }
  auto csv = sipcall::adopt(csv_arg);

  auto bus = harness::Bus::start({}, sipcall::out(error));
  if (!bus) die(error->message);
  const std::string address = bus->address();

  Agent flat("flat");
  Agent direct("direct");  // the baseline's door: the same setup as vevo-sip's baresip

  const guint16 door_port = vevo::sip::pick_free_port(true);
  gchar *folder = g_dir_make_tmp("sip-invite-bench-XXXXXX", nullptr);
  if (!folder || door_port == 0) die("no folder or port for vevo-sip");
  // The folder's string is freed at the end of this statement, so the clean-up below derives the
  // folder from config_path again.
  const std::string config_path = std::string(sipcall::adopt(folder).get()) + "/vevo.conf";
  const std::string door = "127.0.0.1:" + std::to_string(door_port);
  const std::string config = "[sip]\nlisten=" + door + "\n[account door]\naor=sip:door@" + door + "\n";
  if (!g_file_set_contents(config_path.c_str(), config.c_str(), -1, nullptr)) die("cannot write " + config_path);

  {
    // Declared before the runner and so stopped after it. Both are gone at the end of this block,
    // before the config file is removed.
    Child vevo({VEVO_SIP_PATH, "--config", config_path, "--address", address}, false);
    wait_for([&] { return vevo.count("vevo: SIP stack ready") > 0; }, "vevo-sip");
    // The press rings flat.uri, and the account id is the name of the [account door] section
    // written above. The runner starts only after vevo-sip has said that it is ready.
    Child runner({SIPCALL_RUNNER_PATH, "--no-timestamps", "--bus", address, "--plugin", SIPCALL_PLUGIN_PATH,
                  "--config", DOOR_BELL_XML, "--param", "sip_uri=" + flat.uri, "--param", "sip_account_id=door",
                  "--wait-service"},
                 true);
    wait_for([&] { return runner.count("status INITIALIZED") > 0; }, "the runner");

    // Through the whole chain: a press, until its INVITE reaches the flat.
    size_t presses = 0;
    // Only the stretch from the write to the INVITE is timed. The waits after it bring the chain
    // back to rest, so that the next call of either kind does not meet one still open.
    auto press = [&] {
      const unsigned before = flat.incoming;
      const gint64 press_at = g_get_monotonic_time();
      runner.write("\n");
      wait_for([&] { return flat.incoming > before; }, "the press's INVITE at the flat");
      const double ms = (flat.incoming_at - press_at) / 1000.0;
      ++presses;
      // The runner's DONE lines add up over the whole run, so the third press waits for three of
      // them.
      wait_for([&] { return runner.count("status DONE") >= presses; }, "the press's DONE");
      // Taken before the hangup, so that a further line with this prefix can be told from those of
      // earlier calls.
      const size_t closes = vevo.count("vevo: call with");
      flat.send("hangup");
      wait_for([&] { return vevo.count("vevo: call with") > closes; }, "vevo-sip to see the call closed");
      return ms;
    };
    // The baseline: a dial written straight to a baresip.
    auto dial = [&] {
      const unsigned before = flat.incoming;
      // Read before the dial, so that the closing of this call is what raises it. The caller's
      // side is waited for, as it has to be free for the next dial.
      const unsigned direct_closed = direct.closed;
      const gint64 dial_at = g_get_monotonic_time();
      direct.send("dial", flat.uri);
      wait_for([&] { return flat.incoming > before; }, "the dial's INVITE at the flat");
      // Ends at the same event at the flat as a press does, so the two figures differ only in the
      // way there. Microseconds become milliseconds: 12,500 gives 12.5.
      const double ms = (flat.incoming_at - dial_at) / 1000.0;
      flat.send("hangup");
      wait_for([&] { return direct.closed > direct_closed; }, "the direct call to close");
      return ms;
    };
    bench::progress_step("press to INVITE");
    // With the default of 30 rounds this makes 30 presses and 30 dials; the medians come back in
    // the order of the arguments, the press first.
    const auto [measured, baseline] = bench::side_by_side(static_cast<unsigned>(rounds), press, dial);
    // The table goes to the same stdout, so the progress line has to be wiped before its first
    // row.
    bench::progress_clear();
    std::FILE *csv_out = nullptr;
    if (csv && !(csv_out = std::fopen(csv.get(), "a"))) die(std::string("cannot append to ") + csv.get());
    bench::Table table(stdout, csv_out);
    table.section(bench::text("Real calls: press to INVITE at the flat, median of %d each, interleaved", rounds));
    table.add({"press to INVITE at the flat (runner, plugin, bus, vevo-sip, baresip), ms",
               bench::text("%.3f", measured), bench::text("%.3f", baseline), bench::ratio(measured, baseline),
               "a dial sent straight to baresip over ctrl_tcp, same setup"});
    table.add({"  what the press adds, ms", bench::text("%.3f", measured - baseline), "", "", ""});
    if (csv_out) std::fclose(csv_out);
  }
  // The file goes first, because g_rmdir removes only an empty directory; the folder is
  // config_path up to its last slash.
  g_unlink(config_path.c_str());
  g_rmdir(config_path.substr(0, config_path.rfind('/')).c_str());
  return 0;
}
