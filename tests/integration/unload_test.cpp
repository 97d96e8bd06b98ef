// A host that frees an instance with a call outstanding and unloads the
// plugin at once: the completion still queued in GLib must find the
// plugin's code, so the plugin stays mapped.
#include "sipcall-plugin.h"
#include "testing/gtest/bus_bed.h"
#include "testing/gtest/inputs.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

using CreateFunc = SipCallPlugin *(*)(TagwellNode *, GHashTable *, GHashTable *, gpointer, gpointer,
                                      PluginStatusFunc, gpointer, GError **);
using InstanceFunc = void (*)(SipCallPlugin *);

template <typename F> F resolve(void *library, const char *name) {
  void *symbol = dlsym(library, name);
  EXPECT_NE(symbol, nullptr) << name;
  return reinterpret_cast<F>(symbol);
}

TEST(Unload, CompletionAfterEarlyFreeAndDlclose) {
  bed::PrivateBus bus{bed::BusOptions{false}};
  auto vevo = bed::Vevo::spawn(bus);
  ASSERT_TRUE(vevo);
  void *library = dlopen(SIPCALL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto create = resolve<CreateFunc>(library, "plugin_create");
  auto initialize = resolve<InstanceFunc>(library, "plugin_initialize");
  auto start = resolve<InstanceFunc>(library, "plugin_start");
  auto free_instance = resolve<InstanceFunc>(library, "plugin_free");

  support::Node node = support::make_node(support::kActionXml);
  auto parameters = support::make_table({{"sip_uri", "sip:door@example.org"}});
  auto setup = support::make_table({{"SETUP_PARAMETER_ACTION_TYPE", "one_shot"}});
  int refused = 0;
  int reports = 0;
  struct Host {
    int *refused;
    int *reports;
  } host{&refused, &reports};
  SipCallPlugin *plugin = create(
      node.get(), parameters.get(), setup.get(), nullptr, nullptr,
      [](gpointer data, gint status, GError *error) {
        auto *h = static_cast<Host *>(data);
        (*h->reports)++;
        if (status == PLUGIN_STATUS_ABORTED && error != nullptr)
          (*h->refused)++;
        g_clear_error(&error);
      },
      &host, nullptr);
  ASSERT_NE(plugin, nullptr);
  initialize(plugin);

  // Only the plugin knows when it has seen the service: start until a start
  // is no longer refused.
  vevo->script("Call", "normal", 0, "", 0, true);
  ASSERT_TRUE(bed::iterate_until([&] {
    const int before = refused;
    start(plugin);
    return refused == before;
  }));
  ASSERT_TRUE(bed::iterate_until([&] { return vevo->received().size() == 1; }));
  const int reports_before_free = reports;

  free_instance(plugin);
  dlclose(library);
  vevo->release_held();
  bed::iterate_for(200);
  EXPECT_EQ(reports, reports_before_free);
}

} // namespace
