/*
 * Runs the action and its bare counterpart 200 times each, so later runs start warm.
 */
#include "bench/figures.h"

namespace bench {

namespace {

constexpr unsigned kWarmUp = 200;

} // namespace

WarmPair::WarmPair(const BenchBus &bus) : bare(bus.system()) {
  action.initialize_and_wait_present();
  action.run_serially(kWarmUp);
  bare.run_serially(kWarmUp);
}

} // namespace bench
