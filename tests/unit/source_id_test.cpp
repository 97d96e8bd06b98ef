// sipcall::SourceId: a timer whose holder goes never fires, one handed on
// fires once for its new holder, and one that removed itself is not
// removed again.
#include <gtest/gtest.h>

#include <utility>

#include "common/glib_ptr.h"

namespace {

gboolean count(gpointer counter) {
  ++*static_cast<int *>(counter);
  return G_SOURCE_CONTINUE;
}

void run_for(guint ms) {
  const gint64 until = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
}

TEST(SourceId, AHolderThatGoesTakesItsSourceWith) {
  int fired = 0;
  { sipcall::SourceId timer(g_timeout_add(1, count, &fired)); }
  run_for(20);
  EXPECT_EQ(fired, 0);
}

TEST(SourceId, MovedAndReplacedSourcesEachHaveOneHolder) {
  int first = 0, second = 0;
  sipcall::SourceId held(g_timeout_add(1, count, &first));
  sipcall::SourceId taker(std::move(held));
  EXPECT_FALSE(held);
  EXPECT_TRUE(taker);
  taker = sipcall::SourceId(g_timeout_add(1, count, &second));
  run_for(20);
  EXPECT_EQ(first, 0);
  EXPECT_GT(second, 0);
  taker.clear();
  EXPECT_FALSE(taker);
}

struct Once {
  sipcall::SourceId timer;
  int fired = 0;
};

gboolean once(gpointer data) {
  auto *self = static_cast<Once *>(data);
  self->timer.released();
  ++self->fired;
  return G_SOURCE_REMOVE;
}

TEST(SourceId, ASourceThatRemovedItselfIsNotRemovedAgain) {
  // GLib warns (a critical under G_DEBUG=fatal-criticals) on removing an id it no longer has.
  Once holder;
  holder.timer = sipcall::SourceId(g_timeout_add(1, once, &holder));
  run_for(20);
  EXPECT_EQ(holder.fired, 1);
  EXPECT_FALSE(holder.timer);
}

}  // namespace
