// The other-venues step inside engine cycles run in this process on the simulated clock against
// the stand-in market: the NiceHash hot window, the pool shares, the GPU switches and copy, and
// the market modes read mid-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "support/engine_cycle.hpp"
#include "support/records.hpp"

namespace zorv {
namespace {

using test::ScriptedServer;

const std::string kPoolsPath = "/mempool.space/api/v1/mining/pools/1m";

class OtherVenuesCycle : public test::EngineCycle {
 protected:
  std::vector<Json> events() const {
    return test::audit_records(dir_.file("zorv_audit.jsonl"), "EVENT");
  }
  std::vector<Json> events_of(std::string_view key) const {
    std::vector<Json> out;
    for (const Json& e : events())
      if (e.value("key", "") == key) out.push_back(e);
    return out;
  }
  Json snapshot() const { return parse_json(state_.snapshot->get()).value_or(Json()); }
  void write_modes(const std::string& text, int64_t mtime) {
    test::write_text(dir_.file("zorv_markets.json"), text);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("zorv_markets.json").c_str(), times, 0), 0);
  }
};

TEST_F(OtherVenuesCycle, ClearingUnderTheProfitableMaximumForAMinuteInWatchOnly) {
  // Richer blocks than the stand-in's own lift the profitable maximum over its clearing price.
  relay_.route("GET", "/mempool.space/api/v1/mining/reward-stats/144",
               [](const ScriptedServer::Request&) {
                 return ScriptedServer::Response{
                     200, R"({"startBlock":1,"endBlock":144,"totalReward":60000000000})"};
               });
  state_.start_watch_only = true;
  state_.core.watch_only = true;
  for (int64_t t = 0; t <= 80; t += 2) cycle_at(t);
  const std::vector<Json> opened = events_of("hot-nicehash");
  ASSERT_EQ(opened.size(), 1u) << state_.snapshot->get();
  EXPECT_EQ(opened[0]["level"], "URGENT");
  const std::string text = opened[0]["message"];
  EXPECT_TRUE(text.starts_with("HOT WINDOW - ACT NOW · NiceHash: clearing ")) << text;
  EXPECT_NE(text.find(" is at or below your profitable max "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(
      ". ZORV is in watch-only mode, so it is NOT buying - switch to live if you want it to."))
      << text;
  EXPECT_TRUE(state_.hot[0].open);

  const Json hot = snapshot()["hot"];
  ASSERT_EQ(hot.size(), 1u) << hot;
  EXPECT_EQ(hot[0]["auto"], false);
  EXPECT_EQ(hot[0]["key"], "nicehash");
  EXPECT_EQ(hot[0]["venue"], "NiceHash");
  EXPECT_EQ(hot[0]["mins"], (kT0 + 80 - state_.hot[0].begin) / 60) << hot;
  EXPECT_EQ(snapshot()["braiins"]["hot_mins"], nullptr);
}

TEST_F(OtherVenuesCycle, PoolSharesAnsweringAreShownLiveAndAskedForEverySixHours) {
  std::atomic<int> asked{0};
  relay_.route("GET", kPoolsPath, [&](const ScriptedServer::Request&) {
    ++asked;
    return ScriptedServer::Response{
        200, R"({"pools":[{"name":"A","blockCount":3000},{"name":"B","blockCount":1500}]})"};
  });
  cycle_at(0);
  EXPECT_EQ(asked.load(), 1);
  const Json pools = snapshot()["sell"]["pools"];
  EXPECT_EQ(pools["live"], true) << pools;
  EXPECT_EQ(pools["as_of"], kT0);
  EXPECT_EQ(pools["period"], "last 30 days");
  EXPECT_EQ(write_json(pools["shares"]), R"([["A",66.7],["B",33.3]])");
  cycle_at(21598);
  EXPECT_EQ(asked.load(), 1);
  cycle_at(21600);
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(OtherVenuesCycle, PoolSharesFailingGiveTheBuiltInList) {
  std::atomic<int> asked{0};
  relay_.route("GET", kPoolsPath, [&](const ScriptedServer::Request&) {
    ++asked;
    return ScriptedServer::Response{500, "oops", "text/plain"};
  });
  cycle_at(0);
  cycle_at(2);
  EXPECT_EQ(asked.load(), 1);
  const Json pools = snapshot()["sell"]["pools"];
  EXPECT_EQ(pools["live"], false) << pools;
  EXPECT_EQ(pools["as_of_text"], "1 Dec 2026, last week");
  EXPECT_EQ(pools["shares"].size(), 6u);
  EXPECT_EQ(write_json(pools["shares"][0]), R"(["Foundry USA",26.5])");
}

TEST_F(OtherVenuesCycle, GpuSwitchesFollowTheModes) {
  struct Case {
    const char* modes;  // the file, or none: a record holding clore watch only
    bool clore[2], vast[2], octa[2], salad[2];  // enabled, live
  };
  const Case cases[] = {
      {R"({"clore":"watch"})", {true, false}, {true, false}, {false, false}, {true, false}},
      {R"({"clore":"live","vast":"off","octa":"live","salad":"off"})",
       {true, true},
       {false, false},
       {true, true},
       {false, false}},
      {nullptr, {true, false}, {false, false}, {false, false}, {false, false}},
  };
  int64_t t = 0;
  for (const Case& c : cases) {
    if (c.modes) {
      write_modes(c.modes, 1700000000 + t);
    } else {
      remove_file(dir_.file("zorv_markets.json"));
      state_.modes = MarketModes{};
      state_.modes.modes["clore"] = MarketMode::Watch;
    }
    cycle_at(t);
    t += 2;
    const GpuVenueSwitches& s = *state_.gpu_cells.switches;
    const auto check = [&](const VenueSwitch& v, const bool want[2], const char* venue) {
      EXPECT_EQ(v.enabled.load(), want[0]) << venue << " " << (c.modes ? c.modes : "record");
      EXPECT_EQ(v.live.load(), want[1]) << venue << " " << (c.modes ? c.modes : "record");
    };
    check(s.clore, c.clore, "clore");
    check(s.vast, c.vast, "vast");
    check(s.octa, c.octa, "octa");
    check(s.salad, c.salad, "salad");
  }
}

TEST_F(OtherVenuesCycle, AGpuCopyHeldTenSecondsLeavesTheCyclesGoingOnTheOldCopy) {
  GpuVenueState published;
  published.clore.events.push_back(VenueEventEntry{"clore rental 1 started", 1, false, kT0});
  state_.gpu_cells.venue_state->publish(published);
  cycle_at(0);
  ASSERT_EQ(state_.gpu.clore.events.size(), 1u);
  EXPECT_EQ(state_.venues_carry.clore_watermark, 1u);
  ASSERT_EQ(events_of("clore-order-1").size(), 1u);
  EXPECT_EQ(events_of("clore-order-1")[0]["message"], "clore rental 1 started");

  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread gpu_task([&] {
    state_.gpu_cells.venue_state->update([&](GpuVenueState& s) {
      s.clore.events.push_back(VenueEventEntry{"clore rental 2 outbid", 2, true, kT0});
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int64_t t = 2; t <= 12; t += 2) cycle_at(t);
  EXPECT_EQ(state_.clocks.book_polls, 7u);
  EXPECT_EQ(state_.gpu.clore.events.size(), 1u);
  EXPECT_TRUE(events_of("clore-order-2").empty());
  release = true;
  gpu_task.join();

  cycle_at(14);
  EXPECT_EQ(state_.gpu.clore.events.size(), 2u);
  EXPECT_EQ(state_.venues_carry.gpu_copy_stamp, 2u);
  ASSERT_EQ(events_of("clore-order-2").size(), 1u);
  EXPECT_EQ(events_of("clore-order-2")[0]["level"], "URGENT");
  EXPECT_EQ(events_of("clore-order-1").size(), 1u);
}

TEST_F(OtherVenuesCycle, ARadarCardThatPaysRaisesOneAlertAndReachesTheSnapshot) {
  GpuVenueState gpu;
  gpu.rent.coin = " PRL ";
  gpu.card_rates["nvidia-geforce-rtx-4090"] =
      KryptexCardRates{kT0, {{.ticker = "PRL", .revenue_usd = 10}}};
  state_.gpu_cells.venue_state->publish(gpu);
  PriceWatch watch;
  watch.radar_sources = {{.rows = {{.model = "rtx4090",
                                    .card = "RTX 4090",
                                    .price = 0.25,
                                    .count = 2,
                                    .kind = RadarKind::Akash}},
                          .status = "watch only · 1 card types read",
                          .read_at = kT0,
                          .kind = RadarKind::Akash}};
  watch.packet_status = "watch only · add ZORV_PACKET_API_KEY to zorv.env to see Packet prices";
  state_.price_watch_copy.shared->publish(watch);
  cycle_at(0);
  cycle_at(2);
  // 10 x 0.88 realisation x 0.97 pool fee = 8.536 a day against 0.25 x 24 = 6.
  const std::vector<Json> alerts = events_of("radar-akash-rtx-4090");
  ASSERT_EQ(alerts.size(), 1u) << state_.snapshot->get();
  EXPECT_EQ(alerts[0]["level"], "INFO");
  EXPECT_EQ(alerts[0]["message"],
            "PROFIT RADAR · RTX 4090 on Akash rents for $6.00/day and earns $8.54/day mining PRL "
            "at Kryptex: about $2.54/day profit per card, 2 free. ZORV only watches these "
            "markets: it has rented nothing.");
  const Json source = snapshot()["radar"]["sources"][0];
  EXPECT_EQ(source["best"]["model"], "RTX 4090") << source;
  EXPECT_EQ(source["profitable"], 1);
  EXPECT_EQ(snapshot()["radar"]["packet"]["has_key"], false);
  EXPECT_EQ(state_.gpu_cells.rented_models->get(), std::vector<std::string>{"RTX 4090"});
}

// A file that cannot be read could have held any market at watch or off: until it reads again
// nothing runs more live than watch, and each change is announced.
TEST_F(OtherVenuesCycle, AnEmptyMarketsFileMidRunRunsEveryMarketInWatchUntilItIsSetRight) {
  write_modes(R"({"braiins":"watch","clore":"live"})", 1700000000);
  cycle_at(0);
  ASSERT_EQ(state_.modes.mode_of("braiins"), MarketMode::Watch);
  EXPECT_TRUE(state_.gpu_cells.switches->clore.live.load());
  const size_t changes = events_of("market-braiins").size();
  EXPECT_EQ(changes, 1u);

  // Past the notifier's one-minute repeat gap of a kind, so each change is announced.
  write_modes("", 1700000010);
  cycle_at(62);
  cycle_at(64);
  for (auto name : kMarketNames) EXPECT_EQ(state_.modes.mode_of(name), MarketMode::Watch) << name;
  EXPECT_FALSE(state_.gpu_cells.switches->clore.live.load());
  EXPECT_EQ(events_of("market-braiins").size(), changes);
  const std::vector<Json> clore = events_of("market-clore");
  ASSERT_EQ(clore.size(), 2u);
  EXPECT_EQ(clore[1]["message"], "market clore: live -> watch");
  EXPECT_EQ(events_of("market-nicehash").size(), 1u);

  // Set right with the very same time stamp: a damaged file is read every cycle, so its changes
  // are noticed.
  write_modes(R"({"braiins":"off","clore":"live"})", 1700000010);
  cycle_at(124);
  EXPECT_EQ(state_.modes.mode_of("braiins"), MarketMode::Off);
  EXPECT_EQ(state_.modes.mode_of("nicehash"), MarketMode::Live);
  EXPECT_TRUE(state_.gpu_cells.switches->clore.live.load());
  const std::vector<Json> braiins = events_of("market-braiins");
  ASSERT_EQ(braiins.size(), 2u);
  EXPECT_EQ(braiins[1]["message"], "market braiins: watch -> off");
}

}  // namespace
}  // namespace zorv
