#include "venues/sell_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/files.hpp"
#include "platform/json_syntax.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr int64_t kScoringMethod = 2;
constexpr size_t kHistMax = 2016;
// What a seller keeps of a sale. NiceHash takes 2 % from the seller; MiningRigRentals takes 3 %
// from the owner of a listed rig (the fee on the rigs we rent is ZORV_MRR_FEE_PCT, another fee).
constexpr double kNhSellerFeeFactor = 0.98;
constexpr double kMrrOwnerFeeFactor = 0.97;
constexpr double kSwitchFactor = 0.99;  // the cost of switching
constexpr std::array<std::pair<std::string_view, double>, 3> kTiers = {
    {{"Tier 1", 0.015}, {"Tier 2", 0.04}, {"Tier 3", 0.02}}};
constexpr std::array<std::pair<std::string_view, double>, 6> kBuiltinShares = {
    {{"Foundry USA", 26.5},
     {"AntPool", 22.2},
     {"F2Pool", 16.2},
     {"ViaBTC", 8.2},
     {"SpiderPool", 8.1},
     {"SECPOOL", 2.8}}};
constexpr std::string_view kMethodText =
    "MRR counted at its rented share of the time (idle time earns the pool); MRR needs 5+ rented "
    "rigs to count";

double round_to(double value, double scale) { return std::round(value * scale) / scale; }

// What the best venue's figure is against, before the switching cost.
std::optional<double> best_now(const SellWatch& w) {
  if (w.nh_known && !w.mrr_known) return w.nh_now;
  if (w.mrr_known && !w.nh_known) return w.mrr_now;
  if (!w.nh_known) return std::nullopt;
  return std::isnan(w.mrr_now) ? w.nh_now : std::max(w.nh_now, w.mrr_now);
}

Json null_unless(bool present, double value) { return present ? Json(value) : Json(nullptr); }

// 1 to 64 bytes after trimming, no C0 or C1 control character and no DEL.
std::optional<std::string> pool_name(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view name = trim_ws(value.get_ref<const std::string&>());
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      return std::nullopt;
  }
  return std::string(name);
}

std::optional<uint64_t> block_count(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  const int64_t n = value->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace

std::pair<std::optional<double>, uint64_t> median_of_values(const std::vector<double>& prices) {
  std::vector<double> kept;
  for (double p : prices)
    if (p > 0) kept.push_back(p * 1e6);
  std::sort(kept.begin(), kept.end());
  const size_t n = kept.size();
  if (n < 5) return {std::nullopt, n};
  const double mid = n % 2 == 1 ? kept[n / 2] : (kept[n / 2 - 1] + kept[n / 2]) / 2;
  return {mid, n};
}

void update_sell_watch(SellWatch& w, int64_t now, const SellFigures& f, double pool_fee) {
  if (w.last_update != 0 && now - w.last_update < 60) return;
  const double m =
      w.last_update == 0 ? 1.0 : std::min(static_cast<double>(now - w.last_update) / 60, 2.0);
  w.last_update = now;

  w.mrr_raw_known = false;
  w.mrr_known = false;
  if (f.mrr_median) {
    w.mrr_raw = *f.mrr_median * kMrrOwnerFeeFactor;
    w.mrr_raw_known = true;
    if (f.pool_known && f.util_known && f.pool > 0) {
      const double u = std::clamp(f.util, 0.0, 1.0);
      w.mrr_now = (1 - u) * f.pool + u * w.mrr_raw;
      w.mrr_known = true;
    }
  }
  w.nh_now = f.nh_clearing * kNhSellerFeeFactor;
  w.nh_known = f.nh_known && f.nh_clearing > 0;
  w.pool_known = f.pool_known;
  w.pool_now = f.pool;
  w.util_known = f.util_known;
  w.util = f.util;
  w.mrr_count = f.mrr_count;

  if (!f.pool_known || !(f.pool > 0)) return;
  const double pool = f.pool;
  std::string_view venue;
  double figure = 0;
  if (w.nh_known) {
    const bool mrr = w.mrr_known && w.mrr_now > w.nh_now;
    venue = mrr ? "MRR" : "NiceHash";
    figure = mrr ? w.mrr_now : w.nh_now;
  } else if (w.mrr_known) {
    venue = "MRR";
    figure = w.mrr_now;
  } else {
    return;
  }
  const double best = figure * kSwitchFactor;

  const double gross = pool / (1 - pool_fee);
  for (size_t k = 0; k < kTiers.size(); ++k) {
    const double tier_income = (1 - kTiers[k].second) * gross;
    if (best > tier_income) {
      w.tier_beat[k] += m;
      w.tier_extra[k] += (best - tier_income) * m / 1440;
    }
  }
  w.mins_seen += m;
  const double edge = (best / pool - 1) * 100;
  if (edge > 0) {
    w.mins_beat += m;
    (venue == "MRR" ? w.mrr_mins : w.nh_mins) += m;
    w.extra_btc_eh += (best - pool) * m / 1440;
    w.edge_sum += m * edge;
    if (!w.beating) {
      w.beating = true;
      w.beating_since = now;
    }
  } else {
    w.beating = false;
  }
  if (edge > w.best_pct || w.best_at == 0) {
    w.best_pct = edge;
    w.best_at = now;
    w.best_venue = std::string(venue);
  }
  if (now - w.last_hist >= 300) {
    w.last_hist = now;
    w.hist.emplace_back(now, edge);
    while (w.hist.size() > kHistMax) w.hist.pop_front();
  }
  if (now - w.last_save >= 300) {
    w.last_save = now;
    // Retried at the next save time.
    (void)write_through_tmp(std::string(kSellWatchFile), sell_watch_file_text(w));
  }
}

std::string sell_watch_file_text(const SellWatch& w) {
  Json hist = Json::array();
  for (const auto& [t, edge] : w.hist) hist.push_back(Json::array({t, round_to(edge, 100)}));
  Json doc = Json::object();
  doc["method"] = kScoringMethod;
  doc["since"] = w.since;
  doc["mins_seen"] = w.mins_seen;
  doc["mins_beat"] = w.mins_beat;
  doc["nh_mins"] = w.nh_mins;
  doc["mrr_mins"] = w.mrr_mins;
  doc["extra_btc_eh"] = w.extra_btc_eh;
  doc["edge_sum"] = w.edge_sum;
  doc["best_pct"] = w.best_pct;
  doc["best_at"] = w.best_at;
  doc["best_venue"] = w.best_venue;
  doc["tier_beat"] = Json::array({w.tier_beat[0], w.tier_beat[1], w.tier_beat[2]});
  doc["tier_extra"] = Json::array({w.tier_extra[0], w.tier_extra[1], w.tier_extra[2]});
  doc["hist"] = std::move(hist);
  return write_json(doc);
}

SellWatch load_sell_watch(int64_t now) {
  SellWatch w;
  w.since = now;
  auto text = read_file(std::string(kSellWatchFile), kStateFileMaxBytes);
  if (!text) return w;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return w;
  const Json* method = json_get(*doc, "method");
  if (!method || !method->is_number_integer() || json_as_int(method) != kScoringMethod) return w;
  const auto number = [&](std::string_view key) { return json_number(json_get(*doc, key)); };
  w.mins_seen = number("mins_seen");
  w.mins_beat = number("mins_beat");
  w.nh_mins = number("nh_mins");
  w.mrr_mins = number("mrr_mins");
  w.extra_btc_eh = number("extra_btc_eh");
  w.edge_sum = number("edge_sum");
  w.best_pct = number("best_pct");
  if (const Json* since = json_get(*doc, "since"); since && since->is_number_integer())
    if (auto v = json_as_int(since)) w.since = *v;
  if (const Json* at = json_get(*doc, "best_at"); at && at->is_number_integer())
    w.best_at = json_as_int(at).value_or(0);
  if (auto venue = json_text(*doc, "best_venue")) w.best_venue = *venue;
  for (size_t k = 0; k < 3; ++k) {
    const auto at = [&](std::string_view name) {
      const Json::json_pointer ptr(fmt::format("/{}/{}", name, k));
      return doc->contains(ptr) ? json_number(&doc->at(ptr)) : 0.0;
    };
    w.tier_beat[k] = at("tier_beat");
    w.tier_extra[k] = at("tier_extra");
  }
  if (const Json* hist = json_get(*doc, "hist"); hist && hist->is_array()) {
    for (const Json& e : *hist) {
      if (!e.is_array() || e.size() < 2 || !e[0].is_number_integer() || !e[1].is_number()) continue;
      const auto t = json_as_int(e[0]);
      if (!t) continue;
      w.hist.emplace_back(*t, e[1].get<double>());
    }
    while (w.hist.size() > kHistMax) w.hist.pop_front();
  }
  return w;
}

Json sell_watch_json(const SellWatch& w, int64_t now, double pool_fee) {
  Json s = Json::object();
  const bool seen = w.mins_seen != 0;
  const double days_tracked = w.mins_seen / 1440;
  const double day_span = std::max(days_tracked, 1e-9);
  s["hours"] = w.mins_seen / 60;
  s["since"] = w.since;
  s["days_tracked"] = days_tracked;
  s["days_since_start"] = now - w.since < 1 ? 0.0 : static_cast<double>(now - w.since) / 86400;
  s["beat_pct_time"] = null_unless(seen, w.mins_beat / w.mins_seen * 100);
  s["beat_hours"] = w.mins_beat / 60;
  s["nh_hours"] = w.nh_mins / 60;
  s["mrr_hours"] = w.mrr_mins / 60;
  s["beat_mins"] = w.beating ? Json((now - w.beating_since) / 60) : Json(nullptr);
  s["extra_sats_ph_day"] = null_unless(seen, w.extra_btc_eh * 100000 / day_span);
  s["extra_sats_ph_total"] = w.extra_btc_eh * 100000;
  s["best_pct"] = null_unless(w.best_at >= 1, w.best_pct);
  s["best_ago_min"] = w.best_at >= 1 ? Json((now - w.best_at) / 60) : Json(nullptr);
  s["best_venue"] = w.best_venue;
  s["now_pool"] = null_unless(w.pool_known, std::round(w.pool_now * 100000));
  s["now_nh"] = null_unless(w.nh_known, std::round(w.nh_now * 100000));
  s["now_mrr"] = null_unless(w.mrr_known, std::round(w.mrr_now * 100000));
  s["now_mrr_raw"] = null_unless(w.mrr_raw_known, std::round(w.mrr_raw * 100000));
  const std::optional<double> best = best_now(w);
  s["now_pct"] = null_unless(best && w.pool_known && w.pool_now > 0,
                             best ? (*best * kSwitchFactor / w.pool_now - 1) * 100 : 0.0);
  s["mrr_util"] = null_unless(w.util_known, std::round(w.util * 1000) / 10);
  s["mrr_n"] = w.mrr_count;
  s["mrr_conf"] = w.mrr_count < 10 ? "low" : w.mrr_count < 25 ? "medium" : "high";
  s["avg_edge_pct"] = null_unless(w.mins_beat != 0, w.edge_sum / w.mins_beat);
  s["method"] = std::string(kMethodText);
  Json tiers = Json::array();
  for (size_t k = 0; k < kTiers.size(); ++k) {
    const double fee = kTiers[k].second;
    const double income = (1 - fee) * w.pool_now / (1 - pool_fee);
    Json t = Json::object();
    t["name"] = std::string(kTiers[k].first);
    t["fee"] = fee * 100;
    t["now_pool"] = null_unless(w.pool_known, std::round(100000 * income));
    t["now_pct"] =
        null_unless(best && income > 0, best ? (*best * kSwitchFactor / income - 1) * 100 : 0.0);
    t["beat_pct_time"] = null_unless(seen, w.tier_beat[k] / w.mins_seen * 100);
    t["extra_sats_ph_day"] = null_unless(seen, w.tier_extra[k] * 100000 / day_span);
    tiers.push_back(std::move(t));
  }
  s["tiers"] = std::move(tiers);
  s["pool_fee"] = pool_fee * 100;
  Json pools = Json::object();
  Json shares = Json::array();
  if (!w.shares.empty() && now - w.shares_read_at <= 86400) {
    pools["live"] = true;
    pools["as_of"] = w.shares_read_at;
    pools["period"] = "last 30 days";
    for (const PoolShare& p : w.shares)
      shares.push_back(Json::array({p.name, round_to(p.share, 10)}));
  } else {
    pools["live"] = false;
    pools["as_of_text"] = "1 Dec 2026, last week";
    for (const auto& [name, share] : kBuiltinShares)
      shares.push_back(Json::array({std::string(name), share}));
  }
  pools["shares"] = std::move(shares);
  s["pools"] = std::move(pools);
  s["fees"] = Json{{"nh", 2.0}, {"mrr", 3.0}, {"switch", 1.0}};
  Json hist = Json::array();
  for (const auto& [t, edge] : w.hist)
    if (now - t <= 86400) hist.push_back(round_to(edge, 10));
  s["hist"] = std::move(hist);
  return s;
}

std::expected<std::vector<PoolShare>, std::string> parse_mining_pools(std::string_view body) {
  const std::optional<Json> doc = parse_json(body);
  if (!doc) return std::unexpected(fmt::format("not JSON ({})", json_syntax_error(body)));
  const Json* pools = doc->is_object() ? json_get(*doc, "pools") : nullptr;
  if (!pools || !pools->is_array()) return std::unexpected(std::string("no pool list"));
  std::vector<PoolShare> kept;
  std::vector<uint64_t> counts;
  uint64_t sum = 0;
  for (const Json& p : *pools) {
    if (!p.is_object()) continue;
    const Json* name_value = json_get(p, "name");
    const auto name = name_value ? pool_name(*name_value) : std::nullopt;
    const auto count = block_count(json_get(p, "blockCount"));
    if (!name || !count) continue;
    kept.push_back(PoolShare{*name, 0});
    counts.push_back(*count);
    sum = *count > UINT64_MAX - sum ? UINT64_MAX : sum + *count;
  }
  const std::optional<uint64_t> top = block_count(json_get(*doc, "blockCount"));
  const uint64_t total = top ? *top : sum;
  if ((!top && kept.empty()) || total < 500 || total > 100000)
    return std::unexpected(fmt::format("{} blocks is not a month of Bitcoin", total));
  std::vector<PoolShare> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (counts[i] > total) continue;
    kept[i].share = static_cast<double>(counts[i]) / static_cast<double>(total) * 100;
    out.push_back(std::move(kept[i]));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PoolShare& a, const PoolShare& b) { return a.share > b.share; });
  if (out.empty()) return std::unexpected(std::string("no pools listed"));
  return out;
}

bool pool_shares_due(SellWatch& w, int64_t now) {
  if (now - w.shares_tried_at < kPoolSharesGapSecs) return false;
  w.shares_tried_at = now;
  return true;
}

void take_pool_shares(SellWatch& w, int64_t now, std::string_view body) {
  auto shares = parse_mining_pools(body);
  if (!shares) return;  // silent: the next try is six hours on
  w.shares = std::move(*shares);
  w.shares_read_at = now;
}

}  // namespace zorv
