// Waiting by iterating the thread-default main context, as the code under
// test does its work there.
#ifndef SIPCALL_TESTING_MAIN_CONTEXT_H
#define SIPCALL_TESTING_MAIN_CONTEXT_H

#include <glib-object.h>

#include <functional>

namespace harness {

// Iterates until done() holds; false on timeout. done() is checked at least
// every 10 ms, so it may watch things that change outside the context.
bool iterate_until(const std::function<bool()> &done, int timeout_ms = 5000);
void iterate_for(int ms);

// Drops the caller's reference to @object and iterates as iterate_until
// until the object is finalised, i.e. nothing else held it or what did has
// let go; false on timeout.
bool unref_and_wait_finalized(gpointer object, int timeout_ms = 5000);

} // namespace harness

#endif // SIPCALL_TESTING_MAIN_CONTEXT_H
