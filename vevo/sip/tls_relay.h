// One run of the TLS relay of an account whose next hop is reached over
// TLS (tls_next_hop.h): stunnel in client mode as our child, its
// configuration in the run's private folder, its log read from its stderr.
// baresip speaks SIP over TCP to it on loopback (the account's outbound
// proxy is 127.0.0.1:PORT;transport=tcp), and it speaks TLS to the next
// hop, refusing a certificate that does not check: the connection is then
// closed before a byte of SIP goes through, and the log says why.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "common/glib_ptr.h"
#include "runtime_folder.h"
#include "stunnel_text.h"

namespace vevo::sip {

// Debian's name for it: the stunnel4 package installs /usr/bin/stunnel4.
inline constexpr char kRelayProgram[] = "stunnel4";

// Whether every account of `config` whose next hop is reached over TLS
// can have its relay: stunnel is on PATH. Else false, with why.
bool relay_program_found(const SipConfig &config, std::string *why);

struct RelaySetup {
  size_t account = 0;  // whose next hop: its place among the run's accounts
  TlsTarget target;
  std::string ca_file;
  guint16 port = 0;  // where it takes baresip's SIP over TCP, on 127.0.0.1
};

class TlsRelay {
 public:
  struct Events {
    // A connection to the next hop failed, with why (its certificate was
    // refused, it could not be reached); the relay goes on.
    std::function<void(const std::string &why)> failed;
    // stunnel is gone, with why; runs once, and the relay may be destroyed
    // from inside it.
    std::function<void(const std::string &why)> ended;
  };

  TlsRelay(RelaySetup setup, Events events);
  // Kills a stunnel still running, and waits for it.
  ~TlsRelay();
  TlsRelay(const TlsRelay &) = delete;
  TlsRelay &operator=(const TlsRelay &) = delete;

  // Writes the configuration into `folder` and starts stunnel; false (with
  // error) when either cannot be done, and the events never run.
  bool start(RuntimeFolder *folder, GError **error);
  // Whether stunnel, and nothing else, listens on the port, so that what
  // baresip sends there goes to it; else false with why.
  bool listening(std::string *why) const;
  pid_t pid() const { return pid_; }

 private:
  static void on_line(GObject *source, GAsyncResult *result, gpointer self);
  static void on_exited(GObject *source, GAsyncResult *result, gpointer self);
  void read_line();
  void end_when_done();

  RelaySetup setup_;
  Events events_;
  StunnelLog log_;
  sipcall::Owned<GSubprocess> process_;      // owned
  sipcall::Owned<GDataInputStream> stderr_;  // owned; stunnel's log
  // owned; cancels the read of the log and the wait for the exit on destruction
  sipcall::Owned<GCancellable> cancellable_;
  pid_t pid_ = 0;
  bool exited_ = false;
  bool log_ended_ = false;  // the log's last lines may come after the exit
};

}  // namespace vevo::sip
