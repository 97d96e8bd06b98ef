/*
 * Waits by running the thread-default main context until a condition holds or time runs out, so
 * callbacks due on that context are dispatched during the wait. The other two waits are built on
 * iterate_until(), one with a condition that never holds.
 */
#include "testing/main_context.h"

#include "common/glib_ptr.h"

namespace harness {

bool iterate_until(const std::function<bool()> &done, int timeout_ms) {
  auto context = sipcall::adopt(g_main_context_ref_thread_default());
  // A tick source wakes the blocking iteration, so a done() that waits on
  // another thread or process is seen without busy polling.
  auto tick = sipcall::adopt(g_timeout_source_new(10));
  g_source_set_callback(tick.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick.get(), context.get());

  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * G_TIME_SPAN_MILLISECOND;
  bool satisfied;
  // done() is asked before the clock, so a timeout of 0 still checks once and a condition met in
  // the last iteration counts as success.
  while (!(satisfied = done()) && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(context.get(), TRUE);
  }
  g_source_destroy(tick.get());
  return satisfied;
}

void iterate_for(int ms) {
  iterate_until([] { return false; }, ms);
}

bool unref_and_wait_finalized(gpointer object, int timeout_ms) {
  GWeakRef weak;
  // Must precede the unref: if ours is the last reference, the object is gone after it.
  g_weak_ref_init(&weak, object);
  g_object_unref(object);
  const bool finalized = iterate_until(
      [&weak] {
        gpointer alive = g_weak_ref_get(&weak);
        // g_weak_ref_get returns a strong reference, which would itself keep the object alive if
        // it were not dropped.
        if (alive) g_object_unref(alive);
        return alive == nullptr;
      },
      timeout_ms);
  g_weak_ref_clear(&weak);
  return finalized;
}

}  // namespace harness
