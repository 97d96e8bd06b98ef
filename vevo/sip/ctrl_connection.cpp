#include "ctrl_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <memory>
#include <utility>
#include <vector>

namespace vevo::sip {

namespace {

using Link = Alive::Link<CtrlConnection>;

// A command's timer: which connection, which token.
struct TimerData {
  std::unique_ptr<Link> link;
  std::string token;
};

struct Connecting {
  std::unique_ptr<Link> link;
  std::function<void(bool)> done;
};

constexpr gsize kReadChunk = 4096;

void set_tcp_option(GSocket *socket, int option) {
  // Best effort: without it the link still works, only later.
  g_socket_set_option(socket, IPPROTO_TCP, option, 1, nullptr);
}

// baresip writes an event and the response to a command in one turn of its
// loop, and its socket has no TCP_NODELAY: the response waits under Nagle
// for our ACK of the event. Having just sent a command, Linux takes this
// connection for interactive and holds that ACK for its 40 ms minimum, so
// every response would arrive about 40 ms late. TCP_QUICKACK sends ACKs at
// once; the kernel drops it again as traffic goes both ways, so it is set
// anew after every read and every write. TCP_NODELAY keeps our own
// commands from the same stall on baresip's side.
void ack_at_once(GSocketConnection *connection) {
  set_tcp_option(g_socket_connection_get_socket(connection), TCP_QUICKACK);
}


}  // namespace

CtrlConnection::CtrlConnection(std::function<void(const CtrlMessage &)> on_event, std::function<void()> on_closed)
    : on_event_(std::move(on_event)),
      on_closed_(std::move(on_closed)),
      client_(sipcall::adopt(g_socket_client_new())),
      cancellable_(sipcall::adopt(g_cancellable_new())) {}

CtrlConnection::~CtrlConnection() {
  g_cancellable_cancel(cancellable_.get());
  for (auto &[token, pending] : pending_) {
    if (pending.timer != 0) g_source_remove(pending.timer);
  }
}

void CtrlConnection::connect(guint16 port, std::function<void(bool)> done) {
  auto *connecting = new Connecting{std::unique_ptr<Link>(alive_.link(this)), std::move(done)};
  g_socket_client_connect_to_host_async(client_.get(), "127.0.0.1", port, cancellable_.get(),
                                        on_connected, connecting);
}

void CtrlConnection::on_connected(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<Connecting> connecting(static_cast<Connecting *>(data));
  auto connection = sipcall::adopt(g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, nullptr));
  CtrlConnection *self = connecting->link->get();
  if (!self) return;
  if (!connection) {
    connecting->done(false);
    return;
  }
  self->connection_ = std::move(connection);
  set_tcp_option(g_socket_connection_get_socket(self->connection_.get()), TCP_NODELAY);
  ack_at_once(self->connection_.get());
  self->read_more();
  self->write_more();
  connecting->done(true);
}

// ---------------------------------------------------------------------------

void CtrlConnection::send(const std::string &command, const std::string &params, Response response,
                          guint timeout_ms) {
  const std::string token = std::to_string(next_token_++);
  if (closed_) {
    response(false, CtrlMessage{});
    return;
  }
  auto *timer = new TimerData{std::unique_ptr<Link>(alive_.link(this)), token};
  Pending &pending = pending_[token];
  pending.response = std::move(response);
  pending.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, timeout_ms, on_timeout, timer,
                                     [](gpointer data) { delete static_cast<TimerData *>(data); });
  outbox_ += netstring(command_json(command, params, token));
  write_more();
}

gboolean CtrlConnection::on_timeout(gpointer data) {
  auto *timer = static_cast<TimerData *>(data);
  CtrlConnection *self = timer->link->get();
  if (!self) return G_SOURCE_REMOVE;
  auto it = self->pending_.find(timer->token);
  if (it == self->pending_.end()) return G_SOURCE_REMOVE;
  Response response = std::move(it->second.response);
  self->pending_.erase(it);
  response(false, CtrlMessage{});
  return G_SOURCE_REMOVE;
}

void CtrlConnection::write_more() {
  if (!connection_ || closed_ || write_in_flight_ || outbox_.empty()) return;
  writing_ = std::move(outbox_);
  outbox_.clear();
  write_in_flight_ = true;
  GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(connection_.get()));
  g_output_stream_write_all_async(out, writing_.data(), writing_.size(), G_PRIORITY_DEFAULT, cancellable_.get(),
                                  on_written, alive_.link(this));
}

// The bytes being written are the connection's own (writing_), so a write
// still in flight when the connection is destroyed is cancelled first.
void CtrlConnection::on_written(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<Link> link(static_cast<Link *>(data));
  sipcall::Owned<GError> error;
  const gboolean written =
      g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, sipcall::out(error));
  CtrlConnection *self = link->get();
  if (!self) return;
  self->write_in_flight_ = false;
  if (!written) {
    self->shut();
    return;
  }
  ack_at_once(self->connection_.get());
  self->write_more();
}

void CtrlConnection::read_more() {
  GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(connection_.get()));
  g_input_stream_read_bytes_async(in, kReadChunk, G_PRIORITY_DEFAULT, cancellable_.get(), on_read,
                                  alive_.link(this));
}

void CtrlConnection::on_read(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<Link> link(static_cast<Link *>(data));
  auto bytes = sipcall::adopt(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr));
  CtrlConnection *self = link->get();
  if (!self) return;
  gsize size = 0;
  const auto *chunk = bytes ? static_cast<const char *>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  if (size == 0) {
    self->shut();
    return;
  }
  ack_at_once(self->connection_.get());
  self->reader_.feed(chunk, size);
  // A handler may destroy the connection: check after each message.
  std::string json;
  for (;;) {
    const NetstringReader::Result next = self->reader_.next(&json);
    if (next == NetstringReader::Result::incomplete) break;
    if (next == NetstringReader::Result::garbage) {
      self->shut();
      return;
    }
    self->dispatch(json);
    if (!link->get() || self->closed_) return;
  }
  self->read_more();
}

void CtrlConnection::dispatch(const std::string &json) {
  CtrlMessage message;
  if (!parse_ctrl_message(json, &message)) return;
  if (message.kind == CtrlMessage::Kind::event) {
    on_event_(message);
    return;
  }
  if (message.kind != CtrlMessage::Kind::response) return;
  auto it = pending_.find(message.token);
  if (it == pending_.end()) return;  // answered after its time ran out
  Response response = std::move(it->second.response);
  g_source_remove(it->second.timer);
  pending_.erase(it);
  response(true, message);
}

// Every pending command is answered "unanswered" before on_closed runs; a
// response handler may destroy the connection, so each is checked for.
void CtrlConnection::shut() {
  if (closed_) return;
  closed_ = true;
  g_cancellable_cancel(cancellable_.get());
  std::vector<Response> responses;
  for (auto &[token, pending] : pending_) {
    g_source_remove(pending.timer);
    responses.push_back(std::move(pending.response));
  }
  pending_.clear();
  std::unique_ptr<Link> guard(alive_.link(this));
  for (auto &response : responses) {
    response(false, CtrlMessage{});
    if (!guard->get()) return;
  }
  on_closed_();
}

}  // namespace vevo::sip
