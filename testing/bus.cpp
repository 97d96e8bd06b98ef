/*
 * Runs a private dbus-daemon as a child process and makes it the system bus of this process
 * through DBUS_SYSTEM_BUS_ADDRESS. Bus::start picks or writes a configuration, spawns the daemon,
 * reads the address it prints and only then sets the variable. system_connection depends on that
 * variable, so it belongs after a successful start, while connect_private goes by the address it
 * is given.
 */
#include "testing/bus.h"

#include "testing/child.h"

#include <glib/gstdio.h>

#include <csignal>

namespace harness {

namespace {

// What GTestDBus gives a bus of its own: anyone may own, call and monitor
// anything. A session bus, so that a service it starts learns its address
// from DBUS_STARTER_ADDRESS.
std::string allow_all_config(const std::string &service_dir) {
  std::string config = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n"
                       "  <type>session</type>\n"
                       "  <listen>unix:tmpdir=/tmp</listen>\n";
  if (!service_dir.empty()) {
    // The folder name is escaped because a character such as & in it would make the XML malformed.
    auto escaped = sipcall::adopt(g_markup_escape_text(service_dir.c_str(), -1));
    config += std::string("  <servicedir>") + escaped.get() + "</servicedir>\n";
  }
  config += "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
  return config;
}

// A file of its own for the configuration, removed once the daemon has
// read it: dbus-daemon reads it again only on SIGHUP.
class ConfigFile {
public:
  // Creates a uniquely named file and fills it by path, which is why the descriptor is closed
  // first. On failure it returns false with the error set by GLib.
  bool write(const std::string &contents, GError **error) {
    gchar *path = nullptr;
    const gint fd = g_file_open_tmp("sipcall-bus-XXXXXX.conf", &path, error);
    if (fd < 0)
      return false;
    g_close(fd, nullptr);
    // Ownership is taken before the contents are written, so the destructor removes the file even
    // when writing fails.
    path_ = sipcall::adopt(path);
    return g_file_set_contents(path, contents.c_str(), -1, error);
  }
  ~ConfigFile() {
    // Without a file of its own there is no path, so a configuration supplied by the caller is
    // never deleted.
    if (path_)
      g_unlink(path_.get());
  }
  const char *path() const { return path_.get(); }

private:
  sipcall::Owned<gchar> path_;
};

} // namespace

// ---------------------------------------------------------------------------

std::unique_ptr<Bus> Bus::start(const BusOptions &options, GError **error) {
  // Declared at function scope so that the temporary file outlives the wait for the address;
  // removed sooner, it could be gone before the daemon opens it.
  ConfigFile written;
  std::string config = options.config_file;
  if (config.empty()) {
    if (!written.write(allow_all_config(options.service_dir), error))
      return nullptr;
    config = written.path();
  }
  const auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                   (options.quiet ? G_SUBPROCESS_FLAGS_STDERR_SILENCE : 0));
  // With --nofork the spawned process is the daemon itself, so later signals and waits reach it;
  // --print-address=1 sends the address to the piped stdout.
  auto daemon = spawn_child(flags, {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, error);
  if (!daemon)
    return nullptr;
  // Read without closing: the pipe is the stdout of every service the bus
  // starts, which would die of SIGPIPE writing to it.
  sipcall::Owned<GDataInputStream> lines(g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon.get())));
  g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(lines.get()), FALSE);
  // Blocks until the daemon prints its address, which also tells that it is listening.
  auto address = sipcall::adopt(g_data_input_stream_read_line(lines.get(), nullptr, nullptr, error));
  if (!address) {
    // End of stream yields null without an error, as when the daemon exits early, so one is made
    // up here to keep the promise that null comes with @error set.
    if (error != nullptr && *error == nullptr)
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "dbus-daemon --config-file=%s printed no address",
                  config.c_str());
    // The child may still be running after a failed read, so it is killed and waited for.
    g_subprocess_force_exit(daemon.get());
    g_subprocess_wait(daemon.get(), nullptr, nullptr);
    return nullptr;
  }
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.get(), TRUE);
  return std::unique_ptr<Bus>(new Bus(std::move(daemon), address.get()));
}

Bus::Bus(sipcall::Owned<GSubprocess> daemon, std::string address)
    : daemon_(std::move(daemon)), address_(std::move(address)) {}

Bus::~Bus() {
  stop();
  g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

void Bus::stop() {
  // Makes a repeated call harmless, as when the destructor follows an explicit stop().
  if (child_ended(daemon_.get()))
    return;
  g_subprocess_send_signal(daemon_.get(), SIGTERM);
  g_subprocess_wait(daemon_.get(), nullptr, nullptr);
}

// ---------------------------------------------------------------------------

sipcall::Owned<GDBusConnection> connect_private(const std::string &address, GError **error) {
  // The message-bus flag makes GLib register with the daemon and obtain a unique name, without
  // which the bus would not route its messages.
  auto connection = sipcall::adopt(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
  if (!connection)
    g_prefix_error(error, "cannot connect to the bus at %s: ", address.c_str());
  return connection;
}

sipcall::Owned<GDBusConnection> system_connection(GError **error) {
  auto connection = sipcall::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!connection) {
    g_prefix_error(error, "cannot connect to the system bus: ");
    return nullptr;
  }
  // The shared connection can outlast its bus, and using it would fail later with less telling
  // errors.
  if (g_dbus_connection_is_closed(connection.get())) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_CLOSED,
                "the shared system-bus connection of an earlier bus is still alive");
    return nullptr;
  }
  // GLib turns exit-on-close on for shared bus connections, so stopping the daemon would otherwise
  // end the whole process.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

} // namespace harness
