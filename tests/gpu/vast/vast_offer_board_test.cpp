#include "gpu/vast/vast_offer_board.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zorv {
namespace {

KryptexAlgoRow coin_row(std::string ticker, double revenue_usd) {
  KryptexAlgoRow r;
  r.ticker = std::move(ticker);
  r.revenue_usd = revenue_usd;
  return r;
}

VastOffer priced(double usd_day, int64_t id = 1, int64_t gpus = 1,
                 std::string gpu_name = "RTX 4090") {
  VastOffer o;
  o.id = id;
  o.gpus = gpus;
  o.gpu_name = std::move(gpu_name);
  o.total_usd_day = usd_day;
  o.bid_usd_day = usd_day;
  o.reliability = 0.99;
  o.verified = true;
  return o;
}

const std::optional<std::vector<KryptexAlgoRow>> kPrl2 =
    std::vector<KryptexAlgoRow>{coin_row("PRL", 2.0)};

TEST(OfferBoard, TheWorkedVerdict) {
  const GpuOfferVerdict v = vast_offer_verdict(priced(1.0), kPrl2, GpuRentSettings{}, 1.0, {});
  EXPECT_NEAR(v.net_revenue, 1.9012, 1e-12);
  EXPECT_NEAR(v.margin, 0.85987, 1e-5);
  EXPECT_EQ(v.verdict, "profitable");
  EXPECT_TRUE(v.profitable);
  EXPECT_EQ(v.coin, "PRL");
  EXPECT_FALSE(v.on_demand_margin);
}

TEST(OfferBoard, VerdictTable) {
  struct Case {
    std::string name;
    VastOffer offer;
    double performance;
    std::optional<double> on_demand_median;
    std::string verdict;
  };
  VastOffer unreliable_no_floor = priced(1.0);
  unreliable_no_floor.reliability = 0.5;
  unreliable_no_floor.no_floor = true;
  VastOffer no_floor = priced(1.0);
  no_floor.no_floor = true;
  for (const Case& c : std::vector<Case>{
           {"0.69", priced(1.0), 0.69, {}, "underperforming card"},
           {"1.4 counts as 1", priced(1.0), 1.4, {}, "profitable"},
           {"far below", priced(0.5), 1, 1.5,
            "shown price far below market: real bids are hidden, so this profit is likely out "
            "of reach"},
           {"just above 0.4 of the median", priced(0.61), 1, 1.5, "profitable"},
           {"reliability first", unreliable_no_floor, 1, {}, "low reliability"},
           {"no floor", no_floor, 1, {}, "no host floor: the real price is hidden rival bids"},
           {"too expensive", priced(1.8), 1, {}, "too expensive"}}) {
    const GpuOfferVerdict v =
        vast_offer_verdict(c.offer, kPrl2, GpuRentSettings{}, c.performance, c.on_demand_median);
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.profitable, c.verdict == "profitable") << c.name;
  }
  GpuRentSettings short_hold;
  short_hold.hold_hours = 0.25;
  const GpuOfferVerdict v = vast_offer_verdict(priced(1.0), kPrl2, short_hold, 1, {});
  EXPECT_NEAR(v.margin, 1.9012 / 1.2666666666666666 - 1, 1e-12);
}

TEST(OfferBoard, CoinRows) {
  GpuRentSettings s;
  EXPECT_EQ(vast_offer_verdict(priced(1), std::nullopt, s, 1, {}).verdict, "no Kryptex data");
  EXPECT_EQ(vast_offer_verdict(priced(1), std::vector<KryptexAlgoRow>{}, s, 1, {}).margin, -1);
  s.coin = "XMR";
  const GpuOfferVerdict missing = vast_offer_verdict(priced(1), kPrl2, s, 1, {});
  EXPECT_EQ(missing.verdict, "coin not mined by this card");
  EXPECT_EQ(missing.coin, "XMR");
  s.coin = "AUTO";
  const GpuOfferVerdict automatic = vast_offer_verdict(
      priced(1),
      std::vector<KryptexAlgoRow>{coin_row("PRL", 1.1), coin_row("XMR", 1.1), coin_row("KAS", 0.5)},
      s, 1, {});
  EXPECT_EQ(automatic.coin, "XMR");
  VastOffer od = priced(1);
  od.on_demand_usd_day = 2.0;
  EXPECT_NEAR(*vast_offer_verdict(od, kPrl2, GpuRentSettings{}, 1, {}).on_demand_margin,
              1.9012 / (2.0 * (0.13333333333333333 / 6 + 1)) - 1, 1e-12);
}

TEST(OfferBoard, JudgingFillsOnDemandPricesAndAppliesTheFilters) {
  JudgeInputs in;
  in.values = kPrl2;
  in.filters.min_rental_hs = 0;
  in.on_demand = {{2, 3.0}, {1, 2.5}, {1, 9.0}};
  in.dlperf_median = 10;
  VastOffer fast = priced(1.0, 1);
  fast.dlperf_per_gpu = 14;
  VastOffer slow = priced(1.0, 2);
  slow.dlperf_per_gpu = 6.9;
  VastOffer unverified = priced(1.0, 3);
  unverified.verified = false;
  const auto judged = judge_vast_offers({fast, slow, unverified}, in);
  ASSERT_EQ(judged.size(), 3u);
  EXPECT_EQ(judged[0].offer.on_demand_usd_day, 2.5);
  EXPECT_EQ(judged[0].performance, 1);
  EXPECT_TRUE(judged[0].profitable);
  EXPECT_EQ(judged[1].verdict, "underperforming card");
  EXPECT_EQ(judged[2].verdict, "not a verified host");
  EXPECT_FALSE(judged[2].profitable);
  EXPECT_FALSE(judged[0].staying_power);
}

TEST(OfferBoard, StayingPowerComesFromTheHostsRecords) {
  VastHistory stays;
  for (int i = 0; i < 5; ++i) {
    history_open_rental(
        stays, 100 + i,
        VastRentalRecord{.model = "rtx 4090", .start = 9400, .machine = 7, .host = 0, .ran = 600});
    history_close_rental(stays, 100 + i, RentalEndKind::kHost, 10000);
  }
  JudgeInputs in;
  in.values = kPrl2;
  in.filters.min_rental_hs = 0;
  in.now = 10000;
  VastOffer offer = priced(1.0);
  offer.machine_id = 7;
  EXPECT_FALSE(judge_vast_offers({offer}, in)[0].staying_power);  // no records given
  in.stays = &stays;
  EXPECT_DOUBLE_EQ(*judge_vast_offers({offer}, in)[0].staying_power, 1.0 / 7);
  in.filters.min_stay = 0;
  EXPECT_FALSE(judge_vast_offers({offer}, in)[0].staying_power);
  EXPECT_EQ(stay_keys(offer).machine, 7);
}

TEST(OfferBoard, RequiredStay) {
  // Margin 0.5, 0.1 and 0.01 over the price.
  EXPECT_EQ(required_stay_seconds(1.5, 1.0, 6), 1800);
  EXPECT_EQ(required_stay_seconds(1.1, 1.0, 6), 5280);
  EXPECT_EQ(required_stay_seconds(1.01, 1.0, 1), 3600);
  EXPECT_EQ(required_stay_seconds(0.9, 1.0, 6), 21600);
  EXPECT_EQ(required_stay_seconds(1.5, 1.0, 0.1), 1800);
}

std::vector<GpuOfferVerdict> verdicts_priced(std::vector<double> prices, int64_t first_id = 1) {
  std::vector<GpuOfferVerdict> out;
  for (double p : prices) {
    GpuOfferVerdict v;
    v.offer = priced(p, first_id++);
    v.margin = 0.2;
    out.push_back(v);
  }
  return out;
}

TEST(OfferBoard, BoardEntries) {
  GpuOfferBoard board;
  update_offer_board(board, "RTX 4090", verdicts_priced({1.0, 1.4, 1.2}), 2, 1.2, 1000);
  ASSERT_EQ(board.entries.size(), 1u);
  const GpuOfferBoardEntry& e = board.entries[0].second;
  EXPECT_EQ(e.lowest_price, 1.0);
  EXPECT_EQ(e.median_price, 1.2);
  EXPECT_EQ(e.offer_count, 3u);
  EXPECT_EQ(e.on_demand_count, 2u);
  EXPECT_EQ(e.lowest_on_demand, 1.2);
  EXPECT_EQ(board.judged.size(), 3u);

  // Offers 2 and 3 vanish: each is counted once as taken, and leaves the list after a day.
  update_offer_board(board, "RTX 4090", verdicts_priced({1.0}), 0, {}, 2000);
  update_offer_board(board, "RTX 4090", verdicts_priced({1.0}), 0, {}, 2300);
  ASSERT_EQ(e.taken.size(), 2u);
  EXPECT_EQ(e.taken[0].id, 2);
  EXPECT_EQ(e.taken[0].at, 2000);
  EXPECT_EQ(e.taken[1].id, 3);
  EXPECT_FALSE(e.lowest_on_demand);
  EXPECT_EQ(board.judged.size(), 1u);
  update_offer_board(board, "RTX 4090", {}, 0, {}, 2000 + 86401);
  EXPECT_TRUE(e.taken.size() == 1u && e.taken[0].id == 1);
  EXPECT_EQ(e.offer_count, 0u);
  EXPECT_FALSE(e.lowest_price);
  EXPECT_EQ(e.price_history.size(), 1u);  // only the point of 2300 is within the day
  EXPECT_TRUE(board.judged.empty());

  update_offer_board(board, "RTX 3090", verdicts_priced({1.0, 1.1, 1.3, 1.5}), 0, {}, 5000);
  EXPECT_EQ(board.entries[1].second.median_price, 1.3);
}

TEST(OfferBoard, ShadowPlanWithinTheGpuCap) {
  auto verdict = [](double margin, int64_t gpus, double net) {
    GpuOfferVerdict v;
    v.offer = priced(1.0, gpus, gpus);
    v.margin = margin;
    v.net_revenue = net;
    v.profitable = true;
    return v;
  };
  GpuOfferVerdict not_profitable = verdict(0.9, 1, 5.0);
  not_profitable.profitable = false;
  const std::vector<GpuOfferVerdict> judged = {verdict(0.3, 2, 1.3), not_profitable,
                                               verdict(0.5, 6, 1.5), verdict(0.4, 4, 1.4)};
  EXPECT_DOUBLE_EQ(shadow_plan_usd_day(judged, 8), 6 * 0.5 + 2 * 0.3);
  EXPECT_DOUBLE_EQ(shadow_plan_usd_day({}, 8), 0);
}

TEST(OfferBoard, WhichMarginsCountForTheModel) {
  GpuOfferVerdict base;
  base.offer = priced(1.0);
  base.net_revenue = 1.5;
  base.margin = 0.4;
  base.verdict = "profitable";
  const GpuRentSettings settings;  // reliability 0.90 and up
  struct Case {
    const char* name;
    void (*change)(GpuOfferVerdict&);
    bool counts;
  };
  const Case cases[] = {
      {"earning", [](GpuOfferVerdict&) {}, true},
      {"earns nothing", [](GpuOfferVerdict& v) { v.net_revenue = 0; }, false},
      {"no host floor", [](GpuOfferVerdict& v) { v.offer.no_floor = true; }, false},
      {"at the performance floor", [](GpuOfferVerdict& v) { v.performance = 0.7; }, true},
      {"under it", [](GpuOfferVerdict& v) { v.performance = 0.69; }, false},
      {"at the reliability floor", [](GpuOfferVerdict& v) { v.offer.reliability = 0.90; }, true},
      {"under it", [](GpuOfferVerdict& v) { v.offer.reliability = 0.89; }, false},
      {"priced far below the market",
       [](GpuOfferVerdict& v) { v.verdict = "shown price far below market: real bids are hidden"; },
       false},
      {"too expensive still counts", [](GpuOfferVerdict& v) { v.verdict = "too expensive"; }, true},
      {"no margin", [](GpuOfferVerdict& v) { v.margin = std::nan(""); }, false},
  };
  for (const Case& c : cases) {
    GpuOfferVerdict v = base;
    c.change(v);
    EXPECT_EQ(margin_counts_for_model(v, settings), c.counts) << c.name;
  }
}

TEST(OfferBoard, Counts) {
  auto judged = [](int64_t id, std::string model, double margin, bool profitable, int64_t gpus) {
    GpuOfferVerdict v;
    v.offer = priced(1.0, id, gpus, std::move(model));
    v.net_revenue = 1.5;
    v.margin = margin;
    v.profitable = profitable;
    v.verdict = profitable ? "profitable" : "too expensive";
    return v;
  };
  GpuOfferBoard board;
  board.judged = {judged(1, "RTX 4090", 0.2, true, 2), judged(2, "RTX 4090", 0.5, false, 1),
                  judged(3, "RTX 3090", 0.1, false, 4), judged(4, "RTX 4090", 0.3, true, 3)};
  board.judged[1].offer.reliability = 0.5;  // the higher margin does not count
  const int64_t now = 100000;
  GpuOfferBoardEntry e4090;
  e4090.taken = {{now - 3600, 10, 0.2, 1},
                 {now - 3601, 11, 0.2, 1},
                 {now - 7200, 12, 0.1, 1},
                 {now - 10, 13, 0.15, 1}};
  GpuOfferBoardEntry empty;
  empty.taken = {{now - 5, 14, 0.5, 2}};
  board.entries = {{"RTX 4090", e4090}, {"RTX 5090", empty}, {"RTX 3090", {}}};
  const VastBoardCounts c = vast_board_counts(board, GpuRentSettings{}, now);  // 15 % margin
  EXPECT_EQ(c.qualifying, 2);
  EXPECT_EQ(c.qualifying_gpus, 5);
  EXPECT_EQ(c.taken_1h, 3);       // 10, 13 and 14
  EXPECT_EQ(c.taken_prof_1h, 3);  // each of them at 15 % or more
  ASSERT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(c.entries[0].taken_1h, 2);
  EXPECT_EQ(c.entries[0].taken_prof_24h, 3);
  EXPECT_EQ(c.entries[0].best_margin, 0.3);
  EXPECT_EQ(c.entries[1].taken_1h, 1);
  EXPECT_FALSE(c.entries[1].best_margin);
  EXPECT_EQ(c.entries[2].taken_1h, 0);
  EXPECT_EQ(c.entries[2].best_margin, 0.1);
}

}  // namespace
}  // namespace zorv
