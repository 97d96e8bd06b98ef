// plugin_create + plugin_free against doing only the work creation cannot
// avoid: the host's lookups and building the call's tuple.
#include "bench/figures.h"
#include "bench/measure.h"
#include "bench/progress.h"

namespace bench {

namespace {

const gchar *lookup(GHashTable *table, const gchar *key) {
  return static_cast<const gchar *>(g_hash_table_lookup(table, key));
}

// What plugin_create asks of the host's libraries and of GLib for a valid
// action, with nothing of its own: the tag list and both tag lookups, the
// four parameter lookups and the sunk "(ss)" tuple, dropped again. The
// result keeps the compiler from dropping any of it.
gsize bare_creation(const HostInputs &inputs) {
  GList *tags = tagwell_get_all_tags(inputs.node.get());
  gsize seen = g_list_length(tags);
  g_list_free(tags);
  seen += tagwell_find_tag(inputs.node.get(), "plugin") != nullptr;
  seen += tagwell_find_tag(inputs.node.get(), "sofile") != nullptr;
  seen += g_strcmp0(lookup(inputs.setup.get(), "SETUP_PARAMETER_ACTION_TYPE"), "one_shot") == 0;
  const gchar *uri = lookup(inputs.parameters.get(), "sip_uri");
  const gchar *account = lookup(inputs.parameters.get(), "sip_account_id");
  seen += lookup(inputs.parameters.get(), "alternate_call_terminate") == nullptr;
  sipcall::Owned<GVariant> tuple(g_variant_ref_sink(g_variant_new("(ss)", uri, account)));
  return seen + g_variant_n_children(tuple.get());
}

} // namespace

void creation_figures(const Knobs &knobs, Table &table) {
  progress_step("creation");
  HostInputs inputs;
  const unsigned n = knobs.creations;
  gsize seen = 0;
  const auto [plugin_us, bare_us] = side_by_side(
      knobs.rounds,
      [&] {
        return time_us([&] {
                 for (unsigned i = 0; i < n; i++) {
                   // Nothing reports between creation and release: no callback needed.
                   SipCallPlugin *plugin = plugin_create(inputs.node.get(), inputs.parameters.get(),
                                                         inputs.setup.get(), nullptr, nullptr, nullptr, nullptr,
                                                         nullptr);
                   if (plugin == nullptr)
                     die("plugin_create refused the door-bell action");
                   plugin_free(plugin);
                 }
               }) /
               n;
      },
      [&] {
        return time_us([&] {
                 for (unsigned i = 0; i < n; i++)
                   seen += bare_creation(inputs);
               }) /
               n;
      });
  if (seen != gsize{n} * knobs.rounds * 8)
    die("the bare creation found %" G_GSIZE_FORMAT " items instead of 8 a time", seen);

  table.section("Creation and release, without a bus");
  table.add({text("plugin_create + plugin_free, µs per instance (%u rounds of %u)", knobs.rounds, n),
             text("%.3f", plugin_us), text("%.3f", bare_us), ratio(plugin_us, bare_us),
             "the same tag and key lookups + sunk (ss) tuple"});
}

} // namespace bench
