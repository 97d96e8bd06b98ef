// The action's whole life over the real bus: each input is a short program
// of host calls and call-service behaviour (any reply code, D-Bus errors,
// replies held back, the service giving up and taking back its name), run
// against one instance by a host that checks every report as it comes and
// the instance once everything has settled.
//
// Input layout: an options byte (bit 0 alternate_call_terminate, bit 1 the
// host frees inside the DESTROYED report, bit 2 it starts before the
// service is seen), then up to kMaxEvents events, each an event byte and
// that event's own bytes.
#include "common/contract.h"
#include "fuzz/bus_rig.h"
#include "fuzz/byte_reader.h"
#include "instance/probe.h"
#include "korvo.h"
#include "tagwell-xml.h"
#include "testing/main_context.h"

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

namespace {

using sipcall::Owned;

constexpr int kMaxEvents = 48;

[[noreturn]] void violated(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "requests_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  __builtin_trap();
}

fuzz::BusRig *rig;

// ---------------------------------------------------------------------------
// Log lines

struct Logged {
  unsigned failed_follow_ups = 0; // warnings of a failed "TerminateActiveCalls" or "Answer"
} logged;

void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  const std::string text = message;
  // A GLib warning or critical is a bad argument somewhere; GLib's debug
  // chatter is not. The plugin's own lines are request failures, and
  // nothing else can happen with the bus up.
  if (domain != nullptr) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
      violated("a log line of another domain", std::string(domain) + ": " + text);
    return;
  }
  if ((level & G_LOG_LEVEL_MASK) != G_LOG_LEVEL_WARNING)
    violated("a log line above warning", text);
  if (text.rfind("Failed to finish TerminateActiveCall action (", 0) == 0 ||
      text.rfind("Failed to finish AnswerRingingCall action (", 0) == 0) {
    logged.failed_follow_ups++;
  } else if (text.rfind("Failed to finish make call action (", 0) != 0) {
    violated("an unknown log line", text);
  }
}

// ---------------------------------------------------------------------------
// The host

enum class Inside { kNothing, kInitialize, kValidate, kStart, kStop, kAbort, kDestroy };

struct Host {
  SipCallPlugin *plugin = nullptr; // null once freed
  Inside inside = Inside::kNothing;
  bool free_inside_destroyed = false;
  bool destroy_requested = false;
  bool freed_early = false;    // freed with requests outstanding
  unsigned refused = 0;        // starts refused from inside plugin_start
  unsigned starts_out = 0;     // starts that sent a "Call"
  unsigned finals = 0;         // DONE, or DESTROYED in the place of one
  unsigned done_with_error = 0;
  unsigned destroyed = 0;
};

Host host;

std::string describe(gint status, const GError *error) {
  std::string text = "status " + std::to_string(status);
  if (error != nullptr)
    text += std::string(" error ") + g_quark_to_string(error->domain) + " " + std::to_string(error->code) + " " +
            (error->message ? error->message : "");
  return text;
}

void expect_report(gint status, const GError *error, gint expected) {
  if (status != expected || error != nullptr)
    violated("an unexpected report", describe(status, error) + ", expected status " + std::to_string(expected));
}

void free_instance() { plugin_free(std::exchange(host.plugin, nullptr)); }

void on_destroyed() {
  if (++host.destroyed > 1)
    violated("DESTROYED reported twice");
  if (!host.destroy_requested)
    violated("DESTROYED without plugin_destroy");
  if (sipcall::probe::requests_outstanding(host.plugin) != 0 || plugin_check_running(host.plugin))
    violated("DESTROYED with requests outstanding");
  if (host.free_inside_destroyed)
    free_instance();
}

void on_status(gpointer data, gint status, GError *raw) {
  Owned<GError> error(raw); // the host's now
  if (data != &host)
    violated("a report with other user data");
  if (host.plugin == nullptr)
    violated("a report after plugin_free", describe(status, error.get()));

  switch (host.inside) {
  case Inside::kInitialize:
    return expect_report(status, error.get(), PLUGIN_STATUS_INITIALIZED);
  case Inside::kValidate:
    return expect_report(status, error.get(), PLUGIN_STATUS_VALIDATED);
  case Inside::kStop:
    return expect_report(status, error.get(), PLUGIN_STATUS_STOPPED);
  case Inside::kAbort:
    return expect_report(status, error.get(), PLUGIN_STATUS_ABORTED);
  case Inside::kStart:
    if (status != PLUGIN_STATUS_ABORTED || !error || error->domain != korvo_error_quark() || error->code != sipcall::contract::kServiceNotRunning ||
        g_strcmp0(error->message, "vevo not started") != 0)
      violated("plugin_start reported other than a refusal", describe(status, error.get()));
    host.refused++;
    return;
  case Inside::kDestroy:
    expect_report(status, error.get(), PLUGIN_STATUS_DESTROYED);
    return on_destroyed();
  case Inside::kNothing:
    break;
  }

  // From the main loop: a completion that finishes a run.
  if (status == PLUGIN_STATUS_DESTROYED) {
    if (error)
      violated("DESTROYED with an error", describe(status, error.get()));
    host.finals++;
    return on_destroyed();
  }
  if (status != PLUGIN_STATUS_DONE)
    violated("a completion reported other than DONE or DESTROYED", describe(status, error.get()));
  if (plugin_check_running(host.plugin))
    violated("running inside a DONE report");
  if (error) {
    // Only a follow-up's own failure reaches the host, and a follow-up
    // always goes out.
    if (error->domain == korvo_error_quark())
      violated("DONE with a host error", describe(status, error.get()));
    host.done_with_error++;
  }
  host.finals++;
}

// Runs one entry point, attributing what it reports at once.
template <typename Call> void enter(Inside inside, Call call) {
  host.inside = inside;
  call(host.plugin);
  host.inside = Inside::kNothing;
}

// ---------------------------------------------------------------------------
// Events

const char *const kMethods[] = {"Call", "TerminateActiveCalls", "Answer"};
const char *const kDBusErrors[] = {
    "org.freedesktop.DBus.Error.Failed",         // code 0
    "org.freedesktop.DBus.Error.ServiceUnknown", // code 2, as a call already active
    "org.freedesktop.DBus.Error.NameHasNoOwner", // code 3
    "org.freedesktop.DBus.Error.NoReply",        // code 4, as a call ringing
    "org.freedesktop.DBus.Error.AccessDenied",
    SIPCALL_BUS_NAME ".Error.Unknown", // no GError of its own
};

void script(fuzz::ByteReader &in) {
  const std::string method = kMethods[in.pick(std::size(kMethods))];
  const bool hold = in.flag();
  switch (in.pick(4)) {
  case 0:
    return rig->script(method, "normal", 0, "", hold);
  case 1:
    return rig->script(method, "ok", 0, "", hold);
  case 2: {
    // Small codes are the ones acted on; any other gint must do no harm.
    const gint32 code = in.flag() ? in.int32() : static_cast<gint32>(in.pick(12)) - 2;
    return rig->script(method, "error", code, in.flag() ? "scripted" : "", hold);
  }
  default:
    return rig->script(method, "dbus-error", 0, kDBusErrors[in.pick(std::size(kDBusErrors))], hold);
  }
}

void start() {
  const guint pending = sipcall::probe::requests_outstanding(host.plugin);
  const unsigned refused = host.refused;
  enter(Inside::kStart, plugin_start);
  if (host.plugin == nullptr)
    return;
  if (host.refused != refused) {
    if (sipcall::probe::requests_outstanding(host.plugin) != pending)
      violated("a refused start counted a request");
    return;
  }
  if (sipcall::probe::requests_outstanding(host.plugin) != pending + 1 || !plugin_check_running(host.plugin))
    violated("a start that went out is not counted");
  host.starts_out++;
}

void destroy() {
  const guint pending = sipcall::probe::requests_outstanding(host.plugin);
  const unsigned destroyed = host.destroyed;
  host.destroy_requested = true;
  enter(Inside::kDestroy, plugin_destroy);
  if ((pending == 0) != (host.destroyed != destroyed))
    violated(pending == 0 ? "no DESTROYED at once with nothing outstanding" : "DESTROYED at once with requests out");
}

void run_event(fuzz::ByteReader &in) {
  const unsigned event = in.pick(12);
  // Host calls need an instance; the service's events go on without one.
  if (event <= 5 && host.plugin == nullptr)
    return;
  switch (event) {
  case 0:
  case 1: // twice as likely as the others
    return start();
  case 2:
    return enter(Inside::kStop, plugin_stop);
  case 3:
    return enter(Inside::kAbort, plugin_abort);
  case 4:
    return enter(Inside::kValidate, plugin_validate);
  case 5:
    return destroy();
  case 6:
    return script(in);
  case 7:
    rig->control("ReleaseHeld");
    return;
  case 8:
    return rig->settle();
  case 9:
    rig->control("Ring");
    return;
  case 10:
    return rig->set_present(!rig->present());
  default:
    if (host.plugin != nullptr) {
      host.freed_early = sipcall::probe::requests_outstanding(host.plugin) != 0;
      free_instance();
    }
    return;
  }
}

// ---------------------------------------------------------------------------
// The end of an input

// Lets every held reply go and everything settle; a live instance must
// then have nothing outstanding.
void drain() {
  for (int round = 0; round < 10; round++) {
    rig->settle("ReleaseHeld");
    if (host.destroyed != 0 && host.plugin != nullptr)
      free_instance();
    if (host.plugin != nullptr ? sipcall::probe::requests_outstanding(host.plugin) == 0 : round > 0)
      return;
  }
  violated("requests still outstanding once every reply was released");
}

void check_settled() {
  if (host.plugin != nullptr) {
    if (plugin_check_running(host.plugin))
      violated("running with nothing outstanding");
    if (host.destroy_requested)
      violated("plugin_destroy never reported DESTROYED");
  }
  // Every start that went out ends in exactly one final report, unless the
  // host freed the instance under it.
  if (host.freed_early ? host.finals > host.starts_out : host.finals != host.starts_out)
    violated("final reports do not match the starts",
             std::to_string(host.finals) + " reports, " + std::to_string(host.starts_out) + " starts");
  if (host.done_with_error > 0 && host.done_with_error > rig->follow_ups_received())
    violated("DONE carried more errors than follow-ups were sent");
  if (host.done_with_error > logged.failed_follow_ups)
    violated("DONE carried an error whose follow-up was not logged as failed");
}

std::unique_ptr<TagwellNode, void (*)(TagwellNode *)> action_node() {
  return {tagwell_node_new_from_string("<action><plugin/><sofile/></action>", -1, nullptr), tagwell_node_free};
}

SipCallPlugin *create(bool alternate) {
  auto node = action_node();
  Owned<GHashTable> parameters(g_hash_table_new(g_str_hash, g_str_equal));
  Owned<GHashTable> setup(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(parameters.get(), const_cast<gchar *>("sip_uri"), const_cast<gchar *>("sip:door@example.org"));
  g_hash_table_insert(parameters.get(), const_cast<gchar *>("alternate_call_terminate"),
                      const_cast<gchar *>(alternate ? "1" : "0"));
  g_hash_table_insert(setup.get(), const_cast<gchar *>("SETUP_PARAMETER_ACTION_TYPE"), const_cast<gchar *>("one_shot"));
  SipCallPlugin *plugin =
      plugin_create(node.get(), parameters.get(), setup.get(), nullptr, nullptr, on_status, &host, nullptr);
  if (plugin == nullptr)
    violated("creation refused");
  return plugin;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_default_handler(on_log, nullptr);
  rig = new fuzz::BusRig(); // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rig->set_present(true);
  rig->settle("Reset");
  host = Host{};
  logged = Logged{};

  fuzz::ByteReader in(data, size);
  const uint8_t options = in.byte();
  host.free_inside_destroyed = options & 2;
  host.plugin = create(options & 1);
  enter(Inside::kInitialize, plugin_initialize);
  if (!(options & 4) && !harness::iterate_until([] { return sipcall::probe::service_seen(host.plugin); }, 5000))
    violated("the service was never seen");

  for (int i = 0; i < kMaxEvents && !in.empty(); i++) {
    run_event(in);
    if (host.destroyed != 0 && host.plugin != nullptr)
      free_instance();
  }
  drain();
  check_settled();
  if (host.plugin != nullptr)
    free_instance();
  return 0;
}
