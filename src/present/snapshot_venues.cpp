// The venue blocks of the snapshot, built from the venues' records the view carries (the same
// records the screen's MARKETS and PROFIT RADAR sections read). A record that was never read
// gives its keys with "never read" values: empty texts and lists, zero counts, null figures.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "core/settings.hpp"
#include "market/park.hpp"
#include "nicehash/nh_economics.hpp"
#include "present/markets_section.hpp"
#include "present/octa_section.hpp"
#include "present/radar_section.hpp"
#include "present/salad_section.hpp"
#include "present/screen_text.hpp"
#include "present/snapshot_blocks.hpp"
#include "present/vast_section.hpp"
#include "venues/braiins/braiins_market.hpp"

namespace zorv {

namespace {

// key is the market's name in the mode table, such as "mrr"; the same name must be used wherever
// that market's mode is asked for.
std::string_view mode_text(const PresentView& v, std::string_view key) {
  return market_mode_word(v.modes.mode_of(key));
}

// venue is a place in v.hot, the same order as the table in write_hot_rows: 1 Braiins, 2 MRR, 3
// Clore. Minutes are rounded down, so 125 seconds gives 2, and a venue that is not open gives
// null.
void write_hot_mins(JsonTextWriter& w, const PresentView& v, size_t venue) {
  if (v.hot[venue].open)
    w.value((v.now - v.hot[venue].opened_at) / 60);
  else
    w.value(nullptr);
}

// Seconds since the last good read; null before the first.
void write_read_age(JsonTextWriter& w, int64_t now, int64_t at) {
  // A time of 0 means there has been no good read; subtracting it would show an age counted from
  // 1970.
  if (at > 0)
    w.value(now - at);
  else
    w.value(nullptr);
}

// The rival edge needs the block's rival sightings; without them the row's "war" is null.
void write_clore_offer_row(JsonTextWriter& w, const CloreOffer& o, const CloreVenue* venue,
                           int64_t now) {
  // Margins and reliability are held as fractions and written as percents, so 0.15 becomes 15;
  // dollar figures go out unscaled.
  w.begin_object();
  w.member("bids", o.bids_ahead);
  w.member("checked", o.checked);
  w.member("country", clean_text(o.country));
  w.member("gpus", o.gpus);
  w.member("id", o.server);
  w.member("listed_usd_gpu", o.listed_usd_gpu);
  w.member("margin", o.margin * 100);
  w.member("model", clean_text(o.model));
  w.member("ok", o.ok);
  w.member("rel", o.reliability * 100);
  w.member("rev_usd_gpu", o.rev_usd_gpu);
  w.member("sats_day", o.btc_day * 1e8);
  w.member("top_bid_usd_gpu", o.best_bid_usd);
  w.member("usd_day_gpu", o.usd_day_gpu);
  w.key("war");
  // The pair holds the rival's dollar figure first and our margin against it, as a fraction,
  // second. The lookup itself can also find no edge, which gives the same null as having no venue.
  if (const auto edge = venue ? clore_rival_edge(*venue, o, now) : std::nullopt) {
    w.begin_object();
    w.member("margin", edge->second * 100);
    w.member("rival_usd_gpu", edge->first);
    w.end_object();
  } else {
    w.value(nullptr);
  }
  w.member("why", clean_text(o.verdict));
  w.end_object();
}

// Amounts here are already in satoshis, as their names say, so nothing is scaled except the fee.
void write_braiins_trading(JsonTextWriter& w, const BraiinsSettings& t, const AutoStatus& status) {
  w.begin_object();
  w.key("auto");
  write_auto_status(w, status);
  w.member("available_sat", t.available_sat);
  w.key("bid");
  // Without a bid the whole object is null, instead of an object of zeros that could pass for a
  // real bid.
  if (t.bid) {
    w.begin_object();
    w.member("amount_sat", t.bid->amount_sat);
    w.member("id", clean_text(t.bid->id));
    w.member("price", t.bid->price);
    w.member("remaining_sat", t.bid->remaining_sat);
    w.member("speed_ph", t.bid->speed_ph);
    w.member("state", clean_text(t.bid->state));
    w.end_object();
  } else {
    w.value(nullptr);
  }
  w.member("budget_sat", t.budget_sat);
  w.member("daily_cap_sat", t.daily_cap_sat);
  w.key("fee_pct");
  // An unknown fee is null, which keeps it apart from a fee of 0. A known one is a fraction: 0.02
  // shows as 2.
  if (t.fee)
    w.value(*t.fee * 100);
  else
    w.value(nullptr);
  w.key("halted");
  if (t.halted)
    w.value(clean_text(*t.halted));
  else
    w.value(nullptr);
  // Tells the page whether a key is set, not what it is.
  w.member("key", t.has_key);
  w.member("last", clean_text(t.last));
  w.end_object();
}

// MRR gives rental ids as numbers; one that is not a number is kept as its text.
void write_rental_id(JsonTextWriter& w, const std::string& id) {
  // The whole text must be digits, with an optional minus, to count as a number: "123" gives 123,
  // while "12a" stops early and stays text. A number too large for 64 bits fails the conversion
  // and stays text too, so no digits are lost.
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec == std::errc() && end == id.data() + id.size() && !id.empty())
    w.value(n);
  else
    w.value(clean_text(id));
}

// The counts are taken afresh over the venue's lists on each call; lead is the separate result
// that supplies the "war" figures.
void write_clore_intel(JsonTextWriter& w, const CloreVenue& c, const HeadroomLead& lead) {
  int64_t bots = 0;
  for (const CloreServerProfile& p : c.profiles)
    if (p.rival_fights != 0) ++bots;
  // An entry counts once its figure is above zero; zero entries may stay in the list without being
  // counted.
  int64_t bracketed = 0;
  for (double figure : c.rival_brackets)
    if (figure > 0) ++bracketed;
  w.begin_object();
  w.member("bots", bots);
  w.member("bracketed", bracketed);
  w.member("profiled", c.profiles.size());
  w.key("war_best_p");
  // The best ratio and its step come from one record and are null together. The number of trials
  // is written either way, so the page can show progress before there is a best.
  if (lead.best)
    w.value(lead.best->ratio);
  else
    w.value(nullptr);
  w.key("war_best_step");
  if (lead.best)
    w.value(lead.best->step);
  else
    w.value(nullptr);
  w.member("war_trials", lead.scored);
  w.end_object();
}

// charged and credited are in bitcoin and are scaled here, while verified_sats is in satoshis
// already. Passing it in bitcoin would show it a hundred million times too small.
void write_venue_books(JsonTextWriter& w, std::string_view charged_key, double charged,
                       double credited, int64_t rentals, double verified_sats) {
  // The charge's name sorts before "credited_sats" at Clore, after it at MRR.
  w.begin_object();
  // The comparison is by bytes: "charged_sats" comes before "credited_sats" because h is before r,
  // and "paid_sats" comes after. The second test is the exact opposite of the first, so the charge
  // is written once, whatever name is passed.
  if (charged_key < "credited_sats") w.member(charged_key, charged * 1e8);
  w.member("credited_sats", credited * 1e8);
  if (!(charged_key < "credited_sats")) w.member(charged_key, charged * 1e8);
  w.member("rentals", rentals);
  w.member("verified_sats", verified_sats);
  w.end_object();
}

}  // namespace

// Keys are written in byte order here as well, with the nested objects placed by their own key, so
// a new figure goes to its sorted place and not to the end.
void write_braiins(JsonTextWriter& w, const PresentView& v) {
  const BraiinsMarket& m = v.braiins;
  w.begin_object();
  w.member("clear", m.clearing);
  w.member("depth_ph", m.depth_phs);
  w.member("error", clean_text(m.feed_error));
  w.member("fee", m.fee * 100);
  w.key("hot_mins");
  write_hot_mins(w, v, 1);
  // The covered time is held at 0 or above, so the learning progress cannot show as negative.
  w.member("learn_hours", std::max(covered_hours(m.history), 0.0));
  w.member("max_profitable", v.braiins_max);
  w.member("mkt", braiins_market_card(m));
  w.member("mode", mode_text(v, "braiins"));
  w.member("nh_clear", v.clearing);
  // This constant is a percent already, unlike the venue's own fee above, which is a fraction.
  w.member("nh_fee", static_cast<double>(kNhFeePercent));
  w.key("ok_age");
  write_read_age(w, v.now, m.last_ok);
  w.key("park");
  // Without a park price this is null, but the expected value and the fill share below fall back
  // to 0. A reader should test "park" before taking those zeros as measurements.
  if (m.park)
    w.value(m.park->price);
  else
    w.value(nullptr);
  w.member("park_basis", clean_text(m.park_basis));
  w.member("park_ev_sats_day_phs", m.park ? m.park->sats_day_ph : 0.0);
  w.member("park_fill", m.park ? m.park->fill_share * 100 : 0.0);
  w.key("park_fill_trades");
  // Two things can be missing, the park price and its trade-based share, and either one gives
  // null.
  if (m.park && m.park->fill_share_trades)
    w.value(*m.park->fill_share_trades * 100);
  else
    w.value(nullptr);
  w.member("shadow_sats", m.shadow_sats);
  w.member("shift", clean_text(m.shift));
  w.member("trade_hours", covered_hours(m.trades));
  w.key("trading");
  // v.autos is read by fixed slot: 0 here, 1 for MRR, 2 for Clore, 4 for Octa and 5 for Salad. A
  // change in that order has to be carried to each of these calls.
  write_braiins_trading(w, v.braiins_trading, v.autos[0]);
  w.end_object();
}

void write_mrr_rental_rows(JsonTextWriter& w, const std::vector<MrrRental>& rentals, int64_t now) {
  w.begin_array();
  for (const MrrRental& r : rentals) {
    // A rental that ends at this very second is already left out, so each row written has time
    // left.
    if (r.ends_at <= now) continue;
    w.begin_object();
    w.key("delivery");
    // Average speed against the rented speed in percent: 900 of 1000 TH/s gives 90, and a rig that
    // delivers more goes above 100. A rental without an average, or with no rented speed to divide
    // by, gives null.
    if (r.avg_ths && r.ths > 0)
      w.value(*r.avg_ths / r.ths * 100);
    else
      w.value(nullptr);
    // Rounded down, so a rental in its last minute shows 0.
    w.member("ends_min", std::max<int64_t>(r.ends_at - now, 0) / 60);
    w.member("hours", r.hours);
    w.key("id");
    write_rental_id(w, r.id);
    w.member("name", clean_text(r.rig_name));
    w.member("paid_sats", r.paid_btc * 1e8);
    // Speeds are held in TH/s and shown in PH/s: 1500 becomes 1.5.
    w.member("ph", r.ths / 1000);
    w.member("rig", clean_text(r.rig_id));
    w.end_object();
  }
  w.end_array();
}

// Sorts pointers instead of copying the rigs, so the result is valid only while the vector passed
// in stays alive and unchanged. Both ways of sorting keep rigs of equal margin in their first
// order: margins 5, 9, 5 come out as 9, the first 5, the second 5.
std::vector<const MrrRig*> mrr_rig_order(const std::vector<MrrRig>& rigs) {
  std::vector<const MrrRig*> order;
  order.reserve(rigs.size());
  for (const MrrRig& r : rigs) order.push_back(&r);
  // Strictly greater, as the sort requires; with "greater or equal" rigs of the same margin would
  // change places.
  const auto before = [](const MrrRig* a, const MrrRig* b) { return a->margin > b->margin; };
  if (order.size() > 20) {
    std::stable_sort(order.begin(), order.end(), before);
  } else {
    // Insertion sort: a rig moves ahead only past rigs of a smaller margin.
    for (size_t i = 1; i < order.size(); ++i)
      for (size_t j = i; j > 0 && before(order[j], order[j - 1]); --j)
        std::swap(order[j], order[j - 1]);
  }
  return order;
}

// One rig as the page shows it, also available by itself through mrr_rig_card_json. Bitcoin
// amounts become satoshis and fractions become percents.
void write_mrr_rig_card(JsonTextWriter& w, const MrrRig& r) {
  w.begin_object();
  w.member("available", r.available);
  w.member("cost_sats", r.cost_btc * 1e8);
  w.key("delivery");
  // Null when the rig has no delivery figure, which differs from a rig that delivered nothing and
  // shows 0.
  if (r.delivery)
    w.value(*r.delivery * 100);
  else
    w.value(nullptr);
  w.member("hours", r.hours);
  w.member("id", clean_text(r.id));
  w.member("income_sats", r.income_btc * 1e8);
  w.member("margin", r.margin * 100);
  w.member("market", mrr_algo_label(r.algo));
  w.member("name", clean_text(r.name));
  w.member("ok", r.ok);
  w.member("ph", r.ths / 1000);
  // Turns a price per TH per day into one per EH per day: 0.0000005 becomes 0.5.
  w.member("price", r.price_btc_th_day * 1e6);
  w.member("why", clean_text(r.verdict));
  w.end_object();
}

void write_mrr(JsonTextWriter& w, const PresentView& v) {
  const MrrAgentSettings& a = v.mrr;
  // Both counts run over all the rigs, not just those with a card below, and are independent: a
  // rig can be counted in both or in neither.
  int64_t rented = 0;
  int64_t qualifying = 0;
  for (const MrrRig& r : a.rigs) {
    // There is no separate rented flag here; a rig that is not available is counted as rented.
    if (!r.available) ++rented;
    if (r.ok) ++qualifying;
  }
  w.begin_object();
  w.key("auto");
  write_auto_status(w, v.autos[1]);
  w.member("autorent", a.autorent);
  w.key("balance_sats");
  // An unread balance is null, so the page does not take it for an empty account.
  if (a.balance_btc)
    w.value(*a.balance_btc * 1e8);
  else
    w.value(nullptr);
  w.key("books");
  write_venue_books(w, "paid_sats", a.charged, a.credited, a.day_rentals, v.mrr_verified_sats);
  w.member("cheapest_effective", a.cheapest);
  w.member("error", clean_text(a.rigs_error));
  w.member("fee", a.fee * 100);
  w.member("has_key", a.has_key);
  w.key("hot_mins");
  write_hot_mins(w, v, 2);
  w.key("kx_phs");
  // Needs both a worker and its 30-minute hashrate. The figure is in H/s, so 2.5e15 becomes 2.5
  // PH/s.
  if (a.worker && a.worker->hashrate_30m)
    w.value(*a.worker->hashrate_30m / 1e15);
  else
    w.value(nullptr);
  w.member("live", v.modes.mode_of("mrr") == MarketMode::Live);
  w.member("min_rig_ph", a.min_rig_ths / 1000);
  w.member("mode", mode_text(v, "mrr"));
  w.key("ok_age");
  write_read_age(w, v.now, a.rigs_ok_at);
  w.member("qualifying", qualifying);
  w.member("rent_status", clean_text(a.auto_text));
  w.key("rentals");
  write_mrr_rental_rows(w, a.rentals, v.now);
  w.member("rented_n", rented);
  w.member("rigs", a.rigs.size());
  w.member("shadow_sats", a.shadow_sats);
  w.member("shadow_taken", a.shadow_count);
  w.key("top").begin_array();
  size_t cards = 0;
  // The cards are the eight rigs with the highest margin, whether or not they are available or
  // qualify; each card carries "available" and "ok" to tell them apart. The counter is tested
  // before it rises, so the loop stops at the ninth rig.
  for (const MrrRig* r : mrr_rig_order(a.rigs)) {
    if (cards++ >= 8) break;
    write_mrr_rig_card(w, *r);
  }
  w.end_array();
  w.key("worker");
  // With no worker the name is an empty text, not null, so the key holds a text in both cases.
  if (a.worker)
    w.value(clean_text(a.worker->name));
  else
    w.value("");
  w.end_object();
}

// Keeps the order of the offers and writes at most twelve, so the list must arrive with the ones
// worth showing first.
void write_clore_offer_rows(JsonTextWriter& w, const std::vector<CloreOffer>& offers,
                            const CloreVenue* venue, int64_t now) {
  w.begin_array();
  size_t rows = 0;
  for (const CloreOffer& o : offers) {
    if (rows >= 12) break;
    // Matches the verdict word for word, so the wording must stay the same where the verdict is
    // set or these offers will show up again. They do not use up any of the twelve places, since
    // rows rises only after a row is written.
    if (o.verdict == "no Kryptex data") continue;
    write_clore_offer_row(w, o, venue, now);
    ++rows;
  }
  w.end_array();
}

void write_clore_order_rows(JsonTextWriter& w, const std::vector<CloreOrder>& orders) {
  w.begin_array();
  for (const CloreOrder& o : orders) {
    w.begin_object();
    w.member("bid", o.bid_btc_day);
    w.member("ceiling", o.ceiling);
    w.member("gpus", o.gpus);
    w.member("id", o.id);
    w.key("margin");
    // An order whose margin is not known yet is still listed, with null in this place.
    if (o.margin)
      w.value(*o.margin * 100);
    else
      w.value(nullptr);
    w.member("model", clean_text(o.model));
    w.member("online", o.online);
    w.member("paused", o.paused);
    w.member("rival", o.rival);
    w.member("rivals", o.rivals);
    w.member("server", o.server);
    w.member("spend_sats", o.spent_btc * 1e8);
    // The names cross over: "state" carries o.status and "status" carries o.venue_state, so a
    // reader cannot match JSON keys to fields by name.
    w.member("state", clean_text(o.status));
    // The venue's own text; the status word is what the dashboard colours by.
    w.member("status", clean_text(o.venue_state));
    w.end_object();
  }
  w.end_array();
}

// Takes most figures from the venue's record, while the coin, hold time and minimum margins come
// from the rent settings that sit beside it in v.gpu.
void write_clore(JsonTextWriter& w, const PresentView& v) {
  const CloreVenue& cl = v.gpu.clore;
  // Adds up GPUs, not offers: two qualifying offers with 4 and 8 cards give 12. Offers beyond the
  // twelve listed rows are included.
  int64_t qualifying = 0;
  for (const CloreOffer& o : cl.offers)
    if (o.ok) qualifying += o.gpus;
  w.begin_object();
  w.key("auto");
  write_auto_status(w, v.autos[2]);
  w.member("autobid", cl.auto_bid);
  w.member("autorent", cl.autorent);
  w.member("autostop", cl.auto_stop);
  w.key("balance_sats");
  if (cl.balance_btc)
    w.value(*cl.balance_btc * 1e8);
  else
    w.value(nullptr);
  w.key("books");
  write_venue_books(w, "charged_sats", cl.charged, cl.credited, cl.day_rentals,
                    v.clore_verified_sats);
  w.member("btc_offers", cl.free_servers);
  w.member("budget_sats_day", cl.sats_day_total);
  w.member("coin", clean_text(v.gpu.rent.coin));
  w.member("creation_fee", 0.02);
  w.key("delivery").begin_object();
  // Cleaning may bring two names together or out of order: the cleaned names in byte order,
  // the later card's figure for a name given twice.
  std::map<std::string, double> delivery;
  for (const auto& [model, share] : v.gpu.delivery)
    delivery.insert_or_assign(clean_text(model), share);
  // Two names that clean to the same text, with shares 0.5 and then 0.8, give one member of 80.
  for (const auto& [model, share] : delivery) w.member(model, share * 100);
  w.end_object();
  w.member("error", clean_text(cl.error));
  const std::optional<double> fp8 = read_env_number("ZORV_CLORE_FP8_READY");
  // Just the exact value 1 means ready; an unset variable or another number gives false.
  w.member("fp8_ready", fp8 && *fp8 == 1);
  w.member("has_key", cl.has_key);
  w.member("hold_hours", v.gpu.rent.hold_hours);
  w.key("hot_mins");
  write_hot_mins(w, v, 3);
  w.key("intel");
  write_clore_intel(w, cl, v.headroom_lead);
  w.key("kx_ths");
  // From H/s to TH/s: 3e12 gives 3.
  if (cl.hashrate_30m)
    w.value(*cl.hashrate_30m / 1e12);
  else
    w.value(nullptr);
  w.member("max_rentals", cl.max_rentals);
  w.member("max_sats_day", cl.sats_day_each);
  w.member("min_margin", v.gpu.rent.min_margin * 100);
  w.member("min_rel", v.gpu.rent.min_reliability * 100);
  w.member("mode", mode_text(v, "clore"));
  w.key("offers");
  // The venue and the time are handed on so that each row can work out its rival edge.
  write_clore_offer_rows(w, cl.offers, &cl, v.now);
  w.key("ok_age");
  write_read_age(w, v.now, cl.read_at);
  w.key("orders");
  write_clore_order_rows(w, cl.orders);
  w.member("qualifying_gpus", qualifying);
  w.member("rent_status", clean_text(cl.rent_status));
  w.member("renter_fee", 2.5);
  w.member("servers", cl.servers);
  // Rounding NaN or infinity to an integer has no defined result, so those are written as 0.
  // Halves round away from zero: 2.5 gives 3.
  w.member("shadow_gpus", std::isfinite(cl.shadow_gpus)
                              ? static_cast<int64_t>(std::llround(cl.shadow_gpus))
                              : int64_t{0});
  w.member("shadow_rate", cl.shadow_usd_day);
  w.member("shadow_usd", cl.shadow_usd_total);
  w.member("template", cl.has_template);
  w.key("ticker");
  // The price decides whether there is a ticker at all; a change figure without a price is not
  // shown.
  if (cl.coin_usd) {
    w.begin_object();
    w.member("chg", cl.coin_change_pct);
    w.member("price", *cl.coin_usd);
    w.end_object();
  } else {
    w.value(nullptr);
  }
  w.member("worker", clean_text(cl.worker));
  w.end_object();
}

void write_sell(JsonTextWriter& w, const PresentView& v) {
  // The watch arrives as a finished Json tree, so this block is completed as a tree and written in
  // one go, instead of member by member.
  Json s = sell_watch_json(v.sell, v.now, v.limits.pool_fee);
  Json gpu = Json::array();
  // The rows belong to the temporary list the loop keeps alive, so each can be moved out without a
  // copy.
  for (Json& row : gpu_host_rows(v)) gpu.push_back(std::move(row));
  s["gpu"] = std::move(gpu);
  s["host_fee"] = 20.0;
  s["vast_fee"] = 25.0;
  // Needs both the network record and the yield figure. If either is missing, "net" is not set
  // here at all, rather than set to null, so a reader must allow for the key being absent.
  if (v.network && v.sats_ph_day)
    s["net"] = Json{{"blocks", 144},
                    {"difficulty", v.network->difficulty},
                    {"reward_btc", v.network->avg_reward_btc},
                    {"sats_ph_day", *v.sats_ph_day}};
  w.value(s);
}

namespace {
// Gives the page readable words instead of a blank for a venue whose status text is empty.
std::string venue_status(const GpuVenue& venue) {
  return venue.status.empty() ? std::string("never read") : clean_text(venue.status);
}

// The rental venues' common block from the venue's own part; with_learning adds the SaladCloud
// learning keys in place.
void write_rental_section(JsonTextWriter& w, const PresentView& v, std::string_view mode_key,
                          const GpuVenue& venue, const AutoStatus& status, bool with_learning,
                          const RentalSection& r) {
  // The section r carries figures that are ready to show, so nothing is scaled here. From venue
  // come just the key flag and the status text, and mode_key and status must belong to that same
  // venue.
  w.begin_object();
  w.key("auto");
  // "learning" has to end up inside the "auto" object, so in this case the status is built as a
  // tree, extended and then written. The other case needs no extra key and streams it directly.
  if (with_learning) {
    Json automatic = auto_status_json(status);
    // When the section has no learning record, all seven keys are still written with "off" values,
    // so the page need not test for missing ones.
    automatic["learning"] = r.learning.value_or(Json{{"days", 0},
                                                     {"ends_ts", nullptr},
                                                     {"min_margin", nullptr},
                                                     {"on", false},
                                                     {"pay_floor", nullptr},
                                                     {"pending", false},
                                                     {"started_ts", nullptr}});
    w.value(automatic);
  } else {
    write_auto_status(w, status);
  }
  w.member("autorent", r.autorent);
  w.member("balance_usd", r.balance_usd);
  w.member("best", r.best);
  w.member("events", r.events);
  w.member("free_total", r.free_total);
  w.member("has_key", venue.has_key);
  w.key("limits").begin_object();
  w.member("max_gpus", r.max_gpus);
  w.member("max_rentals", r.max_rentals);
  w.member("min_margin_pct", r.min_margin_pct);
  w.member("pay_floor_pct", r.pay_floor_pct);
  w.end_object();
  w.member("machines", r.machines);
  w.member("mode", mode_text(v, mode_key));
  w.member("offers", r.offers);
  w.member("read_age", r.read_age);
  w.member("status", venue_status(venue));
  w.key("today").begin_object();
  w.member("cap_usd", r.cap_usd);
  w.member("cost_usd", r.cost_usd);
  w.member("credit_usd", r.credit_usd);
  w.end_object();
  w.end_object();
}
}  // namespace

void write_octa(JsonTextWriter& w, const PresentView& v) {
  // Octa has no learning keys, hence the false.
  write_rental_section(w, v, "octa", v.gpu.octa, v.autos[4], false,
                       octa_rental_section(v.gpu, v.now));
}

void write_salad(JsonTextWriter& w, const PresentView& v) {
  // The true here is what makes the "learning" object appear under "auto".
  write_rental_section(w, v, "salad", v.gpu.salad, v.autos[5], true,
                       salad_rental_section(v.gpu, v.salad_best_class, v.now));
}

void write_vast(JsonTextWriter& w, const PresentView& v) {
  // The board of offers gives the base object; "mode" and "live" are then set on it, replacing
  // members of those names if it already has them.
  Json vast =
      gpu_offers_json(v.gpu.market.board, v.vast_full_revenue, v.vast_counts, v.gpu.rent, v.now);
  vast["mode"] = mode_text(v, "vast");
  vast["live"] = vast_status_json(v.gpu, v.vast_figures, v.now);
  w.value(vast);
}

void write_radar_source_rows(JsonTextWriter& w, const std::vector<RadarView>& sources) {
  w.begin_array();
  // Every source gets a row, in the order given, including those that are unavailable or have
  // found nothing; their "best" is then null.
  for (const RadarView& src : sources) {
    w.begin_object();
    w.member("available", src.available);
    w.key("best");
    if (const std::optional<RadarBest>& b = src.best) {
      w.begin_object();
      w.member("coin", clean_text(b->coin));
      w.member("cost_day", b->cost_usd_day);
      w.member("free", b->free);
      w.member("from_usd_hour", b->from_price);
      w.key("machine");
      // The machine name is optional inside an existing best offer, so it can be null while the
      // rest of the object is filled.
      if (b->machine)
        w.value(clean_text(*b->machine));
      else
        w.value(nullptr);
      w.member("model", clean_text(b->card));
      w.member("name", clean_text(b->name));
      w.member("profit_day", b->profit_usd_day);
      w.member("rev_day", b->earn_usd_day);
      w.member("usd_hour", b->usd_hour);
      w.end_object();
    } else {
      w.value(nullptr);
    }
    // This and "read_at" are passed on as the record holds them; unlike the ages in the venue
    // blocks, nothing is subtracted from the current time.
    w.member("data_at", src.data_at);
    w.member("name", radar_kind_name(src.kind));
    w.member("note", clean_text(src.note));
    w.member("profitable", src.profitable);
    w.member("read_at", src.read_at);
    w.member("seen", src.seen);
    w.member("status", clean_text(src.status));
    w.end_object();
  }
  w.end_array();
}

void write_packet_offer(JsonTextWriter& w, const PacketOffer& o) {
  w.begin_object();
  w.member("coin", clean_text(o.coin));
  w.member("cost_day", o.cost_usd_day);
  w.member("free", o.free);
  w.member("gpus", o.gpus);
  // The same flag picks this word and the note below, so a "Dynamic" offer carries the warning and
  // a "Dedicated" one has an empty note.
  w.member("kind", o.shared ? "Dynamic" : "Dedicated");
  w.member("model", clean_text(o.model));
  w.member("name", clean_text(o.name));
  w.member("note", o.shared ? "shared card, hash not guaranteed" : "");
  w.member("profit_btc_day", o.net_btc_day);
  w.member("profit_day", o.net_usd_day);
  w.member("rev_day", o.earn_usd_day);
  w.member("usd_hour", o.usd_hour);
  w.end_object();
}

void write_radar(JsonTextWriter& w, const WatchViews& watch) {
  // Writes the value for a key already written, so each product key is followed by either an offer
  // or null.
  const auto product = [&](const PacketBest& offer) {
    if (offer)
      write_packet_offer(w, *offer);
    else
      w.value(nullptr);
  };
  w.begin_object();
  w.key("packet");
  // A missing result makes the whole block null. A result without offers is still an object, with
  // null products and a status text that can explain them.
  if (const std::optional<PacketResult>& p = watch.packet) {
    w.begin_object();
    w.member("available", p->available);
    w.key("dedicated");
    product(p->dedicated);
    w.key("dynamic");
    product(p->dynamic);
    w.member("has_key", p->has_key);
    w.member("read_at", p->read_at);
    w.member("seen", p->seen);
    w.member("status", clean_text(p->status));
    w.end_object();
  } else {
    w.value(nullptr);
  }
  w.key("sources");
  // The sources are written whether or not there is a packet result.
  write_radar_source_rows(w, watch.sources);
  w.end_object();
}

Json braiins_json(const PresentView& v) {
  // As with the other wrappers here, new fields go into the writer, and this form picks them up
  // without a change.
  return json_of([&](JsonTextWriter& w) { write_braiins(w, v); });
}
Json mrr_rental_rows_json(const std::vector<MrrRental>& rentals, int64_t now) {
  return json_of([&](JsonTextWriter& w) { write_mrr_rental_rows(w, rentals, now); });
}
Json mrr_rig_card_json(const MrrRig& rig) {
  return json_of([&](JsonTextWriter& w) { write_mrr_rig_card(w, rig); });
}
Json mrr_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_mrr(w, v); });
}
Json clore_intel_json(const CloreVenue& clore, const HeadroomLead& lead) {
  return json_of([&](JsonTextWriter& w) { write_clore_intel(w, clore, lead); });
}
Json clore_order_rows_json(const std::vector<CloreOrder>& orders) {
  return json_of([&](JsonTextWriter& w) { write_clore_order_rows(w, orders); });
}
Json clore_offer_rows_json(const std::vector<CloreOffer>& offers) {
  // No venue or time is passed, so both take the defaults of the declaration; write_clore passes
  // its own venue, which the rival edge depends on.
  return json_of([&](JsonTextWriter& w) { write_clore_offer_rows(w, offers); });
}
Json clore_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_clore(w, v); });
}
Json sell_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_sell(w, v); });
}
Json octa_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_octa(w, v); });
}
Json salad_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_salad(w, v); });
}
Json vast_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_vast(w, v); });
}
Json radar_source_rows_json(const std::vector<RadarView>& sources) {
  return json_of([&](JsonTextWriter& w) { write_radar_source_rows(w, sources); });
}
Json packet_offer_json(const PacketOffer& offer) {
  // For one offer by itself; write_radar reaches the same writer for each product that has an
  // offer.
  return json_of([&](JsonTextWriter& w) { write_packet_offer(w, offer); });
}
Json radar_json(const WatchViews& watch) {
  return json_of([&](JsonTextWriter& w) { write_radar(w, watch); });
}

}  // namespace zorv
