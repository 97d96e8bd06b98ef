/*
 * Builds a plugin instance from literal tables, drives it by iterating the main context, and frees
 * it at most once. Its status reports land in the public recorder, which wait_reports() polls.
 */
#include "testing/gtest/plugin_fixture.h"

namespace fixture {

Instance::Instance(const support::Table &parameters) {
  support::Node node = support::make_node(support::kActionXml);
  // The node and both tables are released when this constructor returns, so nothing here keeps
  // them alive for the instance.
  auto params = support::make_table(parameters);
  auto setup = support::make_table({{"SETUP_PARAMETER_ACTION_TYPE", "one_shot"}});
  sipcall::Owned<GError> error;
  plugin_ = plugin_create(node.get(), params.get(), setup.get(), nullptr, nullptr,
                          support::StatusRecorder::on_status, &recorder, sipcall::out(error));
  EXPECT_NE(plugin_, nullptr) << (error ? error->message : "");
}

Instance::~Instance() { free(); }

void Instance::initialize_and_wait_present() {
  plugin_initialize(plugin_);
  EXPECT_TRUE(bed::iterate_until([&] { return sipcall::probe::service_seen(plugin_); })) << "the service never appeared";
}

bool Instance::wait_reports(std::size_t count, int timeout_ms) {
  return bed::iterate_until([&] { return recorder.reports().size() >= count; }, timeout_ms);
}

void Instance::free() {
  // plugin_ is null before plugin_free runs, so the destructor does nothing after an explicit
  // free().
  if (plugin_ != nullptr)
    plugin_free(std::exchange(plugin_, nullptr));
}

std::vector<std::string> PluginTest::received_methods() {
  std::vector<std::string> methods;
  for (const auto &call : vevo->received())
    methods.push_back(call.method);
  return methods;
}

} // namespace fixture
