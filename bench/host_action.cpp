/*
 * Builds the inputs of a door-bell action and takes one plugin instance through its life, from
 * plugin_create to plugin_free. Outcomes arrive through on_status in a Reports that the caller
 * owns, must keep alive as long as the instance, and may share between instances. run_serially
 * reads those sums to tell when an action has ended.
 */
#include "bench/host_action.h"

#include "bench/bench_bus.h"
#include "bench/measure.h"

namespace bench {

HostInputs::HostInputs()
    : parameters(door_bell::make_table({{"sip_uri", kUri}, {"sip_account_id", kAccount}})),
      setup(door_bell::make_table({{"SETUP_PARAMETER_ACTION_TYPE", "one_shot"}})) {
  sipcall::Owned<GError> error;
  node.reset(tagwell_node_new_from_string(door_bell::kActionXml, -1, sipcall::out(error)));
  if (!node)
    die("cannot build the configuration node: %s", error->message);
}

Action::Action(const HostInputs &inputs, Reports &reports) : reports_(reports) {
  sipcall::Owned<GError> error;
  plugin_ = plugin_create(inputs.node.get(), inputs.parameters.get(), inputs.setup.get(), nullptr, nullptr,
                          on_status, &reports, sipcall::out(error));
  if (plugin_ == nullptr)
    die("plugin_create refused the door-bell action: %s", error->message);
}

Action::~Action() {
  // With nothing outstanding, DESTROYED is reported at once.
  plugin_destroy(plugin_);
  plugin_free(plugin_);
}

void Action::initialize_and_wait_present() {
  initialize();
  wait_until([this] { return present(); });
}

void Action::run_serially(unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    // The sums carry over from earlier runs, so the target is relative: with 5 done and none
    // aborted, the wait ends at 6. Aborts count as well, or a refused start would leave it
    // waiting.
    const unsigned target = reports_.done + reports_.aborted + 1;
    start();
    wait_until([&] { return reports_.done + reports_.aborted >= target; });
  }
  if (reports_.aborted != 0)
    die("the plugin refused to start: the service was absent");
}

void Action::on_status(gpointer data, gint status, GError *error) {
  auto *reports = static_cast<Reports *>(data);
  if (error != nullptr) {
    reports->errors++;
    g_error_free(error);
  }
  if (status == PLUGIN_STATUS_DONE)
    reports->done++;
  else if (status == PLUGIN_STATUS_ABORTED)
    reports->aborted++;
}

} // namespace bench
