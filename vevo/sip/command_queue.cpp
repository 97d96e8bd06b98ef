#include "command_queue.h"

#include <algorithm>
#include <utility>

#include "baresip_dialect.h"
#include "sip_owned.h"

namespace vevo::sip {

namespace {

std::string stripped(const std::string &text) { return sipcall::adopt(g_strstrip(g_strdup(text.c_str()))).get(); }

}  // namespace

Command Command::dial(const std::string &uri) { return {"dial", uri}; }

Command Command::accept() { return {"accept", ""}; }

Command Command::hangup(Then then) { return {"hangup", "", "", "", std::move(then)}; }

Command Command::list_calls(Then then) { return {"listcalls", "", "", "", std::move(then)}; }

Command Command::line(unsigned line) {
  const std::string number = std::to_string(line);
  return {"line", number, line_selected(line), "the call on line " + number};
}

Command Command::find_call(const std::string &id, const std::string &described, Then then) {
  return {"callfind", id, call_selected(id), described, std::move(then)};
}

Command Command::add_account(const std::string &params) { return {"uanew", params}; }

Command Command::select_account(const std::string &aor) { return {"uafind", aor, account_selected(aor), aor}; }

Command Command::remove_account(const std::string &aor) { return {"uadel", aor}; }

// ---------------------------------------------------------------------------

void CommandQueue::queue(Step step) {
  if (!step.ours && static_cast<size_t>(std::count_if(steps_.begin(), steps_.end(),
                                                      [](const Step &one) { return !one.ours; })) >= kMostWaiting) {
    step.done(
        Reply::failure(kStackNotReady, std::to_string(kMostWaiting) + " requests wait for the SIP stack already"));
    return;
  }
  steps_.push_back(std::move(step));
  run();
}

// While no link serves, what waits is answered here in a loop: a step that
// finishes inside it only returns to it.
void CommandQueue::run() {
  if (running_) return;
  running_ = true;
  while (!in_flight_ && !steps_.empty()) {
    if (!link_.connection()) {
      finish_step(link_.closed());
    } else {
      send_next_command();
    }
  }
  running_ = false;
}

void CommandQueue::send_next_command() {
  Step &step = steps_.front();
  if (step.before) {
    if (std::optional<Reply> reply = std::exchange(step.before, nullptr)()) {
      finish_step(std::move(*reply));
      return;
    }
  }
  const Command &command = step.commands.front();
  const size_t bytes = command_bytes(command.name, command.params);
  if (bytes > kLongestCommand) {
    finish_step(Reply::failure(kStackRefused, "The command " + command.name + " would be " + std::to_string(bytes) +
                                                  " bytes, and the SIP stack takes at most " +
                                                  std::to_string(kLongestCommand) + "; nothing was sent"));
    return;
  }
  in_flight_ = true;
  link_.connection()->send(
      command.name, command.params,
      [this](bool answered, const CtrlMessage &response) { on_answered(answered, response); }, link_.timeout_ms);
}

void CommandQueue::on_answered(bool answered, const CtrlMessage &response) {
  // In flight until this step goes on or ends, so that nothing queued from
  // inside `then` starts meanwhile.
  Step &step = steps_.front();
  const Command command = std::move(step.commands.front());
  step.commands.pop_front();
  if (!link_.connection()) {
    finish_step(link_.closed());
    return;
  }
  if (!answered) {
    finish_unanswered(command.name);
    return;
  }
  const std::string said = stripped(response.data);
  if (!command.confirmation.empty() && (!response.ok || said != command.confirmation)) {
    finish_step(Reply::failure(kStackRefused, "The SIP stack did not select " + command.described + " (" + said +
                                                  "); nothing was sent to it"));
    return;
  }
  if (!response.ok) {
    finish_step(Reply::failure(kStackRefused, "The SIP stack refused " + command.name + ": " + response.data));
    return;
  }
  if (command.then) {
    if (std::optional<Reply> reply = command.then(response.data, &step.commands)) {
      finish_step(std::move(*reply));
      return;
    }
  }
  go_on(step);
}

// The front step, whose command was answered: its next command, or its end.
void CommandQueue::go_on(Step &step) {
  if (step.commands.empty()) {
    finish_step(Reply::success(step.success));
  } else if (running_) {
    in_flight_ = false;  // run() sends the next command
  } else {
    send_next_command();
  }
}

// No answer in time: baresip is stuck, and its owner replaces it. A link
// that closed first is being made anew with baresip and its calls alive,
// or baresip is gone already: nothing to end.
void CommandQueue::finish_unanswered(const std::string &command) {
  const bool linked = link_.connection()->open();
  if (linked) link_.stuck();
  finish_step(Reply::failure(kStackNotReady,
                             linked ? "The SIP stack did not answer " + command + " in time"
                                    : "The control link to the SIP stack was lost before it answered " + command));
}

void CommandQueue::finish_step(Reply reply) {
  Done done = std::move(steps_.front().done);
  steps_.pop_front();
  in_flight_ = false;
  done(std::move(reply));
  run();
}

}  // namespace vevo::sip
