// sip-press-bench: what a press costs over real SIP on loopback, timed on
// the wire and at the host, each beside its floor in the same run:
// - press to INVITE: a press in a host until the INVITE reaches the far
//   end, a plain UDP socket, through the plugin, the bus, vevo-sip and its
//   baresip; against a dial written straight to a baresip's control port,
//   plus one bus round trip;
// - press to DONE, for a call, a hang-up and an answer: against one bare
//   bus round trip through the same service's main loop (a Call it refuses
//   at once, from an account it does not have; Peer.Ping, which GDBus
//   answers on its own thread, is shown beside it);
// - the same presses through sipcall-runner's stdin and stdout, as a user
//   sees them;
// - with --filter (root, in a network namespace of its own, as run.sh
//   starts it): what vevo-sip's packet filter costs, each figure with the
//   filter loaded against the same without it, in alternating rounds: press
//   to INVITE, the context switches of idle vevo-sip and baresip, their
//   memory, and loading the filter against checking the configuration.
// - over TLS, what the relay in front of an account's baresip costs: a
//   press to its INVITE at a TLS far end (openssl s_server) through the
//   relay, against baresip's own TLS in the same vevo-sip; the relay's
//   memory (PSS) against that baresip's; and the idle context switches of
//   the account with the relay against the one without.
// Pairs alternate which side goes first; each figure is a median with the
// quartiles around it.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/progress.h"
#include "bench/table.h"
#include "bench/udp_sink.h"
#include "common/contract.h"
#include "common/glib_ptr.h"
#include "sip/baresip_process.h"
#include "sip/listener_owner.h"
#include "sip/sip_owned.h"
#include "sipcall-plugin.h"
#include "tagwell-node-ptr.h"
#include "tagwell-xml.h"
#include "testing/bus.h"
#include "testing/door_bell_action.h"
#include "testing/sip_agent.h"

namespace {

using bench::die;
using bench::text;
using bench::wait_until;
using vevo::sip::CtrlMessage;


double ms_since(gint64 began_us, gint64 ended_us) { return static_cast<double>(ended_us - began_us) / 1000.0; }

// ---------------------------------------------------------------------------

// The lines a child prints, each with the monotonic time it was read at.
class Child {
public:
 // `quiet`: what it says on stderr is thrown away.
 Child(const std::vector<std::string> &argv, bool with_stdin, bool quiet = false) {
   std::vector<const gchar *> args;
   for (const auto &arg : argv) args.push_back(arg.c_str());
   args.push_back(nullptr);
   const auto flags =
       static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | (with_stdin ? G_SUBPROCESS_FLAGS_STDIN_PIPE : 0) |
                                     (quiet ? G_SUBPROCESS_FLAGS_STDERR_SILENCE : 0));
   sipcall::Owned<GError> error;
   process_ = sipcall::adopt(g_subprocess_newv(args.data(), flags, sipcall::out(error)));
   if (!process_) die("cannot run %s: %s", argv[0].c_str(), error->message);
   out_ = sipcall::adopt(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
   read_line();
 }
  ~Child() {
    // A line read still pending must not land in a Child that is gone.
    g_cancellable_cancel(reading_.get());
    g_subprocess_send_signal(process_.get(), SIGTERM);
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // The first number after `prefix` in a line that starts with it, or 0.
  long number_after(const std::string &prefix) const {
    for (const auto &line : lines_)
      if (line.text.compare(0, prefix.size(), prefix) == 0)
        return std::strtol(line.text.c_str() + prefix.size(), nullptr, 10);
    return 0;
  }
  size_t count(const std::string &prefix) const {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line &line) {
      return line.text.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  // When the newest line read was read; of those that start with `prefix`.
  gint64 last_line_at() const { return lines_.empty() ? 0 : lines_.back().read_at; }
  gint64 last_line_at(const std::string &prefix) const {
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
      if (line->text.compare(0, prefix.size(), prefix) == 0) return line->read_at;
    }
    return 0;
  }
  // The newest line that holds `part`, or "".
  std::string line_with(const std::string &part) const {
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
      if (line->text.find(part) != std::string::npos) return line->text;
    }
    return "";
  }
  pid_t pid() const {
    // GIO forgets the pid of a child that has ended already.
    const gchar *identifier = g_subprocess_get_identifier(process_.get());
    return identifier ? static_cast<pid_t>(g_ascii_strtoll(identifier, nullptr, 10)) : 0;
  }
  void write(const char *text) {
    GOutputStream *in = g_subprocess_get_stdin_pipe(process_.get());
    g_output_stream_write_all(in, text, std::char_traits<char>::length(text), nullptr, nullptr, nullptr);
    g_output_stream_flush(in, nullptr, nullptr);
  }

private:
  struct Line {
    gint64 read_at;
    std::string text;
  };
  void read_line() {
    g_data_input_stream_read_line_async(out_.get(), G_PRIORITY_DEFAULT, reading_.get(), on_line, this);
  }
  static void on_line(GObject *source, GAsyncResult *result, gpointer data) {
    // Cancelled or at its end, the child's output says nothing more, and a
    // cancelled read's Child may be gone.
    gchar *line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
    if (!line)
      return;
    auto *self = static_cast<Child *>(data);
    self->lines_.push_back({g_get_monotonic_time(), sipcall::adopt(line).get()});
    self->read_line();
  }
  sipcall::Owned<GSubprocess> process_;
  sipcall::Owned<GDataInputStream> out_;
  sipcall::Owned<GCancellable> reading_ = sipcall::adopt(g_cancellable_new());
  std::vector<Line> lines_;
};

// A baresip of ours on a free loopback port; its dying ends the bench.
struct Agent : harness::SipAgent {
  explicit Agent(const std::string &user)
      : SipAgent(user, [](const std::string &why) { die("a baresip of the bench %s", why.c_str()); }) {
    sipcall::Owned<GError> error;
    if (!start(sipcall::out(error)))
      die("cannot start baresip: %s", error->message);
    if (!ready(10000))
      die("baresip's control link did not come up");
  }
  size_t incoming() const { return seen("CALL_INCOMING"); }
  size_t closed() const { return seen("CALL_CLOSED"); }
  // One command and its response, in ms.
  double round_trip(const char *name, const std::string &params) {
    bool answered = false;
    const gint64 began = g_get_monotonic_time();
    command(name, params, [&](bool, const CtrlMessage &) { answered = true; });
    wait_until([&] { return answered; });
    return ms_since(began, g_get_monotonic_time());
  }
};

// A host with one door-bell action, on the plugin's system bus.
class Host {
public:
 explicit Host(const std::string &sip_uri, const std::string &account = "door") {
   sipcall::Owned<GError> error;
   node_.reset(tagwell_node_new_from_string(door_bell::kActionXml, -1, sipcall::out(error)));
   if (!node_) die("cannot build the configuration node: %s", error->message);
   auto parameters = door_bell::make_table({{"sip_uri", sip_uri}, {"sip_account_id", account}});
   auto setup = door_bell::make_table({{"SETUP_PARAMETER_ACTION_TYPE", "one_shot"}});
   plugin_ = plugin_create(node_.get(), parameters.get(), setup.get(), nullptr, nullptr, on_status, this,
                           sipcall::out(error));
   if (!plugin_) die("plugin_create refused the action: %s", error->message);
   plugin_initialize(plugin_);
 }
  ~Host() {
    plugin_destroy(plugin_);
    plugin_free(plugin_);
  }
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // Presses until one is not refused for want of the service: the plugin
  // sees it a few turns of the loop after it appears.
  void press_until_seen() {
    while (press() == PLUGIN_STATUS_ABORTED) {
      bool later = false;
      g_timeout_add_once(20, [](gpointer flag) { *static_cast<bool *>(flag) = true; }, &later);
      wait_until([&] { return later; });
    }
  }
  // One press, until its report; the report's status.
  gint press() {
    const unsigned target = reports_ + 1;
    plugin_start(plugin_);
    wait_until([&] { return reports_ >= target; });
    if (errors_ != 0)
      die("a press ended with an error");
    return last_status_;
  }
  gint64 last_report_at() const { return last_report_at_; }

private:
  static void on_status(gpointer data, gint status, GError *error) {
    auto *self = static_cast<Host *>(data);
    if (status != PLUGIN_STATUS_DONE && status != PLUGIN_STATUS_ABORTED)
      return;
    self->last_report_at_ = g_get_monotonic_time();
    self->last_status_ = status;
    self->reports_++;
    if (error) {
      if (status == PLUGIN_STATUS_DONE)
        self->errors_++;
      g_error_free(error);
    }
  }

  sipcall::Owned<TagwellNode> node_;
  SipCallPlugin *plugin_ = nullptr; // owned
  unsigned reports_ = 0;            // DONE and ABORTED
  unsigned errors_ = 0;             // DONE with an error
  gint last_status_ = -1;
  gint64 last_report_at_ = 0;
};

// One bare bus round trip to the service: Peer.Ping to its unique name, on
// the same shared system connection that the plugin uses.
class Ping {
public:
  explicit Ping(const char *bus_name) {
    sipcall::Owned<GError> error;
    connection_ = sipcall::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, sipcall::out(error)));
    if (!connection_)
      die("no system bus: %s", error->message);
    auto owner = sipcall::adopt(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", bus_name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        sipcall::out(error)));
    if (!owner)
      die("%s has no owner: %s", bus_name, error->message);
    const gchar *unique = nullptr;
    g_variant_get(owner.get(), "(&s)", &unique);
    unique_name_ = unique;
  }
  double round_trip() { return call("org.freedesktop.DBus.Peer", "Ping", "/", nullptr); }
  // A method of the service that it answers from its own main loop, at
  // once, without its SIP stack and whatever the calls: a Call from an
  // account it does not have.
  double refused_call() {
    return call(sipcall::contract::kInterface, "Call", sipcall::contract::kObjectPath,
                g_variant_new("(ss)", "sip:nobody@127.0.0.1", "none"));
  }

private:
  // `parameters` is floating, or null.
  double call(const char *interface, const char *method, const char *path, GVariant *parameters) {
    bool answered = false;
    const gint64 began = g_get_monotonic_time();
    gint64 ended = 0;
    struct Wait {
      bool *answered;
      gint64 *ended;
    } wait{&answered, &ended};
    g_dbus_connection_call(
        connection_.get(), unique_name_.c_str(), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *w = static_cast<Wait *>(data);
          *w->ended = g_get_monotonic_time();
          sipcall::Owned<GError> error;
          auto reply = sipcall::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result,
                                                                   sipcall::out(error)));
          *w->answered = true;
        },
        &wait);
    wait_until([&] { return answered; });
    return ms_since(began, ended);
  }

  sipcall::Owned<GDBusConnection> connection_;
  std::string unique_name_;
};

// ---------------------------------------------------------------------------

// The samples of one row: what is measured, and its baseline beside it.
struct Samples {
  std::vector<double> measured;
  std::vector<double> baseline;
};

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

std::string spread(const std::vector<double> &values) {
  return text("%.3f-%.3f", quantile(values, 0.25), quantile(values, 0.75));
}

// One line of the plot's CSV: the medians and quartiles of both sides.
void add_plot_line(std::FILE *plot, const char *press, const Samples &samples) {
  if (!plot)
    return;
  std::fprintf(plot, "%s", press);
  for (const auto *side : {&samples.measured, &samples.baseline})
    std::fprintf(plot, ",%.4f,%.4f,%.4f", bench::median(*side), quantile(*side, 0.25), quantile(*side, 0.75));
  std::fputc('\n', plot);
}

void add_row(bench::Table &table, const std::string &figure, const Samples &samples, const std::string &against) {
  const double measured = bench::median(samples.measured);
  const double baseline = bench::median(samples.baseline);
  table.add({figure, text("%.3f", measured), text("%.3f", baseline), bench::ratio(measured, baseline), against});
  table.add({"  quartiles, ms", spread(samples.measured), spread(samples.baseline), "", against});
}

// The packet filter's rows: a table loaded and deleted in this process's
// network namespace, as vevo-sip-filter.service loads and deletes it.
class Filter {
public:
  explicit Filter(std::string config_path) : config_(std::move(config_path)), ruleset_(config_ + ".nft") {}
  // vevo-sip --print-filter into a file, then nft -f: in ms.
  double load() {
    const gint64 began = g_get_monotonic_time();
    gchar *out = nullptr;
    gint status = 0;
    const gchar *print[] = {VEVO_SIP_PATH, "--print-filter", "--config", config_.c_str(), nullptr};
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(print), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
                      nullptr, &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr))
      die("vevo-sip --print-filter failed");
    auto ruleset = sipcall::adopt(out);
    if (!g_file_set_contents(ruleset_.c_str(), ruleset.get(), -1, nullptr))
      die("cannot write %s", ruleset_.c_str());
    run({"nft", "-f", ruleset_.c_str()});
    loaded_ = true;
    return ms_since(began, g_get_monotonic_time());
  }
  void unload() {
    run({"nft", "delete", "table", "inet", "vevo-sip"});
    loaded_ = false;
  }
  void set(bool loaded) {
    if (loaded && !loaded_)
      load();
    else if (!loaded && loaded_)
      unload();
  }
  // vevo-sip --check alone, what load() does before nft: in ms.
  double check() {
    const gint64 began = g_get_monotonic_time();
    run({VEVO_SIP_PATH, "--check", "--config", config_.c_str()});
    return ms_since(began, g_get_monotonic_time());
  }
  ~Filter() {
    if (loaded_)
      unload();
    g_unlink(ruleset_.c_str());
  }

private:
  static void run(std::vector<const gchar *> argv) {
    argv.push_back(nullptr);
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, nullptr, &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr))
      die("%s failed", argv[0]);
  }
  std::string config_;
  std::string ruleset_;
  bool loaded_ = false;
};

// Context switches of all a process's threads, voluntary and not, and its
// resident memory in kB, from /proc.
long context_switches(long pid) {
  long total = 0;
  auto dir = g_dir_open(text("/proc/%ld/task", pid).c_str(), 0, nullptr);
  if (!dir)
    die("process %ld is gone", pid);
  while (const gchar *task = g_dir_read_name(dir)) {
    gchar *status = nullptr;
    if (!g_file_get_contents(text("/proc/%ld/task/%s/status", pid, task).c_str(), &status, nullptr, nullptr))
      continue;
    auto owned = sipcall::adopt(status);
    for (const char *key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      const char *at = std::strstr(owned.get(), key);
      if (at)
        total += std::strtol(at + std::strlen(key), nullptr, 10);
    }
  }
  g_dir_close(dir);
  return total;
}
long resident_kb(long pid) {
  gchar *status = nullptr;
  if (!g_file_get_contents(text("/proc/%ld/status", pid).c_str(), &status, nullptr, nullptr))
    die("process %ld is gone", pid);
  auto owned = sipcall::adopt(status);
  const char *at = std::strstr(owned.get(), "VmRSS:");
  return at ? std::strtol(at + std::strlen("VmRSS:"), nullptr, 10) : 0;
}

// The presses of one round, made one way (in a host, or through the runner):
// each returns what it timed, in ms.
struct Presser {
  std::function<double()> call;   // press to INVITE at the far end, then waits for DONE
  std::function<double()> done;   // press to DONE
};

// Pairs: the measured side first in even rounds, the baseline in odd.
void pair(unsigned round, Samples &samples, const std::function<double()> &measured,
          const std::function<double()> &baseline) {
  if (round % 2 == 0) {
    samples.measured.push_back(measured());
    samples.baseline.push_back(baseline());
  } else {
    samples.baseline.push_back(baseline());
    samples.measured.push_back(measured());
  }
}

// ---------------------------------------------------------------------------

// Runs a command to its end; false if it could not run or failed.
bool run(const std::vector<std::string> &argv) {
  std::vector<gchar *> args;
  for (const auto &arg : argv) args.push_back(const_cast<gchar *>(arg.c_str()));
  args.push_back(nullptr);
  gint status = -1;
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  return g_spawn_sync(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
         g_spawn_check_wait_status(status, nullptr);
}

// A CA in DIR/ca.pem, and a certificate for 127.0.0.1 from it in
// DIR/cert.pem with its key, as the test bed makes the registrar's.
bool make_certificates(const std::string &dir) {
  const std::string extension = dir + "/ext";
  return g_file_set_contents(extension.c_str(), "subjectAltName=IP:127.0.0.1\n", -1, nullptr) &&
         run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
              dir + "/ca.pem", "-days", "1", "-subj", "/CN=bench CA"}) &&
         run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/csr.pem",
              "-subj", "/CN=127.0.0.1"}) &&
         run({"openssl", "x509", "-req", "-in", dir + "/csr.pem", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
              "-CAcreateserial", "-out", dir + "/cert.pem", "-days", "1", "-extfile", extension});
}

// A TLS far end that answers nothing: openssl's s_server, whose output is
// what it reads, a line at a time.
struct TlsFarEnd {
  explicit TlsFarEnd(const std::string &dir) : port(vevo::sip::pick_free_port(false)) {
    server = std::make_unique<Child>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", dir + "/cert.pem", "-key", dir + "/key.pem"},
        true, true);
    std::string why;
    wait_until([&] { return vevo::sip::loopback_listener_is(server->pid(), port, &why); });
  }
  size_t invites() const { return server->count("INVITE "); }
  guint16 port;
  std::unique_ptr<Child> server;
};

std::string text_path(pid_t pid, const char *name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The TLS far end at `port`: the flat on it, as the account dials it.
std::string sip_uri_at(guint16 port, const char *parameters) {
  return "sip:flat@127.0.0.1:" + std::to_string(port) + parameters;
}

// What a process and all its threads cost: its memory, in KiB, and its
// context switches.
struct ProcessMemory {
  long pss = 0;       // its pages, each shared one divided among those that map it
  long private_ = 0;  // its pages that no other process maps (Private_Clean and Private_Dirty)
};

ProcessMemory memory_of(pid_t pid) {
  gchar *text = nullptr;
  if (!g_file_get_contents(text_path(pid, "smaps_rollup").c_str(), &text, nullptr, nullptr))
    die("cannot read the memory of pid %d", static_cast<int>(pid));
  auto owned = sipcall::adopt(text);
  const auto field = [&](const char *key) {
    const gchar *at = std::strstr(text, key);
    return at ? std::atol(at + std::strlen(key)) : 0;
  };
  return {field("\nPss:"), field("\nPrivate_Clean:") + field("\nPrivate_Dirty:")};
}

unsigned long context_switches(pid_t pid) {
  unsigned long sum = 0;
  const std::string tasks = text_path(pid, "task");
  GDir *dir = g_dir_open(tasks.c_str(), 0, nullptr);
  if (!dir) die("cannot read the threads of pid %d", static_cast<int>(pid));
  while (const gchar *task = g_dir_read_name(dir)) {
    gchar *status = nullptr;
    if (!g_file_get_contents((tasks + "/" + task + "/status").c_str(), &status, nullptr, nullptr)) continue;
    auto owned = sipcall::adopt(status);
    for (const char *key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      if (const gchar *at = std::strstr(status, key)) sum += std::strtoul(at + std::strlen(key), nullptr, 10);
    }
  }
  g_dir_close(dir);
  return sum;
}

// The pid in vevo-sip's last line that holds `part`, "... (pid N)...".
pid_t pid_in(const Child &vevo, const std::string &part) {
  const std::string line = vevo.line_with(part);
  const size_t at = line.find("(pid ");
  if (at == std::string::npos) die("vevo-sip never said: %s", part.c_str());
  return static_cast<pid_t>(std::atoi(line.c_str() + at + 5));
}

// Over TLS: one vevo-sip, an account whose next hop is reached over TLS
// through its relay and one that dials over baresip's own TLS, each
// pressed by a host of its own, each calling a TLS far end of its own.
void measure_tls(bench::Table &table, const std::string &address, unsigned rounds, unsigned idle_s) {
  gchar *made = g_dir_make_tmp("sip-press-tls-XXXXXX", nullptr);
  if (!made) die("no folder for the TLS far ends");
  const std::string dir = sipcall::adopt(made).get();
  if (!make_certificates(dir)) die("openssl could not make the certificates");
  TlsFarEnd relayed_end(dir);
  TlsFarEnd direct_end(dir);
  guint16 relayed_port = 0;
  guint16 direct_port = 0;
  // Each account's SIP stack takes its port and the one above it.
  while (relayed_port == 0 || direct_port == 0 ||
         (relayed_port + 1 >= direct_port && direct_port + 1 >= relayed_port)) {
    relayed_port = vevo::sip::pick_free_port(true);
    direct_port = vevo::sip::pick_free_port(true);
  }
  const std::string relayed_at = "127.0.0.1:" + std::to_string(relayed_port);
  const std::string direct_at = "127.0.0.1:" + std::to_string(direct_port);
  const std::string config_path = dir + "/vevo.conf";
  const std::string config =
      "[sip]\nlisten=" + relayed_at + "\nca_file=" + dir + "/ca.pem\n" + "[account relayed]\naor=sip:door@" +
      relayed_at + "\noutbound=sip:127.0.0.1:" + std::to_string(relayed_end.port) + ";transport=tls\n" +
      "[account direct]\naor=sip:direct@" + direct_at + ";transport=tls\nlisten=" + direct_at + "\n";
  if (!g_file_set_contents(config_path.c_str(), config.c_str(), -1, nullptr))
    die("cannot write %s", config_path.c_str());

  Samples invite;
  ProcessMemory relay_memory, relayed_memory, direct_memory;
  unsigned long relay_switches = 0, relayed_switches = 0, direct_switches = 0;
  {
    Child vevo({VEVO_SIP_PATH, "--config", config_path, "--address", address}, false);
    wait_until([&] {
      return vevo.count("vevo: account direct: SIP stack ready") > 0 &&
             vevo.count("vevo: account relayed: SIP stack ready") > 0;
    });
    Host relayed(sip_uri_at(relayed_end.port, ""), "relayed");
    Host direct(sip_uri_at(direct_end.port, ";transport=tls"), "direct");
    const auto ended = [&] { return vevo.count("vevo: call with"); };
    // A call, timed to its INVITE at the far end, then hung up.
    const auto call = [&](Host &host, TlsFarEnd &end) {
      const size_t before = end.invites();
      const gint64 began = g_get_monotonic_time();
      if (host.press() != PLUGIN_STATUS_DONE) die("a press over TLS was refused");
      wait_until([&] { return end.invites() > before; });
      const double ms = ms_since(began, end.server->last_line_at("INVITE "));
      const size_t lines = ended();
      if (host.press() != PLUGIN_STATUS_DONE) die("a hang-up over TLS was refused");
      wait_until([&] { return ended() > lines; });
      return ms;
    };
    // The first call of each opens its TLS connection, which the others
    // keep; the next press hangs it up.
    for (Host *host : {&relayed, &direct}) {
      const size_t lines = ended();
      host->press_until_seen();
      host->press();
      wait_until([&] { return ended() > lines; });
    }
    const pid_t relay = pid_in(vevo, "account relayed: TLS relay to");
    const pid_t relayed_baresip = pid_in(vevo, "account relayed: baresip started");
    const pid_t direct_baresip = pid_in(vevo, "account direct: baresip started");
    const auto wait_s = [](unsigned seconds) {
      bool later = false;
      g_timeout_add_once(
          seconds * 1000, [](gpointer flag) { *static_cast<bool *>(flag) = true; }, &later);
      wait_until([&] { return later; });
    };
    // Idle, each with its TLS connection open, once the INVITEs that no
    // far end answered are over (Timer B, 32 s over TLS).
    bench::progress_step(text("idle for %u s", 35 + idle_s).c_str());
    wait_s(35);
    const unsigned long relay_before = context_switches(relay);
    const unsigned long relayed_before = context_switches(relayed_baresip);
    const unsigned long direct_before = context_switches(direct_baresip);
    wait_s(idle_s);
    relay_switches = context_switches(relay) - relay_before;
    relayed_switches = context_switches(relayed_baresip) - relayed_before;
    direct_switches = context_switches(direct_baresip) - direct_before;
    bench::progress_clear();

    bench::progress_step("presses over TLS");
    for (unsigned round = 0; round < rounds; round++) {
      bench::progress(round, rounds);
      pair(
          round, invite, [&] { return call(relayed, relayed_end); }, [&] { return call(direct, direct_end); });
    }
    bench::progress_clear();
    relay_memory = memory_of(relay);
    relayed_memory = memory_of(relayed_baresip);
    direct_memory = memory_of(direct_baresip);
  }
  for (const char *name : {"vevo.conf", "ext", "ca.key", "ca.pem", "ca.srl", "key.pem", "csr.pem", "cert.pem"})
    g_unlink((dir + "/" + name).c_str());
  g_rmdir(dir.c_str());

  table.section(
      text("Over TLS: the relay (stunnel) against baresip's own TLS, in one vevo-sip, %u interleaved pairs", rounds));
  const std::string own = "the same press from an account whose baresip speaks TLS itself";
  add_row(table, "press to INVITE at a TLS far end, through the account's relay, ms", invite, own);
  const std::string other = "the other account's baresip, which speaks TLS itself";
  const auto memory_rows = [&](const char *what, long ProcessMemory::*kind) {
    const long relay = relay_memory.*kind;
    const long account = relayed_memory.*kind + relay;
    const long baseline = direct_memory.*kind;
    table.add({text("the relay's memory: stunnel's %s, KiB", what), text("%ld", relay), text("%ld", baseline),
               bench::ratio(static_cast<double>(relay), static_cast<double>(baseline)), other});
    table.add({text("the account with its relay: its baresip's %s and stunnel's, KiB", what), text("%ld", account),
               text("%ld", baseline), bench::ratio(static_cast<double>(account), static_cast<double>(baseline)),
               other});
  };
  memory_rows("PSS", &ProcessMemory::pss);
  memory_rows("private memory", &ProcessMemory::private_);
  table.add({text("idle for %u s: context switches of stunnel, all its threads", idle_s), text("%lu", relay_switches),
             text("%lu", direct_switches), "", other});
  table.add({text("idle for %u s: context switches of the account's baresip and stunnel", idle_s),
             text("%lu", relayed_switches + relay_switches), text("%lu", direct_switches), "", other});
}

} // namespace

int main(int argc, char **argv) {
  gchar *csv_arg = nullptr;
  gchar *plot_csv_arg = nullptr;
  gint rounds = 30;
  gboolean filter_rows = FALSE;
  gint idle_seconds = 20;
  gint tls_idle_seconds = 30;
  gboolean no_tls = FALSE;
  const GOptionEntry entries[] = {
      {"csv", 0, 0, G_OPTION_ARG_FILENAME, &csv_arg, "Also append the rows to FILE as CSV", "FILE"},
      {"plot-csv", 0, 0, G_OPTION_ARG_FILENAME, &plot_csv_arg,
       "Write the presses' medians and quartiles to FILE, for bench/press.gp", "FILE"},
      {"rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "Interleaved rounds of presses (30)", "N"},
      {"filter", 0, 0, G_OPTION_ARG_NONE, &filter_rows,
       "Also measure the packet filter, loading it with nft: root, in a network namespace of its own", nullptr},
      {"idle-seconds", 0, 0, G_OPTION_ARG_INT, &idle_seconds,
       "With --filter: each window of idle context switches (20, the liveness period)", "S"},
      {"tls-idle-seconds", 0, 0, G_OPTION_ARG_INT, &tls_idle_seconds, "How long the TLS accounts' idle wake-ups are counted (30)",
       "S"},
      {"no-tls", 0, 0, G_OPTION_ARG_NONE, &no_tls, "Leave out the rows over TLS (which need stunnel4 and openssl)",
       nullptr},
      {},
  };
  auto options = sipcall::adopt(g_option_context_new("- a press over real SIP, on the wire and at the host"));
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  sipcall::Owned<GError> error;
  if (!g_option_context_parse(options.get(), &argc, &argv, sipcall::out(error)) || rounds < 1 || idle_seconds < 1 ||
      tls_idle_seconds < 1)
    bench::die_of_usage("%s (see --help)", error ? error->message : "--rounds, --idle-seconds and --tls-idle-seconds must be at least 1");
  auto csv = sipcall::adopt(csv_arg);
  auto plot_csv = sipcall::adopt(plot_csv_arg);
  bench::Watchdog watchdog;

  // The plugin's system bus, and the one Ping uses.
  auto bus = harness::Bus::start({}, sipcall::out(error));
  if (!bus)
    die("%s", error->message);
  const std::string address = bus->address();

  bench::UdpSink sink;
  const std::string far_end = sink.uri("flat");
  Agent flat("flat");     // rings the door for the answering presses
  Agent direct("direct"); // the baseline's door: the same setup as vevo-sip's baresip

  const guint16 door_port = vevo::sip::pick_free_port(true);
  gchar *folder = g_dir_make_tmp("sip-press-bench-XXXXXX", nullptr);
  if (!folder || door_port == 0)
    die("no folder or port for vevo-sip");
  const std::string config_path = std::string(sipcall::adopt(folder).get()) + "/vevo.conf";
  const std::string door = "127.0.0.1:" + std::to_string(door_port);
  const std::string door_uri = "sip:door@" + door;
  // The filter names the control port, and takes the far ends' SIP from their address.
  const std::string filter_lines =
      filter_rows ? "control=127.0.0.1:" + std::to_string(vevo::sip::pick_free_port(false)) + "\n" : "";
  const std::string config = "[sip]\nlisten=" + door + "\n" + filter_lines + "[account door]\naor=" + door_uri + "\n" +
                             (filter_rows ? "sip_sources=127.0.0.1\n" : "");
  if (!g_file_set_contents(config_path.c_str(), config.c_str(), -1, nullptr))
    die("cannot write %s", config_path.c_str());

  {
    Child vevo({VEVO_SIP_PATH, "--config", config_path, "--address", address}, false);
    wait_until([&] { return vevo.count("vevo: SIP stack ready") > 0; });
    Host host(far_end);
    host.press_until_seen();
    host.press(); // hangs that first call up
    Ping ping(sipcall::contract::kBusName);
    Child runner({SIPCALL_RUNNER_PATH, "--no-timestamps", "--bus", address, "--plugin", SIPCALL_PLUGIN_PATH,
                  "--config", DOOR_BELL_XML, "--param", "sip_uri=" + far_end, "--param", "sip_account_id=door",
                  "--wait-service"},
                 true);
    wait_until([&] { return runner.count("status INITIALIZED") > 0; });

    // What vevo-sip's transcript says once a call has ended, and once one rings.
    const auto ended = [&] { return vevo.count("vevo: call with"); };
    const auto rang = [&] { return vevo.count("vevo: incoming call from"); };
    const auto wait_ended = [&](size_t before) { wait_until([&] { return ended() > before; }); };

    Presser in_host{
        [&] {
          const unsigned before = sink.invites();
          const gint64 began = g_get_monotonic_time();
          if (host.press() != PLUGIN_STATUS_DONE)
            die("a press was refused");
          wait_until([&] { return sink.invites() > before; });
          return ms_since(began, sink.last_invite_at());
        },
        [&] {
          const gint64 began = g_get_monotonic_time();
          if (host.press() != PLUGIN_STATUS_DONE)
            die("a press was refused");
          return ms_since(began, host.last_report_at());
        }};
    size_t runner_done = 0;
    const auto runner_press = [&] {
      const gint64 began = g_get_monotonic_time();
      runner.write("\n");
      ++runner_done;
      wait_until([&] { return runner.count("status DONE") >= runner_done; });
      return ms_since(began, runner.last_line_at());
    };
    Presser through_runner{
        [&] {
          const unsigned before = sink.invites();
          const gint64 began = g_get_monotonic_time();
          runner_press();
          wait_until([&] { return sink.invites() > before; });
          return ms_since(began, sink.last_invite_at());
        },
        runner_press};

    // The baselines.
    // `selected`: after the account's selection, as a backend of several
    // accounts dials; vevo-sip's backends have one each, and skip it.
    const auto direct_dial = [&](bool selected) {
      const unsigned before = sink.invites();
      const size_t closed = direct.closed();
      const gint64 began = g_get_monotonic_time();
      if (selected)
        direct.round_trip("uafind", direct.aor());
      direct.command("dial", far_end);
      wait_until([&] { return sink.invites() > before; });
      const double ms = ms_since(began, sink.last_invite_at());
      direct.command("hangup");
      wait_until([&] { return direct.closed() > closed; });
      return ms;
    };
    // One bus round trip through vevo-sip's main loop, as every method of
    // its interface takes; Ping is answered by its connection's own thread
    // and never reaches the service.
    const auto bare = [&] { return ping.refused_call(); };
    // baresip's own accept, straight over its control port.
    const auto direct_accept = [&] {
      const size_t rung = direct.incoming();
      const size_t closed = direct.closed();
      flat.command("dial", direct.aor());
      wait_until([&] { return direct.incoming() > rung; });
      const double ms = direct.round_trip("accept", "");
      flat.command("hangup");
      wait_until([&] { return direct.closed() > closed; });
      return ms;
    };

    struct Rows {
      Samples invite;       // press to INVITE / direct dial + one bus round trip
      Samples invite_dial;  // press to INVITE / direct dial alone
      Samples call;         // press to DONE, a call / bus round trip
      Samples hang_up;
      Samples answer;
    };
    Rows host_rows;
    Rows runner_rows;
    Samples selection; // one control-link round trip, the uafind a call adds, against a bus round trip
    Samples method;    // a method answered by vevo-sip's main loop, against Ping
    Samples accept;    // baresip's accept, against the uafind round trip
    Samples skipped;   // a dial after a uafind, against the dial alone that a one-account call sends

    const auto one_round = [&](unsigned round, Presser &presser, Rows &rows) {
      // A call, its INVITE timed on the wire; then its DONE, timed apart.
      double dial_ms = 0;
      pair(round, rows.invite, presser.call, [&] {
        dial_ms = direct_dial(false);
        return dial_ms + bare();
      });
      rows.invite_dial.measured.push_back(rows.invite.measured.back());
      rows.invite_dial.baseline.push_back(dial_ms);
      // The call is placed: the next press hangs it up.
      size_t before = ended();
      pair(round, rows.hang_up, presser.done, bare);
      wait_ended(before);
      // A call from the flat rings: the next press answers it.
      const size_t rung = rang();
      flat.command("dial", door_uri);
      wait_until([&] { return rang() > rung; });
      pair(round, rows.answer, presser.done, bare);
      before = ended();
      flat.command("hangup");
      wait_ended(before);
      // Nothing is active: a press calls, timed to its DONE.
      pair(round, rows.call, presser.done, bare);
      before = ended();
      pair(round, rows.hang_up, presser.done, bare);
      wait_ended(before);
    };

    bench::progress_step("presses over SIP");
    for (unsigned round = 0; round < static_cast<unsigned>(rounds); round++) {
      bench::progress(round, static_cast<unsigned>(rounds));
      one_round(round, in_host, host_rows);
      one_round(round + 1, through_runner, runner_rows);
      const auto uafind = [&] { return direct.round_trip("uafind", direct.aor()); };
      pair(round, selection, uafind, bare);
      pair(round, method, bare, [&] { return ping.round_trip(); });
      pair(round, accept, direct_accept, uafind);
      pair(round, skipped, [&] { return direct_dial(true); }, [&] { return direct_dial(false); });
    }
    bench::progress_clear();

    // The filter's rows, loaded against not, in alternating rounds.
    Samples filtered_invite;
    Samples filtered_switches;
    Samples filtered_memory;
    Samples load;
    if (filter_rows) {
      Filter filter(config_path);
      const long vevo_pid = vevo.pid();
      const long baresip_pid = vevo.number_after("vevo: baresip started (pid ");
      if (baresip_pid == 0)
        die("no baresip pid in vevo-sip's transcript");
      const auto idle_for = [&](guint ms) {
        bool later = false;
        g_timeout_add_once(ms, [](gpointer flag) { *static_cast<bool *>(flag) = true; }, &later);
        wait_until([&] { return later; });
      };
      // A load or a deletion runs two programs: each press waits until
      // they are well over, so that neither side pays for them.
      const auto invite_with = [&](bool loaded) {
        filter.set(loaded);
        idle_for(50);
        const double ms = in_host.call();
        const size_t before = ended();
        in_host.done();
        wait_ended(before);
        return ms;
      };
      bench::progress_step("presses with and without the packet filter");
      for (unsigned round = 0; round < static_cast<unsigned>(rounds); round++) {
        bench::progress(round, static_cast<unsigned>(rounds));
        pair(round, filtered_invite, [&] { return invite_with(true); }, [&] { return invite_with(false); });
        pair(round, load, [&] {
          filter.set(false);
          return filter.load();
        }, [&] { return filter.check(); });
      }
      bench::progress_clear();
      bench::progress_step("idle, with and without the packet filter");
      // The presses' INVITEs and CANCELs to the far end, which answers
      // nothing, are sent again until their transactions time out, 64 T1 =
      // 32 s after the last: the door is idle only after that.
      idle_for(35000);
      for (unsigned window = 0; window < 2; window++) {
        for (const bool loaded : {window == 0, window != 0}) {
          filter.set(loaded);
          idle_for(1000);
          const long before = context_switches(vevo_pid) + context_switches(baresip_pid);
          idle_for(static_cast<guint>(idle_seconds) * 1000);
          const double switches =
              static_cast<double>(context_switches(vevo_pid) + context_switches(baresip_pid) - before);
          const double kb = static_cast<double>(resident_kb(vevo_pid) + resident_kb(baresip_pid));
          (loaded ? filtered_switches.measured : filtered_switches.baseline).push_back(switches);
          (loaded ? filtered_memory.measured : filtered_memory.baseline).push_back(kb);
        }
      }
      bench::progress_clear();
    }

    std::FILE *csv_out = nullptr;
    if (csv && !(csv_out = std::fopen(csv.get(), "a")))
      die("cannot append to %s", csv.get());
    bench::Table table(stdout, csv_out);
    const std::string dial_and_trip = "a dial straight to baresip's control port, plus one bus round trip";
    const std::string dial_alone = "a dial straight to baresip's control port";
    const std::string trip = "one bus round trip through vevo-sip (a Call it refuses at once)";
    table.section(text("Real calls: a press over SIP on loopback, medians of %d interleaved pairs", rounds));
    add_row(table, "press to INVITE at the far end's UDP socket (host, plugin, bus, vevo-sip, baresip), ms",
            host_rows.invite, dial_and_trip);
    add_row(table, "press to INVITE, against the dial alone, ms", host_rows.invite_dial, dial_alone);
    add_row(table, "press to DONE, a call, ms", host_rows.call, trip);
    add_row(table, "press to DONE, a hang-up, ms", host_rows.hang_up, trip);
    add_row(table, "press to DONE, an answer, ms", host_rows.answer, trip);
    add_row(table, "the call's account selection (uafind), one control-link round trip, ms", selection, trip);
    add_row(table, "the selection a one-account call skips: uafind, then dial, to INVITE, straight to baresip, ms",
            skipped, dial_alone);
    add_row(table, "the same round trip, against Peer.Ping answered by its connection's thread, ms", method,
            "one Peer.Ping to vevo-sip's unique name");
    add_row(table, "baresip's own accept, sent straight to its control port, ms", accept,
            "one control-link round trip (uafind)");
    table.section(text("Real calls through sipcall-runner: stdin to stdout, medians of %d interleaved pairs", rounds));
    add_row(table, "press to INVITE at the far end's UDP socket, ms", runner_rows.invite, dial_and_trip);
    add_row(table, "press to DONE, a call, ms", runner_rows.call, trip);
    add_row(table, "press to DONE, a hang-up, ms", runner_rows.hang_up, trip);
    add_row(table, "press to DONE, an answer, ms", runner_rows.answer, trip);
    if (filter_rows) {
      const std::string without = "the same without the filter loaded";
      table.section(text("The packet filter (vevo-sip --print-filter, loaded with nft), medians of %d pairs", rounds));
      add_row(table, "press to INVITE at the far end's UDP socket, filter loaded, ms", filtered_invite, without);
      add_row(table, "loading it: vevo-sip --print-filter, then nft -f, ms", load,
              "vevo-sip --check alone, the same configuration");
      table.section(text("The packet filter, idle: two windows of %d s each way", idle_seconds));
      add_row(table, "context switches of vevo-sip and baresip, filter loaded", filtered_switches, without);
      add_row(table, "resident memory of vevo-sip and baresip, filter loaded, kB", filtered_memory, without);
    }
    if (csv_out)
      std::fclose(csv_out);

    std::FILE *plot = nullptr;
    if (plot_csv && !(plot = std::fopen(plot_csv.get(), "w")))
      die("cannot write %s", plot_csv.get());
    if (plot) {
      std::fprintf(plot, "press,measured,measured_q1,measured_q3,baseline,baseline_q1,baseline_q3\n");
      add_plot_line(plot, "INVITE on the wire", host_rows.invite);
      add_plot_line(plot, "DONE: call", host_rows.call);
      add_plot_line(plot, "DONE: hang-up", host_rows.hang_up);
      add_plot_line(plot, "DONE: answer", host_rows.answer);
      add_plot_line(plot, "runner DONE: call", runner_rows.call);
      add_plot_line(plot, "runner DONE: hang-up", runner_rows.hang_up);
      add_plot_line(plot, "runner DONE: answer", runner_rows.answer);
      std::fclose(plot);
    }
  }
  g_unlink(config_path.c_str());
  g_rmdir(config_path.substr(0, config_path.rfind('/')).c_str());

  if (no_tls) return 0;
  for (const char *program : {vevo::sip::kRelayProgram, "openssl"}) {
    if (!sipcall::adopt(g_find_program_in_path(program))) {
      std::fprintf(stderr, "sip-press-bench: no %s: no rows over TLS\n", program);
      return 0;
    }
  }
  std::FILE *csv_out = nullptr;
  if (csv && !(csv_out = std::fopen(csv.get(), "a"))) die("cannot append to %s", csv.get());
  bench::Table table(stdout, csv_out);
  measure_tls(table, address, static_cast<unsigned>(rounds), static_cast<unsigned>(tls_idle_seconds));
  if (csv_out) std::fclose(csv_out);
  return 0;
}
