// Whole snapshot texts of varied views against the texts recorded from the object-building
// writer, byte for byte, and every text its own canonical writing (compact, keys in byte order
// at every level, no key twice).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "gpu/card_names.hpp"
#include "gpu/octa/octa_pass.hpp"
#include "gpu/own_rigs.hpp"
#include "gpu/vast/vast_offer_board.hpp"
#include "gpu/vast/vast_pass.hpp"
#include "gpu/venue_text.hpp"
#include "platform/json.hpp"
#include "present/level_chart.hpp"
#include "present/snapshot.hpp"
#include "present/snapshot_blocks.hpp"
#include "records/audit.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

// Exactly on an hour, 28800 seconds into its UTC day, so the hourly and daily entries built from
// it by division fall on the same buckets each run.
constexpr int64_t kNow = 1800000000;
// JSON has no form for NaN or infinity, so the views place them in several figures to record what
// the writer puts in their stead.
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// Declared ahead of the include below, which defines kGolden as an array of these.
struct Golden {
  const char* name;
  const char* text;
};
#include "present/snapshot_golden.inc"

// Takes the view by non-const reference, since filling it changes it. A view can be rendered again
// after a change, as the "nicehash later" case does.
std::string snapshot_text_of(PresentView& v, const MarketSummary& s) {
  // The summary and its change are the case's own.
  fill_view_figures(v);
  // Set after the fill, so that the case's summary is the one left in the view.
  v.summary = s;
  // The change is worked out from the same summary and the view's own clock; a view without a
  // history has none.
  v.market_change = v.summary_history ? market_change(*v.summary_history, s, v.now) : std::nullopt;
  return snapshot_text(v, s);
}

// The dashboard page tag follows the embedded pages, not the snapshot's code.
std::string without_page_tag(std::string text) {
  // Applied both when the golden texts are recorded and when they are compared; doing one alone
  // would make every text differ.
  return std::regex_replace(text, std::regex("\"ui\":[0-9]+"), "\"ui\":0");
}

// The limit is half as much again as the speed, so a level from here is two thirds full until a
// case overrides the limit.
BookLevel level(double price, double speed = 0.003, int64_t miners = 20) {
  BookLevel l;
  l.price = price;
  l.speed = speed;
  l.miners = miners;
  l.limit_total = speed * 1.5;
  l.spend_15m = 0.00001234;
  return l;
}

// 0.0005 accepted of a 0.001 limit makes the order half full.
NhOwnOrder own_order(std::string id, double price) {
  NhOwnOrder o;
  o.id = std::move(id);
  o.price = price;
  o.limit = 0.001;
  o.accepted_speed = 0.0005;
  o.available_amount = 0.002;
  return o;
}

// Each entry tests another part of the text escaping: quotes and backslashes, terminal colours,
// bytes that are not UTF-8, a lead byte with nothing after it, characters of two, three and four
// bytes, bare controls, and the empty text.
const std::vector<std::string> kOddTexts = {"plain",
                                            "quote \" backslash \\ slash / tab\t line\nfeed\r",
                                            "escape \x1b[31mred\x1b[0m",
                                            "bad \xff\xfe utf-8 \xc3",
                                            "emoji \xF0\x9F\x98\x80 \xC3\xBC \xE2\x82\xAC",
                                            "control \x01\x02\x7f end",
                                            ""};

// Sets up a busy NiceHash view. It writes over single fields without clearing the view, so the
// order in which the fill functions run decides which value stays; the "everything" case runs this
// one first.
void fill_nicehash(PresentView& v) {
  v.watch_only = false;
  v.modes.modes["nicehash"] = MarketMode::Live;
  v.modes.modes["braiins"] = MarketMode::Watch;
  // Prices run from 0.399 to 0.420 in steps of 0.001, and levels 0, 5, 10, 15 and 20 have a much
  // smaller speed than their neighbours.
  for (int i = 0; i < 22; ++i)
    v.book.levels.push_back(
        level(0.399 + 0.001 * i, i % 5 == 0 ? 0.0001 : 0.003 + 0.0001 * i, 5 + i));
  // A level without a limit, where a fill share has nothing to divide by.
  v.book.levels[3].limit_total = 0;
  // Level 5 has the price 0.399 + 0.005 = 0.404, so the lock's key and its copied level agree. The
  // candidate's 0.407 is level 8.
  v.lock = LockView{chart_price_key(0.404), true, v.book.levels[5], kNow - 321};
  v.candidate = CandidateView{chart_price_key(0.407), 1, 3};
  v.lowest_supported = v.book.levels[2];
  // Three histories of different shape: mixed readings, a single failed one, and a key that is
  // present with no readings.
  v.stability[chart_price_key(0.404)] = {true, false, true, true};
  v.stability[chart_price_key(0.41)] = {false};
  v.stability[chart_price_key(0.411)] = {};
  // The first two ids have a books entry below. The third has none, and ends in a byte that is not
  // UTF-8.
  v.own_orders = {own_order("abcdef1234567890", 0.405), own_order("dip-order-77", 0.41),
                  own_order("zero\xff", 0.42)};
  // With limit and accepted speed both 0, the fill share would be 0 / 0.
  v.own_orders[2].limit = 0;
  v.own_orders[2].accepted_speed = 0;
  v.dip_order_id = "dip-order-77";
  // This entry has put_in, payed and available, so its cost comes from amounts read; the second
  // has payed alone, and its cost has to be estimated.
  BooksOrder e;
  e.id = "abcdef1234567890";
  e.put_in = 2000000;
  e.payed = 1000000;
  e.available = 990000;
  v.books.orders.push_back(e);
  BooksOrder f;
  f.id = "dip-order-77";
  f.payed = 50000;
  v.books.orders.push_back(f);
  v.books.settled = 123456;
  v.books.settled_payed = 120000;
  // Notices take any text, so they carry the whole list of odd ones to the writer.
  v.notices = kOddTexts;
  v.last_action = "raised \x1b[1m to 0.41 \xff";
  v.today.spent = kNan;
  v.today.pnl = -0.0000123;
  v.today.creates = 2;
  v.max_bid = kInf;
  v.model_max = kNan;
  v.target = 0.4123456789;
  v.guard_park = 0.38;
  v.guard_reason = "guard";
  v.clearing = 0.4111;
  v.hold_first = "funds low \"now\"";
  v.hold_second = "pool\tunhealthy";
  v.kill_reason = "loss cap \x1b[31mhit";
  v.network = NetworkNumbers{};
  v.network->income_btc_per_eh_day = 0.55;
  v.network->hours_to_retarget = kNan;
  v.network->retarget_change_pct = -1.25;
  v.network->avg_reward_btc = 3.2;
  v.network->difficulty = 1.1e14;
  v.income_calibration = 0.97;
  v.delivered_share = 0.9;
  v.wallet.read = true;
  v.wallet.balance_btc = 0.01234567;
  v.raises_last_hour = 3;
  v.raise_sum = 0.0123;
  v.raises_frozen = true;
  v.freeze_until = kNow + 300;
  // One chase inside the last 24 hours and one 90000 seconds back, outside it.
  v.chase_times = {kNow - 100, kNow - 90000};
  v.polls = 1234;
  v.vol_recent = 0.3;
  v.vol_long = 0.1;
  v.adaptive_park = ParkEstimate{.price = 0.395};
  v.learn_hours = 12.5;
  v.depth_ewma = 0.004;
  v.depth_n = 60;
  v.running_spent_btc = 0.002;
  v.running_pnl_btc = -1e-9;
  v.pool_ehs = 0.0005;
  // The view keeps a pointer, so the model must outlive this function; a static does, and is built
  // on the first call alone. The 77 prices go in oldest first, from 46200 to 600 seconds before
  // kNow, and no fits are set.
  static const QuantModel quant = [] {
    QuantModel q;
    for (int64_t i = 77; i > 0; --i) q.week.emplace_back(kNow - 600 * i, 0.41);
    return q;
  }();
  v.quant = &quant;
  v.error_band = {kInf, true};
  v.charged_btc = 0.0011;
  v.verified_earned_btc = 0.0013;
  v.hot[0] = {true, kNow - 600};
  v.hot[2] = {true, kNow - 59};
  v.btc.samples = {{kNow - 86400, 90000.0}, {kNow - 60, 93000.5}};
  v.autolog.markets["nicehash"].locks = {{kNow - 7200, kNow - 3600}, {kNow - 600, 0}};
  v.autolog.markets["nicehash"].acting[kNow / 86400] = 3600;
  // The bare subscript creates an empty entry, so that a market with no locks and no acting time
  // is written too.
  v.autolog.markets["braiins"];
  v.ladder.phs = 1.5;
  v.ladder.why = "steady";
  v.limits.max_orders = 3;
}

// Fills the other venues. After fill_nicehash it puts Braiins back to Watch and replaces the
// network numbers. fill_page_parts builds on the rentals, radar sources and Packet result set
// here.
void fill_venues(PresentView& v) {
  v.modes.modes["braiins"] = MarketMode::Watch;
  v.modes.modes["mrr"] = MarketMode::Live;
  v.modes.modes["clore"] = MarketMode::Live;
  BraiinsMarket& m = v.braiins;
  m.clearing = 0.39;
  m.park = BraiinsPark{0.38, 0.62, 0.55, 1234.5};
  m.park_basis = "7-day fills";
  // Both ends are included: 121 samples over two hours, and 91 trades over an hour and a half.
  for (int64_t t = kNow - 7200; t <= kNow; t += 60) m.history.samples.push_back({t, 0.4});
  for (int64_t t = kNow - 5400; t <= kNow; t += 60) m.trades.samples.push_back({t, 0.41});
  m.fee = 0.025;
  m.feed_error = "HTTP 503";
  m.shift = "steady";
  m.last_ok = kNow - 42;
  m.depth_phs = 12.5;
  m.shadow_sats = -321.0;
  v.hot[1] = {true, kNow - 119};
  BraiinsSettings& t = v.braiins_trading;
  t.has_key = true;
  t.budget_sat = 500000;
  t.daily_cap_sat = 100000;
  t.available_sat = 400000;
  t.fee = 0.02;
  t.bid = BraiinsBid{"bid-7", 0.385, 200000, 150000, "ACTIVE", 1.5};
  t.halted = "daily cap reached";
  t.last = "bid placed";
  v.autos[0].acting = true;
  v.autos[1].reason = "margin \"low\"";
  v.autos[1].best_margin = 0.12;
  v.autos[1].has_last_reading = true;
  v.autos[1].last_reading = kNow - 30;

  MrrAgentSettings& a = v.mrr;
  a.has_key = true;
  a.fee = 0.03;
  a.min_rig_ths = 5000;
  a.rigs_ok_at = kNow - 30;
  a.rigs_error = "timeout";
  // Eleven rigs whose remainders vary the cases: three spellings of the algorithm, margins of
  // -0.05, 0, 0.05 and 0.10 in turn, a delivery on odd rigs, ok on even ones, and rig 3 not
  // available.
  for (int i = 0; i < 11; ++i) {
    MrrRig r;
    r.id = "r" + std::to_string(i);
    // The stray byte gives each rig a name that is not valid UTF-8.
    r.name = "rig \xff" + r.id;
    r.algo = i % 3 == 0 ? "sha256" : i % 3 == 1 ? "sha256ab" : "SHA256";
    r.margin = 0.05 * (i % 4) - 0.05;
    r.ths = 8000 + 100 * i;
    r.price_btc_th_day = 0.00000045;
    r.hours = 3;
    if (i % 2) r.delivery = 0.97;
    r.ok = i % 2 == 0;
    r.verdict = "rent";
    r.available = i != 3;
    r.cost_btc = 0.0002;
    r.income_btc = 0.00024;
    a.rigs.push_back(r);
  }
  a.cheapest = 0.47;
  a.shadow_count = 2;
  a.shadow_sats = 1500.5;
  a.balance_btc = 0.001;
  a.worker = KryptexWorker{"mrr-1", 2.5e15};
  a.charged = 0.0003;
  a.credited = 0.0002;
  a.day_rentals = 2;
  a.autorent = true;
  a.auto_text = "waiting for a rig";
  // Ends at kNow, which is already past for the cases that use this function, as their clocks
  // stand 7 and 59 seconds later.
  MrrRental ended;
  ended.id = "10";
  ended.ends_at = kNow;
  MrrRental running;
  running.id = "11";
  running.rig_id = "r1";
  running.rig_name = "rig r1";
  running.ths = 8000;
  running.avg_ths = 7600;
  running.hours = 3;
  running.paid_btc = 0.0002;
  // Still running in the "venues" case at kNow + 7. The "everything" case stands exactly on this
  // end, until fill_page_parts moves it later.
  running.ends_at = kNow + 59;
  // A copy of the running rental, changed to have an id that is not a number and no average speed.
  MrrRental texty = running;
  texty.id = "x-12";
  texty.avg_ths.reset();
  a.rentals = {ended, running, texty};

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
  // The literal is split after the escape because a hex escape takes every hex digit that follows:
  // written together, the b would become part of it.
  v.gpu.delivery = {{"RTX 3090", 0.91},
                    {"A\x1b"
                     "b",
                     0.5},
                    {"RTX 4090", 0.75}};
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
  o.status = "mining";
  o.venue_state = "RUNNING";
  o.online = true;
  // The same order twice; the second loses its margin and gains a rival bid, so both the present
  // and the absent form of each are written.
  c.orders = {o, o};
  c.orders[1].margin.reset();
  c.orders[1].rival = 0.00012;
  // Fifteen offers, one of them without data, leave fourteen, still more than the twelve rows the
  // snapshot shows. Every fourth one, from the second on, is not ok, and a best bid is set on the
  // odd ones alone.
  for (int i = 0; i < 15; ++i) {
    CloreOffer offer;
    offer.server = 5 + i;
    offer.model = "RTX 3090";
    offer.gpus = 1 + i % 3;
    offer.country = "DE";
    offer.usd_day_gpu = 1.2 + 0.1 * i;
    offer.btc_day = 0.00002;
    offer.rev_usd_gpu = 1.6;
    offer.margin = 0.25;
    offer.reliability = 0.97;
    offer.listed_usd_gpu = 1.1;
    offer.bids_ahead = 2;
    if (i % 2) offer.best_bid_usd = 1.15;
    offer.checked = true;
    offer.ok = i % 4 != 1;
    offer.verdict = i == 2 ? "no Kryptex data" : "rent";
    c.offers.push_back(offer);
  }
  v.hot[3] = {true, kNow - 61};
  v.gpu.octa.status = "guarding 1 session";
  v.gpu.octa.has_key = true;
  v.gpu.salad.status = "learning";
  v.gpu.vast.status = "2 instances";
  v.gpu.vast.has_key = true;
  v.autos[3].acting = true;
  v.autos[4].armed = true;

  RadarView akash;
  akash.kind = RadarKind::Akash;
  akash.status = "watch only · 12 offers";
  akash.read_at = kNow - 60;
  akash.data_at = kNow - 90;
  akash.seen = 12;
  akash.available = 9;
  akash.note = "prices in USD";
  akash.profitable = 1;
  akash.best = RadarBest{"RTX 4090", "provider-a", 0.35, 0.3, 8.4, 9.0, 0.6, "PRL", 3, "m-17"};
  // Just a kind and a status, with no times, counts or best offer, as for a source without a
  // reading.
  RadarView octa;
  octa.kind = RadarKind::OctaSpace;
  octa.status = "never read";
  // The order matters: fill_page_parts reaches the OctaSpace entry as sources[1].
  v.price_watch.sources = {akash, octa};
  PacketResult p;
  p.status = "watch only · 3 offers";
  p.has_key = true;
  p.read_at = kNow - 5;
  p.seen = 3;
  p.available = true;
  p.dynamic = PacketOffer{"L40S", 10, 12, "PRL", 2, true};
  p.dynamic->net_btc_day = 0.00002;
  p.dedicated = PacketOffer{"H100", 30, 34, "PRL", 4, false};
  v.price_watch.packet = p;
  // A fresh object drops what fill_nicehash stored, such as its income and its retarget figures,
  // before the two values below are set.
  v.network = NetworkNumbers{};
  v.network->avg_reward_btc = 3.15;
  v.network->difficulty = 1.2e14;
}

// The farm's second reading has no hashrate and a quote in its name, so both an absent number and
// escaping are met.
void fill_farm(PresentView& v) {
  v.farm.workers = {{"kas", "rig-1"}, {"prl", "rig-2"}};
  v.farm.readings = {{1.5e12, "kas", "rig-1", true}, {std::nullopt, "prl", "rig \"2\"", false}};
  // Three days ago and today, with no entries for the two days between.
  v.farm.days = {{kNow / 86400 - 3, 1200.5}, {kNow / 86400, 300.25}};
  v.farm.note = "";
  v.farm.rate_sats_day = 1500;
  v.farm.read_at = kNow - 20;
  v.farm.credit_at = kNow - 100;
  v.farm.before_sats = 50;
}

// The parts the main page draws that the other views leave empty: Vast's instances and offers,
// OctaSpace's sessions and offers, Salad's classes, the Braiins book, candles and tape, a week of
// quant samples, the sell watch and the rig agent's report.
void fill_page_parts(PresentView& v) {
  // Every market on, the kill switch not tripped (the NiceHash views keep its odd reason).
  v.kill_reason.reset();
  // Must run after fill_venues, since the code below takes the second radar source and
  // dereferences the Packet result without checking that they exist.
  v.modes.modes["braiins"] = MarketMode::Live;
  v.modes.modes["vast"] = MarketMode::Live;
  v.modes.modes["octa"] = MarketMode::Live;
  v.modes.modes["salad"] = MarketMode::Watch;
  // Clore's AUTO past its need, Salad's best class short of its margin.
  AutoStatus& clore = v.autos[2];
  clore = AutoStatus{true,      0.185, "the best offer on Clore earns 18.5% after every fee",
                     kNow - 40, true,  0.10,
                     5,         3,     true,
                     true};
  v.autos[5] = AutoStatus{true, 0.025, "the best class earns 2.5%", kNow - 120, true, 0.12, 0, 3};
  v.autos[0] = AutoStatus{true, 0.095, "bid is filling", kNow - 8, true, 0.05, 7, 3, true, true};
  v.autos[4] = AutoStatus{true, 0.14, "armed", kNow - 50, true, 0.12, 3, 3, true, false};
  // The speed ladder on its second rung, with a principal and two weeks of days.
  LadderState& l = v.ladder;
  l.phs = 2.5;
  l.ceiling = 16;
  l.fly.principal = 800'000;
  l.fly.peak = 912'345;
  l.fly.book = 905'432;
  l.fly.move_note = "held at 2.5 PH/s";
  // Fourteen days, oldest first, from 2475.6 down to 2345.6 for today.
  for (int64_t d = 13; d >= 0; --d) l.days.push_back({kNow / 86'400 - d, 2'345.6 + 10 * d, 0, 2.5});
  // The 36 whole hours before the current one, oldest first; the hour starting at kNow is left
  // out.
  for (int64_t h = 36; h >= 1; --h)
    l.hours.push_back({4.75, (kNow / 3600 - h) * 3600, 3600, 3150, 60});
  // The OctaSpace radar read, and whole Packet offers.
  RadarView& octa_radar = v.price_watch.sources[1];
  octa_radar.status = "watch only · 33 machines";
  octa_radar.read_at = kNow - 70;
  octa_radar.data_at = kNow - 70;
  octa_radar.seen = 33;
  octa_radar.available = 20;
  octa_radar.best =
      RadarBest{"RTX 3070", "node-12", 0.061, 0.05, 1.46, 1.23, -0.23, "PRL", 2, "node-12"};
  // Bound by reference, so the offers made in fill_venues are completed in place and keep their
  // other values.
  PacketResult& packet = *v.price_watch.packet;
  packet.dedicated->gpus = 1;
  packet.dedicated->usd_hour = 1.25;
  packet.dynamic->gpus = 1;
  packet.dynamic->usd_hour = 0.42;
  // Two MRR rentals still running at the snapshot's time.
  for (MrrRental& r : v.mrr.rentals)
    if (r.ends_at > kNow) r.ends_at += 5700;
  // Also a reference: what follows changes the view itself.
  VastState& vast = v.gpu.vast_state;
  vast.api_key = "vast-key";
  vast.autorent = true;
  vast.max_gpus = 8;
  vast.max_rentals = 4;
  vast.credit = 42.5;
  vast.credit_at = kNow - 30;
  vast.credit_day = kNow / 86'400;
  vast.credit_basis = 44;
  vast.credit_last = 42.5;
  vast.war_fights = 5;
  vast.war_wins = 3;
  vast.war_losses = 2;
  vast.status = "1 instance running";
  vast.auto_status = AutoStatus{true, 0.245, "renting", kNow - 20, true, 0.10, 4, 3, true, true};
  // One instance that started 5700 seconds ago, is mining, and has both a pool hashrate and a
  // delivery.
  VastInstance inst;
  inst.id = 7001;
  inst.machine_id = 17;
  inst.gpu_name = "RTX 4090";
  inst.worker = "vast7001";
  inst.peakminer = true;
  inst.actual_status = "running";
  inst.intended_status = "running";
  inst.dph_total = 0.33;
  inst.dph_base = 0.31;
  inst.min_bid = 0.3;
  inst.start = kNow - 5700;
  inst.pool_hashrate = 1.5e9;
  inst.ever_hashed = true;
  inst.margin = 0.22;
  inst.delivery = 0.9375;
  inst.running_since = kNow - 5700;
  vast.instances = {inst};
  vast.instances_read_at = vast.instances_good_at = kNow - 20;
  push_timed_event(vast.timed_events, kNow - 600, "instance 7001 started mining");
  // One entry beside the one instance; its last value is the hourly 0.33 over a day, 7.92.
  v.vast_figures = {VastInstanceFigures{9.88, 1.6e9, 0.4, std::nullopt, 0.33 * 24}};
  GpuOfferBoard& board = v.gpu.market.board;
  board.last_good_sweep = kNow - 20;
  // Margins fall by 0.12 each time, 0.245, 0.125 and 0.005, so the first two are marked profitable
  // and the third too expensive.
  for (int i = 0; i < 3; ++i) {
    GpuOfferVerdict o;
    o.offer.id = 991 + i;
    o.offer.machine_id = 17 + i;
    o.offer.gpu_name = i == 2 ? "RTX 3090" : "RTX 4090";
    o.offer.gpus = 1 + i;
    o.offer.location = "Sweden, SE";
    o.offer.bid_usd_day = 7.4 + i;
    o.offer.total_usd_day = 7.95 + i;
    o.offer.reliability = 0.995;
    o.offer.verified = true;
    o.coin = "KAS";
    o.net_revenue = 9.9;
    o.margin = 0.245 - 0.12 * i;
    o.profitable = i < 2;
    o.verdict = i < 2 ? "earns 24.5%" : "too expensive";
    board.judged.push_back(o);
  }

  OctaState& octa = v.gpu.octa_state;
  octa.loaded = true;
  octa.autorent = true;
  octa.balance_usd = 17.5;
  octa.balance_at = kNow - 50;
  // Three nodes, node-10 to node-12, with one, two and three cards and margins from 0.16 down to
  // 0.12.
  for (int i = 0; i < 3; ++i) {
    OctaNodeOffer o;
    o.node = "node-" + std::to_string(10 + i);
    o.model = i ? "RTX 3070" : "RTX 3060";
    o.models = {GpuModelGroup{o.model, 1u + i}};
    o.gpus = 1 + i;
    o.usd_hour = 0.045 + 0.04 * i;
    o.min_rent_minutes = 60;
    o.margin = 0.16 - 0.02 * i;
    octa.offers.push_back(o);
  }
  octa.offers_at = kNow - 50;
  // The session sits on node-10, which is also the first node on offer, so the two lists overlap.
  OctaSession held;
  held.id = "s-9";
  held.node = "node-10";
  held.worker = "octa9";
  held.model = "RTX 3060";
  held.models = {GpuModelGroup{"RTX 3060", 1}};
  held.miner = "SRBMiner";
  held.status = "ready";
  held.started_at = kNow - 14'400;
  held.usd_hour = 0.0457;
  held.charged_usd = 1.23;
  held.credited_usd = 1.46;
  held.gpu_hashrate = 3.5e8;
  held.real_margin = 0.15;
  held.expected_margin = 0.1667;
  held.ready_since = kNow - 14'400;
  held.measured = held.ever_hashed = true;
  octa.sessions = {held};
  octa.sessions_read_at = kNow - 50;
  octa_note_event(octa, kNow - 900, "session on node-10 ready", false);
  // Called once the OctaSpace state is complete, since it is handed v.gpu alone and can work just
  // from what has been set by then.
  mirror_octa_market(v.gpu);

  SaladState& salad = v.gpu.salad_state;
  salad.loaded = true;
  // Margins of 0.025 and -0.025: one class that earns a little and one that loses.
  for (int i = 0; i < 2; ++i) {
    SaladGpuClass c;
    c.id = "class-" + std::to_string(i);
    c.name = i ? "RTX 3080 (10 GB)" : "RTX 4080 (16 GB)";
    c.model = i ? "RTX 3080" : "RTX 4080";
    c.priority = "batch";
    c.batch_price = c.usd_hour = 0.25 - 0.1 * i;
    c.margin = 0.025 - 0.05 * i;
    salad.classes.push_back(c);
  }
  salad.price_list_at = kNow - 120;

  // Braiins prices, as its answers' price_sat read, are BTC per EH per day.
  BraiinsMarket& m = v.braiins;
  // The asks are not in price order, and the one at 0.49 has no amount, so what is drawn cannot
  // lean on a sorted or cleaned list.
  m.asks = {{0.485, 5.5, 0}, {0.48, 3.25, 0.5}, {0.49, 0, 0}};
  m.bids = {{0.479, 2.0, 1.5}, {0.475, 1.0, 0}};
  // Three candles five minutes apart, the last starting 300 seconds before kNow.
  for (int i = 0; i < 3; ++i)
    m.candles.push_back({kNow - 900 + 300 * i, 0.47 + 0.005 * i, 0.482 + 0.002 * i,
                         0.468 + 0.004 * i, 0.475 + 0.005 * i, 0.476 + 0.004 * i, 12.5 + i});
  m.stats = Json{{"status", "ACTIVE"}, {"bid", 0.479},       {"ask", 0.48},     {"last", 0.4801},
                 {"vol24", 123.4},     {"matched_ph", 45.6}, {"avail_ph", 78.9}};
  m.tape = {{kNow - 40, 0.4801, 1.25}, {kNow - 95, 0.4799, 0.5}};

  // A week of ten-minute prices swinging about 0.45, and two days of delivery readings.
  static const QuantModel quant = [] {
    QuantModel q;
    // 1008 steps of 600 seconds are seven days. The count runs down so that the model gets its
    // prices oldest first, ending ten minutes before kNow.
    for (int64_t i = 1008; i > 0; --i) {
      const double t = static_cast<double>(i);
      update_quant_model(q, kNow - 600 * i,
                         0.45 + 0.012 * std::sin(t / 9.0) + 0.004 * std::sin(t * 1.7));
    }
    std::vector<DeliverySample> samples;
    // Forty-nine hourly readings of two running totals, from 0.001 to 0.049, the first of them
    // held at 96% of the second.
    for (int64_t h = 48; h >= 0; --h)
      samples.push_back(
          {static_cast<double>(kNow - 3600 * h), 0.001 * (49 - h) * 0.96, 0.001 * (49 - h)});
    run_delivery_filter(q, samples, 2, kNow);
    return q;
  }();
  // Takes the place of the shorter model set by fill_nicehash; this one is static for the same
  // reason.
  v.quant = &quant;

  // Two of the operator's own RTX 4090s: Vast hosts' asks for the card and the pool's rates.
  const std::string card = *gpu_model_slug("RTX 4090");
  v.gpu.clore.own_gpus = {{card, "RTX 4090", 2}};
  v.gpu.market.host_prices.prices[normalize_gpu_name("RTX 4090")] = {8.0, 9.0, 9.5, 10.0};
  v.gpu.market.host_prices.searched_at[normalize_gpu_name("RTX 4090")] = kNow - 300;
  v.gpu.card_rates[card] = {kNow - 600, {{"PRL", "pearl", 1.2e9, 420, 3.3}}};

  SellWatch& sell = v.sell;
  sell.pool_known = sell.nh_known = sell.mrr_known = sell.util_known = true;
  sell.pool_now = 0.4812;
  sell.nh_now = 0.4956;
  sell.mrr_now = 0.47;
  sell.util = 0.625;
  sell.mrr_count = 31;
  sell.best_venue = "NiceHash";
  // Six hourly points, falling from 1.2 to -0.3 and so crossing zero.
  for (int i = 0; i < 6; ++i) sell.hist.emplace_back(kNow - 3600 * (6 - i), 1.2 - 0.3 * i);
  sell.since = kNow - 950'000;
  sell.mins_seen = 14'430;
  sell.mins_beat = 1'780;
  // The two venues' minutes add up to the total above: 1200 + 580 = 1780.
  sell.nh_mins = 1'200;
  sell.mrr_mins = 580;
  sell.extra_btc_eh = 0.0152;
  sell.best_pct = 8.77;
  sell.best_at = kNow - 5700;
  sell.edge_sum = 4174.1;
}

// The rig agent's report: four rigs, one over its limit, one near it, last written five minutes
// before the snapshot, with keys the agent adds that the snapshot passes on as they are.
constexpr const char* kRigReport =
    R"({"ts":1799999759,"version":"2.4.1","gpu_watts":1450,"total_watts":3620.5,)"
    R"("power_budget":4000,"farm_state":"mining","online":3,"rig_count":4,"b":null,"a":"x\u00e9",)"
    R"("rigs":[{"name":"rig-alpha","callsign":"A1","miner":"lolMiner","algo":"kHeavyHash",)"
    R"("gpu":"RTX 3080","hashrate":1.2e9,"hashrate_text":"1.20 GH/s","power":310,"temp":61,)"
    R"("hot_t":72,"mem_t":80,"max_temp":80,"max_hotspot":95,"max_mem_temp":100,"fan_pct":55,)"
    R"("state":"mining"},{"name":"rig-hot","callsign":"H2","miner":"SRBMiner","algo":"randomx",)"
    R"("gpu":"RX 6800","hashrate":15500,"power":240,"temp":81,"hot_t":91,"mem_t":98,"max_temp":80,)"
    R"("max_hotspot":95,"max_mem_temp":100,"fan_pct":100,"state":"overheat"},{"name":"rig-warm",)"
    R"("callsign":"W3","miner":"bzminer","algo":"pearl","gpu":"RTX 4090","hashrate":2.5e9,)"
    R"("power":420,"temp":75,"hot_t":80,"mem_t":88,"max_temp":80,"max_hotspot":95,)"
    R"("max_mem_temp":100,"fan_pct":80,"state":"mining"},{"name":"asic-s19","callsign":"S4",)"
    R"("miner":"bmminer","algo":"sha256","gpu":"","hashrate":9.5e13,"power":3250,"temp":60,)"
    R"("max_temp":85,"fan_pct":70,"state":"ok"}]})";

// Builds every view in a temporary directory with a fixed clock and a fresh audit state, so that
// each run yields the same bytes. Both tests render the whole set of cases anew.
class SnapshotText : public ::testing::Test {
 protected:
  // Audit state outlives a single test within the process, so it is cleared before as well as
  // after; the simulated clock takes milliseconds, hence the factor of 1000.
  void SetUp() override {
    reset_audit_state_for_tests();
    set_sim_clock_ms(kNow * 1000);
  }
  void TearDown() override {
    reset_audit_state_for_tests();
    set_sim_clock_ms(0);
  }

  struct Built {
    std::string name;
    std::string text;
  };

  // Each case builds its view afresh: the snapshot takes today's profit samples in place.
  std::vector<Built> build_all() {
    std::vector<Built> out;
    // Renders the text at once and stores a copy, so the view can be changed and added again under
    // another name.
    auto add = [&](std::string name, PresentView& v, const MarketSummary& s) {
      out.push_back({std::move(name), snapshot_text_of(v, s)});
    };
    {
      // Nothing but the clock is set, which records how the defaults are written.
      PresentView v;
      v.now = kNow;
      add("empty", v, MarketSummary{});
    }
    {
      PresentView v;
      v.now = kNow;
      fill_nicehash(v);
      SummaryHistory history = {{kNow - 1830, {1.5, 9000, 400, 0.41}}, {kNow - 60, {}}};
      TodayPnlHistory today;
      today.day = kNow / 86400;
      today.samples = {{kNow - 4000, -50}, {kNow - 600, 125}};
      today.last_credited = 1.0;
      today.last_credit_at = kNow - 900;
      v.summary_history = &history;
      v.today_pnl = &today;
      add("nicehash", v, MarketSummary{1.75, 9100, 390, 0.4234});
      // The next cycle, twenty seconds on, takes a sample.
      v.now = kNow + 20;
      // Five seconds after this case's own clock, so the lock's age would be negative if it were
      // not held at 0.
      v.lock.since = kNow + 25;
      // Values a market would not give: a speed that is NaN, a negative count of miners and an
      // infinite price.
      add("nicehash later", v, MarketSummary{kNan, -3, 0, kInf});
    }
    {
      PresentView v;
      v.now = kNow + 7;
      fill_venues(v);
      add("venues", v, MarketSummary{2.0, 1, 2, 0.5});
    }
    {
      PresentView v;
      v.now = kNow + 59;
      // The order of these calls counts: fill_venues replaces the network numbers set here, and
      // fill_page_parts, further down, needs what both have left.
      fill_nicehash(v);
      fill_venues(v);
      fill_farm(v);
      v.snapshot_on = true;
      TodayPnlHistory today;
      v.today_pnl = &today;
      // Audit records, the chain check's verdict and the rig agent's file.
      for (int i = 0; i < 10; ++i)
        (void)append_audit_record(i % 2 ? "ORDER_CREATED" : "RAISE",
                                  Json{{"id", "order-" + std::to_string(i)},
                                       {"price", 0.4 + 0.001 * i},
                                       {"note", "odd \x1b bytes \xff"}},
                                  true);
      (void)append_audit_record(
          "ORDER_REFILL", Json{{"id", "abcdef12"}, {"message", "refilled abcdef12 by 50,000 sats"}},
          true);
      // Runs after the records are appended, so that the verdict covers them.
      run_audit_chain_check();
      // The stream is a temporary that closes at the end of the statement, so the file is complete
      // before the snapshot is built. Its ts of 1799999759 is 300 seconds before this case's
      // clock.
      std::ofstream(std::string(kTravoskaFile)) << kRigReport;
      // Run late on purpose of order: it clears the kill reason set by fill_nicehash and moves the
      // rental ends set by fill_venues.
      fill_page_parts(v);
      SummaryHistory history = {{kNow - 3421, {1.2245, 5111, 415, 0.4491}}};
      v.summary_history = &history;
      add("everything", v, MarketSummary{1.2345678, 5123, 412, 0.4512345});
    }
    {
      // A broken chain and a rig agent's file that is not JSON.
      PresentView v;
      v.now = kNow;
      fill_farm(v);
      // Opening the file empties it, so the chain written by the case before is replaced by a line
      // that is valid JSON but no audit record. For that reason this case stands last.
      std::ofstream(std::string(kAuditFile)) << "{\"not\":\"a chain\"}\n";
      // Checked again, since the verdict from the case before would otherwise still stand.
      run_audit_chain_check();
      std::ofstream(std::string(kTravoskaFile)) << "{not json";
      add("broken chain", v, MarketSummary{});
    }
    return out;
  }

  // Made before cd_, which needs its path, and destroyed after it. The audit file and the rig
  // report have relative names and land here.
  test::TempDir dir_;
  test::ScopedChdir cd_{dir_.path()};
};

TEST_F(SnapshotText, SameBytesAsRecorded) {
  const std::vector<Built> built = build_all();
  // ZORV_RECORD_GOLDEN=file writes the texts in the golden file's form, to record them anew.
  if (const char* out = std::getenv("ZORV_RECORD_GOLDEN")) {
    // The working directory is already the temporary one, so a relative name is opened in there;
    // give a full path to keep the file.
    std::ofstream f(out);
    f << "const Golden kGolden[] = {\n";
    // The texts are full of quotes, so each goes into a raw string with its own delimiter, which
    // ends at the first )zorv" alone.
    for (const Built& b : built)
      f << "    {\"" << b.name << "\",\n     R\"zorv(" << without_page_tag(b.text) << ")zorv\"},\n";
    f << "};\n";
  }
  // Asserted before the loop, which indexes kGolden by the same i. Recording does not skip the
  // comparison: it still runs against the texts compiled in, so new ones count after the next
  // build.
  ASSERT_EQ(built.size(), std::size(kGolden));
  for (size_t i = 0; i < built.size(); ++i) {
    // The cases are matched by place, and the name check shows when one was added or moved without
    // recording again.
    EXPECT_EQ(built[i].name, kGolden[i].name);
    EXPECT_EQ(without_page_tag(built[i].text), kGolden[i].text) << built[i].name;
  }
}

TEST_F(SnapshotText, EveryTextIsItsOwnCanonicalWriting) {
  for (const Built& b : build_all()) {
    std::optional<std::string> twice;
    // A usual parse would quietly merge a repeated key; this one refuses it and puts the key's
    // name into twice for the message.
    const auto parsed = parse_json_unique_keys(b.text, &twice);
    ASSERT_TRUE(parsed) << b.name << ": " << twice.value_or("not JSON");
    // Counts the top-level keys, so one left out or added without its place in kSnapshotKeys shows
    // here.
    EXPECT_EQ(parsed->size(), kSnapshotKeys.size()) << b.name;
    // The parsed object is written back compact with its keys sorted, so equal bytes prove both
    // for the text, at every level.
    EXPECT_EQ(write_json(*parsed), b.text) << b.name;
  }
}

}  // namespace
}  // namespace zorv
