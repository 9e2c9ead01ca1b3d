/*
 * Turns one PresentView, plus the order, market and audit records passed beside it, into the JSON
 * blocks for NiceHash trading, profit, safety and learning state. Each write_ function appends
 * exactly one JSON value to the writer, so a caller that has just written a key can hand over to
 * it; missing data becomes null or an empty list, not a skipped value. Objects written member by
 * member keep their keys in byte order, so a new key belongs at its sorted place. The _json
 * functions at the end run the same writers through json_of for callers that want a Json value,
 * which keeps both forms alike.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "nicehash/nh_records.hpp"
#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"
#include "present/level_chart.hpp"
#include "present/screen_text.hpp"
#include "present/snapshot.hpp"
#include "present/snapshot_blocks.hpp"
#include "records/gate.hpp"
#include "strategy/ladder_views.hpp"

namespace zorv {

namespace {

// Keeps as many decimals as scale has zeros: 1.23456 with 1e4 becomes 12345.6, rounds to 12346 and
// gives 1.2346. The tiny addition lifts products that binary arithmetic leaves just under a half,
// which would otherwise round down.
double round_to(double v, double scale) { return std::round(v * scale + 0.000001) / scale; }

// Percent of the level's limit that is in use, capped at full: speed 3 of 4 gives 75, speed 5 of 4
// gives 100. A level with no positive limit gives 0, which also avoids the division by zero.
double level_fill(const BookLevel& l) {
  return l.limit_total > 0 ? std::min(l.speed / l.limit_total, 1.0) * 100 : 0;
}

// A special status wins over the limits test, so "pass" and "fail" appear just on levels that
// level_status puts in none of the four named cases.
std::string_view level_tag(const PresentView& v, const BookLevel& l,
                           const std::optional<int64_t>& marker_key) {
  switch (level_status(v, l, marker_key)) {
    case LevelStatus::Locked:
      return "locked";
    case LevelStatus::Confirm:
      return "confirming";
    case LevelStatus::LowestOk:
      return "lowest";
    case LevelStatus::NhMarker:
      return "marker";
    default:
      return level_passes(l, v.limits) ? "pass" : "fail";
  }
}

}  // namespace

// own and figures are matched by position, not by id, so both lists must be in the same order.
void write_order_rows(JsonTextWriter& w, const std::vector<NhOwnOrder>& own,
                      const std::vector<NhOrderFigures>& figures,
                      const std::optional<std::string>& dip_id) {
  w.begin_array();
  for (size_t i = 0; i < own.size(); ++i) {
    const NhOwnOrder& o = own[i];
    // A figures list shorter than own is allowed: rows past its end take a default record instead
    // of reading out of bounds.
    const NhOrderFigures f = i < figures.size() ? figures[i] : NhOrderFigures{};
    w.begin_object();
    // Both branches write the same four keys, so a row keeps its shape when the books hold nothing
    // for the order. "dip" sits inside each branch because it sorts between the cost and the fee.
    if (const std::optional<BooksOrderFee>& e = f.books) {
      w.member("cost_sats", e->cost_sats);
      // Without a dip_id every row says false; an id that matches no order has the same effect.
      w.member("dip", dip_id && *dip_id == o.id);
      w.member("fee_sats", e->fee_sats);
      w.member("fee_share_pct", e->share_pct);
    } else {
      w.member("cost_sats", nullptr);
      w.member("dip", dip_id && *dip_id == o.id);
      w.member("fee_sats", nullptr);
      w.member("fee_share_pct", nullptr);
    }
    // Unlike level_fill this is not capped, so an order accepting 1.2 against a limit of 1 shows
    // 120.
    w.member("fill", o.limit > 0 ? o.accepted_speed / o.limit * 100 : 0);
    // The whole id beside the short one, so a page can tell apart orders whose ids share their
    // first characters.
    w.member("full_id", clean_text(cut_chars(o.id, 64)));
    w.member("hours_left", f.hours_left);
    w.member("id", clean_text(cut_chars(o.id, 8)));
    // 1e6 converts EH/s to TH/s: a limit of 0.002 is written as 2000.
    w.member("limit_ths", o.limit * 1e6);
    w.member("price", o.price);
    w.member("receiving_ths", o.accepted_speed * 1e6);
    w.member("sats_left", o.available_amount * 1e8);
    w.end_object();
  }
  w.end_array();
}

void write_book_level_rows(JsonTextWriter& w, const PresentView& v) {
  const ChartWindow cw = chart_window(v);
  w.begin_array();
  // Walks the window from its last entry to its first. The decrement sits in the test, so with
  // first 2 and count 3 the body sees 4, 3, 2, and with first 0 it never sees a wrapped unsigned
  // index. A count of 0 leaves the array empty.
  for (size_t j = cw.first + cw.count; j-- > cw.first;) {
    // j is a place in the charted list, which in turn holds indexes into the book's levels; using
    // j on the levels directly would pick the wrong rows.
    const BookLevel& l = v.book.levels[cw.charted[j]];
    w.begin_object();
    w.member("fill", level_fill(l));
    w.member("miners", l.miners);
    w.member("price", l.price);
    w.member("speed", round_to(l.speed, 1e4));
    w.key("stab");
    // Percent of the stored samples that are true: three of four gives 75. A price with no
    // history, or an empty one, gives null, so the division has at least one sample. The lookup
    // must use chart_price_key, the form of key the map is searched by.
    if (auto it = v.stability.find(chart_price_key(l.price));
        it != v.stability.end() && !it->second.empty()) {
      double sum = 0;
      for (bool b : it->second) sum += b ? 1 : 0;
      w.value(sum * 100 / static_cast<double>(it->second.size()));
    } else {
      w.value(nullptr);
    }
    w.member("tag", level_tag(v, l, cw.marker_key));
    w.member("volume", round_to(l.spend_15m, 1e8));
    w.end_object();
  }
  w.end_array();
}

void write_market_change(JsonTextWriter& w, const std::optional<MarketChange>& change) {
  // The null is needed even when there is no change to show, because write_market has already
  // written the "change" key.
  if (!change) return w.value(nullptr);
  w.begin_object();
  w.member("hashrate", change->hashrate_ehs);
  w.member("miners", change->miners);
  w.member("mins", std::round(change->mins));
  w.member("orders", change->orders);
  w.member("paying", change->paying);
  w.end_object();
}

void write_market(JsonTextWriter& w, const PresentView& v, const MarketSummary& s) {
  w.begin_object();
  w.key("change");
  write_market_change(w, v.market_change);
  w.member("hashrate", s.hashrate_ehs);
  w.member("miners", s.miners);
  w.member("orders", s.orders);
  w.member("paying", s.paying);
  w.end_object();
}

void write_profit(JsonTextWriter& w, const PresentView& v) {
  // Just the current figure of the income record is sent; without a record the member gets an
  // empty optional.
  const std::optional<double> income =
      v.nh.income ? std::optional<double>(v.nh.income->now) : std::nullopt;
  w.begin_object();
  w.member("breakeven", v.nh.breakeven);
  // The page gets a yes or no here; the text of the reason is left out of this block.
  w.member("guard", v.guard_reason.has_value());
  w.key("hold");
  // Two holds share one line, so "A" and "B" read "A; also B". With one hold, whichever slot it is
  // in, its text stands alone.
  if (v.hold_first && v.hold_second)
    w.value(clean_text(fmt::format("{}; also {}", *v.hold_first, *v.hold_second)));
  else if (v.hold_first || v.hold_second)
    w.value(clean_text(v.hold_first ? *v.hold_first : *v.hold_second));
  else
    w.value(nullptr);
  w.member("income", income);
  w.key("ladder");
  write_ladder_view(w, v.ladder, v.now);
  w.member("margin_now", v.nh.margin_now_pct);
  w.member("max_safe", v.max_bid);
  w.member("park", v.guard_park);
  w.key("retarget_hours");
  // This figure and the percent after it come from the same network record, so they are null
  // together.
  if (v.network)
    w.value(v.network->hours_to_retarget);
  else
    w.value(nullptr);
  w.key("retarget_pct");
  if (v.network)
    w.value(v.network->retarget_change_pct);
  else
    w.value(nullptr);
  w.member("target", v.target);
  w.end_object();
}

void write_lock(JsonTextWriter& w, const PresentView& v) {
  // Both the flag and the level are required: a lock marked present without its level is written
  // as null.
  if (!v.lock.present || !v.lock.level) return w.value(nullptr);
  const BookLevel& l = *v.lock.level;
  w.begin_object();
  w.member("fill", level_fill(l));
  w.member("miners", l.miners);
  w.member("price", l.price);
  // A lock start later than now, as after a clock step backwards, shows 0 seconds instead of a
  // negative age.
  w.member("secs", std::max<int64_t>(v.now - v.lock.since, 0));
  w.member("speed", round_to(l.speed, 1e4));
  w.end_object();
}

// The block has three shapes: null when there is no check, an object with just "error" and "ok"
// false when the check failed, and the full object when it succeeded. A reader must look at "ok"
// before using the other keys.
void write_audit(JsonTextWriter& w, const std::optional<AuditCheck>& check,
                 const std::optional<AuditTip>& tip, const std::vector<AuditSummary>& recent,
                 int64_t now) {
  if (!check) return w.value(nullptr);
  w.begin_object();
  if (!check->outcome) {
    w.member("error", clean_text(check->outcome.error()));
    w.member("ok", false);
    return w.end_object();
  }
  // Whole minutes, rounded down: 150 seconds gives 2. A check time at or after now gives 0.
  w.member("checked_min", check->checked_at < now ? (now - check->checked_at) / 60 : 0);
  w.member("ok", true);
  w.key("recent");
  w.begin_array();
  // Takes the first eight entries in the order given, so the caller decides which ones count as
  // recent.
  for (size_t i = 0; i < recent.size() && i < 8; ++i) {
    const AuditSummary& line = recent[i];
    w.begin_object();
    // Both hashes are cut to the same 12 characters, so one row's "prev" can still be matched with
    // another row's "hash" by eye.
    w.member("hash", cut_chars(line.hash, 12));
    w.member("prev", cut_chars(line.prev_hash, 12));
    w.member("seq", line.seq);
    w.member("ts", clean_text(line.ts));
    w.member("type", clean_text(line.label));
    w.member("what", clean_text(line.text));
    w.end_object();
  }
  w.end_array();
  w.key("records");
  // The tip's sequence number takes precedence as the record count; the count found by the check
  // is the fallback when no tip was passed.
  if (tip)
    w.value(tip->seq);
  else
    w.value(check->outcome->records);
  w.key("tip");
  if (tip)
    w.value(cut_chars(tip->hash, 16));
  else
    w.value(nullptr);
  w.end_object();
}

// Each sample is a two-element array, time first and value second, instead of an object, which
// keeps a long history short.
void write_today_hist(JsonTextWriter& w, const TodayPnlHistory& h) {
  w.begin_array();
  for (const auto& [t, v] : h.samples) {
    w.begin_array();
    w.value(t);
    w.value(v);
    w.end_array();
  }
  w.end_array();
}

void write_pnl(JsonTextWriter& w, const PresentView& v, const std::optional<AuditCheck>& check,
               const std::optional<AuditTip>& tip, const std::vector<AuditSummary>& recent) {
  // Amounts named _btc are multiplied by 1e8 to give satoshis: 0.0005 becomes 50000. The fee
  // figures are already in satoshis and go out as they are.
  const double charged = v.nh.verified_cost_btc;
  const BooksFees& fees = v.nh.books_fees;
  w.begin_object();
  w.key("audit");
  write_audit(w, check, tip, recent, v.now);
  w.member("charged", charged * 1e8);
  w.member("credited", v.verified_earned_btc * 1e8);
  w.member("fee_sats", fees.fee_sats);
  w.member("fee_share_pct", fees.share_pct);
  w.key("last_credit_ts");
  if (v.today_pnl)
    w.value(v.today_pnl->last_credit_at);
  else
    w.value(nullptr);
  w.member("loss_cap", v.loss_cap_btc * 1e8);
  // The fee each new order pays on top of its hash: today's figures leave it out, the books and
  // the orders' costs hold it.
  w.member("order_fee_sats", kOrderFeeSats);
  w.key("pool_ths");
  if (v.pool_ehs)
    w.value(*v.pool_ehs * 1e6);
  else
    w.value(nullptr);
  w.member("running_pnl", v.running_pnl_btc * 1e8);
  w.member("running_spent", v.running_spent_btc * 1e8);
  w.member("spend_cap", v.nh.spend_cap_btc * 1e8);
  w.key("today_hist");
  // With no history this is an empty list, while "last_credit_ts" is null, so a chart can loop
  // over it without a null test.
  if (v.today_pnl) {
    write_today_hist(w, *v.today_pnl);
  } else {
    w.begin_array();
    w.end_array();
  }
  w.member("today_pnl", v.today.pnl * 1e8);
  // Today's figures count from 00:00 UTC.
  w.member("today_since", utc_day(v.now) * 86400);
  w.member("today_spent", v.today.spent * 1e8);
  w.member("verified", v.nh.verified_pnl_btc * 1e8);
  w.end_object();
}

void write_safety(JsonTextWriter& w, const PresentView& v) {
  // Times are whole seconds, so "less than 86401" keeps a chase made exactly 24 hours ago and
  // drops one made a second earlier. The list may hold older times; they are just not counted.
  int64_t chases = 0;
  for (int64_t t : v.chase_times)
    if (v.now - t < 86401) ++chases;
  w.begin_object();
  w.member("chases_24h", chases);
  w.member("creates", v.today.creates);
  w.member("frozen", v.raises_frozen);
  w.key("frozen_mins");
  // Rounded down to minutes, so in the last minute of a freeze this is 0 while "frozen" is still
  // true.
  if (v.raises_frozen)
    w.value((v.freeze_until - v.now) / 60);
  else
    w.value(nullptr);
  w.key("kill");
  if (v.kill_reason)
    w.value(clean_text(*v.kill_reason));
  else
    w.value(nullptr);
  // One above the limit on orders: max_orders of 3 gives 4.
  w.member("max_creates", v.limits.max_orders + 1);
  w.member("max_raises", 4);
  w.member("raise_sum", v.raise_sum);
  w.member("raises", v.raises_last_hour);
  w.end_object();
}

void write_brain(JsonTextWriter& w, const PresentView& v) {
  std::string_view regime = "NORMAL";
  // A long-run volatility near zero stays NORMAL, since against it almost any recent movement
  // would look CHOPPY. Otherwise, with a long-run value of 0.02, a recent one above 0.05 is CHOPPY
  // and one below 0.008 is CALM.
  if (v.vol_long > 0.0000001) {
    if (v.vol_recent > 2.5 * v.vol_long)
      regime = "CHOPPY";
    else if (v.vol_recent < 0.4 * v.vol_long)
      regime = "CALM";
  }
  w.begin_object();
  w.member("adaptive_park",
           v.adaptive_park ? std::optional<double>(v.adaptive_park->price) : std::nullopt);
  w.key("depth_ths");
  // The average is held back as null until 50 samples are in. After that half of it is shown in
  // TH/s: 0.004 gives 2000.
  if (v.depth_n >= 50)
    w.value(v.depth_ewma * 0.5 * 1e6);
  else
    w.value(nullptr);
  w.member("learn_hours", v.learn_hours);
  w.member("learn_need", 24.0);
  w.member("polls", v.polls);
  w.member("regime", regime);
  w.end_object();
}

void write_hot_rows(JsonTextWriter& w, const PresentView& v) {
  // The order is tied to v.hot, which is read with the same index; the venue blocks use 1, 2 and 3
  // for the last three. Reordering the table would put one venue's timer under another's name.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kVenues = {
      {{"nicehash", "NiceHash"}, {"braiins", "Braiins"}, {"mrr", "MRR"}, {"clore", "Clore"}}};
  w.begin_array();
  for (size_t i = 0; i < kVenues.size(); ++i) {
    if (!v.hot[i].open) continue;
    const auto [key, name] = kVenues[i];
    // Stays false for Braiins, which has no branch below.
    bool automatic = false;
    if (key == "nicehash") {
      automatic = !new_action_block_reason(v.watch_only, v.kill_reason).has_value();
    } else if (key == "mrr" || key == "clore") {
      const bool autorent = key == "mrr" ? v.mrr.autorent : v.gpu.clore.autorent;
      // Three conditions must hold together: the market is in Live mode, its own autorent switch
      // is on, and no block applies to the other venues.
      automatic =
          v.modes.mode_of(key) == MarketMode::Live && autorent && !v.other_venue_block.has_value();
    }
    w.begin_object();
    w.member("auto", automatic);
    w.member("key", key);
    w.member("mins", (v.now - v.hot[i].opened_at) / 60);
    w.member("venue", name);
    w.end_object();
  }
  w.end_array();
}

void write_quant(JsonTextWriter& w, const PresentView& v) {
  // Stands in when the view has no model, so the desk is still written in full from default
  // values.
  static const QuantModel kFresh;
  Json desk = quant_desk_json(v.quant ? *v.quant : kFresh);
  // JSON has no form for NaN or infinity, so such results become null.
  const auto finite = [](double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); };
  desk["clearing"] = v.clearing ? finite(*v.clearing) : Json(nullptr);
  desk["measured"] = v.error_band.measured;
  desk["sd_now"] = finite(v.error_band.fraction);
  w.value(desk);
}

void write_travoska(JsonTextWriter& w) {
  // Unlike the other writers this one reads the disk on each call. The text is parsed and written
  // again instead of being copied in, so a broken file yields null and cannot spoil the JSON
  // around it.
  auto text = read_file(std::string(kTravoskaFile), kAgentFileMaxBytes);
  std::optional<Json> parsed = text ? parse_json(*text) : std::nullopt;
  if (parsed)
    w.value(*parsed);
  else
    w.value(nullptr);
}

Json order_rows_json(const std::vector<NhOwnOrder>& own, const std::vector<NhOrderFigures>& figures,
                     const std::optional<std::string>& dip_id) {
  // The lambda holds references to the arguments, which is sound because json_of must finish
  // writing before it can return the result.
  return json_of([&](JsonTextWriter& w) { write_order_rows(w, own, figures, dip_id); });
}
Json book_level_rows_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_book_level_rows(w, v); });
}
Json market_change_json(const std::optional<MarketChange>& change) {
  return json_of([&](JsonTextWriter& w) { write_market_change(w, change); });
}
Json market_json(const PresentView& v, const MarketSummary& s) {
  return json_of([&](JsonTextWriter& w) { write_market(w, v, s); });
}
Json profit_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_profit(w, v); });
}
Json lock_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_lock(w, v); });
}
Json audit_json(const std::optional<AuditCheck>& check, const std::optional<AuditTip>& tip,
                const std::vector<AuditSummary>& recent, int64_t now) {
  return json_of([&](JsonTextWriter& w) { write_audit(w, check, tip, recent, now); });
}
Json today_hist_json(const TodayPnlHistory& h) {
  return json_of([&](JsonTextWriter& w) { write_today_hist(w, h); });
}
Json safety_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_safety(w, v); });
}
Json brain_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_brain(w, v); });
}
Json hot_rows_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_hot_rows(w, v); });
}
Json quant_json(const PresentView& v) {
  return json_of([&](JsonTextWriter& w) { write_quant(w, v); });
}
Json travoska_json() {
  return json_of([&](JsonTextWriter& w) { write_travoska(w); });
}

}  // namespace zorv
