// --trace: the requests the plugin sent and what came back, and the call
// service's changes of state and ended calls from its signals, written
// under each press, as a monitor connection on the same bus sees them.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection_monitor.h"
#include "transcript.h"

namespace runner {

class Trace : private sipcall::MonitorObserver {
 public:
  // Monitors @host, the connection the plugin uses (the process's shared
  // system-bus connection), through a connection of its own to the same
  // bus. Null, with a note in the transcript saying why, when the bus
  // cannot be reached or does not let this user monitor it.
  static std::unique_ptr<Trace> start(GDBusConnection *host, Transcript &transcript);
  ~Trace() override;
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  // Writes what was seen up to now: call it before each status line, so
  // that a press's requests stand above its report.
  void flush();

 private:
  explicit Trace(Transcript &transcript);
  void on_copy(GDBusMessage *message, bool sent) override;
  void on_broadcast(GDBusMessage *message) override;
  void add(std::string line);

  Transcript &transcript_;
  std::unique_ptr<sipcall::ConnectionMonitor> monitor_;
  bool behind_noted_ = false;  // a failed flush says so once
  GMutex lock_;
  std::vector<std::string> lines_;  // under lock_: seen and not yet written
  std::set<guint32> requests_;      // the worker thread's: serials of the requests shown, awaiting a reply
};

}  // namespace runner
