// One connection to baresip's ctrl_tcp on 127.0.0.1: commands out, their
// responses matched by token, events in, all asynchronous on the main loop.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>

#include "alive.h"
#include "ctrl_message.h"
#include "netstring.h"
#include "sip_owned.h"

namespace vevo::sip {

class CtrlConnection {
 public:
  // `answered` is false when no response came within the command's time
  // or the connection closed first.
  using Response = std::function<void(bool answered, const CtrlMessage &response)>;

  // on_event gets every event; on_closed runs once, when baresip closes
  // the connection, sends garbage, or a read fails, after every pending
  // command's response has run unanswered.
  CtrlConnection(std::function<void(const CtrlMessage &)> on_event, std::function<void()> on_closed);
  // Drops pending responses uncalled.
  ~CtrlConnection();
  CtrlConnection(const CtrlConnection &) = delete;
  CtrlConnection &operator=(const CtrlConnection &) = delete;

  // done(true) once connected, done(false) if nobody listens on the port.
  void connect(guint16 port, std::function<void(bool connected)> done);
  // Commands go out in the order sent and baresip handles them in that order.
  void send(const std::string &command, const std::string &params, Response response, guint timeout_ms);
  // Closes as if baresip had: pending responses run unanswered, then on_closed.
  void close() { shut(); }

 private:
  struct Pending {
    Response response;
    guint timer = 0;
  };

  static void on_connected(GObject *source, GAsyncResult *result, gpointer link);
  static void on_read(GObject *source, GAsyncResult *result, gpointer link);
  static void on_written(GObject *source, GAsyncResult *result, gpointer link);
  static gboolean on_timeout(gpointer data);

  void read_more();
  void write_more();
  void dispatch(const std::string &json);
  void shut();

  std::function<void(const CtrlMessage &)> on_event_;
  std::function<void()> on_closed_;
  sipcall::Owned<GSocketClient> client_;          // owned
  sipcall::Owned<GSocketConnection> connection_;  // owned; null until connected
  sipcall::Owned<GCancellable> cancellable_;      // owned; cancels every pending operation on destruction
  NetstringReader reader_;
  std::string outbox_;    // bytes not yet handed to a write
  std::string writing_;   // bytes of the write in flight
  bool write_in_flight_ = false;
  bool closed_ = false;
  unsigned next_token_ = 1;
  std::map<std::string, Pending> pending_;  // by token
  Alive alive_;
};

}  // namespace vevo::sip
