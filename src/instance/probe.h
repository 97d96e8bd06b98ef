// A test's view of an instance: the few facts that the tests, the bench
// and the fuzzers check, read without knowing the record's fields, so that
// the record can change without them. Built beside the plugin as a static
// library of its own; the plugin neither contains nor exports any of it.
#pragma once

#include <gio/gio.h>

#include "sipcall-plugin.h"

namespace sipcall::probe {

// Requests issued and not yet completed.
guint requests_outstanding(const SipCallPlugin *instance) noexcept;

// The instance has seen the service appear and holds a proxy to it.
bool service_seen(const SipCallPlugin *instance) noexcept;

// The proxy held, only to tell one appearance of the service from the
// next; null while the service is absent.
const GDBusProxy *proxy(const SipCallPlugin *instance) noexcept;

// The id of the instance's bus-name watch; 0 before plugin_initialize.
guint watch(const SipCallPlugin *instance) noexcept;

// What creation took from the host's inputs.
struct Captured {
  PluginStatusFunc status_cb;
  gpointer status_cb_data;
  GVariant *call_args;  // the instance's, borrowed: valid while it lives
  bool alternate_call_terminate;
};
Captured captured(const SipCallPlugin *instance) noexcept;

// Nothing has happened to the instance since creation: no watch, no proxy,
// nothing outstanding, running, or waiting to be destroyed or freed.
bool untouched(const SipCallPlugin *instance) noexcept;

}  // namespace sipcall::probe
