// The GPU-venue watch task's own steps on the simulated clock against loopback stand-ins: the
// hold reason, the card rates, the BTC price, the farm and the realisation factors.
#include "gpu/watch/gpu_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/sim.hpp"
#include "gpu/card_names.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::ScriptedServer;
constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z
const std::string kCardPrefix = "/pool.kryptex.com/api/v1/device/gpu/";
const std::string kPricePath = "/mempool.space/api/v1/prices";

class GpuWatchSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    chdir_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    env_set("ZORV_SIM_API", server_.base_url());
    env_set("ZORV_POOL_HOST", "btc.kryptex.network");
    env_set("ZORV_POOL_USER", "acct.rig1");
    env_unset("ZORV_FARM_WORKERS");
    env_unset("ZORV_CLORE_KEY");
    reset_sim_api_base_for_tests();
    rebuild_trading_limits_for_test();
    set_sim_clock_ms(kT0 * 1000);
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    w_.http = *client;
    w_.clore = load_clore_settings();
    w_.state = fresh_gpu_venue_state(w_.clore);
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    chdir_.reset();
    reset_audit_state_for_tests();
    rebuild_trading_limits_for_test();
  }
  void cycle_at(int64_t offset) {
    set_sim_clock_ms((kT0 + offset) * 1000);
    test::run_sync(gpu_watch_cycle(w_));
  }
  std::vector<std::string> paths(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.path.starts_with(prefix)) out.push_back(r.path);
    return out;
  }
  void card_answers(int status, std::string body) {
    server_.route("GET", kCardPrefix, [status, body](const ScriptedServer::Request&) {
      return ScriptedServer::Response{status, body};
    });
  }

  test::EnvGuard env_{
      {"ZORV_SIM_API", "ZORV_POOL_HOST", "ZORV_POOL_USER", "ZORV_FARM_WORKERS", "ZORV_CLORE_KEY"}};
  ScriptedServer server_;
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> chdir_;
  GpuWatch w_;
};

TEST_F(GpuWatchSteps, HoldReasons) {
  // "starting up" until the engine's first decide step.
  refresh_hold_reason(w_);
  EXPECT_EQ(w_.state.hold_reason, std::string(kStartingUpHold));
  // The engine's text wins over the kill switch.
  w_.cells.kill_reason->set("loss cap");
  w_.cells.book_hold->set("watch-only");
  refresh_hold_reason(w_);
  EXPECT_EQ(w_.state.hold_reason, "watch-only");
  EXPECT_EQ(w_.state.kill_reason, "loss cap");
  // An empty engine slot with a kill reason: the kill switch, kept after the slot empties.
  w_.cells.book_hold->clear();
  w_.cells.kill_reason->clear();
  refresh_hold_reason(w_);
  EXPECT_EQ(w_.state.hold_reason, std::string(kKillSwitchHold));
  EXPECT_EQ(w_.state.kill_reason, "loss cap");
  // The audit log failing changes nothing while the kill switch holds.
  std::filesystem::create_directory("zorv_audit.jsonl");
  ASSERT_FALSE(append_audit_record("EVENT", Json{{"message", "x"}}, true));
  ASSERT_TRUE(audit_health());
  refresh_hold_reason(w_);
  EXPECT_EQ(w_.state.hold_reason, std::string(kKillSwitchHold));
  // Without the kill switch the audit failure holds.
  GpuWatch fresh;
  fresh.state = fresh_gpu_venue_state(w_.clore);
  fresh.cells.book_hold->clear();
  refresh_hold_reason(fresh);
  ASSERT_TRUE(fresh.state.hold_reason);
  EXPECT_TRUE(fresh.state.hold_reason->starts_with("the audit record can't be written ("))
      << *fresh.state.hold_reason;
  // An unreadable slot.
  fresh.cells.book_hold->poison();
  refresh_hold_reason(fresh);
  EXPECT_EQ(fresh.state.hold_reason, std::string(kInternalErrorHold));
  // Clore's live switch off clears clore_live.
  fresh.state.clore_live = true;
  refresh_hold_reason(fresh);
  EXPECT_FALSE(fresh.state.clore_live);
}

TEST_F(GpuWatchSteps, CardRatesAreFetchedSixAtATimeForModelKeysOnly) {
  card_answers(200, R"({"algos":[{"ticker":"PRL","hashrate":1e9,"power":300,"revenue_usd":1.5}]})");
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("RTX " + std::to_string(3060 + i * 10));
  names.insert(names.begin() + 3, {"RTX 4090 D", "H100 PCIE", "rtx 4090", "RTX PRO 6000"});
  w_.cells.rented_models->set(names);
  cycle_at(0);
  EXPECT_EQ(paths(kCardPrefix).size(), 6u);
  cycle_at(5);
  const std::vector<std::string> asked = paths(kCardPrefix);
  ASSERT_EQ(asked.size(), 10u);
  for (const std::string& p : asked) {
    const std::string key = p.substr(kCardPrefix.size());
    EXPECT_TRUE(key.starts_with("nvidia-geforce-rtx-")) << key;
  }
  EXPECT_EQ(w_.cells.venue_state->get().value.card_rates.size(), 10u);
  // Nothing more within 1800 s.
  cycle_at(1800);
  EXPECT_EQ(paths(kCardPrefix).size(), 10u);
}

TEST_F(GpuWatchSteps, A404KeyWaits1800Seconds) {
  card_answers(404, "not here");
  w_.cells.rented_models->set({"H100 SXM"});
  cycle_at(0);
  EXPECT_EQ(paths(kCardPrefix), std::vector<std::string>{kCardPrefix + "nvidia-h100-80-hbm3"});
  const CardValueInputs in{w_.state.card_rates, w_.state.delivery, "PRL", kT0};
  EXPECT_EQ(card_mining_usd_day(in, "H100 SXM", 1), std::nullopt);
  cycle_at(1800);
  EXPECT_EQ(paths(kCardPrefix).size(), 1u);
  cycle_at(1801);
  EXPECT_EQ(paths(kCardPrefix).size(), 2u);
}

TEST_F(GpuWatchSteps, BtcPriceAtMostOncePer600Seconds) {
  std::atomic<int> n{0};
  server_.route("GET", kPricePath, [&](const ScriptedServer::Request&) {
    switch (++n) {
      case 1:
        return ScriptedServer::Response{500, R"({"USD":97000})"};
      case 2:
        return ScriptedServer::Response{200, R"({"USD":999.99})"};
      default:
        return ScriptedServer::Response{200, R"({"USD":"97000.5"})"};
    }
  });
  const auto price_at = [&](int64_t offset) {
    set_sim_clock_ms((kT0 + offset) * 1000);
    test::run_sync(btc_price_usd(w_, kT0 + offset));
  };
  price_at(0);
  EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(w_.state.btc_at, 0);  // a failed answer
  price_at(599);
  EXPECT_EQ(n.load(), 1);  // also after a failure
  price_at(600);
  EXPECT_EQ(n.load(), 2);
  EXPECT_EQ(w_.state.btc_at, 0);  // 999.99 ignored
  price_at(1200);
  EXPECT_EQ(n.load(), 3);
  EXPECT_EQ(w_.state.btc_usd, 97000.5);
  EXPECT_EQ(w_.state.btc_at, kT0 + 1200);
}

TEST_F(GpuWatchSteps, FarmAsksEachCoinRunOnceAndBooksTheCredit) {
  env_set("ZORV_FARM_WORKERS", "aa:w1, aa:W2, bb:w3, aa:w4");
  w_.state = fresh_gpu_venue_state(w_.clore);
  server_.route("GET", "/pool.kryptex.com/aa/", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{
        200,
        R"({"results":[{"worker":"W1","avg_hashrate_30m":2e6},{"worker":"w2","avg_hashrate_30m":"1e6"}]})"};
  });
  server_.route("GET", "/pool.kryptex.com/bb/", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, R"({"results":[]})"};
  });
  server_.route("GET", kPricePath, [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, R"({"USD":100000})"};
  });
  // Pool value of the coin: 1 USD a day per 1e6 H/s.
  card_answers(200, R"({"algos":[{"ticker":"aa","hashrate":1e6,"revenue_usd":1}]})");
  cycle_at(0);
  const std::vector<std::string> farm = paths("/pool.kryptex.com/aa/");
  const std::vector<std::string> all = [&] {
    std::vector<std::string> out;
    for (const std::string& p : paths("/pool.kryptex.com/"))
      if (!p.starts_with(kCardPrefix)) out.push_back(p);
    return out;
  }();
  EXPECT_EQ(all, (std::vector<std::string>{"/pool.kryptex.com/aa/api/v3/miner/workers/acct",
                                           "/pool.kryptex.com/bb/api/v3/miner/workers/acct",
                                           "/pool.kryptex.com/aa/api/v3/miner/workers/acct"}));
  const FarmState& f = w_.state.farm;
  EXPECT_EQ(f.note, "");
  ASSERT_EQ(f.readings.size(), 4u);
  EXPECT_EQ(f.readings[0].coin, "AA");
  EXPECT_EQ(f.readings[0].hashrate, 2e6);
  EXPECT_TRUE(f.readings[0].valued);
  EXPECT_EQ(f.readings[2].hashrate, std::nullopt);
  // (2e6 + 1e6) H/s x 1e-6 USD x 0.97 / 100000 USD x 1e8.
  EXPECT_NEAR(f.rate_sats_day, 3 * 0.97 * 1000, 1e-9);
  EXPECT_TRUE(file_exists("zorv_farm.json"));
  EXPECT_EQ(w_.cells.venue_state->get().value.farm.rate_sats_day, f.rate_sats_day);
  // Not again before 300 s; then 300 s of credit is booked at the rate.
  cycle_at(299);
  EXPECT_EQ(f.read_at, kT0);
  cycle_at(300);
  ASSERT_EQ(f.days.size(), 1u);
  EXPECT_NEAR(f.days[0].sats, 3 * 0.97 * 1000 * 300 / 86400.0, 1e-9);
}

TEST_F(GpuWatchSteps, FarmNotes) {
  env_set("ZORV_FARM_WORKERS", "aa:w1");
  server_.route("GET", "/pool.kryptex.com/aa/", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, R"({"results":[{"worker":"w1","avg_hashrate_30m":1}]})"};
  });
  card_answers(404, "");
  // No price: the lists came, nothing is valued.
  w_.state = fresh_gpu_venue_state(w_.clore);
  cycle_at(0);
  EXPECT_EQ(w_.state.farm.note, std::string(kFarmWaitsForPrice));
  EXPECT_EQ(w_.state.farm.rate_sats_day, 0);
  // A pool that is not Kryptex: no worker list is asked for.
  env_set("ZORV_POOL_HOST", "pool.example");
  rebuild_trading_limits_for_test();
  const size_t before = paths("/pool.kryptex.com/aa/").size();
  cycle_at(300);
  EXPECT_EQ(w_.state.farm.note, std::string(kFarmNeedsKryptex));
  EXPECT_EQ(paths("/pool.kryptex.com/aa/").size(), before);
  // A coin without a list.
  env_set("ZORV_POOL_HOST", "btc.kryptex.network");
  rebuild_trading_limits_for_test();
  server_.route("GET", "/pool.kryptex.com/aa/", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{503, "busy"};
  });
  cycle_at(600);
  EXPECT_EQ(w_.state.farm.note, std::string(kFarmMissingCoin));
}

TEST_F(GpuWatchSteps, Learning) {
  struct Case {
    const char* name;
    std::optional<double> old_factor;
    double ratio;
    std::optional<double> factor;
    bool announced;
  };
  const Case cases[] = {
      {"too little", std::nullopt, 0.04, std::nullopt, false},
      {"too much", std::nullopt, 3.5, std::nullopt, false},
      {"twice the rating", std::nullopt, 2.0, 1.2, true},
      {"half, moved", 0.88, 0.5, 0.766, true},
      {"close, kept quiet", 0.88, 0.9, 0.886, false},
  };
  for (const Case& c : cases) {
    GpuVenueState s = fresh_gpu_venue_state(w_.clore);
    s.card_rates["nvidia-geforce-rtx-4090"] = {kT0, {{"PRL", "", 1e12, 0, 2}}};
    if (c.old_factor) s.delivery["RTX 4090"] = *c.old_factor;
    learn_realisation_factor(s, MiningOrder{77, "RTX 4090", 2}, c.ratio * 2e12, kT0);
    const auto it = s.delivery.find("RTX 4090");
    if (c.factor) {
      ASSERT_NE(it, s.delivery.end()) << c.name;
      EXPECT_NEAR(it->second, *c.factor, 1e-12) << c.name;
    } else {
      EXPECT_EQ(s.delivery.count("RTX 4090"), 0u) << c.name;
    }
    ASSERT_EQ(s.clore.events.size(), c.announced ? 1u : 0u) << c.name;
    if (c.announced && c.old_factor)
      EXPECT_EQ(s.clore.events[0].text,
                "Clore #77: Kryptex sees 1.0 TH/s from 2x RTX 4090 - 77% of the card rating. ZORV "
                "now values RTX 4090 at that real rate.");
  }
}

TEST_F(GpuWatchSteps, VastMarketStepsReadTheTaskVastState) {
  test::EnvGuard vast_env({"ZORV_VAST_KEY"});
  env_set("ZORV_VAST_KEY", "dpapi:0011");
  load_vast_state(w_);
  EXPECT_TRUE(w_.state.vast_state.loaded);
  EXPECT_FALSE(w_.state.vast.has_key);
  env_set("ZORV_VAST_KEY", " vast-key ");
  load_vast_state(w_);
  EXPECT_TRUE(w_.state.vast.has_key);
  EXPECT_EQ(w_.state.vast_state.api_key, "vast-key");
  // The market's models with a pool key, then the held cards' new keys.
  const std::vector<std::string> market =
      model_keys_of(std::vector<std::string>(known_gpu_models().begin(), known_gpu_models().end()));
  EXPECT_EQ(vast_market_model_keys(w_), market);
  w_.state.vast_state.instances = {VastInstance{.id = 1, .gpu_name = "RTX 4090"},
                                   VastInstance{.id = 2, .gpu_name = "RTX 4060 Ti"}};
  const std::vector<std::string> keys = vast_market_model_keys(w_);
  ASSERT_EQ(keys.size(), market.size() + 1);
  EXPECT_EQ(keys.back(), *gpu_model_slug("RTX 4060 Ti"));
}

TEST_F(GpuWatchSteps, PublishedCopyHoldsNoKey) {
  env_set("ZORV_CLORE_KEY", " secret-clore-key ");
  w_.clore = load_clore_settings();
  w_.state = fresh_gpu_venue_state(w_.clore);
  w_.cells.switches->clore.enabled.store(true);
  server_.route("GET", "/api.clore.ai/v1/marketplace", [](const ScriptedServer::Request&) {
    return ScriptedServer::Response{200, R"({"code":0,"servers":[]})"};
  });
  cycle_at(0);
  const GpuVenueState copy = w_.cells.venue_state->get().value;
  EXPECT_TRUE(copy.clore.has_key);
  EXPECT_EQ(copy.clore.read_at, kT0);
  EXPECT_EQ(copy.clore.error, "");
  EXPECT_EQ(w_.cells.venue_state->stamp(), 1u);
  // Nothing shown changed: no second publish.
  cycle_at(5);
  EXPECT_EQ(w_.cells.venue_state->stamp(), 1u);
}

TEST_F(GpuWatchSteps, AMarketplaceErrorIsPublishedWhenItChangesNotEveryCycle) {
  w_.cells.switches->clore.enabled.store(true);
  w_.state.market.host_prices.swept_at = kT0 + 86400;  // no Vast host-price sweep in this test
  // Without a key the same error stands at every read.
  cycle_at(0);
  EXPECT_EQ(w_.cells.venue_state->get().value.clore.error, "add ZORV_CLORE_KEY to zorv.env");
  EXPECT_EQ(w_.cells.venue_state->stamp(), 1u);
  for (int64_t t : {5, 10, 300, 305, 600}) cycle_at(t);
  EXPECT_EQ(w_.cells.venue_state->stamp(), 1u);

  env_set("ZORV_CLORE_KEY", "clore-key");
  w_.clore = load_clore_settings();
  lend_clore_settings(w_.state, w_.clore);
  auto status = std::make_shared<std::atomic<int>>(503);
  server_.route("GET", "/api.clore.ai/v1/marketplace", [status](const ScriptedServer::Request&) {
    if (status->load() != 200) return ScriptedServer::Response{status->load(), "busy"};
    return ScriptedServer::Response{200, R"({"code":0,"servers":[]})"};
  });
  // A new error is shown once, and stays unpublished while it stands.
  cycle_at(900);
  EXPECT_EQ(w_.cells.venue_state->get().value.clore.error, "Clore HTTP 503");
  EXPECT_EQ(w_.cells.venue_state->stamp(), 2u);
  for (int64_t t : {905, 910, 1200, 1205}) cycle_at(t);
  EXPECT_EQ(w_.cells.venue_state->stamp(), 2u);
  // The marketplace answers again: the cleared error is published.
  status->store(200);
  cycle_at(1500);
  EXPECT_EQ(w_.cells.venue_state->stamp(), 3u);
  EXPECT_EQ(w_.cells.venue_state->get().value.clore.error, "");
}

TEST_F(GpuWatchSteps, CyclesAreFiveSecondsOfRealTimeApartAndLeaveTheClockAlone) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> asked;
  server_.route("GET", kCardPrefix, [&](const ScriptedServer::Request&) {
    std::lock_guard lock(mutex);
    asked.push_back(std::chrono::steady_clock::now());
    return ScriptedServer::Response{404, "not here"};
  });
  w_.cells.rented_models->set({"RTX 4090"});
  asio::io_context context;
  asio::co_spawn(context, gpu_watch_task(w_), asio::detached);
  std::thread runner([&] { context.run(); });
  // The simulated clock moves far on between the task's cycles, so every cycle would ask again.
  int64_t ms = kT0 * 1000;
  for (int i = 0; i < 55; ++i) {
    ms += 2000 * 1000;
    set_sim_clock_ms(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  context.stop();
  runner.join();
  EXPECT_EQ(sim_clock_ms(), ms);
  std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_GE(asked[1] - asked[0], std::chrono::milliseconds(4900));
}

}  // namespace
}  // namespace zorv
