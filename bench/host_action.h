// What a host holds for an action: the inputs it hands to plugin_create,
// and instances made of them that count their reports.
#pragma once

#include "common/glib_ptr.h"
#include "instance/probe.h"
#include "tagwell-node-ptr.h"
#include "testing/door_bell_action.h"

#include <memory>

namespace bench {

using door_bell::kAccount;
using door_bell::kUri;


// The configuration element and both tables of one door-bell action.
struct HostInputs {
  HostInputs();
  sipcall::Owned<TagwellNode> node;
  sipcall::Owned<GHashTable> parameters;
  sipcall::Owned<GHashTable> setup;
};

// Reports of any number of instances, summed.
struct Reports {
  unsigned done = 0;
  unsigned aborted = 0;
  unsigned errors = 0; // errors handed over with a report, freed on arrival
};

// One plugin instance, created at construction and released at
// destruction as a host does: plugin_destroy, then plugin_free. It must
// have nothing outstanding by then.
class Action {
public:
  Action(const HostInputs &inputs, Reports &reports);
  ~Action();
  Action(const Action &) = delete;
  Action &operator=(const Action &) = delete;

  void initialize() { plugin_initialize(plugin_); }
  // Initializes and waits until the instance holds its proxy.
  void initialize_and_wait_present();
  // Holds its proxy: the instance's own view of the service.
  bool present() const { return sipcall::probe::service_seen(plugin_); }
  void start() { plugin_start(plugin_); }
  // n actions one after another, each started once the previous one has
  // reported, as a host runs a rule that fires again and again.
  void run_serially(unsigned n);

private:
  static void on_status(gpointer data, gint status, GError *error);

  Reports &reports_;
  SipCallPlugin *plugin_; // owned
};

} // namespace bench
