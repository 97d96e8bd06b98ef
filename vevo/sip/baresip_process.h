// One run of a baresip user agent as our child: a private config folder
// written for it, the process, and its ctrl_tcp connection.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctrl_connection.h"
#include "sip_owned.h"

namespace vevo::sip {

struct BaresipSetup {
  std::string executable = "baresip";  // found on PATH unless a path
  std::string listen;                  // sip_listen, e.g. 127.0.0.1:5070
  guint16 ctrl_port = 0;               // ctrl_tcp on 127.0.0.1; 0: a free port at each start
  // Lines of the accounts file, e.g. "<sip:door@127.0.0.1:5070>;regint=0".
  // They may hold passwords: the file is mode 0600 in a folder of mode 0700.
  std::vector<std::string> accounts;
  // Where the private folder is made; empty for the temporary directory.
  std::string parent_dir;
  // How often and for how long the ctrl connection is tried after the start.
  guint connect_retry_ms = 50;
  guint connect_within_ms = 5000;
};

// A free loopback port; with `sip_pair`, one whose UDP and TCP port and the
// TCP port above it (baresip's SIP over TLS) are all free. 0 if none found.
guint16 pick_free_port(bool sip_pair);

class BaresipProcess {
 public:
  struct Events {
    std::function<void(pid_t pid)> started;
    std::function<void(CtrlConnection *ctrl)> ready;  // the ctrl connection is up
    std::function<void(const CtrlMessage &)> event;
    // The ctrl connection failed to come up or ended while baresip ran and
    // was not told to quit; the run is then killed. Optional.
    std::function<void(const std::string &why)> link_lost;
    // The run is over: the process exited, or was killed because its ctrl
    // connection never came up or went away. Runs once; the object may be
    // destroyed from inside it.
    std::function<void(const std::string &why)> ended;
  };

  BaresipProcess(BaresipSetup setup, Events events);
  // Kills a process still running and removes the private folder.
  ~BaresipProcess();
  BaresipProcess(const BaresipProcess &) = delete;
  BaresipProcess &operator=(const BaresipProcess &) = delete;

  // False (with error) when the folder or the process cannot be made; the
  // events then never run.
  bool start(GError **error);
  // Ends the run with SIGKILL; `ended` follows from the main loop.
  void kill();
  // Ends the run in order: baresip is told to quit, which ends its calls
  // with a BYE (or CANCEL), and is killed if it is still there after
  // `within_ms`. `ended` follows from the main loop.
  void stop(guint within_ms);
  bool running() const { return process_ && !exited_; }
  // The ctrl connection, usable from `ready` on; null before start().
  CtrlConnection *ctrl() const { return ctrl_.get(); }

 private:
  static void on_exited(GObject *source, GAsyncResult *result, gpointer self);
  static gboolean on_retry(gpointer self);
  static gboolean on_stop_overdue(gpointer self);
  bool write_folder(guint16 ctrl_port, GError **error);
  void try_connect();
  void on_link_closed(const std::string &why);

  BaresipSetup setup_;
  Events events_;
  std::string folder_;  // the private config folder, "" until made
  guint16 ctrl_port_ = 0;
  sipcall::Owned<GSubprocess> process_;  // owned
  std::unique_ptr<CtrlConnection> ctrl_;  // owned
  gint64 connect_deadline_ = 0;
  guint retry_timer_ = 0;  // removed by the destructor, as is stop_timer_
  guint stop_timer_ = 0;
  sipcall::Owned<GCancellable> cancellable_;  // owned; cancels the wait for the exit on destruction
  bool connected_ = false;
  bool stopping_ = false;  // baresip closing its ctrl connection is then expected
  bool exited_ = false;
};

}  // namespace vevo::sip
