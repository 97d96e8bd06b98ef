// One connection to baresip's ctrl_tcp on 127.0.0.1: commands out, their
// responses matched by token, events in, all asynchronous on the main loop.
//
// On the wire each message is a netstring holding one JSON object:
//   command   {"command":"uafind","params":"sip:door@127.0.0.1:5070","token":"3"}
//   response  {"response":true,"ok":true,"data":"ua: sip:door@127.0.0.1:5070","token":"3"}
//   event     {"event":true,"type":"CALL_CLOSED","accountaor":"sip:door@…",
//              "direction":"outgoing","peeruri":"sip:flat@…","id":"<Call-ID>","param":"…"}
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>

#include "ctrl_message.h"
#include "netstring.h"
#include "sip_owned.h"

namespace vevo::sip {

class CtrlConnection {
 public:
  // `answered` is false when no response came within the command's time
  // or the connection closed first.
  using Response = std::function<void(bool answered, const CtrlMessage &response)>;

  // on_event gets every event, and a message of kind other for each one
  // that could not be read or is neither event nor response, which may
  // have been an event; on_closed runs
  // once, with why, when baresip closes the connection, sends garbage, or
  // a read or write fails, after every pending command's response has run
  // unanswered. No callback may destroy the connection: its owner destroys
  // it from the main loop.
  CtrlConnection(std::function<void(const CtrlMessage &)> on_event,
                 std::function<void(const std::string &why)> on_closed);
  // Cancels every operation in flight and drops pending responses uncalled.
  ~CtrlConnection();
  CtrlConnection(const CtrlConnection &) = delete;
  CtrlConnection &operator=(const CtrlConnection &) = delete;

  // done(nullptr) once connected; done(error) if not, e.g. nobody listens.
  void connect(guint16 port, std::function<void(const GError *error)> done);
  // Commands go out in the order sent and baresip handles them in that order.
  void send(const std::string &command, const std::string &params, Response response, guint timeout_ms);
  // Closes as if baresip had: pending responses run unanswered, then on_closed(why).
  void close(const std::string &why) { shut(why); }
  // Connected and not closed: a command sent now can be answered. A
  // response that runs unanswered while the connection is still open ran
  // out of time; once closed, the link went first.
  bool open() const { return connection_ && !closed_; }

 private:
  struct Pending {
    Response response;
    sipcall::SourceId timer;  // its deadline
  };
  // A command's deadline; owned by its timer source.
  struct Deadline {
    CtrlConnection *self;  // not owned
    std::string token;
  };

  static void on_connected(GObject *source, GAsyncResult *result, gpointer self);
  static void on_read(GObject *source, GAsyncResult *result, gpointer self);
  static void on_written(GObject *source, GAsyncResult *result, gpointer self);
  static gboolean on_timeout(gpointer deadline);

  void read_more();
  void write_more();
  void dispatch(const std::string &json);
  void shut(const std::string &why);

  std::function<void(const CtrlMessage &)> on_event_;
  std::function<void(const std::string &)> on_closed_;
  std::function<void(const GError *)> connected_;  // connect()'s done, until it runs
  sipcall::Owned<GSocketClient> client_;          // owned
  sipcall::Owned<GSocketConnection> connection_;  // owned; null until connected
  // owned; cancelled by shut() and the destructor, so that no completion
  // touches a connection that is closed or gone
  sipcall::Owned<GCancellable> cancellable_;
  NetstringReader reader_;
  std::string outbox_;    // bytes not yet handed to a write
  std::string writing_;   // bytes of the write in flight
  bool write_in_flight_ = false;
  bool closed_ = false;
  unsigned next_token_ = 1;
  std::map<std::string, Pending> pending_;  // by token
};

}  // namespace vevo::sip
