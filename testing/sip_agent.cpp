/*
 * Runs a baresip process and mirrors its callbacks into plain state: the control link in ctrl_ and
 * the events in a growing list. Callers use start(), then ready(), then command() and await(); the
 * waits iterate the main context until that state changes.
 */
#include "testing/sip_agent.h"

#include <algorithm>
#include <utility>

#include "testing/main_context.h"

namespace harness {

namespace {

constexpr guint kCommandMs = 3000;
constexpr guint kQuitWithinMs = 2000;

}  // namespace

SipAgent::SipAgent(const std::string &user, std::function<void(const std::string &why)> ended)
    : ended_(std::move(ended)) {
  vevo::sip::BaresipSetup setup;
  setup.listen = "127.0.0.1:" + std::to_string(vevo::sip::pick_free_port(true));
  aor_ = "sip:" + user + "@" + setup.listen;
  setup.accounts = {"<" + aor_ + ">;regint=0"};
  vevo::sip::BaresipProcess::Events events;
  events.ready = [this](vevo::sip::CtrlConnection *ctrl) { ctrl_ = ctrl; };
  events.event = [this](const vevo::sip::CtrlMessage &event) { events_.push_back(event); };
  events.ended = [this](const std::string &why) {
    // Cleared before ended_ runs, so a command() from inside that callback is dropped and does not
    // use a dead link.
    ctrl_ = nullptr;
    if (!stopping_ && ended_) ended_(why);
  };
  process_ = std::make_unique<vevo::sip::BaresipProcess>(setup, std::move(events));
}

SipAgent::~SipAgent() {
  // Set first, so that an end asked for here is not passed to ended_ as unexpected.
  stopping_ = true;
  process_->stop(kQuitWithinMs);
  // Waits up to 4000 ms, twice the time given to stop().
  iterate_until([this] { return !process_->running(); }, 2 * kQuitWithinMs);
}

bool SipAgent::start(GError **error) { return process_->start(error); }

bool SipAgent::ready(int timeout_ms) {
  return iterate_until([this] { return ctrl_ != nullptr; }, timeout_ms);
}

void SipAgent::command(const std::string &name, const std::string &params,
                       vevo::sip::CtrlConnection::Response response) {
  // Without a link the command is dropped and response is never called, so call ready() first.
  if (!ctrl_) return;
  if (!response) response = [](bool, const vevo::sip::CtrlMessage &) {};
  ctrl_->send(name, params, std::move(response), kCommandMs);
}

size_t SipAgent::seen(const std::string &type) const {
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                           [&](const vevo::sip::CtrlMessage &event) { return event.type == type; }));
}

bool SipAgent::await(const std::string &type, size_t n, int timeout_ms) {
  // Counts events since construction: with one already seen, n = 2 waits for one more, and n = 1
  // returns at once.
  return iterate_until([&] { return seen(type) >= n; }, timeout_ms);
}

}  // namespace harness
