#include "baresip_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <cerrno>
#include <utility>

namespace vevo::sip {

namespace {

// The modules a call needs, and nothing that touches a sound card: a tone
// as the source and aubridge as the null player. ausine only does 48 kHz
// stereo, and a call whose audio cannot be set up is closed when answered.
constexpr char kConfig[] =
    "poll_method epoll\n"
    "sip_listen %s\n"
    "%s"
    "call_local_timeout 120\n"
    "call_max_calls 4\n"
    "audio_player aubridge,nil\n"
    "audio_source ausine,440\n"
    "audio_alert aubridge,nil\n"
    "ausrc_srate 48000\n"
    "auplay_srate 48000\n"
    "ausrc_channels 2\n"
    "auplay_channels 2\n"
    "module_path %s\n"
    "module g711.so\n"
    "module ausine.so\n"
    "module aubridge.so\n"
    "module_tmp account.so\n"
    "module_app menu.so\n"
    "module_app ctrl_tcp.so\n"
    "ctrl_tcp_listen 127.0.0.1:%u\n";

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

void remove_folder(const std::string &folder) {
  if (folder.empty()) return;
  if (GDir *dir = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir)) {
      auto path = sipcall::adopt(g_build_filename(folder.c_str(), name, nullptr));
      g_unlink(path.get());
    }
    g_dir_close(dir);
  }
  g_rmdir(folder.c_str());
}

// With no net_interface baresip puts the address of the default route's
// interface into its SDP, so the media of a loopback call would go to
// that address. Naming the listen address (an interface name like "lo" is
// refused) keeps the media where the signalling is.
std::string media_address_line(const std::string &listen) {
  std::string host = listen.substr(0, listen.rfind(':'));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!g_hostname_is_ip_address(host.c_str())) return "";
  auto address = sipcall::adopt(g_inet_address_new_from_string(host.c_str()));
  if (!address || g_inet_address_get_is_any(address.get())) return "";
  return "net_interface " + host + "\n";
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

// baresip must not outlive us, however we end.
void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

}  // namespace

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
  if (retry_timer_ != 0) g_source_remove(retry_timer_);
  if (stop_timer_ != 0) g_source_remove(stop_timer_);
  ctrl_.reset();
  if (process_ && !exited_) {
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  remove_folder(folder_);
}

bool BaresipProcess::write_folder(guint16 ctrl_port, GError **error) {
  gchar *folder = nullptr;
  if (setup_.parent_dir.empty()) {
    folder = g_dir_make_tmp("vevo-sip-XXXXXX", error);  // mode 0700
  } else {
    folder = g_build_filename(setup_.parent_dir.c_str(), "baresip-XXXXXX", nullptr);
    if (!g_mkdtemp_full(folder, 0700)) {
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "cannot make a folder in %s: %s",
                  setup_.parent_dir.c_str(), g_strerror(errno));
      g_clear_pointer(&folder, g_free);
    }
  }
  if (!folder) return false;
  folder_ = sipcall::adopt(folder).get();

  std::string accounts;
  for (const auto &line : setup_.accounts) accounts += line + "\n";
  auto config = sipcall::adopt(g_strdup_printf(kConfig, setup_.listen.c_str(), media_address_line(setup_.listen).c_str(), module_path(setup_.executable).c_str(), ctrl_port));
  auto config_path = sipcall::adopt(g_build_filename(folder_.c_str(), "config", nullptr));
  auto accounts_path = sipcall::adopt(g_build_filename(folder_.c_str(), "accounts", nullptr));
  return g_file_set_contents_full(config_path.get(), config.get(), -1, G_FILE_SET_CONTENTS_NONE, 0600, error) &&
         g_file_set_contents_full(accounts_path.get(), accounts.c_str(), static_cast<gssize>(accounts.size()),
                                  G_FILE_SET_CONTENTS_NONE, 0600, error);
}

bool BaresipProcess::start(GError **error) {
  ctrl_port_ = setup_.ctrl_port != 0 ? setup_.ctrl_port : pick_free_port(false);
  if (ctrl_port_ == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "no free loopback port for ctrl_tcp");
    return false;
  }
  if (!write_folder(ctrl_port_, error)) return false;

  auto launcher = sipcall::adopt(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
  g_subprocess_launcher_set_child_setup(launcher.get(), die_with_parent, nullptr, nullptr);
  process_ = sipcall::adopt(g_subprocess_launcher_spawn(launcher.get(), error, setup_.executable.c_str(), "-f",
                                                        folder_.c_str(), nullptr));
  if (!process_) return false;

  g_subprocess_wait_async(process_.get(), cancellable_.get(), on_exited, this);
  const pid_t pid = static_cast<pid_t>(g_ascii_strtoll(g_subprocess_get_identifier(process_.get()), nullptr, 10));
  if (events_.started) events_.started(pid);

  ctrl_ = std::make_unique<CtrlConnection>(
      [this](const CtrlMessage &message) {
        if (events_.event) events_.event(message);
      },
      [this](const std::string &why) { on_link_closed(why); });
  connect_deadline_ = g_get_monotonic_time() + static_cast<gint64>(setup_.connect_within_ms) * 1000;
  try_connect();
  return true;
}

void BaresipProcess::kill() {
  if (running()) g_subprocess_force_exit(process_.get());
}

void BaresipProcess::stop(guint within_ms) {
  if (!running() || stopping_) return;
  if (!connected_) {
    kill();
    return;
  }
  stopping_ = true;
  ctrl_->send("quit", "", [](bool, const CtrlMessage &) {}, within_ms);
  stop_timer_ = g_timeout_add(within_ms, on_stop_overdue, this);
}

gboolean BaresipProcess::on_stop_overdue(gpointer data) {
  auto *self = static_cast<BaresipProcess *>(data);
  self->stop_timer_ = 0;
  self->kill();
  return G_SOURCE_REMOVE;
}

// A link that ends while baresip runs leaves it beyond our control: it is
// killed, and the run is over. Once it exited, or was told to quit, the
// link's end says nothing new.
void BaresipProcess::on_link_closed(const std::string &why) {
  if (exited_ || stopping_) return;
  if (events_.link_lost) events_.link_lost(why);
  kill();
}

// ---------------------------------------------------------------------------

// baresip opens its ctrl_tcp port a moment after it starts, and keeps
// running without it if the port is taken: so connecting is retried for a
// while, and then the run is given up.
void BaresipProcess::try_connect() {
  ctrl_->connect(ctrl_port_, [this](const GError *error) {
    if (exited_) return;
    if (!error) {
      connected_ = true;
      if (events_.ready) events_.ready(ctrl_.get());
    } else if (g_get_monotonic_time() < connect_deadline_) {
      retry_timer_ = g_timeout_add(setup_.connect_retry_ms, on_retry, this);
    } else {
      if (events_.link_lost) {
        events_.link_lost("it did not come up within " + std::to_string(setup_.connect_within_ms) +
                          " ms: " + error->message);
      }
      kill();
    }
  });
}

gboolean BaresipProcess::on_retry(gpointer data) {
  auto *self = static_cast<BaresipProcess *>(data);
  self->retry_timer_ = 0;
  self->try_connect();
  return G_SOURCE_REMOVE;
}

void BaresipProcess::on_exited(GObject *source, GAsyncResult *result, gpointer data) {
  sipcall::Owned<GError> error;
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, sipcall::out(error));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto *self = static_cast<BaresipProcess *>(data);
  self->exited_ = true;
  if (self->retry_timer_ != 0) g_source_remove(std::exchange(self->retry_timer_, 0));
  if (self->stop_timer_ != 0) g_source_remove(std::exchange(self->stop_timer_, 0));
  GSubprocess *process = self->process_.get();
  const std::string why = g_subprocess_get_if_signaled(process)
                              ? "killed by signal " + std::to_string(g_subprocess_get_term_sig(process))
                              : "exited with status " + std::to_string(g_subprocess_get_exit_status(process));
  // Commands still waiting are answered before the run is reported over.
  self->ctrl_->close("baresip " + why);
  self->events_.ended(why);
}

}  // namespace vevo::sip
