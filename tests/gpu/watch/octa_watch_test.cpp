// The OctaSpace pass as the watch task runs it: the copy it publishes for the engine, and when it
// publishes, against the loopback OctaSpace stand-in on the simulated clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "gpu/card_names.hpp"
#include "gpu/clore/clore_settings.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "gpu/octa/octa_pass.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "gpu/watch/gpu_watch.hpp"
#include "platform/env.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/octa_pass_setup.hpp"
#include "support/gpu_pass_fixture.hpp"
#include "support/octa_standin.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

class OctaWatchPass : public test::OctaPassSetup {
 protected:
  void fresh_watch() override {
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    w_ = test::fresh_gpu_watch(*client, load_clore_settings());
    fresh_market(w_.state);
  }
  void pass_at(int64_t offset, bool live = true) {
    set_sim_clock_ms((kT0 + offset) * 1000);
    w_.state.btc_at = kT0 + offset;
    test::run_task(octa_pass(w_, kT0 + offset, live));
  }
  GpuWatch w_;
};

TEST_F(OctaWatchPass, ThePublishedCopyHoldsNoKeyAndTheMarketForTheNodeRule) {
  {
    auto guard = standin_.lock();
    standin_.nodes.push_back(test::OctaStandin::node("m-1", {"RTX 4090"}, 1.0));
    standin_.sessions = {test::OctaStandin::session("s-1", "m-1", "om1")};
  }
  w_.cells.book_hold->set("watch-only (DRY_RUN=1)");
  pass_at(0);
  publish_gpu_state(w_);
  const GpuVenueState copy = w_.cells.venue_state->get().value;
  EXPECT_FALSE(copy.octa_state.api_key);
  EXPECT_TRUE(copy.octa.has_key);
  EXPECT_EQ(copy.octa.listed_at, kT0);
  ASSERT_EQ(copy.market.octa.offers.size(), 2u);
  EXPECT_TRUE(octa_node_allowed(copy, copy.market.octa.offers[0], kT0));
  EXPECT_FALSE(octa_node_allowed(copy, copy.market.octa.offers[1], kT0));  // held
  EXPECT_EQ(octa_loss_cap_day(copy, kT0), 0.0);
}

TEST_F(OctaWatchPass, TheWatchTaskPublishesWhenTheVenueShowsSomethingNew) {
  w_.cells.switches->octa.enabled.store(true);
  w_.cells.book_hold->set("watch-only (DRY_RUN=1)");
  const auto cycle_at = [&](int64_t offset) {
    set_sim_clock_ms((kT0 + offset) * 1000);
    test::run_task(gpu_watch_cycle(w_));
    return w_.cells.venue_state->stamp();
  };
  const uint64_t first = cycle_at(0);
  EXPECT_GE(first, 1u);
  EXPECT_EQ(w_.cells.venue_state->get().value.octa.status,
            "paused: watch-only (DRY_RUN=1) - no new rentals");
  // Nothing read and nothing new 5 s later; the next read 30 s after the last is shown.
  EXPECT_EQ(cycle_at(5), first);
  const uint64_t read = cycle_at(31);
  EXPECT_GT(read, first);
  // An event moves the counter the engine's notices follow.
  w_.state.octa_state.auto_status = AutoStatus{};
  w_.state.octa_state.offers_at = 0;
  {
    auto guard = standin_.lock();
    standin_.nodes.clear();
  }
  EXPECT_GT(cycle_at(62), read);
  EXPECT_FALSE(w_.cells.venue_state->get().value.octa.events.empty());
}

}  // namespace
}  // namespace zorv
