// The snapshot's vast object: the GPU offers view and the Vast block under `live`.
#include "present/vast_section.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/vast/vast_offer_board.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'800'000'000;

GpuOfferVerdict verdict(double margin, bool profitable, int64_t gpus = 1, double revenue = 10) {
  GpuOfferVerdict v;
  v.offer.gpu_name = "RTX 4090";
  v.offer.gpus = gpus;
  v.offer.total_usd_day = 4;
  v.offer.bid_usd_day = 3;
  v.margin = margin;
  v.profitable = profitable;
  v.net_revenue = revenue;
  v.verdict = profitable ? "profitable" : "too expensive";
  return v;
}

TEST(GpuOffersView, BeforeTheFirstSweep) {
  const Json j = gpu_offers_json(GpuOfferBoard{}, {}, {}, GpuCommon{}.rent, kNow);
  EXPECT_TRUE(j["ok_age"].is_null());
  EXPECT_EQ(j["offers_total"], 0);
  EXPECT_EQ(j["offers"], Json::array());
  EXPECT_EQ(j["shadow_day"], 0.0);
  EXPECT_EQ(j["startup_min"], 8.0);
}

TEST(GpuOffersView, FortyRowsProfitableFirst) {
  GpuOfferBoard board;
  board.last_good_sweep = kNow - 30;
  board.judged.push_back(verdict(0.50, false));
  for (int i = 0; i < 54; ++i) board.judged.push_back(verdict(0.01 * (i % 7), i % 2 == 0));
  board.judged[1].offer.id = 7;
  board.judged[1].margin = 0.10;
  board.judged[1].profitable = true;
  const GpuRentSettings rent = GpuCommon{}.rent;
  const Json j = gpu_offers_json(board, full_performance_revenue(board.judged),
                                 vast_board_counts(board, rent, kNow), rent, kNow);
  EXPECT_EQ(j["offers_total"], 55);
  EXPECT_EQ(j["ok_age"], 30);
  ASSERT_EQ(j["offers"].size(), 40u);
  EXPECT_EQ(j["offers"][0]["id"], 7);
  // The unprofitable 0.50 offer comes after every profitable one.
  size_t first_unprofitable = 0;
  while (j["offers"][first_unprofitable]["ok"] == true) ++first_unprofitable;
  for (size_t k = first_unprofitable; k < 40; ++k) EXPECT_EQ(j["offers"][k]["ok"], false);
  EXPECT_EQ(j["qualifying"], 27);
}

TEST(GpuOffersView, EqualMarginsKeepTheirOrder) {
  std::vector<GpuOfferVerdict> list = {verdict(0.2, true), verdict(0.2, true)};
  list[0].offer.id = 1;
  list[1].offer.id = 2;
  std::vector<const GpuOfferVerdict*> rows = {&list[0], &list[1]};
  sort_vast_rows(rows);
  EXPECT_EQ(rows[0]->offer.id, 1);
}

TEST(GpuOffersView, SparkThinsTheFloorHistory) {
  std::vector<std::pair<int64_t, double>> four;
  for (int i = 1; i <= 4; ++i) four.emplace_back(i, i);
  EXPECT_EQ(vast_spark(four), (std::vector<double>{1, 4}));
  std::vector<std::pair<int64_t, double>> many;
  for (int i = 1; i <= 200; ++i) many.emplace_back(i, i);
  const std::vector<double> spark = vast_spark(many);
  ASSERT_EQ(spark.size(), 48u);
  EXPECT_EQ(spark.back(), 200);
  EXPECT_TRUE(vast_spark({}).empty());
}

TEST(GpuOffersView, ShadowBudgetTakesWhatFits) {
  GpuOfferBoard board;
  board.judged = {verdict(0.3, true, 3), verdict(0.2, true, 2), verdict(0.1, true, 1)};
  GpuRentSettings clore = GpuCommon{}.rent;
  clore.max_gpus = 4;
  const Json j = gpu_offers_json(board, full_performance_revenue(board.judged),
                                 vast_board_counts(board, clore, kNow), clore, kNow);
  EXPECT_DOUBLE_EQ(j["shadow_day"].get<double>(), 3 * (10 - 4.0) + 1 * (10 - 4.0));
}

TEST(GpuOffersView, ModelRowsSortedByNameWithTheirCounts) {
  GpuOfferBoard board;
  board.judged = {verdict(0.3, true), verdict(0.2, true)};
  board.judged[0].offer.reliability = 0.5;  // its margin does not count for the model
  board.judged[1].offer.reliability = 0.99;
  GpuOfferBoardEntry listed;
  listed.offer_count = 2;
  listed.lowest_price = 4;
  listed.taken = {{kNow - 60, 1, 0.2, 1}, {kNow - 7200, 2, 0.05, 1}};
  GpuOfferBoardEntry unlisted;
  unlisted.taken = {{kNow - 30, 3, 0.5, 2}};
  board.entries = {{"RTX 4090", listed}, {"RTX 3090", unlisted}, {"A100", listed}};
  const GpuRentSettings rent;  // 15 % margin and 90 % reliability
  const Json j = gpu_offers_json(board, full_performance_revenue(board.judged),
                                 vast_board_counts(board, rent, kNow), rent, kNow);
  // The model without offers is left out of the rows, not out of the counts.
  EXPECT_EQ(j["taken_1h"], 3);
  EXPECT_EQ(j["taken_prof_1h"], 3);
  ASSERT_EQ(j["models"].size(), 2u);
  const Json& a100 = j["models"][0];
  EXPECT_EQ(a100["model"], "A100");
  EXPECT_TRUE(a100["best_margin"].is_null());
  EXPECT_TRUE(a100["rev"].is_null());
  const Json& rtx = j["models"][1];
  EXPECT_EQ(rtx["model"], "RTX 4090");
  EXPECT_EQ(rtx["n_bid"], 2);
  EXPECT_EQ(rtx["floor"], 4.0);
  EXPECT_EQ(rtx["rev"], 10.0);
  EXPECT_DOUBLE_EQ(rtx["best_margin"].get<double>(), 20.0);
  EXPECT_EQ(rtx["taken_1h"], 1);
  EXPECT_EQ(rtx["taken_prof_24h"], 1);
}

TEST(VastBlock, KeysWithoutAKeyAndTheSummary) {
  GpuVenueState s;
  const Json j = vast_status_json(s, {}, kNow);
  for (const char* key :
       {"has_key", "autorent", "status", "auto", "off_by_hand", "balance_spent_today", "max_gpus",
        "max_rentals", "max_usd_hour", "runway_hours", "min_credit", "credit", "zorv_instances",
        "quality", "books", "war", "measured", "insts", "events"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(j["has_key"], false);
  EXPECT_EQ(j["insts"], Json::array());
  EXPECT_TRUE(j["credit"].is_null());
  EXPECT_EQ(j["max_usd_hour"], 0.0);
  VastFilters f;
  f.verified_only = false;
  f.min_reliability = f.min_rental_hs = f.min_stay = f.bid_headroom = 0;
  EXPECT_EQ(vast_filter_summary(f), "on-demand when it pays more");
  f.verified_only = true;
  f.countries = {"DE", "NL"};
  f.min_reliability = 0.975;
  const std::string summary = vast_filter_summary(f);
  EXPECT_TRUE(summary.starts_with("verified hosts only · reliability 97.5%+ · ")) << summary;
  EXPECT_NE(summary.find("only DE NL"), std::string::npos);
}

TEST(VastBlock, RowsBooksAndSpentCredit) {
  GpuVenueState s;
  VastState& v = s.vast_state;
  v.credit = 20;
  v.credit_day = kNow / 86'400;
  v.credit_basis = 45;
  v.credit_last = 40;
  v.books.day = kNow / 86'400 - 1;
  v.books.cost_usd = 3;
  v.all_cost_usd = 9;
  VastInstance queued;
  queued.id = 5;
  queued.waiting = true;
  queued.dph_base = 0.5;
  queued.min_bid = 0.5 + 1e-6;
  queued.running_since = kNow - 119;
  VastInstance outbid = queued;
  outbid.min_bid = 0.5 + 2e-6;
  outbid.running_since = kNow + 30;
  v.instances = {queued, outbid};
  const Json j = vast_status_json(s, {}, kNow);
  EXPECT_EQ(j["balance_spent_today"], 5.0);
  EXPECT_EQ(j["books"]["today_cost_usd"], 0.0);
  EXPECT_EQ(j["books"]["all_cost_usd"], 9.0);
  EXPECT_TRUE(j["books"]["btc_usd"].is_null());
  EXPECT_DOUBLE_EQ(j["max_usd_hour"].get<double>(), 0.3);  // (20 - 5) / 24 over the 0.3 cap
  ASSERT_EQ(j["insts"].size(), 2u);
  EXPECT_EQ(j["insts"][0]["status"], "queued");
  EXPECT_EQ(j["insts"][1]["status"], "outbid");
  EXPECT_EQ(j["insts"][0]["running_min"], 1);
  EXPECT_EQ(j["insts"][1]["running_min"], 0);
  EXPECT_TRUE(j["insts"][0]["rev_day"].is_null());
  EXPECT_TRUE(j["insts"][0]["ceiling"].is_null());
  EXPECT_EQ(j["zorv_instances"], 2);
}

}  // namespace
}  // namespace zorv
