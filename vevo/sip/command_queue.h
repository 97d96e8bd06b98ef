// The commands a backend sends its baresip, and the queue they wait in.
//
// What is current in baresip (its current call, once "line N" or
// "callfind CALL-ID" chose one) is shared by every command, so the
// commands of a step run alone, one after another, and the steps one after
// another. A command after a selection goes out only once baresip has
// confirmed it in the words of baresip_dialect.h: one after a selection
// that failed would act on whatever was current before, another call's
// hang-up. A request that waits is answered once: with its step's first
// failure, or its success.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "backend.h"
#include "ctrl_connection.h"

namespace vevo::sip {

// Requests waiting for baresip, beyond which they are refused: a door bell
// is pressed at a person's pace and each request is done within a few
// command timeouts, so 64 is far more than any real use queues, and small
// enough that answering them all when the link closes is quick.
inline constexpr size_t kMostWaiting = 64;

struct Command {
  // Runs once the command succeeded, with what baresip answered: it may put
  // further commands first in `next`, or end the step with a reply.
  using Then = std::function<std::optional<Reply>(const std::string &said, std::deque<Command> *next)>;

  std::string name;
  std::string params;
  std::string confirmation = {};  // a selection's: what baresip says once its target is current
  std::string described = {};     // a selection's target, as a message names it
  Then then = nullptr;

  static Command dial(const std::string &uri);
  static Command accept();
  static Command hangup(Then then = nullptr);  // of the current call
  static Command list_calls(Then then);
  // Selections of a call, by the line of a listing or by its Call-ID.
  static Command line(unsigned line);
  static Command find_call(const std::string &id, const std::string &described, Then then);
  // The account: made (its line, as uanew_params() gives it), made
  // current, taken away.
  static Command add_account(const std::string &params);
  static Command select_account(const std::string &aor);
  static Command remove_account(const std::string &aor);
};

// Commands that run one after another, alone; `done` gets the reply: the
// first failure, or `success`.
struct Step {
  std::deque<Command> commands;
  std::string success;
  Done done;
  // The backend's own (a check, an end of its own): not counted against
  // kMostWaiting.
  bool ours = false;
  // Runs as the first command is about to go: a reply ends the step there,
  // with nothing sent.
  std::function<std::optional<Reply>()> before = nullptr;
};

class CommandQueue {
 public:
  struct Link {
    // The connection to send on, or null while nothing may go to baresip:
    // what waits, and what is in flight once it is answered, then gets
    // closed().
    std::function<CtrlConnection *()> connection;
    std::function<Reply()> closed;
    // A command went unanswered within timeout_ms while its link stayed
    // open: baresip is stuck.
    std::function<void()> stuck;
    guint timeout_ms = 3000;
  };

  explicit CommandQueue(Link link) : link_(std::move(link)) {}
  CommandQueue(const CommandQueue &) = delete;
  CommandQueue &operator=(const CommandQueue &) = delete;

  // Runs `step` once those before it are done. A request beyond
  // kMostWaiting is refused at once.
  void queue(Step step);
  // Nothing waits, and nothing is in flight.
  bool idle() const { return steps_.empty(); }

 private:
  void run();
  void send_next_command();
  void on_answered(bool answered, const CtrlMessage &response);
  void go_on(Step &step);
  void finish_unanswered(const std::string &command);
  void finish_step(Reply reply);

  Link link_;
  // The front step has a command in flight while in_flight_. run() loops,
  // so that a step finished inside it starts the next without nesting: a
  // command's answer may come at once, from a link that is closed.
  std::deque<Step> steps_;
  bool in_flight_ = false;
  bool running_ = false;
};

}  // namespace vevo::sip
