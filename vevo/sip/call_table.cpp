#include "call_table.h"

#include <algorithm>
#include <utility>

#include "sip_uri.h"

namespace vevo::sip {

namespace {

Direction direction_of(const CtrlMessage &event) {
  return event.direction == "outgoing" ? Direction::outgoing : Direction::incoming;
}

bool is_ringing_here(const CallTable::Call &call) {
  return call.info.direction == Direction::incoming && call.info.stage == CallStage::ringing;
}

// Whether baresip's listed call can be `call`: the same far end, and
// waiting for an answer here exactly when it rings here.
bool listed_as(const ListedCall &listed, const CallTable::Call &call) {
  return sip_uri_without_parameters(listed.peer) == sip_uri_without_parameters(call.info.peer) &&
         rings_here(listed) == is_ringing_here(call);
}

}  // namespace

CallTable::Call *CallTable::add(Call call) {
  call.info.key = next_key_++;
  calls_.push_back(std::move(call));
  changed_(CallEvent::added(calls_.back().info));
  return &calls_.back();
}

void CallTable::move_on(Call *call, CallStage stage) {
  call->info.stage = stage;
  changed_(CallEvent::changed(call->info));
}

void CallTable::remove(unsigned key, Ending ending, const std::string &reason) {
  const Call *call = find(key);
  if (!call) return;
  const CallEvent event =
      CallEvent::removed(call->info, ending, ending == Ending::closed && !call->ending.empty() ? call->ending : reason);
  calls_.erase(calls_.begin() + (call - calls_.data()));
  changed_(event);
}

// The newest first: a call that rings beside an established one goes
// before it, so that State never shows it ringing alone on the way down.
size_t CallTable::remove_all(Ending ending) {
  const size_t count = calls_.size();
  while (!calls_.empty()) remove(calls_.back().info.key, ending);
  return count;
}

// ---------------------------------------------------------------------------

// A known Call-ID names its call, with the event's direction: a call to our
// own address has two legs with one Call-ID. An outgoing call shows its
// Call-ID only with its first event after the dial, so until then it is
// the dial to the event's peer.
CallTable::Call *CallTable::match(const CtrlMessage &event) {
  const Direction direction = direction_of(event);
  auto found = calls_.end();
  if (!event.id.empty()) {
    found = std::find_if(calls_.begin(), calls_.end(),
                         [&](const Call &call) { return call.id == event.id && call.info.direction == direction; });
  }
  if (found == calls_.end() && direction == Direction::outgoing) {
    const std::string peer = sip_uri_without_parameters(event.peer_uri);
    found = std::find_if(calls_.begin(), calls_.end(), [&](const Call &call) {
      return call.info.stage == CallStage::dialling && call.id.empty() &&
             sip_uri_without_parameters(call.info.peer) == peer;
    });
  }
  return found == calls_.end() ? nullptr : &*found;
}

CallTable::Call *CallTable::find(unsigned key) {
  auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Call &call) { return call.info.key == key; });
  return it == calls_.end() ? nullptr : &*it;
}

CallTable::Call *CallTable::ringing() {
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [](const Call &call) { return is_ringing_here(call) && call.ending.empty(); });
  return it == calls_.end() ? nullptr : &*it;
}

bool CallTable::any_established() const {
  return std::any_of(calls_.begin(), calls_.end(),
                     [](const Call &call) { return call.info.stage == CallStage::established; });
}

// ---------------------------------------------------------------------------

CallTable::Comparison CallTable::compare(const std::vector<ListedCall> &listed) const {
  Comparison comparison;
  std::vector<bool> claimed(listed.size(), false);
  for (const auto &call : calls_) {
    if (!call.in_stack) continue;
    size_t i = 0;
    while (i < listed.size() && (claimed[i] || !listed_as(listed[i], call))) ++i;
    if (i < listed.size()) {
      claimed[i] = true;
    } else {
      comparison.gone.push_back(call.info.key);
    }
  }
  const auto stranger = std::find(claimed.begin(), claimed.end(), false);
  if (stranger != claimed.end()) comparison.stranger = listed[stranger - claimed.begin()];
  return comparison;
}

bool CallTable::among(const std::vector<ListedCall> &listed, unsigned key) const {
  auto call = std::find_if(calls_.begin(), calls_.end(), [&](const Call &one) { return one.info.key == key; });
  return call != calls_.end() &&
         std::any_of(listed.begin(), listed.end(), [&](const ListedCall &one) { return listed_as(one, *call); });
}

unsigned CallTable::listed_alone(const std::vector<ListedCall> &listed) const {
  if (listed.size() != 1) return 0;
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [&](const Call &call) { return call.in_stack && listed_as(listed.front(), call); });
  return it == calls_.end() ? 0 : it->info.key;
}

std::vector<unsigned> CallTable::in_stack() const {
  std::vector<unsigned> keys;
  for (const auto &call : calls_) {
    if (call.in_stack) keys.push_back(call.info.key);
  }
  return keys;
}

// ---------------------------------------------------------------------------

std::vector<unsigned> CallTable::ringing_beyond(size_t most) const {
  std::vector<unsigned> ringing;
  for (const auto &call : calls_) {
    if (is_ringing_here(call) && call.ending.empty()) ringing.push_back(call.info.key);
  }
  ringing.resize(ringing.size() > most ? ringing.size() - most : 0);
  return ringing;
}

gint64 CallTable::first_ring_deadline() const {
  gint64 first = 0;
  for (const auto &call : calls_) {
    if (call.ring_until != 0 && call.ending.empty() && call.info.stage == CallStage::ringing &&
        (first == 0 || call.ring_until < first)) {
      first = call.ring_until;
    }
  }
  return first;
}

std::vector<unsigned> CallTable::overdue(gint64 now) const {
  std::vector<unsigned> keys;
  for (const auto &call : calls_) {
    if (call.ring_until != 0 && call.ring_until <= now && call.info.stage == CallStage::ringing) {
      keys.push_back(call.info.key);
    }
  }
  return keys;
}

}  // namespace vevo::sip
