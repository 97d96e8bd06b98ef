// One run of a baresip user agent as our child: a private config folder
// written for it, the process, its ctrl_tcp connection, which is only
// used once the port is seen to be baresip's own, and the TLS relays of
// its accounts whose next hop is reached over TLS.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctrl_connection.h"
#include "media_config.h"
#include "runtime_folder.h"
#include "sip_owned.h"
#include "tls_relay.h"

namespace vevo::sip {

struct BaresipSetup {
  std::string executable = "baresip";  // found on PATH unless a path
  std::string listen;                  // sip_listen, e.g. 127.0.0.1:5070
  guint16 ctrl_port = 0;               // ctrl_tcp on 127.0.0.1; 0: a free port at each start
  std::string ca_file;                 // sip_cafile; empty: none
  // call_local_timeout: baresip ends a call that rings here this long, a
  // last resort behind the owner's own, shorter limit.
  guint ringing_within_s = 120;
  // The accounts, one line each, e.g. "<sip:door@127.0.0.1:5070>;regint=0".
  // They may hold passwords, so they are handed to baresip over its
  // control link, never written to a file.
  std::vector<std::string> accounts;
  // The config's audio and media lines, modules included; by default a
  // tone as the source and a null player.
  std::string media = baresip_media_lines({}, {});
  // Where the private folder is made; empty for the temporary directory.
  std::string parent_dir;
  // A TLS relay for each account whose next hop is reached over TLS
  // (tls_relay.h), started before baresip in its folder; the accounts go
  // to baresip only once each listens, and the run ends with any of them.
  std::vector<RelaySetup> relays;
  // How often and for how long the ctrl connection is tried after the
  // start, and after it was lost.
  guint connect_retry_ms = 50;
  guint connect_within_ms = 5000;
  // How often a baresip that nothing else asks is asked for its calls, and
  // for how long it may take; one that is stopped or hung is then stopped,
  // which the owner sees as the run's end. 0: never asked.
  guint liveness_every_ms = 20000;
  guint liveness_within_ms = 3000;
  // How long baresip may take to end its calls and quit when it must go.
  guint quit_within_ms = 2000;
};

// The folder of the modules of the baresip that `executable` names.
std::string baresip_module_path(const std::string &executable);

// A free loopback port; with `sip_pair`, one whose UDP and TCP port and the
// TCP port above it (baresip's SIP over TLS) are all free. 0 if none found.
guint16 pick_free_port(bool sip_pair);
// A free loopback TCP port that is neither a port of the SIP stack at
// `listen` (is_sip_stack_port) nor one of `taken`. 0 if none found.
guint16 pick_port_beside(const std::string &listen, const std::vector<guint16> &taken);

class BaresipProcess {
 public:
  struct Events {
    std::function<void(pid_t pid)> started;
    // The ctrl connection is up, to baresip's own port, and baresip has
    // every account.
    std::function<void(CtrlConnection *ctrl)> ready;
    // The ctrl connection was lost and is made anew, baresip alive: the
    // events of the gap are lost. Optional.
    std::function<void()> back;
    // What baresip answered the liveness command: its listing of the
    // current account's calls. Optional.
    std::function<void(const std::string &listing)> listed;
    std::function<void(const std::string &line)> note;  // what the owner's transcript should say; optional
    std::function<void(const CtrlMessage &)> event;
    // baresip's answer to the account of setup.accounts[`account`]: ""
    // when it took it, else why not, in its words (without the line, which
    // it repeats) or ours when the line is too long to send. Optional.
    std::function<void(size_t account, const std::string &refusal)> account_added;
    // A connection of account `account`'s TLS relay to its next hop failed,
    // with why. Optional.
    std::function<void(size_t account, const std::string &why)> relay_failed;
    // The run is over: the process exited, or was stopped because its
    // ctrl connection never came up, could not be re-established, or
    // baresip stopped answering, or because a TLS relay of the run ended.
    // Runs once; the object may be destroyed from inside it.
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
  // Ends the run in order: baresip is told to quit (over the ctrl link, or
  // with SIGTERM while the link is down), which ends its calls with a BYE
  // (or CANCEL), and is killed if it is still there after `within_ms`.
  // `ended` follows from the main loop.
  void stop(guint within_ms);
  bool running() const { return process_ && !exited_; }
  // The ctrl connection of the moment: a new one after each reconnect, so
  // it is asked for anew at each use. Null before start().
  CtrlConnection *ctrl() const { return ctrl_.get(); }

 private:
  static void on_exited(GObject *source, GAsyncResult *result, gpointer self);
  static gboolean on_retry(gpointer self);
  static gboolean on_stop_overdue(gpointer self);
  static gboolean on_liveness(gpointer self);
  bool write_folder(guint16 ctrl_port, GError **error);
  bool start_relays(GError **error);
  bool relays_listen(std::string *why) const;
  void on_relay_ended(const std::string &why);
  void try_connect();
  void on_connected(unsigned generation, const GError *error);
  void retry_or_give_up(const std::string &why);
  bool listener_is_ours();
  void start_liveness();
  void add_account(size_t index);
  void added(size_t index, const std::string &refusal);
  void on_link_closed(const std::string &why);
  void say(const std::string &line);

  BaresipSetup setup_;
  Events events_;
  RuntimeFolder folder_;
  // owned, one for each of setup_.relays; declared after the folder that
  // holds their configurations, so that they end first
  std::vector<std::unique_ptr<TlsRelay>> relays_;
  std::string relay_ended_;  // why the run was killed, when a relay's end did it
  guint16 ctrl_port_ = 0;
  pid_t pid_ = 0;
  sipcall::Owned<GSubprocess> process_;  // owned
  // owned; only ever a connection to baresip's own port, made current
  // once that was seen both before and after connecting
  std::unique_ptr<CtrlConnection> ctrl_;
  std::unique_ptr<CtrlConnection> candidate_;  // owned; the connection being made
  unsigned generation_ = 0;                    // of the newest connection, counted up for each
  unsigned ctrl_generation_ = 0;               // of ctrl_'s: only its closing and its events count
  size_t accounts_added_ = 0;
  bool impostor_said_ = false;
  gint64 connect_deadline_ = 0;
  sipcall::SourceId retry_timer_;
  sipcall::SourceId stop_timer_;
  sipcall::SourceId liveness_timer_;
  sipcall::Owned<GCancellable> cancellable_;  // owned; cancels the wait for the exit on destruction
  bool ready_ = false;                        // `ready` ran: a later link is a reconnect
  bool stopping_ = false;  // baresip closing its ctrl connection is then expected
  bool exited_ = false;
};

}  // namespace vevo::sip
