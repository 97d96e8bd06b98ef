// The call service's stand-in (vevo-standin) on a bus, steered through its
// Control interface over a connection of the harness's own.
//
// Every call is synchronous and goes to the process's unique name: it never
// dispatches anything on the caller's main context, and never makes an
// activatable bus start another stand-in. Every wait is bounded (5 s).
#ifndef SIPCALL_TESTING_STANDIN_H
#define SIPCALL_TESTING_STANDIN_H

#include "common/glib_ptr.h"

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace harness {

// A method call the stand-in received, as its Control.Received lists it.
struct Received {
  std::string method;
  std::vector<std::string> args;
  bool operator==(const Received &other) const { return method == other.method && args == other.args; }
};
std::ostream &operator<<(std::ostream &out, const Received &received);

class Standin {
public:
  // Runs the stand-in on the bus at @address with @options (e.g.
  // "--accept-all", "--quiet"), its stdout and stderr the caller's, and
  // waits until it owns the service's name. Null, with @error set, if it
  // does not, for instance because another process owns the name.
  static std::unique_ptr<Standin> spawn(const std::string &address, const std::vector<std::string> &options,
                                        GError **error);
  // The process owning the service's name now, e.g. one the bus started on
  // demand; waits for an owner to appear.
  static std::unique_ptr<Standin> attach(const std::string &address, GError **error);
  // stop(), unless the process has ended.
  ~Standin();
  Standin(const Standin &) = delete;
  Standin &operator=(const Standin &) = delete;

  // A method of the Control interface; the reply, or null with @error set.
  sipcall::Owned<GVariant> control(const char *method, GVariant *args, const char *reply_type, GError **error) {
    return control_over(control_.get(), method, args, reply_type, error);
  }
  // The same over @connection, e.g. the one the code under test uses, so
  // that the call goes out behind what that connection sent before it.
  sipcall::Owned<GVariant> control_over(GDBusConnection *connection, const char *method, GVariant *args,
                                        const char *reply_type, GError **error);
  bool script(const std::string &method, const std::string &outcome, gint32 code, const std::string &message,
              guint32 delay_ms, bool hold, GError **error);
  bool received(std::vector<Received> *calls, GError **error);
  bool state(std::string *state, GError **error);

  // Each returns once the bus shows its effect.
  bool vanish(GError **error);     // gives up the service's name; the process stays
  bool appear(GError **error);     // owns the service's name again
  bool disconnect(GError **error); // leaves the bus; the process stays
  bool quit(GError **error);       // leaves the bus and ends
  bool kill(GError **error);       // SIGKILL
  // Quit, and SIGKILL if it does not end: false, with @error saying so,
  // when it had to be killed.
  bool stop(GError **error);

  pid_t pid() const { return pid_; }
  const std::string &unique_name() const { return owner_; }
  bool ended() const;

private:
  Standin(sipcall::Owned<GDBusConnection> control, std::string owner, pid_t pid, sipcall::Owned<GSubprocess> process);
  bool wait_name_gone(const char *after, GError **error);
  bool wait_ended(const char *after, GError **error);

  sipcall::Owned<GDBusConnection> control_; // owned; private, never the shared one
  std::string owner_;                       // the process's unique bus name
  pid_t pid_;
  sipcall::Owned<GSubprocess> process_; // owned; null when attached to a process the bus started
};

} // namespace harness

#endif // SIPCALL_TESTING_STANDIN_H
