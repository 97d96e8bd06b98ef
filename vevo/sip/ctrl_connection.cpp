#include "ctrl_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <memory>
#include <utility>
#include <vector>

namespace vevo::sip {

namespace {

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

// A completion after cancel() belongs to a connection that is closed or
// destroyed: GTask reports it cancelled whatever the operation did.
bool cancelled(const GError *error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

CtrlConnection::CtrlConnection(std::function<void(const CtrlMessage &)> on_event,
                               std::function<void(const std::string &)> on_closed)
    : on_event_(std::move(on_event)),
      on_closed_(std::move(on_closed)),
      client_(sipcall::adopt(g_socket_client_new())),
      cancellable_(sipcall::adopt(g_cancellable_new())) {}

CtrlConnection::~CtrlConnection() { g_cancellable_cancel(cancellable_.get()); }

void CtrlConnection::connect(guint16 port, std::function<void(const GError *)> done) {
  connected_ = std::move(done);
  g_socket_client_connect_to_host_async(client_.get(), "127.0.0.1", port, cancellable_.get(), on_connected, this);
}

void CtrlConnection::on_connected(GObject *source, GAsyncResult *result, gpointer data) {
  sipcall::Owned<GError> error;
  auto connection = sipcall::adopt(
      g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, sipcall::out(error)));
  if (cancelled(error.get())) return;
  auto *self = static_cast<CtrlConnection *>(data);
  auto done = std::move(self->connected_);
  if (!connection) {
    done(error.get());
    return;
  }
  self->connection_ = std::move(connection);
  set_tcp_option(g_socket_connection_get_socket(self->connection_.get()), TCP_NODELAY);
  ack_at_once(self->connection_.get());
  self->read_more();
  self->write_more();
  done(nullptr);
}

// ---------------------------------------------------------------------------

void CtrlConnection::send(const std::string &command, const std::string &params, Response response,
                          guint timeout_ms) {
  const std::string token = std::to_string(next_token_++);
  if (closed_) {
    response(false, CtrlMessage{});
    return;
  }
  Pending &pending = pending_[token];
  pending.response = std::move(response);
  pending.timer =
      sipcall::SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, timeout_ms, on_timeout, new Deadline{this, token},
                                           [](gpointer data) { delete static_cast<Deadline *>(data); }));
  outbox_ += netstring(command_json(command, params, token));
  write_more();
}

gboolean CtrlConnection::on_timeout(gpointer data) {
  const auto *deadline = static_cast<Deadline *>(data);
  CtrlConnection *self = deadline->self;
  auto it = self->pending_.find(deadline->token);
  it->second.timer.released();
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
                                  on_written, this);
}

// The bytes being written are the connection's own (writing_), so a write
// still in flight when the connection is destroyed is cancelled first.
void CtrlConnection::on_written(GObject *source, GAsyncResult *result, gpointer data) {
  sipcall::Owned<GError> error;
  const gboolean written =
      g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, sipcall::out(error));
  if (cancelled(error.get())) return;
  auto *self = static_cast<CtrlConnection *>(data);
  self->write_in_flight_ = false;
  if (!written) {
    self->shut(std::string("writing to it failed: ") + error->message);
    return;
  }
  ack_at_once(self->connection_.get());
  self->write_more();
}

void CtrlConnection::read_more() {
  GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(connection_.get()));
  g_input_stream_read_bytes_async(in, kReadChunk, G_PRIORITY_DEFAULT, cancellable_.get(), on_read, this);
}

void CtrlConnection::on_read(GObject *source, GAsyncResult *result, gpointer data) {
  sipcall::Owned<GError> error;
  auto bytes =
      sipcall::adopt(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, sipcall::out(error)));
  if (cancelled(error.get())) return;
  auto *self = static_cast<CtrlConnection *>(data);
  if (!bytes) {
    self->shut(std::string("reading from it failed: ") + error->message);
    return;
  }
  gsize size = 0;
  const auto *chunk = static_cast<const char *>(g_bytes_get_data(bytes.get(), &size));
  if (size == 0) {
    self->shut("baresip closed it");
    return;
  }
  ack_at_once(self->connection_.get());
  self->reader_.feed(chunk, size);
  std::string json;
  for (;;) {
    const NetstringReader::Result next = self->reader_.next(&json);
    if (next == NetstringReader::Result::incomplete) break;
    if (next == NetstringReader::Result::garbage) {
      self->shut("baresip sent something that is not a netstring of at most " +
                 std::to_string(NetstringReader::kMaxMessage) + " bytes");
      return;
    }
    self->dispatch(json);
    if (self->closed_) return;
  }
  self->read_more();
}

void CtrlConnection::dispatch(const std::string &json) {
  CtrlMessage message;
  // What could not be read, or is neither a response nor an event, goes on
  // as of kind other: it may have been an event.
  if (!parse_ctrl_message(json, &message)) message = CtrlMessage{};
  if (message.kind != CtrlMessage::Kind::response) {
    on_event_(message);
    return;
  }
  auto it = pending_.find(message.token);
  if (it == pending_.end()) return;  // answered after its time ran out
  Response response = std::move(it->second.response);
  pending_.erase(it);
  response(true, message);
}

// Every pending command is answered "unanswered" before on_closed runs.
void CtrlConnection::shut(const std::string &why) {
  if (closed_) return;
  closed_ = true;
  g_cancellable_cancel(cancellable_.get());
  std::vector<Response> responses;
  for (auto &[token, pending] : pending_) responses.push_back(std::move(pending.response));
  pending_.clear();
  for (auto &response : responses) response(false, CtrlMessage{});
  on_closed_(why);
}

}  // namespace vevo::sip
