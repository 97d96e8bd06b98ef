#include <gtest/gtest.h>

#include "testing/gtest/bus_bed.h"

namespace bed {

namespace {

// Runs a harness call that takes a GError** last; its failure fails the test.
template <typename Call> bool expect_done(Call call) {
  // One fresh error per call, because a GError location must be null when it is passed in.
  sipcall::Owned<GError> error;
  const bool done = call(sipcall::out(error));
  if (!done) ADD_FAILURE() << error->message;
  return done;
}

}  // namespace

std::unique_ptr<Vevo> Vevo::spawn(const PrivateBus &bus, const std::vector<std::string> &options) {
  std::unique_ptr<harness::Standin> standin;
  expect_done([&](GError **error) { return (standin = harness::Standin::spawn(bus.address(), options, error)) != nullptr; });
  return standin ? std::unique_ptr<Vevo>(new Vevo(std::move(standin))) : nullptr;
}

std::unique_ptr<Vevo> Vevo::attach(const PrivateBus &bus) {
  std::unique_ptr<harness::Standin> standin;
  expect_done([&](GError **error) { return (standin = harness::Standin::attach(bus.address(), error)) != nullptr; });
  return standin ? std::unique_ptr<Vevo>(new Vevo(std::move(standin))) : nullptr;
}

Vevo::~Vevo() {
  expect_done([this](GError **error) { return standin_->stop(error); });
}

void Vevo::control(const char *method) {
  // Just the presence of a reply matters here; its content is dropped.
  expect_done([&](GError **error) { return standin_->control(method, nullptr, nullptr, error) != nullptr; });
}

void Vevo::ring() { control("Ring"); }
void Vevo::release_held() { control("ReleaseHeld"); }
void Vevo::reset() { control("Reset"); }

void Vevo::end_call(const std::string &reason) {
  expect_done([&](GError **error) {
    // D-Bus arguments travel as a tuple even when there is one, hence "(s)" and not "s".
    return standin_->control("EndCall", g_variant_new("(s)", reason.c_str()), nullptr, error) != nullptr;
  });
}

void Vevo::script(const std::string &method, const std::string &outcome, int code, const std::string &message,
                  unsigned delay_ms, bool hold) {
  expect_done([&](GError **error) { return standin_->script(method, outcome, code, message, delay_ms, hold, error); });
}

std::vector<Received> Vevo::received() {
  std::vector<Received> calls;
  // If this fails, the list may be empty without meaning that no calls came, but the test has
  // already failed by then.
  expect_done([&](GError **error) { return standin_->received(&calls, error); });
  return calls;
}

std::string Vevo::state() {
  std::string state;
  expect_done([&](GError **error) { return standin_->state(&state, error); });
  return state;
}

void Vevo::vanish() {
  expect_done([this](GError **error) { return standin_->vanish(error); });
}

void Vevo::appear() {
  expect_done([this](GError **error) { return standin_->appear(error); });
}

void Vevo::disconnect() {
  expect_done([this](GError **error) { return standin_->disconnect(error); });
}

void Vevo::quit() {
  expect_done([this](GError **error) { return standin_->quit(error); });
}

void Vevo::kill() {
  expect_done([this](GError **error) { return standin_->kill(error); });
}

}  // namespace bed
