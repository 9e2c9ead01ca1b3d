#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "present/level_chart.hpp"
#include "present/screen_text.hpp"
#include "present/snapshot.hpp"
#include "present/snapshot_blocks.hpp"
#include "records/gate.hpp"
#include "strategy/ladder_views.hpp"

namespace zorv {

namespace {

Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json opt_num(const std::optional<double>& v) { return v ? num(*v) : Json(nullptr); }
double round_to(double v, double scale) { return std::round(v * scale + 0.000001) / scale; }

const BooksOrder* books_entry(const NiceHashBooks& books, std::string_view id) {
  for (const BooksOrder& e : books.orders)
    if (e.id == id) return &e;
  return nullptr;
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

std::optional<double> net_income(const PresentView& v) {
  if (!v.network) return std::nullopt;
  return v.network->income_btc_per_eh_day * (1 - v.limits.pool_fee) * v.income_calibration;
}

}  // namespace

Json order_rows_json(const std::vector<NhOwnOrder>& own, const std::optional<std::string>& dip_id,
                     const NiceHashBooks& books) {
  Json rows = Json::array();
  for (const NhOwnOrder& o : own) {
    Json r = Json::object();
    const BooksOrder* e = books_entry(books, o.id);
    if (e) {
      const int64_t cost = order_cost_sats(*e);
      const int64_t fee = std::max<int64_t>(cost - std::min(cost, e->payed), 0);
      r["cost_sats"] = cost;
      r["fee_sats"] = fee;
      r["fee_share_pct"] =
          cost > 0 ? Json(static_cast<double>(fee) / static_cast<double>(cost) * 100) : Json();
    } else {
      r["cost_sats"] = nullptr;
      r["fee_sats"] = nullptr;
      r["fee_share_pct"] = nullptr;
    }
    r["dip"] = dip_id && *dip_id == o.id;
    r["fill"] = num(o.limit > 0 ? o.accepted_speed / o.limit * 100 : 0);
    const double rate = o.accepted_speed * o.price * 1.03 / 24;
    r["hours_left"] = rate > 0 ? num(o.available_amount / rate) : Json(nullptr);
    r["id"] = clean_text(cut_chars(o.id, 8));
    r["limit_ths"] = num(o.limit * 1e6);
    r["price"] = num(o.price);
    r["receiving_ths"] = num(o.accepted_speed * 1e6);
    r["sats_left"] = num(o.available_amount * 1e8);
    rows.push_back(std::move(r));
  }
  return rows;
}

Json book_level_rows_json(const PresentView& v) {
  const ChartWindow w = chart_window(v);
  Json rows = Json::array();
  for (size_t j = w.first + w.count; j-- > w.first;) {
    const BookLevel& l = v.book.levels[w.charted[j]];
    Json r = Json::object();
    r["fill"] = num(l.limit_total > 0 ? std::min(l.speed / l.limit_total, 1.0) * 100 : 0);
    r["miners"] = l.miners;
    r["price"] = num(l.price);
    r["speed"] = num(round_to(l.speed, 1e4));
    r["stab"] = nullptr;
    if (auto it = v.stability.find(chart_price_key(l.price));
        it != v.stability.end() && !it->second.empty()) {
      double sum = 0;
      for (bool b : it->second) sum += b ? 1 : 0;
      r["stab"] = sum * 100 / static_cast<double>(it->second.size());
    }
    std::string tag;
    switch (level_status(v, l, w.marker_key)) {
      case LevelStatus::Locked:
        tag = "locked";
        break;
      case LevelStatus::Confirm:
        tag = "confirming";
        break;
      case LevelStatus::LowestOk:
        tag = "lowest";
        break;
      case LevelStatus::NhMarker:
        tag = "marker";
        break;
      default:
        tag = level_passes(l, v.limits) ? "pass" : "fail";
    }
    r["tag"] = tag;
    r["volume"] = num(round_to(l.spend_15m, 1e8));
    rows.push_back(std::move(r));
  }
  return rows;
}

Json market_change_json(const SummaryHistory& history, const MarketSummary& s, int64_t now) {
  if (history.empty()) return nullptr;
  const SummarySample& old = history.front();
  Json c = Json::object();
  c["hashrate"] = num(s.hashrate_ehs - old.summary.hashrate_ehs);
  c["miners"] = s.miners - old.summary.miners;
  c["mins"] = num(std::round(static_cast<double>(now - old.at) / 60.0));
  c["orders"] = s.orders - old.summary.orders;
  c["paying"] = num(s.paying - old.summary.paying);
  return c;
}

Json market_json(const PresentView& v, const MarketSummary& s) {
  Json m = Json::object();
  m["hashrate"] = num(s.hashrate_ehs);
  m["miners"] = s.miners;
  m["orders"] = s.orders;
  m["paying"] = num(s.paying);
  m["change"] = v.summary_history ? market_change_json(*v.summary_history, s, v.now) : Json();
  return m;
}

Json profit_json(const PresentView& v) {
  Json p = Json::object();
  const std::optional<double> income = net_income(v);
  p["income"] = opt_num(income);
  p["max_safe"] = opt_num(v.max_bid);
  p["breakeven"] = income ? num(v.delivered_share * *income / 1.03) : Json(nullptr);
  p["target"] = opt_num(v.target);
  p["margin_now"] = nullptr;
  if (v.target && income) {
    const double cost = *v.target * 1.03 / std::max(v.delivered_share, 0.05);
    if (cost > 0) p["margin_now"] = num((*income - cost) / cost * 100);
  }
  p["retarget_hours"] = v.network && std::isfinite(v.network->hours_to_retarget)
                            ? Json(v.network->hours_to_retarget)
                            : Json(nullptr);
  p["retarget_pct"] = v.network ? num(v.network->retarget_change_pct) : Json(nullptr);
  p["guard"] = v.guard_reason.has_value();
  p["park"] = opt_num(v.guard_park);
  if (v.hold_first && v.hold_second)
    p["hold"] = clean_text(fmt::format("{}; also {}", *v.hold_first, *v.hold_second));
  else if (v.hold_first || v.hold_second)
    p["hold"] = clean_text(v.hold_first ? *v.hold_first : *v.hold_second);
  else
    p["hold"] = nullptr;
  p["ladder"] = ladder_view_json(v.ladder, v.now);
  return p;
}

Json lock_json(const PresentView& v) {
  if (!v.lock.present || !v.lock.level) return nullptr;
  const BookLevel& l = *v.lock.level;
  Json j = Json::object();
  j["price"] = num(l.price);
  j["speed"] = num(round_to(l.speed, 1e4));
  j["miners"] = l.miners;
  j["fill"] = num(l.limit_total > 0 ? std::min(l.speed / l.limit_total, 1.0) * 100 : 0);
  j["secs"] = std::max<int64_t>(v.now - v.lock.since, 0);
  return j;
}

BooksFees books_fees(const NiceHashBooks& books) {
  int64_t charged = books.settled;
  int64_t paid = books.settled_payed;
  for (const BooksOrder& e : books.orders) {
    charged = add_saturating(charged, order_cost_sats(e));
    paid = add_saturating(paid, e.payed);
  }
  BooksFees out;
  if (charged > paid && __builtin_sub_overflow(charged, paid, &out.fee_sats))
    out.fee_sats = std::numeric_limits<int64_t>::max();
  if (!books.orders.empty()) {
    if (charged > 0)
      out.share_pct = static_cast<double>(out.fee_sats) / static_cast<double>(charged) * 100;
  } else if (books.settled >= 1) {
    const int64_t fee = std::max<int64_t>(books.settled - books.settled_payed, 0);
    out.share_pct = static_cast<double>(fee) / static_cast<double>(books.settled) * 100;
  }
  return out;
}

Json audit_json(const std::optional<AuditCheck>& check, const std::optional<AuditTip>& tip,
                const std::vector<AuditSummary>& recent, int64_t now) {
  if (!check) return nullptr;
  Json a = Json::object();
  if (!check->outcome) {
    a["ok"] = false;
    a["error"] = clean_text(check->outcome.error());
    return a;
  }
  a["ok"] = true;
  a["records"] = tip ? tip->seq : check->outcome->records;
  a["tip"] = tip ? Json(cut_chars(tip->hash, 16)) : Json(nullptr);
  a["checked_min"] = check->checked_at < now ? (now - check->checked_at) / 60 : 0;
  Json rows = Json::array();
  for (size_t i = 0; i < recent.size() && i < 8; ++i) {
    const AuditSummary& line = recent[i];
    Json r = Json::object();
    r["seq"] = line.seq;
    r["ts"] = clean_text(line.ts);
    r["type"] = clean_text(line.label);
    r["what"] = clean_text(line.text);
    r["hash"] = cut_chars(line.hash, 12);
    r["prev"] = cut_chars(line.prev_hash, 12);
    rows.push_back(std::move(r));
  }
  a["recent"] = std::move(rows);
  return a;
}

void update_today_pnl(TodayPnlHistory& h, int64_t now, double credited, double charged) {
  const double verified = credited - charged;
  const int64_t day = floor_div(now, 86400);
  if (!h.day || *h.day != day) {
    h.day = day;
    h.samples.clear();
  }
  if (std::isfinite(credited)) {
    if (h.last_credited && credited > *h.last_credited + 0.5) h.last_credit_at = now;
    h.last_credited = credited;
  }
  if (!std::isfinite(verified)) return;
  const double rounded = std::round(verified);
  const int64_t v = rounded >= 9.2233720368547758e18    ? std::numeric_limits<int64_t>::max()
                    : rounded <= -9.2233720368547758e18 ? std::numeric_limits<int64_t>::min()
                                                        : static_cast<int64_t>(rounded);
  if (!h.samples.empty()) {
    const auto& [t, last] = h.samples.back();
    if (now - t < 20) return;
    if (now - t <= 299 && v == last) return;
  }
  h.samples.emplace_back(now, v);
  if (h.samples.size() > 400) h.samples.erase(h.samples.begin() + 1);
}

Json today_hist_json(const TodayPnlHistory& h) {
  Json rows = Json::array();
  for (const auto& [t, v] : h.samples) rows.push_back(Json::array({t, v}));
  return rows;
}

Json pnl_json(const PresentView& v, Json audit) {
  Json pnl = Json::object();
  pnl["today_spent"] = num(v.today.spent * 1e8);
  pnl["today_pnl"] = num(v.today.pnl * 1e8);
  pnl["spend_cap"] = num(funds_target_btc(v.own_orders, v.limits) * 1e8);
  pnl["loss_cap"] = num(v.limits.max_daily_loss_btc * 1e8);
  pnl["running_pnl"] = num(v.running_pnl_btc * 1e8);
  pnl["running_spent"] = num(v.running_spent_btc * 1e8);
  const double charged = v.charged_btc > 0 ? v.charged_btc : v.verified_paid_btc;
  pnl["charged"] = num(charged * 1e8);
  const BooksFees fees = books_fees(v.books);
  pnl["fee_sats"] = fees.fee_sats;
  pnl["fee_share_pct"] = opt_num(fees.share_pct);
  pnl["credited"] = num(v.verified_earned_btc * 1e8);
  pnl["verified"] = num((v.verified_earned_btc - charged) * 1e8);
  pnl["audit"] = std::move(audit);
  pnl["pool_ths"] = v.pool_ehs ? num(*v.pool_ehs * 1e6) : Json(nullptr);
  if (v.today_pnl) {
    pnl["today_hist"] = today_hist_json(*v.today_pnl);
    pnl["last_credit_ts"] =
        v.today_pnl->last_credit_at ? Json(*v.today_pnl->last_credit_at) : Json(nullptr);
  } else {
    pnl["today_hist"] = Json::array();
    pnl["last_credit_ts"] = nullptr;
  }
  return pnl;
}

Json safety_json(const PresentView& v) {
  Json s = Json::object();
  s["kill"] = v.kill_reason ? Json(clean_text(*v.kill_reason)) : Json(nullptr);
  s["frozen"] = v.raises_frozen;
  s["raises"] = v.raises_last_hour;
  s["raise_sum"] = num(v.raise_sum);
  s["max_raises"] = 4;
  s["creates"] = v.today.creates;
  s["max_creates"] = v.limits.max_orders + 1;
  int64_t chases = 0;
  for (int64_t t : v.chase_times)
    if (v.now - t < 86401) ++chases;
  s["chases_24h"] = chases;
  s["frozen_mins"] = v.raises_frozen ? Json((v.freeze_until - v.now) / 60) : Json(nullptr);
  return s;
}

Json brain_json(const PresentView& v) {
  Json b = Json::object();
  b["polls"] = v.polls;
  std::string regime = "NORMAL";
  if (v.vol_long > 0.0000001) {
    if (v.vol_recent > 2.5 * v.vol_long)
      regime = "CHOPPY";
    else if (v.vol_recent < 0.4 * v.vol_long)
      regime = "CALM";
  }
  b["regime"] = regime;
  b["adaptive_park"] = opt_num(v.adaptive_park);
  b["learn_hours"] = num(v.learn_hours);
  b["learn_need"] = 24.0;
  b["depth_ths"] = v.depth_n >= 50 ? num(v.depth_ewma * 0.5 * 1e6) : Json(nullptr);
  return b;
}

Json hot_rows_json(const PresentView& v) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kVenues = {
      {{"nicehash", "NiceHash"}, {"braiins", "Braiins"}, {"mrr", "MRR"}, {"clore", "Clore"}}};
  Json rows = Json::array();
  for (size_t i = 0; i < kVenues.size(); ++i) {
    if (!v.hot[i].open) continue;
    const auto [key, name] = kVenues[i];
    bool automatic = false;
    if (key == "nicehash") {
      automatic = !new_action_block_reason(v.watch_only, v.kill_reason).has_value();
    } else if (key == "mrr" || key == "clore") {
      const bool autorent = key == "mrr" ? v.mrr.autorent : v.gpu.clore.autorent;
      automatic =
          v.modes.mode_of(key) == MarketMode::Live && autorent && !v.other_venue_block.has_value();
    }
    Json r = Json::object();
    r["key"] = std::string(key);
    r["venue"] = std::string(name);
    r["mins"] = (v.now - v.hot[i].opened_at) / 60;
    r["auto"] = automatic;
    rows.push_back(std::move(r));
  }
  return rows;
}

Json quant_json(const PresentView& v) {
  // The desk's own figures stay null until the quant desk view fills them.
  Json q = Json::object();
  q["bocpd"] = nullptr;
  q["forecast"] = nullptr;
  q["kalman"] = nullptr;
  q["ou"] = nullptr;
  q["samples"] = v.quant_samples;
  q["sd_now"] = num(v.sd_now);
  q["measured"] = v.quant_measured;
  q["clearing"] = opt_num(v.clearing);
  return q;
}

Json travoska_json() {
  auto text = read_file(std::string(kTravoskaFile));
  if (!text) return nullptr;
  auto parsed = parse_json(*text);
  if (!parsed) return nullptr;
  return *parsed;
}

}  // namespace zorv
