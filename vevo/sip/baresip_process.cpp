#include "baresip_process.h"

#include "baresip_dialect.h"
#include "child_process.h"
#include "common/printable.h"
#include "listener_owner.h"
#include "sip_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vevo::sip {

namespace {

// A loopback socket of `type` bound to `port` (0: any), or -1.
int bind_loopback(int type, guint16 port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

guint16 bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// baresip's modules lie beside its executable, in PREFIX/lib/baresip/modules.
std::string module_path(const std::string &executable) {
  auto program = sipcall::adopt(g_find_program_in_path(executable.c_str()));
  if (program) {
    auto resolved = sipcall::adopt(g_canonicalize_filename(program.get(), nullptr));
    if (gchar *target = g_file_read_link(resolved.get(), nullptr)) {
      auto dir = sipcall::adopt(g_path_get_dirname(resolved.get()));
      resolved = sipcall::adopt(g_canonicalize_filename(sipcall::adopt(target).get(), dir.get()));
    }
    auto bin = sipcall::adopt(g_path_get_dirname(resolved.get()));
    auto modules = sipcall::adopt(g_build_filename(bin.get(), "..", "lib", "baresip", "modules", nullptr));
    if (g_file_test(modules.get(), G_FILE_TEST_IS_DIR)) {
      return sipcall::adopt(g_canonicalize_filename(modules.get(), nullptr)).get();
    }
  }
  return "/usr/lib/baresip/modules";
}

// "<sip:door@host>;auth_pass=…" names its account by what is in brackets.
std::string account_named(const std::string &line) { return line.substr(0, line.find('>') + 1); }

}  // namespace

// A control port picked as one of baresip's SIP ports is theirs, and
// still passes for baresip's, so every command would go to its SIP stack,
// which drops the link at once, for ever; a relay's port, as much.
guint16 pick_port_beside(const std::string &listen, const std::vector<guint16> &taken) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const guint16 port = pick_free_port(false);
    if (port == 0) return 0;
    if (!is_sip_stack_port(port, listen) && std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
  }
  return 0;
}

std::string baresip_module_path(const std::string &executable) { return module_path(executable); }

guint16 pick_free_port(bool sip_pair) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int first = bind_loopback(sip_pair ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (first < 0) return 0;
    const guint16 port = bound_port(first);
    bool free = port != 0 && (!sip_pair || port < 65535);
    int others[2] = {-1, -1};
    if (free && sip_pair) {
      others[0] = bind_loopback(SOCK_STREAM, port);
      others[1] = bind_loopback(SOCK_STREAM, static_cast<guint16>(port + 1));
      free = others[0] >= 0 && others[1] >= 0;
    }
    for (int fd : others) {
      if (fd >= 0) close(fd);
    }
    close(first);
    if (free) return port;
  }
  return 0;
}

// ---------------------------------------------------------------------------

BaresipProcess::BaresipProcess(BaresipSetup setup, Events events)
    : setup_(std::move(setup)), events_(std::move(events)), cancellable_(sipcall::adopt(g_cancellable_new())) {}

BaresipProcess::~BaresipProcess() {
  g_cancellable_cancel(cancellable_.get());
  candidate_.reset();
  ctrl_.reset();
  if (process_ && !exited_) {
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
}

// The accounts file stays empty: the accounts come over the control link,
// so that no password is ever on disk, not even after a crash.
bool BaresipProcess::write_folder(guint16 ctrl_port, GError **error) {
  if (!folder_.make(setup_.parent_dir, error)) return false;
  const std::string config = config_text({setup_.listen, setup_.ca_file, setup_.ringing_within_s,
                                          module_path(setup_.executable), setup_.media, ctrl_port});
  return folder_.write("config", config.c_str(), error) && folder_.write("accounts", "", error);
}

bool BaresipProcess::start(GError **error) {
  std::vector<guint16> relay_ports;
  for (const RelaySetup &relay : setup_.relays) relay_ports.push_back(relay.port);
  ctrl_port_ = setup_.ctrl_port != 0 ? setup_.ctrl_port : pick_port_beside(setup_.listen, relay_ports);
  if (ctrl_port_ == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "no free loopback port for ctrl_tcp");
    return false;
  }
  if (!write_folder(ctrl_port_, error) || !start_relays(error)) return false;

  auto launcher = sipcall::adopt(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
  g_subprocess_launcher_set_child_setup(launcher.get(), die_with_parent, nullptr, nullptr);
  process_ = sipcall::adopt(g_subprocess_launcher_spawn(launcher.get(), error, setup_.executable.c_str(), "-f",
                                                        folder_.path().c_str(), nullptr));
  if (!process_) return false;

  g_subprocess_wait_async(process_.get(), cancellable_.get(), on_exited, this);
  pid_ = child_pid(process_.get());
  if (events_.started) events_.started(pid_);
  connect_deadline_ = g_get_monotonic_time() + static_cast<gint64>(setup_.connect_within_ms) * 1000;
  try_connect();
  return true;
}

bool BaresipProcess::start_relays(GError **error) {
  for (const RelaySetup &relay : setup_.relays) {
    TlsRelay::Events events;
    events.failed = [this, account = relay.account](const std::string &why) {
      if (events_.relay_failed) events_.relay_failed(account, why);
    };
    events.ended = [this](const std::string &why) { on_relay_ended(why); };
    relays_.push_back(std::make_unique<TlsRelay>(relay, std::move(events)));
    if (!relays_.back()->start(&folder_, error)) {
      relays_.clear();
      return false;
    }
    say("TLS relay to " + relay.target.shown() + " started (pid " + std::to_string(relays_.back()->pid()) +
        ") on 127.0.0.1:" + std::to_string(relay.port));
  }
  return true;
}

bool BaresipProcess::relays_listen(std::string *why) const {
  for (const auto &relay : relays_) {
    std::string not_yet;
    if (relay->listening(&not_yet)) continue;
    *why = "the TLS relay does not listen yet: " + not_yet;
    return false;
  }
  return true;
}

// What baresip sends to a relay that is gone goes nowhere: the run ends,
// and the next one starts with relays anew.
void BaresipProcess::on_relay_ended(const std::string &why) {
  if (exited_) return;
  relay_ended_ = "its TLS relay " + why;
  say("the TLS relay " + why + "; baresip is killed");
  kill();
}

void BaresipProcess::kill() {
  if (running()) g_subprocess_force_exit(process_.get());
}

void BaresipProcess::stop(guint within_ms) {
  if (!running() || stopping_) return;
  stopping_ = true;
  liveness_timer_.clear();
  // baresip ends its calls on SIGTERM as on quit.
  if (ctrl_ && ctrl_->open()) {
    ctrl_->send("quit", "", [](bool, const CtrlMessage &) {}, within_ms);
  } else {
    g_subprocess_send_signal(process_.get(), SIGTERM);
  }
  stop_timer_ = sipcall::SourceId(g_timeout_add(within_ms, on_stop_overdue, this));
}

gboolean BaresipProcess::on_stop_overdue(gpointer data) {
  auto *self = static_cast<BaresipProcess *>(data);
  self->stop_timer_.released();
  self->kill();
  return G_SOURCE_REMOVE;
}

void BaresipProcess::say(const std::string &line) {
  if (events_.note) events_.note(line);
}

// ctrl_tcp takes one connection at a time and drops the one it had for a
// newcomer: any local user who connects takes our link. baresip lives on,
// with its calls, so the link is made anew (which drops the newcomer's in
// turn); baresip is stopped only when that does not succeed in time.
void BaresipProcess::on_link_closed(const std::string &why) {
  if (exited_ || stopping_) return;
  liveness_timer_.clear();
  say("the control link to baresip ended (" + why + "); making it anew");
  connect_deadline_ = g_get_monotonic_time() + static_cast<gint64>(setup_.connect_within_ms) * 1000;
  retry_timer_ = sipcall::SourceId(g_timeout_add(setup_.connect_retry_ms, on_retry, this));
}

// ---------------------------------------------------------------------------

// Whoever listens first on the control port gets what we send there:
// every command, every URI dialled, and the accounts. So the port must be
// our child's before a connection is made, and still after.
bool BaresipProcess::listener_is_ours() {
  std::string why;
  if (loopback_listener_is(pid_, ctrl_port_, &why)) return true;
  if (why.rfind("nothing listens", 0) != 0 && !std::exchange(impostor_said_, true)) {
    say("the control port " + why + ": nothing is sent to it");
  }
  return false;
}

// baresip opens its ctrl_tcp port a moment after it starts, and keeps
// running without it if the port is taken: so connecting is retried for a
// while, and then the run is given up.
void BaresipProcess::try_connect() {
  candidate_.reset();
  if (!listener_is_ours()) {
    retry_or_give_up("the control port is not baresip's");
    return;
  }
  // An account registers as baresip takes it, through its relay, whose
  // port must then be stunnel's: whoever else listened there would get
  // the REGISTER's credentials and every call's keys.
  std::string not_listening;
  if (!ready_ && !relays_listen(&not_listening)) {
    retry_or_give_up(not_listening);
    return;
  }
  const unsigned generation = ++generation_;
  candidate_ = std::make_unique<CtrlConnection>(
      [this, generation](const CtrlMessage &message) {
        if (generation == ctrl_generation_ && events_.event) events_.event(message);
      },
      [this, generation](const std::string &why) {
        if (generation == ctrl_generation_) on_link_closed(why);
      });
  candidate_->connect(ctrl_port_, [this, generation](const GError *error) { on_connected(generation, error); });
}

void BaresipProcess::on_connected(unsigned generation, const GError *error) {
  if (exited_ || generation != generation_) return;
  if (error) {
    retry_or_give_up(error->message);
    return;
  }
  if (!listener_is_ours()) {
    retry_or_give_up("the control port is not baresip's");
    return;
  }
  ctrl_ = std::move(candidate_);
  ctrl_generation_ = generation;
  if (ready_) {
    say("the control link to baresip is back");
    start_liveness();
    if (events_.back) events_.back();
  } else {
    add_account(accounts_added_);
  }
}

void BaresipProcess::retry_or_give_up(const std::string &why) {
  if (g_get_monotonic_time() < connect_deadline_) {
    retry_timer_ = sipcall::SourceId(g_timeout_add(setup_.connect_retry_ms, on_retry, this));
    return;
  }
  say(std::string("the control link to baresip ") + (ready_ ? "could not be made anew" : "did not come up") +
      " within " + std::to_string(setup_.connect_within_ms) + " ms: " + why);
  if (ready_) {
    stop(setup_.quit_within_ms);
  } else {
    kill();
  }
}

gboolean BaresipProcess::on_retry(gpointer data) {
  auto *self = static_cast<BaresipProcess *>(data);
  self->retry_timer_.released();
  self->try_connect();
  return G_SOURCE_REMOVE;
}

// One account after another; the response to uanew repeats its line,
// password and all, so it is never shown.
void BaresipProcess::add_account(size_t index) {
  if (index == setup_.accounts.size()) {
    ready_ = true;
    start_liveness();
    if (events_.ready) events_.ready(ctrl_.get());
    return;
  }
  const std::string params = uanew_params(setup_.accounts[index]);
  const size_t bytes = command_bytes("uanew", params);
  if (bytes > kLongestCommand) {
    const std::string why = "its uanew would be " + std::to_string(bytes) + " bytes, and baresip takes at most " +
                            std::to_string(kLongestCommand);
    say("the account " + account_named(params) + " is too long for baresip's command buffer of " +
        std::to_string(kLongestCommand + 1) + " bytes; it is left out");
    added(index, why);
    return;
  }
  const unsigned generation = ctrl_generation_;
  ctrl_->send(
      "uanew", params,
      [this, generation, index](bool answered, const CtrlMessage &response) {
        if (generation != ctrl_generation_) return;
        if (!answered) {
          // A closed link is made anew, and the accounts go on from here.
          if (ctrl_->open()) {
            say("baresip did not answer uanew in time");
            stop(setup_.quit_within_ms);
          }
          return;
        }
        std::string refusal;
        if (!response.ok) {
          refusal = account_refusal(response.data);
          if (refusal.empty()) refusal = "it gave no reason";
          say("baresip did not take the account " + account_named(setup_.accounts[index]) + ": " +
              sipcall::printable(refusal));
        }
        added(index, refusal);
      },
      setup_.liveness_within_ms);
}

void BaresipProcess::added(size_t index, const std::string &refusal) {
  accounts_added_ = index + 1;
  if (events_.account_added) events_.account_added(index, refusal);
  add_account(index + 1);
}

void BaresipProcess::start_liveness() {
  if (setup_.liveness_every_ms != 0 && !liveness_timer_) {
    liveness_timer_ = sipcall::SourceId(g_timeout_add(setup_.liveness_every_ms, on_liveness, this));
  }
}

// A baresip that is stopped (SIGSTOP) or hung keeps its sockets: its link
// stays up and only a command that goes unanswered shows it.
gboolean BaresipProcess::on_liveness(gpointer data) {
  auto *self = static_cast<BaresipProcess *>(data);
  if (!self->ctrl_ || !self->ctrl_->open()) return G_SOURCE_CONTINUE;
  const unsigned generation = self->ctrl_generation_;
  self->ctrl_->send(
      kLivenessCommand, "",
      [self, generation](bool answered, const CtrlMessage &response) {
        if (generation != self->ctrl_generation_) return;
        if (answered) {
          if (response.ok && self->events_.listed) self->events_.listed(response.data);
          return;
        }
        if (!self->ctrl_->open()) return;
        self->say("baresip did not answer " + std::string(kLivenessCommand) + " within " +
                  std::to_string(self->setup_.liveness_within_ms) + " ms: it is stopped or hung");
        self->stop(self->setup_.quit_within_ms);
      },
      self->setup_.liveness_within_ms);
  return G_SOURCE_CONTINUE;
}

void BaresipProcess::on_exited(GObject *source, GAsyncResult *result, gpointer data) {
  sipcall::Owned<GError> error;
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, sipcall::out(error));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto *self = static_cast<BaresipProcess *>(data);
  self->exited_ = true;
  for (sipcall::SourceId *timer : {&self->retry_timer_, &self->stop_timer_, &self->liveness_timer_}) timer->clear();
  self->candidate_.reset();
  // No relay serves a run that is over.
  self->relays_.clear();
  const std::string why =
      self->relay_ended_.empty() ? how_it_ended(self->process_.get()) : "was killed: " + self->relay_ended_;
  // Commands still waiting are answered before the run is reported over.
  if (self->ctrl_) self->ctrl_->close("baresip " + why);
  self->events_.ended(why);
}

}  // namespace vevo::sip
