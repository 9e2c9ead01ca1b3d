// The snapshot's venue, radar and Packet blocks built from filled venue records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "present/markets_section.hpp"
#include "present/radar_section.hpp"
#include "present/salad_section.hpp"
#include "present/snapshot_blocks.hpp"

namespace zorv {
namespace {

// Every age, minute count and end time in the tests is an offset from this fixed second, so the
// results don't depend on the wall clock. It lies 28800 seconds into its UTC day, so kNow - 3600
// is still the same day.
constexpr int64_t kNow = 1800000000;

// The view's clock is set and everything else keeps its defaults. The blocks measure ages against
// v.now, so a read at kNow - 42 comes out as 42.
PresentView view_at_now() {
  PresentView v;
  v.now = kNow;
  return v;
}

// Samples a minute apart covering the hours.
MarketHistory history_of_hours(double hours) {
  MarketHistory h;
  const int64_t start = kNow - static_cast<int64_t>(hours * 3600);
  // Both ends are included, so two hours give 121 samples, from kNow - 7200 to kNow, and the span
  // is exactly 2.0 hours. The hours passed must make a multiple of 60 seconds, as 1.5 (5400 s)
  // does; otherwise the last sample falls before kNow and the span comes out short.
  for (int64_t t = start; t <= kNow; t += 60) h.samples.push_back({t, 0.4});
  return h;
}

TEST(SnapshotBraiins, FilledRecordsGiveTheBlock) {
  PresentView v = view_at_now();
  v.modes.modes["braiins"] = MarketMode::Watch;
  // A reference into the view, like t below: later changes through m are changes to v, which is
  // how the last part of the test empties the record.
  BraiinsMarket& m = v.braiins;
  m.clearing = 0.39;
  // Filled by position: the price, the fill share, the fill share from trades and the expected
  // sats. The two shares differ so that swapped fields would show up as 62 and 55 in the wrong
  // keys.
  m.park = BraiinsPark{0.38, 0.62, 0.55, 1234.5};
  m.park_basis = "7-day fills";
  m.history = history_of_hours(2);
  m.trades = history_of_hours(1.5);
  // The market's fee and the trading fee below are separate inputs: this one gives "fee" 2.5, the
  // other "fee_pct" 2.0. Keeping them unequal shows which of the two a figure was taken from.
  m.fee = 0.025;
  m.feed_error = "HTTP 503";
  m.shift = "steady";
  m.last_ok = kNow - 42;
  m.depth_phs = 12.5;
  m.shadow_sats = -321.0;
  // 119 seconds ago must read as 1 minute: whole minutes are counted, without rounding up to 2.
  v.hot[1] = {true, kNow - 119};
  BraiinsSettings& t = v.braiins_trading;
  t.has_key = true;
  t.budget_sat = 500000;
  t.daily_cap_sat = 100000;
  t.available_sat = 400000;
  t.fee = 0.02;
  // By position: id, price, amount, remaining, state, speed. The two sat amounts sit next to each
  // other, so reordering the struct's fields would still compile; the unequal numbers expose it
  // here.
  t.bid = BraiinsBid{"bid-7", 0.385, 200000, 150000, "ACTIVE", 1.5};
  t.halted = "daily cap reached";
  t.last = "bid placed";
  v.autos[0].acting = true;

  const Json b = braiins_json(v);
  struct Case {
    const char* key;
    Json want;
  };
  // Shares are expected as percentages without rounding: 0.55 * 100 in doubles is
  // 55.00000000000001, and the comparison is exact. "max_profitable" is null because the view has
  // neither network numbers nor a call to fill_view_figures yet.
  const std::vector<Case> cases = {
      {"mode", "watch"},
      {"ok_age", 42},
      {"error", "HTTP 503"},
      {"clear", 0.39},
      {"park", 0.38},
      {"park_fill", 62.0},
      {"park_fill_trades", 55.00000000000001},
      {"park_ev_sats_day_phs", 1234.5},
      {"park_basis", "7-day fills"},
      {"learn_hours", 2.0},
      {"trade_hours", 1.5},
      {"fee", 2.5},
      {"nh_fee", 3.0},
      {"shadow_sats", -321.0},
      {"depth_ph", 12.5},
      {"shift", "steady"},
      {"hot_mins", 1},
      {"max_profitable", nullptr},
  };
  // The key is printed with a mismatch, and EXPECT lets the remaining rows run, so one run lists
  // every key that is off.
  for (const Case& c : cases) EXPECT_EQ(b[c.key], c.want) << c.key;
  const Json& tr = b["trading"];
  EXPECT_EQ(tr["key"], true);
  EXPECT_EQ(tr["budget_sat"], 500000);
  EXPECT_EQ(tr["daily_cap_sat"], 100000);
  EXPECT_EQ(tr["available_sat"], 400000);
  EXPECT_EQ(tr["fee_pct"], 2.0);
  EXPECT_EQ(tr["halted"], "daily cap reached");
  EXPECT_EQ(tr["last"], "bid placed");
  // Compared with the shared rendering of the same record instead of a literal. The acting flag
  // was set above so that this isn't just a comparison of defaults.
  EXPECT_EQ(tr["auto"], auto_status_json(v.autos[0]));
  EXPECT_EQ(tr["bid"], (Json{{"amount_sat", 200000},
                             {"id", "bid-7"},
                             {"price", 0.385},
                             {"remaining_sat", 150000},
                             {"speed_ph", 1.5},
                             {"state", "ACTIVE"}}));

  // The profitable maximum is the MARKETS section's, with the market's fee.
  v.network = NetworkNumbers{};
  v.network->income_btc_per_eh_day = 0.5;
  v.network->hours_to_retarget = 30;
  // The expected figure is computed from the same inputs the view holds, including the market's
  // fee and not the trading one. The ASSERT after it is needed because the result is dereferenced
  // below.
  const auto screen_max = braiins_profitable_max(v.network, v.limits, v.income_calibration, m.fee);
  ASSERT_TRUE(screen_max);
  // The inputs go in first, then the figures are filled, then the block is built. A change to the
  // network numbers after this call would need another one.
  fill_view_figures(v);
  EXPECT_EQ(braiins_json(v)["max_profitable"], *screen_max);

  // Without a park: the park figures are null or 0, without a read the age is null.
  m.park.reset();
  // Zero stands for "never read", so the age must be null and not the 1800000000 seconds that
  // plain subtraction would give.
  m.last_ok = 0;
  v.braiins_trading.bid.reset();
  v.braiins_trading.fee.reset();
  v.braiins_trading.halted.reset();
  const Json empty = braiins_json(v);
  EXPECT_TRUE(empty["park"].is_null());
  // The two fill figures part ways without a park: this one falls back to the number 0, the one
  // from trades to null. A reader of the block has to handle both.
  EXPECT_EQ(empty["park_fill"], 0.0);
  EXPECT_TRUE(empty["park_fill_trades"].is_null());
  EXPECT_TRUE(empty["ok_age"].is_null());
  EXPECT_TRUE(empty["trading"]["bid"].is_null());
  EXPECT_TRUE(empty["trading"]["fee_pct"].is_null());
  EXPECT_TRUE(empty["trading"]["halted"].is_null());
}

// Builds a rig with only the fields the ordering and the market label need; the hashrate, costs
// and verdict keep their defaults. The default algo is the one the card labels "Asicboost".
MrrRig rig(std::string id, double margin, std::string algo = "sha256ab") {
  MrrRig r;
  r.id = std::move(id);
  // Has to read r.id, not id: the parameter was moved from on the line before.
  r.name = "rig " + r.id;
  r.algo = std::move(algo);
  r.margin = margin;
  return r;
}

// Reduces the cards to their ids in block order, so a case can state the expected ranking as a
// plain list.
std::vector<std::string> top_ids(const Json& m) {
  std::vector<std::string> ids;
  for (const Json& card : m["top"]) ids.push_back(card["id"].get<std::string>());
  return ids;
}

// Checks the ranking for lists of several lengths, since a sort that keeps equal margins in order
// on three rigs may still shuffle them on twenty or thirty. The ids are the list positions, so
// ties must come out as rising numbers.
TEST(SnapshotMrr, RigCardsByMarginEqualMarginsInListOrder) {
  struct Case {
    const char* name;
    std::vector<double> margins;
    std::vector<std::string> want;
  };
  std::vector<double> twenty(20, 0.1);
  // Rigs 4 and 17 lead; the other eighteen tie at 0.1 and follow from 0 upwards, skipping 4. The
  // block stops at eight cards, so the last one is rig 6.
  twenty[4] = 0.3;
  twenty[17] = 0.2;
  std::vector<double> thirty(30, 0.05);
  thirty[29] = 0.4;
  // The first rig gets the lowest margin, so the tied run starts at 1 and rig 0 drops out of the
  // eight cards.
  thirty[0] = -0.2;
  const std::vector<Case> cases = {
      {"three rigs", {0.1, 0.3, 0.1}, {"1", "0", "2"}},
      {"twenty rigs, insertion sort", twenty, {"4", "17", "0", "1", "2", "3", "5", "6"}},
      {"thirty rigs, merge sort", thirty, {"29", "1", "2", "3", "4", "5", "6", "7"}},
      {"no rigs", {}, {}},
  };
  for (const Case& c : cases) {
    PresentView v = view_at_now();
    for (size_t i = 0; i < c.margins.size(); ++i)
      v.mrr.rigs.push_back(rig(std::to_string(i), c.margins[i]));
    // The cards are ranked by mrr_json itself; no call to fill_view_figures is needed for them.
    EXPECT_EQ(top_ids(mrr_json(v)), c.want) << c.name;
  }
}

TEST(SnapshotMrr, FilledAgentGivesTheBlockAndItsCards) {
  PresentView v = view_at_now();
  v.modes.modes["mrr"] = MarketMode::Live;
  MrrAgentSettings& a = v.mrr;
  a.has_key = true;
  a.fee = 0.03;
  a.min_rig_ths = 5000;
  a.rigs_ok_at = kNow - 30;
  a.rigs_error = "timeout";
  MrrRig best = rig("r1", 0.2);
  best.ths = 8000;
  best.price_btc_th_day = 0.00000045;
  best.hours = 3;
  best.delivery = 0.97;
  // The one rig of the three marked ok, which gives "qualifying" 1 while "rigs" counts all 3.
  best.ok = true;
  best.verdict = "rent";
  best.available = true;
  best.cost_btc = 0.0002;
  best.income_btc = 0.00024;
  MrrRig upper = rig("r2", 0.1, "SHA256");  // not exactly "sha256"
  MrrRig plain = rig("r3", 0.0, "sha256");
  // Listed out of margin order on purpose: the cards must come out as best (0.2), upper (0.1),
  // plain (0.0), and the checks on top[0] to top[2] rely on that.
  a.rigs = {upper, best, plain};
  a.cheapest = 0.47;
  a.shadow_count = 2;
  a.shadow_sats = 1500.5;
  a.balance_btc = 0.001;
  // The worker's hashrate is in hashes per second: 2.5e15 becomes 2.5 in "kx_phs".
  a.worker = KryptexWorker{"mrr-1", 2.5e15};
  a.charged = 0.0003;
  a.credited = 0.0002;
  a.day_rentals = 2;
  a.autorent = true;
  a.auto_text = "waiting for a rig";
  MrrRental ended;
  ended.id = "10";
  // The boundary case: a rental whose end equals now is left out of the list, so only the second
  // one remains.
  ended.ends_at = kNow;
  MrrRental running;
  // Held as text here but expected as the number 11 in the block.
  running.id = "11";
  running.rig_id = "r1";
  running.rig_name = "rig r1";
  running.ths = 8000;
  // Delivery is the average over the advertised rate: 7600 / 8000 gives 95.0 percent.
  running.avg_ths = 7600;
  running.hours = 3;
  running.paid_btc = 0.0002;
  // Still running with 59 seconds left, yet "ends_min" is 0, because the remaining time is also
  // cut to whole minutes. A zero there doesn't mean the rental is over.
  running.ends_at = kNow + 59;
  a.rentals = {ended, running};
  v.hot[2] = {true, kNow - 600};

  fill_view_figures(v);
  const Json m = mrr_json(v);
  struct Case {
    const char* key;
    Json want;
  };
  const std::vector<Case> cases = {
      {"mode", "live"},
      {"live", true},
      {"has_key", true},
      {"autorent", true},
      {"ok_age", 30},
      {"error", "timeout"},
      {"rigs", 3},
      {"rented_n", 2},
      {"qualifying", 1},
      {"rent_status", "waiting for a rig"},
      {"balance_sats", 100000.0},
      {"worker", "mrr-1"},
      {"kx_phs", 2.5},
      {"min_rig_ph", 5.0},
      {"cheapest_effective", 0.47},
      {"shadow_taken", 2},
      {"shadow_sats", 1500.5},
      {"fee", 3.0},
      {"hot_mins", 10},
  };
  for (const Case& c : cases) EXPECT_EQ(m[c.key], c.want) << c.key;
  EXPECT_EQ(m["books"]["paid_sats"], 0.0003 * 1e8);
  EXPECT_EQ(m["books"]["credited_sats"], 0.0002 * 1e8);
  // Credited minus charged, so about -10000 sats here. The subtraction comes before the scaling,
  // as written: the comparison is exact, and scaling each amount first could differ in the last
  // bits.
  EXPECT_EQ(m["books"]["verified_sats"], (0.0002 - 0.0003) * 1e8);
  EXPECT_EQ(m["books"]["rentals"], 2);

  // ASSERT, not EXPECT: the next check indexes the first element and must not run on an empty
  // list.
  ASSERT_EQ(m["rentals"].size(), 1u);  // the one ending now is over
  // The whole object is compared, so an added, renamed or dropped key fails too, unlike in the
  // table above, which looks only at the keys it names.
  EXPECT_EQ(m["rentals"][0], (Json{{"delivery", 95.0},
                                   {"ends_min", 0},
                                   {"hours", 3.0},
                                   {"id", 11},
                                   {"name", "rig r1"},
                                   {"paid_sats", 0.0002 * 1e8},
                                   {"ph", 8.0},
                                   {"rig", "r1"}}));

  ASSERT_EQ(m["top"].size(), 3u);
  const Json& card = m["top"][0];
  // The price goes from BTC per TH to BTC per EH, a factor of 1e6, giving 0.45. The products are
  // spelled out so that they round the same way as the block's own arithmetic.
  EXPECT_EQ(card, (Json{{"available", true},
                        {"cost_sats", 0.0002 * 1e8},
                        {"delivery", 97.0},
                        {"hours", 3.0},
                        {"id", "r1"},
                        {"income_sats", 0.00024 * 1e8},
                        {"margin", 20.0},
                        {"market", "Asicboost"},
                        {"name", "rig r1"},
                        {"ok", true},
                        {"ph", 8.0},
                        {"price", 0.00000045 * 1e6},
                        {"why", "rent"}}));
  // The label comes from an exact, case-sensitive match: "SHA256" is "other", while "sha256" on
  // the next card is "SHA-256".
  EXPECT_EQ(m["top"][1]["market"], "other");
  EXPECT_TRUE(m["top"][1]["delivery"].is_null());
  EXPECT_EQ(m["top"][2]["market"], "SHA-256");
}

// The Clore block draws on several records: the venue's own, the rent limits under v.gpu.rent, the
// delivery table and the bandit. The values are kept distinct where a mix-up is likely, such as
// the per-rental 150000 and the total 500000 sats a day.
TEST(SnapshotClore, FilledVenueGivesTheBlock) {
  PresentView v = view_at_now();
  v.modes.modes["clore"] = MarketMode::Live;
  CloreVenue& c = v.gpu.clore;
  c.has_key = true;
  v.gpu.rent.coin = "PRL";
  c.read_at = kNow - 15;
  c.error = "rate limited";
  c.coin_usd = 0.0123;
  c.coin_change_pct = -4.5;
  c.servers = 300;
  c.free_servers = 40;
  v.gpu.rent.min_margin = 0.15;
  v.gpu.rent.min_reliability = 0.9;
  v.gpu.rent.hold_hours = 6;
  c.shadow_gpus = 3;
  c.shadow_usd_day = 1.25;
  c.shadow_usd_total = 7.5;
  c.auto_bid = true;
  c.auto_stop = true;
  c.autorent = true;
  c.rent_status = "renting 1 server";
  c.has_template = true;
  c.max_rentals = 2;
  c.sats_day_each = 150000;
  c.sats_day_total = 500000;
  c.balance_btc = 0.002;
  c.worker = "cloreai";
  c.charged = 0.0004;
  c.credited = 0.0003;
  c.day_rentals = 1;
  c.hashrate_30m = 3.5e12;
  v.gpu.delivery = {{"RTX 3090", 0.91}};
  // Three entries give "profiled" 3, and the two with a second value above zero give "bots" 2. The
  // brackets below work alike: 0.0 isn't counted, so three values give "bracketed" 2.
  c.profiles = {{1, 0}, {2, 3}, {3, 1}};
  c.rival_brackets = {0.0, 0.04, 0.1};
  CloreOrder o;
  o.id = 77;
  o.server = 5;
  o.gpus = 2;
  o.model = "RTX 3090";
  o.bid_btc_day = 0.0001;
  o.spent_btc = 0.00005;
  o.margin = 0.2;
  // The names cross over in the block: this status comes out as "state", and venue_state comes out
  // as "status".
  o.status = "mining";
  o.venue_state = "RUNNING";
  o.online = true;
  c.orders = {o};
  CloreOffer offer;
  offer.server = 5;
  offer.model = "RTX 3090";
  // "qualifying_gpus" counts cards, not offers: this single ok offer adds 2.
  offer.gpus = 2;
  offer.country = "DE";
  offer.usd_day_gpu = 1.2;
  offer.btc_day = 0.00002;
  offer.rev_usd_gpu = 1.6;
  offer.margin = 0.25;
  offer.reliability = 0.97;
  offer.listed_usd_gpu = 1.1;
  offer.bids_ahead = 2;
  offer.best_bid_usd = 1.15;
  offer.checked = true;
  offer.ok = true;
  offer.verdict = "rent";
  c.offers = {offer};
  v.hot[3] = {true, kNow - 61};
  // Arms with equal ratios: the last one is the best.
  const HeadroomBandit bandit{{0.02, 0.04, 0.06}, {3, 2, 3}, {3, 2, 3}};
  // The view only points at the bandit, so the local must outlive the calls that use it; the
  // pointer is cleared before the second half of the test.
  v.bandit = &bandit;

  fill_view_figures(v);
  const Json j = clore_json(v);
  struct Case {
    const char* key;
    Json want;
  };
  const std::vector<Case> cases = {
      {"mode", "live"},
      {"has_key", true},
      {"ok_age", 15},
      {"error", "rate limited"},
      {"coin", "PRL"},
      {"ticker", Json{{"chg", -4.5}, {"price", 0.0123}}},
      {"servers", 300},
      {"btc_offers", 40},
      {"qualifying_gpus", 2},
      {"min_margin", 15.0},
      {"min_rel", 90.0},
      {"hold_hours", 6.0},
      {"hot_mins", 1},
      {"shadow_usd", 7.5},
      {"shadow_rate", 1.25},
      {"shadow_gpus", 3},
      {"autobid", true},
      {"autostop", true},
      {"autorent", true},
      {"rent_status", "renting 1 server"},
      {"template", true},
      {"max_rentals", 2},
      {"budget_sats_day", 500000.0},
      {"max_sats_day", 150000.0},
      {"balance_sats", 200000.0},
      {"worker", "cloreai"},
      {"kx_ths", 3.5},
      {"delivery", Json{{"RTX 3090", 91.0}}},
      {"intel", Json{{"bots", 2},
                     {"bracketed", 2},
                     {"profiled", 3},
                     {"war_best_p", 0.5},
                     {"war_best_step", 0.06},
                     {"war_trials", 10.0}}},
  };
  for (const Case& cs : cases) EXPECT_EQ(j[cs.key], cs.want) << cs.key;
  // 0.0003 credited against 0.0004 charged. Only the sign is checked, not the exact amount.
  EXPECT_LT(j["books"]["verified_sats"].get<double>(), 0);  // Clore charged more
  EXPECT_EQ(j["books"]["rentals"], 1);
  ASSERT_EQ(j["orders"].size(), 1u);
  // The ceiling and the rival were never set on the order, and they must show as null and not as
  // zero prices.
  EXPECT_EQ(j["orders"][0], (Json{{"bid", 0.0001},
                                  {"ceiling", nullptr},
                                  {"gpus", 2},
                                  {"id", 77},
                                  {"margin", 20.0},
                                  {"model", "RTX 3090"},
                                  {"online", true},
                                  {"paused", false},
                                  {"rival", nullptr},
                                  {"rivals", 0},
                                  {"server", 5},
                                  {"spend_sats", 0.00005 * 1e8},
                                  {"state", "mining"},
                                  {"status", "RUNNING"}}));
  ASSERT_EQ(j["offers"].size(), 1u);
  const Json& row = j["offers"][0];
  EXPECT_EQ(row["country"], "DE");
  EXPECT_EQ(row["bids"], 2);
  EXPECT_EQ(row["top_bid_usd_gpu"], 1.15);
  // These two go through a multiplication (0.97 * 100, 0.00002 * 1e8) and are compared with a few
  // units of rounding slack, where the exact checks would depend on the last bit.
  EXPECT_DOUBLE_EQ(row["rel"].get<double>(), 97.0);
  EXPECT_DOUBLE_EQ(row["sats_day"].get<double>(), 2000.0);
  EXPECT_EQ(row["why"], "rent");

  // Without the GPU task's intel the built-in arms stand: nothing seen, the last arm best.
  v.bandit = nullptr;
  fill_view_figures(v);
  // Taken by value: the block is a temporary, and a reference into it would dangle after this
  // statement.
  const Json builtin = clore_json(v)["intel"];
  EXPECT_EQ(builtin["war_best_step"], 0.15);
  EXPECT_EQ(builtin["war_best_p"], 0.5);
  EXPECT_EQ(builtin["war_trials"], 0.0);
}

// The venues nest the same facts differently: OctaSpace has its status, key and auto at the top
// level, Vast has them under "live". A view with no reads says "never read" in both.
TEST(SnapshotGpuVenues, StatusKeyAndAutoFromTheRecords) {
  PresentView v = view_at_now();
  EXPECT_EQ(octa_json(v)["status"], "never read");
  EXPECT_EQ(vast_json(v)["live"]["status"], "never read");
  v.gpu.octa.status = "guarding 1 session";
  v.gpu.octa.has_key = true;
  v.gpu.salad.status = "learning";
  v.gpu.vast.status = "2 instances";
  v.gpu.vast.has_key = true;
  v.gpu.rent.coin = "KAS";
  // Slot 3 is acting and slot 4 is armed, so the two renderings differ and swapping the venues'
  // slots would be noticed.
  v.autos[3].acting = true;
  v.autos[4].armed = true;
  // Vast's auto is set through its own state record, so this assignment has to follow the change
  // to slot 3.
  v.gpu.vast_state.auto_status = v.autos[3];
  const Json octa = octa_json(v);
  EXPECT_EQ(octa["status"], "guarding 1 session");
  EXPECT_EQ(octa["has_key"], true);
  EXPECT_EQ(octa["auto"], auto_status_json(v.autos[4]));
  EXPECT_EQ(salad_json(v)["status"], "learning");
  const Json vast = vast_json(v);
  EXPECT_EQ(vast["coin"], "KAS");
  EXPECT_EQ(vast["live"]["status"], "2 instances");
  EXPECT_EQ(vast["live"]["has_key"], true);
  EXPECT_EQ(vast["live"]["auto"], auto_status_json(v.autos[3]));
}

// One record is taken through its stages, from never read to loaded to learning, and the block is
// rebuilt after each. The steps build on each other, so their order matters.
TEST(SnapshotGpuVenues, SaladBlockFromTheAgentsRecord) {
  PresentView v = view_at_now();
  // Never read: learning sits inside auto, with its never-read values.
  Json never = salad_json(v);
  EXPECT_FALSE(never.contains("learning"));
  EXPECT_EQ(never["auto"]["learning"]["pending"], false);
  EXPECT_EQ(never["status"], "never read");
  // Loaded with a key, learning set for 7 days and not started: the learning limits already.
  SaladState& s = v.gpu.salad_state;
  s.loaded = true;
  v.gpu.salad.has_key = true;
  v.gpu.salad.status = "AUTO: waiting";
  Json j = salad_json(v);
  EXPECT_EQ(j["has_key"], true);
  EXPECT_EQ(
      j["limits"],
      Json({{"max_gpus", 1}, {"max_rentals", 2}, {"min_margin_pct", 1.5}, {"pay_floor_pct", 1.0}}));
  EXPECT_EQ(j["today"], Json({{"cap_usd", 10.0}, {"cost_usd", 0.0}, {"credit_usd", 0.0}}));
  const Json& l = j["auto"]["learning"];
  // Pending and on are separate: a loaded agent with a key waits with both times null, and
  // learning turns on once a start is recorded.
  EXPECT_EQ(l["pending"], true);
  EXPECT_EQ(l["on"], false);
  EXPECT_TRUE(l["started_ts"].is_null());
  EXPECT_TRUE(l["ends_ts"].is_null());
  EXPECT_EQ(j["offers"], Json::array());
  EXPECT_EQ(j["machines"], Json::array());
  EXPECT_TRUE(j["best"].is_null());
  EXPECT_TRUE(j["read_age"].is_null());
  // Started; yesterday's charge reads 0 today while the credit stands; classes in margin order.
  s.learning_start = kNow - 3600;
  // Days are UTC day numbers: kNow / 86400 is 20833, so these books belong to day 20832. The cost
  // is a per-day figure and drops to 0, while the 2.5 credit is carried.
  s.books = VenueDayBooks{.day = kNow / 86'400 - 1, .cost_usd = 4, .credit_usd = 2.5};
  // The classes share a name and model, leaving the id and the margin to tell them apart. The id
  // has to be unique because blocking is keyed by it.
  const auto cls = [](std::string id_end, std::optional<double> margin) {
    SaladGpuClass c;
    c.id = "0b9a3a5e-1f41-4e2a-9d9f-0c8c2b7f6a" + id_end;
    c.name = "RTX 4090 (24 GB)";
    c.model = "RTX 4090";
    c.priority = "batch";
    c.usd_hour = 0.2;
    c.margin = margin;
    return c;
  };
  s.classes = {cls("01", std::nullopt), cls("02", 0.2), cls("03", 0.2), cls("04", 0.5)};
  // Blocks the class with the highest margin. It stays first among the offers with "rentable"
  // false, while the best passes over it to 0.2. It must run after the classes are assigned, since
  // it reads the id from them.
  s.blocked[s.classes[3].id] = kNow;
  s.price_list_at = kNow - 40;
  SaladGroup g;
  g.name = "zorv-ab12";
  g.status = "ready";
  g.ready_since = kNow - 119;
  g.usd_hour = 0.2;
  s.groups = {g};
  // More events than the block shows: of e0 to e29 the eight newest appear, newest first.
  for (int i = 0; i < 30; ++i) salad_note_event(s, kNow + i, "e" + std::to_string(i), false);
  fill_view_figures(v);  // the best class among them
  j = salad_json(v);
  EXPECT_EQ(j["auto"]["learning"]["on"], true);
  EXPECT_EQ(j["auto"]["learning"]["ends_ts"], kNow - 3600 + 7 * 86'400);
  EXPECT_EQ(j["today"]["cost_usd"], 0.0);
  EXPECT_EQ(j["today"]["credit_usd"], 2.5);
  EXPECT_EQ(j["read_age"], 40);
  EXPECT_EQ(j["free_total"], 4);
  ASSERT_EQ(j["offers"].size(), 4u);
  EXPECT_EQ(j["offers"][0]["margin_pct"], 50.0);  // blocked, so not best
  EXPECT_EQ(j["offers"][0]["rentable"], false);
  EXPECT_TRUE(j["offers"][3]["margin_pct"].is_null());
  EXPECT_EQ(j["best"]["margin_pct"], 20.0);
  // Despite its key, "model" in the best class carries the class's name, memory size included. The
  // renames further down depend on this to reveal which class was picked.
  EXPECT_EQ(j["best"]["model"], "RTX 4090 (24 GB)");
  EXPECT_EQ(j["machines"][0]["minutes"], 1);
  EXPECT_TRUE(j["machines"][0]["machine"].is_null());
  ASSERT_EQ(j["events"].size(), 8u);
  EXPECT_EQ(j["events"][0]["msg"], "e29");
  // The best is the later of the two equal margins.
  s.classes[1].name = "first";
  fill_view_figures(v);
  EXPECT_EQ(salad_json(v)["best"]["model"], "RTX 4090 (24 GB)");
  s.classes[2].name = "second";
  fill_view_figures(v);
  EXPECT_EQ(salad_json(v)["best"]["model"], "second");
}

TEST(SnapshotRadar, SourcesAndPacketFromThePriceWatchCopy) {
  WatchViews w;
  RadarView akash;
  akash.kind = RadarKind::Akash;
  akash.status = "watch only · 12 offers";
  // The radar passes on times as they are, not ages: radar_json gets no clock, and the block
  // repeats kNow - 60 and kNow - 90.
  akash.read_at = kNow - 60;
  akash.data_at = kNow - 90;
  akash.seen = 12;
  akash.available = 9;
  akash.note = "prices in USD";
  akash.profitable = 1;
  // By position: model, name, hourly price, lowest hourly price, daily cost, daily revenue, daily
  // profit, coin, free count, machine. The figures agree with each other: 0.35 * 24 is 8.4, and
  // 9.0 - 8.4 leaves 0.6.
  akash.best = RadarBest{"RTX 4090", "provider-a", 0.35, 0.3, 8.4, 9.0, 0.6, "PRL", 3, "m-17"};
  RadarView octa;
  octa.kind = RadarKind::OctaSpace;
  octa.status = "never read";
  w.sources = {akash, octa};

  Json r = radar_json(w);
  EXPECT_TRUE(r["packet"].is_null());
  ASSERT_EQ(r["sources"].size(), 2u);
  EXPECT_EQ(r["sources"][0], (Json{{"available", 9},
                                   {"best", Json{{"coin", "PRL"},
                                                 {"cost_day", 8.4},
                                                 {"free", 3},
                                                 {"from_usd_hour", 0.3},
                                                 {"machine", "m-17"},
                                                 {"model", "RTX 4090"},
                                                 {"name", "provider-a"},
                                                 {"profit_day", 0.6},
                                                 {"rev_day", 9.0},
                                                 {"usd_hour", 0.35}}},
                                   {"data_at", kNow - 90},
                                   {"name", "Akash"},
                                   {"note", "prices in USD"},
                                   {"profitable", 1},
                                   {"read_at", kNow - 60},
                                   {"seen", 12},
                                   {"status", "watch only · 12 offers"}}));
  EXPECT_EQ(r["sources"][1]["name"], "OctaSpace");
  EXPECT_TRUE(r["sources"][1]["best"].is_null());
  EXPECT_TRUE(r["sources"][1]["data_at"].is_null());

  struct Case {
    const char* name;
    bool shared;
    const char* kind;
    const char* note;
  };
  // The shared flag alone decides both the kind and the note; the figures must be the same for
  // either card.
  for (const Case& c : {Case{"dynamic", true, "Dynamic", "shared card, hash not guaranteed"},
                        Case{"dedicated", false, "Dedicated", ""}}) {
    // The numbers are the daily cost 30, revenue 34 and profit 4. The BTC profit isn't among them
    // and stays unset, so it must read as null.
    PacketOffer o{"H100", 30, 34, "PRL", 4, c.shared};
    o.name = "h100-x1";
    o.gpus = 1;
    o.usd_hour = 1.25;
    o.free = 5;
    const Json j = packet_offer_json(o);
    EXPECT_EQ(j["kind"], c.kind) << c.name;
    EXPECT_EQ(j["note"], c.note) << c.name;
    EXPECT_EQ(j["profit_day"], 4.0) << c.name;
    EXPECT_EQ(j["rev_day"], 34.0) << c.name;
    EXPECT_EQ(j["cost_day"], 30.0) << c.name;
    EXPECT_TRUE(j["profit_btc_day"].is_null()) << c.name;
    EXPECT_EQ(j["gpus"], 1) << c.name;
    EXPECT_EQ(j["free"], 5) << c.name;
    EXPECT_EQ(j["usd_hour"], 1.25) << c.name;
  }

  PacketResult p;
  p.status = "watch only · 3 offers";
  p.has_key = true;
  p.read_at = kNow - 5;
  p.seen = 3;
  p.available = true;
  p.dynamic = PacketOffer{"L40S", 10, 12, "PRL", 2, true};
  // Must come after the offer is assigned, as the optional has nothing to point at before, and
  // before p is handed to w.packet below.
  p.dynamic->net_btc_day = 0.00002;
  w.packet = p;
  r = radar_json(w);
  // Refers into r, which was rebuilt just above, so r must not be reassigned while these checks
  // use it.
  const Json& packet = r["packet"];
  EXPECT_EQ(packet["status"], "watch only · 3 offers");
  EXPECT_EQ(packet["has_key"], true);
  EXPECT_EQ(packet["read_at"], kNow - 5);
  EXPECT_EQ(packet["seen"], 3);
  EXPECT_EQ(packet["available"], true);
  EXPECT_TRUE(packet["dedicated"].is_null());
  EXPECT_EQ(packet["dynamic"]["model"], "L40S");
  EXPECT_EQ(packet["dynamic"]["profit_btc_day"], 0.00002);
}

}  // namespace
}  // namespace zorv
