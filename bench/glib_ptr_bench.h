// sipcall::Free for the GLib types that only the benchmarks hold, beside
// the project's common ones.
#ifndef SIPCALL_BENCH_GLIB_PTR_H
#define SIPCALL_BENCH_GLIB_PTR_H

#include "common/glib_ptr.h"

namespace sipcall {

template <> struct Free<GSubprocessLauncher> {
  void operator()(GSubprocessLauncher *launcher) const noexcept { g_object_unref(launcher); }
};
template <> struct Free<GDataInputStream> {
  void operator()(GDataInputStream *stream) const noexcept { g_object_unref(stream); }
};

} // namespace sipcall

#endif // SIPCALL_BENCH_GLIB_PTR_H
