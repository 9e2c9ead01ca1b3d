/*
 * Checks how selling hashrate elsewhere is compared with mining at the pool, minute by minute, and
 * how the running totals survive a restart. Figures go into update_sell_watch, which nets off
 * fees, weighs the time since the last update, adds to the totals and saves them; load_sell_watch
 * restores them and sell_watch_json turns them into the snapshot. The same structure also holds
 * the mining pools' block shares, which are parsed and aged separately. Times are passed in, so no
 * test waits on a clock.
 */
#include "venues/sell_watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1767225600;
// A fraction, not a percentage: 0.03 is 3 percent.
constexpr double kPoolFee = 0.03;

// Leaves the MRR fields at their defaults, so the pool is compared with NiceHash alone.
SellFigures pool_and_nh(double pool, double clearing) {
  return SellFigures{.pool_known = true, .pool = pool, .nh_known = true, .nh_clearing = clearing};
}

class SellWatchTest : public ::testing::Test {
 protected:
  // The watch file is opened by relative name, so a temporary working directory keeps the tests
  // from sharing totals.
  void SetUp() override { cwd_ = std::make_unique<test::ScopedChdir>(dir_.path()); }
  void TearDown() override { cwd_.reset(); }
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
};

TEST_F(SellWatchTest, EdgeOfNiceHashOverThePool) {
  SellWatch w = load_sell_watch(kT0);
  update_sell_watch(w, kT0, pool_and_nh(100, 110), kPoolFee);
  // The clearing price less the 2 percent fee: 110 x 0.98 = 107.8.
  EXPECT_DOUBLE_EQ(w.nh_now, 107.8);
  // A further 1 percent is taken for switching: 107.8 x 0.99 = 106.722, which is 6.722 percent
  // over the pool's 100.
  EXPECT_NEAR(w.best_pct, 6.722, 1e-9);
  EXPECT_EQ(w.best_venue, "NiceHash");
  EXPECT_DOUBLE_EQ(w.mins_seen, 1);
  EXPECT_DOUBLE_EQ(w.mins_beat, 1);
  EXPECT_DOUBLE_EQ(w.nh_mins, 1);
  // The gain is a rate per day, so one minute adds 1/1440 of 6.722.
  EXPECT_NEAR(w.extra_btc_eh, 6.722 / 1440, 1e-12);
  EXPECT_TRUE(w.beating);
  ASSERT_EQ(w.hist.size(), 1u);
  // The first comparison writes the file at once.
  EXPECT_TRUE(file_exists(std::string(kSellWatchFile)));
}

TEST_F(SellWatchTest, MinutesWeighUpToTwo) {
  struct Case {
    int64_t gap;
    double seen_after;  // mins_seen after the second update
  };
  // The first update counts as one minute. A second one under 60 s later adds nothing, 90 s add
  // 1.5, and a long gap adds at most 2, so an outage is not counted as time watched: 1 + 2 = 3.
  const Case cases[] = {{30, 1}, {59, 1}, {60, 2}, {90, 2.5}, {600, 3}, {3600, 3}};
  for (const Case& c : cases) {
    // Starts from an empty watch, not from load_sell_watch, because the file that the previous row
    // saved would bring its minutes along.
    SellWatch w;
    update_sell_watch(w, kT0, pool_and_nh(100, 110), kPoolFee);
    update_sell_watch(w, kT0 + c.gap, pool_and_nh(100, 110), kPoolFee);
    EXPECT_DOUBLE_EQ(w.mins_seen, c.seen_after) << c.gap;
  }
}

TEST_F(SellWatchTest, EdgeExactlyZeroCountsSeenOnlyAndEndsTheStreak) {
  SellWatch w = load_sell_watch(kT0);
  update_sell_watch(w, kT0, pool_and_nh(100, 110), kPoolFee);
  // 0.98 x 0.99 x c = 100.
  update_sell_watch(w, kT0 + 60, pool_and_nh(0.98 * 0.99 * 100, 100), kPoolFee);
  // The pool figure is set to 97.02, just what 100 leaves after both deductions. Beating the pool
  // needs an edge above zero, so the minute is seen but not won.
  EXPECT_FALSE(w.beating);
  EXPECT_DOUBLE_EQ(w.mins_seen, 2);
  EXPECT_DOUBLE_EQ(w.mins_beat, 1);
}

TEST_F(SellWatchTest, NoPoolFigureSkipsTheMinute) {
  SellWatch w = load_sell_watch(kT0);
  update_sell_watch(w, kT0, SellFigures{.nh_known = true, .nh_clearing = 110}, kPoolFee);
  EXPECT_DOUBLE_EQ(w.mins_seen, 0);
  // The price is still taken over for display, although without a pool figure there is nothing to
  // compare, count or save.
  EXPECT_TRUE(w.nh_known);
  EXPECT_FALSE(file_exists(std::string(kSellWatchFile)));
}

TEST_F(SellWatchTest, TieGoesToNiceHashAndMrrWinsAbove) {
  // Median 100/0.97, fully rented: mrr_now = 100 = nh_now.
  SellFigures f = pool_and_nh(90, 100 / 0.98);
  // Undoes the 3 percent fee: 100 / 0.97 x 0.97 = 100. Full use leaves no idle share to be earned
  // at the pool.
  f.mrr_median = 100 / 0.97;
  f.util_known = true;
  f.util = 1;
  SellWatch w = load_sell_watch(kT0);
  update_sell_watch(w, kT0, f, kPoolFee);
  EXPECT_EQ(w.best_venue, "NiceHash");
  // 120 x 0.97 = 116.4, now above the 100 of NiceHash.
  f.mrr_median = 120;
  // Loads the totals that the first update saved. The tie gave MRR no minutes there, so the one
  // checked below comes from this update.
  SellWatch w2 = load_sell_watch(kT0);
  update_sell_watch(w2, kT0, f, kPoolFee);
  EXPECT_EQ(w2.best_venue, "MRR");
  EXPECT_DOUBLE_EQ(w2.mrr_mins, 1);
}

TEST(SellMedian, FiveOrMorePricesAboveZero) {
  struct Case {
    std::vector<double> prices;
    std::optional<double> median;
    uint64_t count;
  };
  // The result is the median times 1,000,000. An even count takes the mean of the middle two: (3 +
  // 4) / 2 = 3.5. Values of zero or less are dropped before counting, so eight prices count as
  // six. With fewer than five there is no median, but the count is still given.
  const Case cases[] = {
      {{1, 2, 3, 4}, std::nullopt, 4}, {{5, 1, 4, 2, 3}, 3e6, 5},
      {{1, 2, 3, 4, 5, 6}, 3.5e6, 6},  {{0, -1, 1, 2, 3, 4, 5, 6}, 3.5e6, 6},
      {{}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto [median, count] = median_of_values(c.prices);
    EXPECT_EQ(count, c.count);
    // Stops the test on a mismatch; otherwise the dereference below could read an empty expected
    // value.
    ASSERT_EQ(median.has_value(), c.median.has_value()) << c.count;
    if (median) {
      EXPECT_DOUBLE_EQ(*median, *c.median);
    }
  }
}

TEST_F(SellWatchTest, HistoryKeeps2016EntriesAndTheSnapshotShowsADay) {
  SellWatch w = load_sell_watch(kT0);
  for (int i = 0; i < 2017; ++i)
    update_sell_watch(w, kT0 + i * 300, pool_and_nh(100, 110), kPoolFee);
  ASSERT_EQ(w.hist.size(), 2016u);
  // 2016 entries 300 s apart cover seven days. The 2017th pushes out the one at kT0.
  EXPECT_EQ(w.hist.front().first, kT0 + 300);
  const int64_t now = kT0 + 2016 * 300;
  const Json s = sell_watch_json(w, now, kPoolFee);
  // Entries no older than 86,400 s: 289 of them.
  EXPECT_EQ(s["hist"].size(), 289u);
  // The snapshot gives one decimal and no time, so 6.722 shows as 6.7.
  EXPECT_EQ(write_json(s["hist"][0]), "6.7");
}

TEST_F(SellWatchTest, ARestartKeepsTheTotals) {
  SellWatch w = load_sell_watch(kT0);
  update_sell_watch(w, kT0, pool_and_nh(100, 110), kPoolFee);
  update_sell_watch(w, kT0 + 300, pool_and_nh(100, 110), kPoolFee);
  const SellWatch back = load_sell_watch(kT0 + 400);
  EXPECT_EQ(back.since, kT0);
  // One minute for the first update and the capped two for the 300 s gap.
  EXPECT_DOUBLE_EQ(back.mins_seen, 3);
  EXPECT_DOUBLE_EQ(back.mins_beat, 3);
  EXPECT_DOUBLE_EQ(back.extra_btc_eh, w.extra_btc_eh);
  // The second update had the same edge; a best has to be exceeded, not equalled, to move its
  // time.
  EXPECT_EQ(back.best_at, kT0);
  EXPECT_EQ(back.best_venue, "NiceHash");
  EXPECT_EQ(back.tier_beat, w.tier_beat);
  ASSERT_EQ(back.hist.size(), 2u);
  // History is saved with two decimals, so 6.722 comes back as 6.72.
  EXPECT_DOUBLE_EQ(back.hist[0].second, 6.72);
  // Nothing of the run's own is restored: the first update weighs one minute.
  EXPECT_FALSE(back.beating);
  EXPECT_EQ(back.last_update, 0);
}

TEST_F(SellWatchTest, LoadTable) {
  struct Case {
    const char* name;
    std::string text;
    bool restored;
    int64_t since;
  };
  // The method must be the integer 2; 2.0 is refused like any other method, and the totals start
  // anew. A bad since costs less: it falls back to the load time while the minutes are kept.
  const Case cases[] = {
      {"method 2", R"({"method":2,"since":1700000000,"mins_seen":5})", true, 1700000000},
      {"method 2.0", R"({"method":2.0,"since":1700000000,"mins_seen":5})", false, kT0},
      {"method 3", R"({"method":3,"mins_seen":5})", false, kT0},
      {"no method", R"({"mins_seen":5})", false, kT0},
      {"since a fraction", R"({"method":2,"since":1700000000.5,"mins_seen":5})", true, kT0},
      {"not JSON", "{", false, kT0},
  };
  for (const Case& c : cases) {
    test::write_text(std::string(kSellWatchFile), c.text);
    const SellWatch w = load_sell_watch(kT0);
    EXPECT_DOUBLE_EQ(w.mins_seen, c.restored ? 5 : 0) << c.name;
    EXPECT_EQ(w.since, c.since) << c.name;
  }
  test::write_text(std::string(kSellWatchFile),
                   R"({"method":2,"best_at":-5,"best_venue":"MRR","tier_beat":[1,2.5],)"
                   R"("hist":[[1,2.5],[2],["x",1],[3,"y"],[4,-1]]})");
  const SellWatch w = load_sell_watch(kT0);
  EXPECT_EQ(w.best_at, -5);
  EXPECT_EQ(w.best_venue, "MRR");
  EXPECT_DOUBLE_EQ(w.tier_beat[1], 2.5);
  // A short tier_beat list fills from the front and leaves the rest at 0.
  EXPECT_DOUBLE_EQ(w.tier_beat[2], 0);
  // Of the five entries, [1,2.5] and [4,-1] are pairs of numbers and stay. A bad one is skipped
  // without losing those after it.
  ASSERT_EQ(w.hist.size(), 2u);
  EXPECT_EQ(w.hist[1].first, 4);
}

TEST_F(SellWatchTest, SnapshotSection) {
  SellWatch w = load_sell_watch(kT0);
  Json s = sell_watch_json(w, kT0, kPoolFee);
  EXPECT_EQ(write_json(s["fees"]), R"({"mrr":3.0,"nh":2.0,"switch":1.0})");
  // With no minutes seen there is no share to work out, so the value is null, not 0.
  EXPECT_TRUE(s["beat_pct_time"].is_null());
  EXPECT_TRUE(s["best_pct"].is_null());
  EXPECT_EQ(s["mrr_conf"], "low");
  EXPECT_EQ(s["tiers"].size(), 3u);
  EXPECT_EQ(s["pools"]["live"], false);
  EXPECT_EQ(s["since"], kT0);
  EXPECT_EQ(write_json(s["days_since_start"]), "0.0");

  update_sell_watch(w, kT0, pool_and_nh(100, 110), kPoolFee);
  s = sell_watch_json(w, kT0 + 120, kPoolFee);
  // The length of the current streak up to the snapshot, 120 s, and not mins_beat, which is 1
  // after a single update.
  EXPECT_EQ(s["beat_mins"], 2);
  EXPECT_EQ(s["best_ago_min"], 2);
  // The snapshot scales by 100,000: 100 becomes 10,000,000 and 107.8 becomes 10,780,000. The
  // switching cost shows in now_pct, not in now_nh.
  EXPECT_EQ(write_json(s["now_pool"]), "10000000.0");
  EXPECT_EQ(write_json(s["now_nh"]), "10780000.0");
  EXPECT_NEAR(s["now_pct"].get<double>(), 6.722, 1e-9);
  EXPECT_EQ(s["tiers"][0]["name"], "Tier 1");
  EXPECT_DOUBLE_EQ(s["tiers"][0]["fee"].get<double>(), 1.5);
  EXPECT_EQ(s["method"],
            "MRR counted at its rented share of the time (idle time earns the pool); MRR needs 5+ "
            "rented rigs to count");
  struct Conf {
    uint64_t n;
    const char* word;
  };
  // Tests both sides of each step: medium starts at 10 rigs and high at 25.
  for (const Conf& c : {Conf{9, "low"}, Conf{10, "medium"}, Conf{24, "medium"}, Conf{25, "high"}}) {
    w.mrr_count = c.n;
    EXPECT_EQ(sell_watch_json(w, kT0, kPoolFee)["mrr_conf"], c.word) << c.n;
  }
}

TEST(PoolShares, ParseTable) {
  struct Case {
    const char* body;
    std::string want;  // "name share, ..." or the failure text
  };
  // A stated blockCount is the divisor, otherwise the sum of the accepted pools is. With 2000
  // stated, A's 3000 cannot fit and is dropped, and B gets 1500 / 2000 = 75. The total must lie
  // from 500 to 100,000, and is checked before the empty list: no pools with 4000 stated passes it
  // and fails later. Pools with equal shares keep their order.
  const Case cases[] = {
      {R"({"pools":[{"name":"A","blockCount":3000},{"name":"B","blockCount":1500}]})",
       "A 66.66666666666666, B 33.33333333333333"},
      {R"({"blockCount":4500,"pools":[{"name":"A","blockCount":3000},{"name":"B","blockCount":1500}]})",
       "A 66.66666666666666, B 33.33333333333333"},
      {R"({"blockCount":2000,"pools":[{"name":"A","blockCount":3000},{"name":"B","blockCount":1500}]})",
       "B 75.0"},
      {R"({"pools":[{"name":"  A  ","blockCount":600},{"name":"","blockCount":600},)"
       R"({"name":"a\tb","blockCount":600},{"name":"x\u0085y","blockCount":600},)"
       R"({"name":"12345678901234567890123456789012345678901234567890123456789012345",)"
       R"("blockCount":600},{"name":7,"blockCount":600}]})",
       "A 100.0"},
      {R"({"pools":[{"name":"A","blockCount":600},{"name":"B","blockCount":10.5},)"
       R"({"name":"C","blockCount":-1}]})",
       "A 100.0"},
      {R"({"pools":[{"name":"A","blockCount":499}]})", "499 blocks is not a month of Bitcoin"},
      {R"({"pools":[{"name":"A","blockCount":100001}]})",
       "100001 blocks is not a month of Bitcoin"},
      {R"({"pools":[{"name":"A","blockCount":500}]})", "A 100.0"},
      {R"({"pools":[{"name":"A","blockCount":100000}]})", "A 100.0"},
      {R"({"pools":[]})", "0 blocks is not a month of Bitcoin"},
      {R"({"pools":[],"blockCount":4000})", "no pools listed"},
      {R"({"pool":[]})", "no pool list"},
      {R"({"pools":[{"name":"A","blockCount":700},{"name":"B","blockCount":700}]})",
       "A 50.0, B 50.0"},
      {R"({"pools":[{"name":"B","blockCount":700},{"name":"A","blockCount":700}]})",
       "B 50.0, A 50.0"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_mining_pools(c.body);
    // Shares and failure text go into one string, so that a row that fails where it should parse
    // shows the reason in the mismatch.
    std::string got;
    if (parsed) {
      for (const PoolShare& p : *parsed) {
        if (!got.empty()) got += ", ";
        got += p.name + " " + write_json(Json(p.share));
      }
    } else {
      got = parsed.error();
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
  const auto oops = parse_mining_pools("oops");
  ASSERT_FALSE(oops);
  // Just the frame is fixed, as the words inside the brackets come from the parser; the size check
  // shows that they are not empty.
  EXPECT_TRUE(oops.error().starts_with("not JSON (")) << oops.error();
  EXPECT_GT(oops.error().size(), std::string("not JSON ()").size()) << oops.error();
}

TEST(PoolShares, SixHourGateAndTheLiveWindow) {
  SellWatch w;
  EXPECT_TRUE(pool_shares_due(w, kT0));
  // Nothing was read in between, so it is the first due call itself that starts the six hours.
  // Asking changes the watch.
  EXPECT_FALSE(pool_shares_due(w, kT0 + 5 * 3600));
  EXPECT_TRUE(pool_shares_due(w, kT0 + 6 * 3600));
  take_pool_shares(w, kT0,
                   R"({"pools":[{"name":"A","blockCount":3000},{"name":"B","blockCount":1500}]})");
  take_pool_shares(w, kT0 + 10, "oops");  // a failure keeps the list
  // The failed read does not move the time either, so the list ages from its last good read.
  EXPECT_EQ(w.shares_read_at, kT0);
  // Exactly one day old still counts as live, and shares are rounded to one decimal.
  EXPECT_EQ(
      write_json(sell_watch_json(w, kT0 + 86400, kPoolFee)["pools"]),
      R"({"as_of":1767225600,"live":true,"period":"last 30 days","shares":[["A",66.7],["B",33.3]]})");
  // One second later the built-in list is shown instead, although the watch still holds A and B.
  EXPECT_EQ(
      write_json(sell_watch_json(w, kT0 + 86401, kPoolFee)["pools"]),
      R"({"as_of_text":"1 Dec 2026, last week","live":false,"shares":[["Foundry USA",26.5],)"
      R"(["AntPool",22.2],["F2Pool",16.2],["ViaBTC",8.2],["SpiderPool",8.1],["SECPOOL",2.8]]})");
}

}  // namespace
}  // namespace zorv
