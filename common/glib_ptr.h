// Owning smart pointers for the GLib types the project holds: one deleter
// per type, so a reader never guesses who frees what.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace sipcall {

template <typename T> struct Free;

template <> struct Free<GError> {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
template <> struct Free<GVariant> {
  void operator()(GVariant *variant) const noexcept { g_variant_unref(variant); }
};
template <> struct Free<GList> {
  // The list cells only; the elements stay whoever's they were.
  void operator()(GList *list) const noexcept { g_list_free(list); }
};
template <> struct Free<gchar> {
  void operator()(gchar *text) const noexcept { g_free(text); }
};
template <> struct Free<GHashTable> {
  void operator()(GHashTable *table) const noexcept { g_hash_table_unref(table); }
};
template <> struct Free<GMainLoop> {
  void operator()(GMainLoop *loop) const noexcept { g_main_loop_unref(loop); }
};
template <> struct Free<GMainContext> {
  void operator()(GMainContext *context) const noexcept { g_main_context_unref(context); }
};
template <> struct Free<GSource> {
  void operator()(GSource *source) const noexcept { g_source_unref(source); }
};
template <> struct Free<GOptionContext> {
  void operator()(GOptionContext *context) const noexcept { g_option_context_free(context); }
};
template <> struct Free<GKeyFile> {
  void operator()(GKeyFile *file) const noexcept { g_key_file_unref(file); }
};
template <> struct Free<GBytes> {
  void operator()(GBytes *bytes) const noexcept { g_bytes_unref(bytes); }
};

#define SIPCALL_FREE_WITH_OBJECT_UNREF(Type)                                                       \
  template <> struct Free<Type> {                                                                  \
    void operator()(Type *object) const noexcept { g_object_unref(object); }                       \
  }
SIPCALL_FREE_WITH_OBJECT_UNREF(GDBusProxy);
SIPCALL_FREE_WITH_OBJECT_UNREF(GDBusConnection);
SIPCALL_FREE_WITH_OBJECT_UNREF(GSubprocess);
SIPCALL_FREE_WITH_OBJECT_UNREF(GSubprocessLauncher);
SIPCALL_FREE_WITH_OBJECT_UNREF(GDataInputStream);
SIPCALL_FREE_WITH_OBJECT_UNREF(GDBusMethodInvocation);
SIPCALL_FREE_WITH_OBJECT_UNREF(GSocketClient);
SIPCALL_FREE_WITH_OBJECT_UNREF(GSocketConnection);
SIPCALL_FREE_WITH_OBJECT_UNREF(GSocket);
SIPCALL_FREE_WITH_OBJECT_UNREF(GSocketAddress);
SIPCALL_FREE_WITH_OBJECT_UNREF(GInetAddress);
SIPCALL_FREE_WITH_OBJECT_UNREF(GCancellable);
SIPCALL_FREE_WITH_OBJECT_UNREF(GInputStream);
// Left defined so that a table for a library beyond GIO (json-glib) can add
// its object types the same way.

template <typename T> using Owned = std::unique_ptr<T, Free<T>>;

// Takes over a reference the caller already owns.
template <typename T> Owned<T> adopt(T *pointer) noexcept { return Owned<T>(pointer); }

// Fills an Owned<GError> from a GError** out-argument once the call returns:
//   g_dbus_proxy_call_finish(proxy, result, out(error));
// Only an error that was set is handed over: in `a(out(e)) || b(out(e))`
// both helpers die at the end of the whole expression, the second first, and
// the first, which saw no error, must not then clear the second's.
class ErrorOut {
public:
  explicit ErrorOut(Owned<GError> &target) noexcept : target_(target) {}
  ErrorOut(const ErrorOut &) = delete;
  ErrorOut &operator=(const ErrorOut &) = delete;
  ~ErrorOut() {
    if (raw_ != nullptr) target_.reset(raw_);
  }
  operator GError **() noexcept { return &raw_; }

private:
  Owned<GError> &target_;
  GError *raw_ = nullptr;
};

inline ErrorOut out(Owned<GError> &target) noexcept { return ErrorOut(target); }

// A GLib source attached to the thread-default context by its id (a
// g_timeout_add, g_idle_add or g_unix_signal_add): removed when the holder
// goes or is given another, so that a callback never finds its owner
// gone. A callback that returns G_SOURCE_REMOVE first calls released(),
// since GLib removes the source itself then.
class SourceId {
public:
  SourceId() noexcept = default;
  explicit SourceId(guint id) noexcept : id_(id) {}
  SourceId(const SourceId &) = delete;
  SourceId &operator=(const SourceId &) = delete;
  SourceId(SourceId &&other) noexcept : id_(other.id_) { other.id_ = 0; }
  SourceId &operator=(SourceId &&other) noexcept {
    if (this != &other) {
      clear();
      id_ = other.id_;
      other.id_ = 0;
    }
    return *this;
  }
  ~SourceId() { clear(); }

  void clear() noexcept { g_clear_handle_id(&id_, g_source_remove); }
  // The source is gone already (its callback is returning G_SOURCE_REMOVE).
  void released() noexcept { id_ = 0; }
  explicit operator bool() const noexcept { return id_ != 0; }

private:
  guint id_ = 0;
};

} // namespace sipcall
