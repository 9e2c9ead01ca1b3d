// The snapshot's blocks built from hand-made views.
#include "present/snapshot_blocks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "present/snapshot.hpp"
#include "strategy/quant_desk.hpp"

namespace zorv {
namespace {

// No accepted speed is set, which is why the rows built from it show a fill of 0.
NhOwnOrder order_with_id(std::string id) {
  NhOwnOrder o;
  o.id = std::move(id);
  o.price = 0.45;
  o.limit = 0.001;
  return o;
}

// A null cost or fee means that nothing is known, which differs from a known 0. An empty share
// stands for a null in the row.
struct CostCase {
  const char* name;
  std::optional<BooksOrder> entry;
  Json cost;
  Json fee;
  std::optional<double> share;
};

// Each case joins one own order to at most one books entry by the id they share, "order-1".
TEST(SnapshotOrders, CostAndFeeTable) {
  auto entry = [](std::optional<int64_t> put_in, std::optional<int64_t> refund, int64_t payed,
                  int64_t available) {
    BooksOrder e;
    e.id = "order-1";
    e.put_in = put_in;
    e.refund = refund;
    e.payed = payed;
    e.available = available;
    return e;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  // With put_in known, the cost is what went in less what came back or is still available, held at
  // 0: 100000 - 120000 gives 0, and 2000000 - 990000 gives 1010000. With payed alone the cost is
  // payed plus 3% plus 1000: 1000000 becomes 1031000. The fee is cost less payed, 31000 there. At
  // the 64-bit limit the cost stays at the limit, leaving a fee of 0.
  const std::vector<CostCase> cases = {
      {"refund above put in", entry(100000, 120000, 5000, 0), 0, 0, std::nullopt},
      {"no books entry", std::nullopt, nullptr, nullptr, std::nullopt},
      {"payed alone", entry(std::nullopt, std::nullopt, 1000000, 0), 1031000, 31000,
       31000.0 / 1031000.0 * 100},
      {"put in, available and payed", entry(2000000, std::nullopt, 1000000, 990000), 1010000, 10000,
       10000.0 / 1010000.0 * 100},
      {"payed at the 64-bit limit", entry(std::nullopt, std::nullopt, max, 0), max, 0, 0.0},
  };
  for (const CostCase& c : cases) {
    NiceHashBooks books;
    if (c.entry) books.orders.push_back(*c.entry);
    const std::vector<NhOwnOrder> own = {order_with_id("order-1")};
    const Json rows = order_rows_json(own, nh_order_figures(own, books, 0), std::nullopt);
    // Asserted, since the next line takes row 0.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    const Json& r = rows[0];
    EXPECT_EQ(r["cost_sats"], c.cost) << c.name;
    EXPECT_EQ(r["fee_sats"], c.fee) << c.name;
    if (c.share)
      EXPECT_NEAR(r["fee_share_pct"].get<double>(), *c.share, 1e-9) << c.name;
    else
      EXPECT_TRUE(r["fee_share_pct"].is_null()) << c.name;
    EXPECT_TRUE(r["hours_left"].is_null()) << c.name;  // parked
    EXPECT_EQ(r["fill"], 0.0) << c.name;
    EXPECT_EQ(r["id"], "order-1") << c.name;
  }
  // Two sandbox orders share their first eight characters: the whole ids tell them apart.
  const std::vector<NhOwnOrder> two = {order_with_id("sbx-order-2"), order_with_id("sbx-order-3")};
  // The books are empty here, so the rows come from the own orders alone, in the order given.
  const Json rows = order_rows_json(two, nh_order_figures(two, NiceHashBooks{}, 0), std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], "sbx-orde");
  EXPECT_EQ(rows[0]["full_id"], "sbx-order-2");
  EXPECT_EQ(rows[1]["full_id"], "sbx-order-3");
  // The books' fees never wrap either.
  NiceHashBooks books;
  // The settled sum and the order's payed are both at the limit, so adding them plainly would
  // overflow; the check is that the fee does not turn negative.
  books.settled = max;
  BooksOrder e;
  e.id = "x";
  e.payed = max;
  books.orders.push_back(e);
  EXPECT_GE(books_fees(books).fee_sats, 0);
}

TEST(SnapshotPnl, FeesFromTheBooks) {
  NiceHashBooks books;
  EXPECT_EQ(books_fees(books).fee_sats, 0);
  // With nothing booked the fee is 0, but a share would divide by zero, so it is left empty.
  EXPECT_FALSE(books_fees(books).share_pct);
  BooksOrder e;
  e.id = "a";
  e.put_in = 1000000;
  e.refund = 990000;
  books.orders.push_back(e);
  // 1000000 put in less 990000 refunded.
  EXPECT_EQ(order_cost_sats(books.orders[0]), 10000);
  BooksOrder f;
  f.id = "b";
  f.payed = 100000;
  // 100000 plus 3% is 103000, plus 1000 is 104000.
  EXPECT_EQ(order_cost_sats(f), 104000);
}

// The three shapes are null before a check has run, an error with ok false, and the full block.
TEST(SnapshotAudit, ThreeShapes) {
  EXPECT_TRUE(audit_json(std::nullopt, std::nullopt, {}, 1000).is_null());
  const AuditCheck broken{900, std::unexpected(std::string("record 7: hash mismatch"))};
  EXPECT_EQ(audit_json(broken, std::nullopt, {}, 1000),
            (Json{{"error", "record 7: hash mismatch"}, {"ok", false}}));
  // Checked at 850 and covering 40 records; the tip passed below has its own, higher count.
  const AuditCheck good{850, AuditChainHead{40, std::string(64, 'a')}};
  std::vector<AuditSummary> recent;
  // Ten long entries, numbered from 50 down, and one short one make eleven, three more than the
  // block shows.
  for (int i = 0; i < 10; ++i)
    recent.push_back(AuditSummary{"2027-01-01T00:00:00Z", "ORDER_CREATE", "created",
                                  std::string(64, 'b'), static_cast<uint64_t>(50 - i),
                                  std::string(64, 'c')});
  recent.push_back(AuditSummary{"t", "EVENT", "short", "abc", 1, ""});
  Json a = audit_json(good, AuditTip{12345, std::string(64, 'd')}, recent, 1000);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["records"], 12345);
  EXPECT_EQ(a["tip"], std::string(16, 'd'));
  // 1000 - 850 is 150 seconds, cut down to 2 whole minutes.
  EXPECT_EQ(a["checked_min"], 2);
  ASSERT_EQ(a["recent"].size(), 8u);
  EXPECT_EQ(a["recent"][0]["seq"], 50);
  EXPECT_EQ(a["recent"][0]["hash"], std::string(12, 'b'));
  EXPECT_EQ(a["recent"][0]["prev"], std::string(12, 'c'));
  // Without a tip the record count falls back to the check's 40. The time 800 lies before the
  // check at 850, and the age reads 0, not a negative number.
  a = audit_json(good, std::nullopt, {recent.back()}, 800);
  EXPECT_EQ(a["records"], 40);
  EXPECT_TRUE(a["tip"].is_null());
  EXPECT_EQ(a["checked_min"], 0);
  // Hashes are cut to twelve characters, and a shorter one is given whole.
  EXPECT_EQ(a["recent"][0]["hash"], "abc");
}

TEST(SnapshotQuant, NoRecordingsGiveItsEightKeys) {
  PresentView v;
  const Json q = quant_json(v);
  std::vector<std::string> keys;
  // The Json object hands out its keys in byte order, so the expected list must be sorted too.
  for (const auto& [k, value] : q.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bocpd", "clearing", "forecast", "kalman", "measured",
                                            "ou", "samples", "sd_now"}));
  EXPECT_TRUE(q["bocpd"].is_null());
  EXPECT_TRUE(q["forecast"].is_null());
  EXPECT_TRUE(q["kalman"].is_null());
  EXPECT_TRUE(q["ou"].is_null());
  EXPECT_EQ(q["samples"], 0);
  EXPECT_EQ(q["measured"], false);
}

TEST(SnapshotQuant, TheDeskOfTheLiveModelWithTheEnginesBand) {
  QuantModel model;
  // Thirty prices ten minutes apart, cycling through 0.400 to 0.404.
  for (int64_t i = 0; i < 30; ++i) model.week.emplace_back(600 * i, 0.4 + 0.001 * (i % 5));
  model.samples = 3;  // the model's own counter, which starts again after a gap
  model.fast_fit = OuFit{1.386, 0.45, 0.002, 0.5, -3.5};
  model.changepoints = new_changepoint_model(0.4, 0.01, 144.0, 100);
  model.delivery = KalmanDelivery{};
  // The square root of 0.0009 is 0.03, the sd_now expected below.
  model.delivery->variance = 0.0009;
  model.delivery_hours = 14;
  PresentView v;
  v.quant = &model;
  v.clearing = 0.41;
  // The block reads the band from the view, so it has to be worked out after the model's delivery
  // is set.
  v.error_band = delivery_error_band(model);
  const Json q = quant_json(v);
  Json desk = quant_desk_json(model);
  for (const char* part : {"bocpd", "forecast", "kalman", "ou", "samples"})
    EXPECT_EQ(q[part], desk[part]) << part;
  EXPECT_TRUE(q["bocpd"].is_object());
  EXPECT_TRUE(q["kalman"].is_object());
  EXPECT_TRUE(q["ou"].is_object());
  // The count is the length of the week, 30, and not the model's counter of 3.
  EXPECT_EQ(q["samples"], 30);
  EXPECT_EQ(q["measured"], true);
  EXPECT_DOUBLE_EQ(q["sd_now"].get<double>(), 0.03);
  EXPECT_EQ(q["clearing"], 0.41);
  EXPECT_EQ(q.size(), 8u);
}

TEST(SnapshotHot, RowsInVenueOrderAndWhoActs) {
  PresentView v;
  v.now = 10000;
  // Slot 0 is NiceHash and slot 3 Clore, and the rows follow the slots. 125 seconds read as 2
  // minutes.
  v.hot[0] = {true, 10000 - 125};
  v.hot[3] = {true, 10000 - 60};
  v.watch_only = false;
  Json rows = hot_rows_json(v);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["key"], "nicehash");
  EXPECT_EQ(rows[0]["venue"], "NiceHash");
  EXPECT_EQ(rows[0]["mins"], 2);
  EXPECT_EQ(rows[0]["auto"], true);
  EXPECT_EQ(rows[1]["key"], "clore");
  EXPECT_EQ(rows[1]["auto"], false);
  // Watch-only stops NiceHash alone; Clore acts by its own mode together with its autorent switch.
  v.watch_only = true;
  v.modes.modes["clore"] = MarketMode::Live;
  v.gpu.clore.autorent = true;
  rows = hot_rows_json(v);
  EXPECT_EQ(rows[0]["auto"], false);
  EXPECT_EQ(rows[1]["auto"], true);
  // A block on the other venues overrides Clore's own switches.
  v.other_venue_block = "kill switch";
  EXPECT_EQ(hot_rows_json(v)[1]["auto"], false);
}

TEST(SnapshotMarket, ChangeMinutesRoundHalfAwayFromZero) {
  SummaryHistory h;
  const MarketSummary now{2.0, 100, 50, 0.47};
  EXPECT_TRUE(market_change_json(market_change(h, now, 1000)).is_null());
  // 89 seconds are 1.48 minutes and round to 1; moving the entry back to 90 seconds makes 1.5,
  // which rounds to 2.
  h.push_back({1000 - 89, MarketSummary{1.5, 90, 55, 0.46}});
  Json c = market_change_json(market_change(h, now, 1000));
  EXPECT_EQ(c["mins"], 1.0);
  // Now less then: 100 - 90 miners, and 50 - 55 orders below.
  EXPECT_EQ(c["miners"], 10);
  EXPECT_EQ(c["orders"], -5);
  EXPECT_DOUBLE_EQ(c["hashrate"].get<double>(), 0.5);
  h.front().at = 1000 - 90;
  EXPECT_EQ(market_change_json(market_change(h, now, 1000))["mins"], 2.0);
}

TEST(SnapshotTodayPnl, SamplesAreSpacedAndBounded) {
  TodayPnlHistory h;
  // A multiple of 86400, so the offsets below count seconds from the start of a UTC day.
  const int64_t day0 = 20000 * 86400;
  // The first sample is taken at once and holds credit less cost, 500 - 100.
  update_today_pnl(h, day0 + 100, 500, 100);
  ASSERT_EQ(h.samples.size(), 1u);
  EXPECT_EQ(h.samples[0], (std::pair<int64_t, int64_t>{day0 + 100, 400}));
  update_today_pnl(h, day0 + 110, 600, 100);  // 10 s later
  // The profit changed, but ten seconds after the last sample is too soon for another.
  EXPECT_EQ(h.samples.size(), 1u);
  EXPECT_EQ(h.last_credit_at, day0 + 110);    // the credit rose
  update_today_pnl(h, day0 + 399, 500, 100);  // unchanged for 299 s
  EXPECT_EQ(h.samples.size(), 1u);
  update_today_pnl(h, day0 + 400, 500, 100);  // 300 s
  EXPECT_EQ(h.samples.size(), 2u);
  int64_t t = day0 + 400;
  // Every step is 20 seconds on and changes the profit, which is enough for a sample each time;
  // with unchanged values this would need 300 seconds a sample.
  while (h.samples.size() < 400) {
    t += 20;
    update_today_pnl(h, t, 500 + static_cast<double>(t), 100);
  }
  const auto first = h.samples[0];
  const auto third = h.samples[2];
  t += 20;
  update_today_pnl(h, t, 500 + static_cast<double>(t), 100);
  EXPECT_EQ(h.samples.size(), 400u);
  // When full, the history drops its second sample and keeps the first, so the start of the day
  // stays and the former third moves up.
  EXPECT_EQ(h.samples[0], first);
  EXPECT_EQ(h.samples[1], third);
  // A new day empties the samples but keeps the last credit.
  update_today_pnl(h, day0 + 86400 + 5, 600, 100);
  EXPECT_EQ(h.samples.size(), 1u);
  EXPECT_TRUE(h.last_credit_at);
  EXPECT_EQ(today_hist_json(h), Json::array({Json::array({day0 + 86400 + 5, 500})}));
}

TEST(SnapshotClore, TwelveOffersWithoutTheNoDataOnes) {
  std::vector<CloreOffer> offers;
  for (int i = 0; i < 30; ++i) {
    CloreOffer o;
    // True for 0, 3 and so on to 27, ten offers in all, two of which are also among the five
    // without data.
    o.server = i;
    o.gpus = 2;
    o.ok = i % 3 == 0;
    o.verdict = i < 5 ? "no Kryptex data" : "rent";
    offers.push_back(o);
  }
  const Json rows = clore_offer_rows_json(offers);
  ASSERT_EQ(rows.size(), 12u);
  for (const Json& r : rows) EXPECT_GE(r["id"].get<int64_t>(), 5);
  PresentView v;
  v.gpu.clore.offers = offers;
  // Ten offers of two cards give 20: the sum runs over all thirty offers, not over the twelve rows
  // shown.
  EXPECT_EQ(clore_json(v)["qualifying_gpus"], 20);
}

TEST(SnapshotSell, NetNeedsAPlausiblePayRate) {
  PresentView v;
  EXPECT_FALSE(sell_json(v).contains("net"));
  v.network = NetworkNumbers{};
  v.network->avg_reward_btc = 3.2;
  v.network->difficulty = 1.1e14;
  fill_view_figures(v);
  const Json s = sell_json(v);
  ASSERT_TRUE(s.contains("net"));
  // One PH/s for a day is 1e15 x 86400 hashes; divided by 1.1e14 x 2^32 hashes a block and
  // multiplied by 3.2 BTC, that is about 0.00058521 BTC.
  EXPECT_NEAR(s["net"]["sats_ph_day"].get<double>(), 58521, 1);
  EXPECT_EQ(s["net"]["blocks"], 144);
  v.network->difficulty = 0;
  // The net figure is worked out here, not in sell_json, so a changed network has to be filled in
  // again. A difficulty of 0 gives no rate, and the key is left out.
  fill_view_figures(v);
  EXPECT_FALSE(sell_json(v).contains("net"));
}

TEST(SnapshotBlocks, SafetyBrainAndLock) {
  PresentView v;
  v.now = 100000;
  v.raises_frozen = true;
  // 119 seconds read as 1 minute, and 61 seconds past the end read as -1, since the division cuts
  // toward zero.
  v.freeze_until = v.now + 119;
  // The window includes a chase exactly 86400 seconds old, leaves out the one a second older, and
  // counts a time in the future, hence 2.
  v.chase_times = {v.now - 86400, v.now - 86401, v.now + 10};
  Json s = safety_json(v);
  EXPECT_EQ(s["frozen_mins"], 1);
  EXPECT_EQ(s["chases_24h"], 2);
  EXPECT_EQ(s["max_raises"], 4);
  EXPECT_EQ(s["max_creates"], 2);
  v.freeze_until = v.now - 61;
  EXPECT_EQ(safety_json(v)["frozen_mins"], -1);
  // The regime follows recent over long: 2.6 is CHOPPY, 0.3 is CALM, and a long value of 0 gives
  // NORMAL instead of a division by zero.
  v.vol_recent = 0.26;
  v.vol_long = 0.1;
  EXPECT_EQ(brain_json(v)["regime"], "CHOPPY");
  v.vol_recent = 0.03;
  EXPECT_EQ(brain_json(v)["regime"], "CALM");
  v.vol_long = 0;
  EXPECT_EQ(brain_json(v)["regime"], "NORMAL");
  EXPECT_TRUE(lock_json(v).is_null());
  BookLevel l;
  l.price = 0.47;
  l.speed = 0.002;
  // A limit of 0 must give a fill of 0, not a division by it.
  l.limit_total = 0;
  // The lock starts five seconds ahead of now, and its age is held at 0.
  v.lock = LockView{4700, true, l, v.now + 5};
  const Json lock = lock_json(v);
  EXPECT_EQ(lock["secs"], 0);
  EXPECT_EQ(lock["fill"], 0.0);
}

}  // namespace
}  // namespace zorv
