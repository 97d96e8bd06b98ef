/*
 * Keeps each pending reply with a timer; whichever comes first, finish() or the timeout, removes
 * the wait and replies.
 */
#include "answer_waits.h"

#include <utility>

namespace vevo::sip {

void AnswerWaits::add(unsigned key, const std::string &peer, Done done) {
  auto wait = std::make_unique<Wait>(Wait{this, key, peer, std::move(done), {}});
  // The timer holds a bare Wait pointer, which stays valid as the vector grows because the Wait is
  // on the heap.
  wait->timer = sipcall::SourceId(g_timeout_add(within_ms_, on_overdue, wait.get()));
  waits_.push_back(std::move(wait));
}

void AnswerWaits::finish(unsigned key, const Reply &reply) {
  for (auto it = waits_.begin(); it != waits_.end();) {
    if ((*it)->key != key) {
      ++it;
      continue;
    }
    std::unique_ptr<Wait> wait = std::move(*it);
    waits_.erase(it);
    wait->timer.clear();
    wait->done(reply);
    it = waits_.begin();  // `done` may have changed the list
  }
}

gboolean AnswerWaits::on_overdue(gpointer data) {
  auto *wait = static_cast<Wait *>(data);
  // Returning G_SOURCE_REMOVE ends the source, so the handle lets go first, before finish() clears
  // it. finish() also destroys `wait`, hence `owner` is read beforehand.
  wait->timer.released();
  AnswerWaits *owner = wait->owner;
  owner->finish(wait->key, Reply::failure(kStackRefused, "The SIP stack took the accept, but the call from " +
                                                             wait->peer + " was not established within " +
                                                             std::to_string(owner->within_ms_) + " ms"));
  return G_SOURCE_REMOVE;
}

}  // namespace vevo::sip
