// The fake baresip's child: run as baresip ("-f FOLDER"), it listens on the
// ctrl_tcp port of FOLDER/config, as baresip does, and relays each
// connection to the test's fake control peer on VEVO_FAKE_CTRL_PORT. So
// the control port is the child's own, and vevo-sip's check of who
// listens there sees what it sees with a real baresip.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

#include "common/glib_ptr.h"
#include "sip_owned.h"

namespace {

guint16 fake_port = 0;

gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *, gpointer) {
  auto client = sipcall::adopt(g_socket_client_new());
  auto upstream =
      sipcall::adopt(g_socket_client_connect_to_host(client.get(), "127.0.0.1", fake_port, nullptr, nullptr));
  if (!upstream) return TRUE;  // the connection closes as it goes
  // The splice holds both streams until either side closes; then both close.
  g_io_stream_splice_async(
      G_IO_STREAM(connection), G_IO_STREAM(upstream.get()),
      static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 | G_IO_STREAM_SPLICE_CLOSE_STREAM2),
      G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
  return TRUE;
}

}  // namespace

int main(int argc, char **argv) {
  const gchar *port = g_getenv("VEVO_FAKE_CTRL_PORT");
  if (argc != 3 || g_strcmp0(argv[1], "-f") != 0 || !port) {
    std::fprintf(stderr, "usage: VEVO_FAKE_CTRL_PORT=PORT ctrl_relay -f FOLDER\n");
    return 2;
  }
  fake_port = static_cast<guint16>(g_ascii_strtoull(port, nullptr, 10));
  gchar *text = nullptr;
  auto config = sipcall::adopt(g_build_filename(argv[2], "config", nullptr));
  if (!g_file_get_contents(config.get(), &text, nullptr, nullptr)) return 1;
  auto owned = sipcall::adopt(text);
  const char *line = std::strstr(text, "ctrl_tcp_listen 127.0.0.1:");
  if (!line) return 1;
  const auto listen =
      static_cast<guint16>(g_ascii_strtoull(line + std::strlen("ctrl_tcp_listen 127.0.0.1:"), nullptr, 10));

  auto service = sipcall::adopt(g_socket_service_new());
  auto address = sipcall::adopt(g_inet_socket_address_new_from_string("127.0.0.1", listen));
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, nullptr)) {
    return 1;
  }
  g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming), nullptr);
  g_socket_service_start(service.get());
  auto loop = sipcall::adopt(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop.get());
  return 0;
}
