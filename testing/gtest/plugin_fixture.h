// A test with a private bus as the system bus, the call service's stand-in
// on it, and plugin instances held as a host holds them.
#pragma once

#include "instance/probe.h"
#include "testing/gtest/bus_bed.h"
#include "testing/gtest/inputs.h"
#include "testing/gtest/log_capture.h"
#include "testing/gtest/status_recorder.h"

#include <gtest/gtest.h>

#include <memory>

namespace fixture {

using door_bell::kAccount;
using door_bell::kUri;

// One instance with its host-side inputs and the reports it made.
class Instance {
public:
  explicit Instance(const support::Table &parameters = {{"sip_uri", kUri}, {"sip_account_id", kAccount}});
  ~Instance();
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;

  SipCallPlugin *get() const { return plugin_; }
  const std::vector<support::Report> &reports() const { return recorder.reports(); }

  // plugin_initialize, then waits until the instance holds its proxy.
  void initialize_and_wait_present();
  bool wait_reports(std::size_t count, int timeout_ms = 5000);
  // plugin_free as the host would; the instance is not touched afterwards.
  void free();

  support::StatusRecorder recorder;

private:
  SipCallPlugin *plugin_ = nullptr; // owned until free()
};

class PluginTest : public testing::Test {
protected:
  explicit PluginTest(bed::BusOptions options = no_activation()) : bus(options) {}
  static bed::BusOptions no_activation() {
    bed::BusOptions options;
    options.activatable = false;
    return options;
  }

  void start_vevo() { vevo = bed::Vevo::spawn(bus); }
  // The next `count` "Call" requests wait for Vevo::release_held().
  void hold_calls(int count = 1) {
    for (int i = 0; i < count; i++)
      vevo->script("Call", "normal", 0, "", 0, true);
  }
  std::vector<std::string> received_methods();

  // Declared in teardown order from the bottom: instances go first, then
  // the stand-in, then the bus.
  bed::PrivateBus bus;
  std::unique_ptr<bed::Vevo> vevo;
  support::LogCapture logs;
};

} // namespace fixture
