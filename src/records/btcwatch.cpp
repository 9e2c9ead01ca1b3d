#include "records/btcwatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/files.hpp"
#include "records/dip_results.hpp"

namespace zorv {
namespace {

constexpr double kLowestUsd = 1000.0;
constexpr double kHighestUsd = 10'000'000.0;

bool usable_price(double usd) {
  return std::isfinite(usd) && usd >= kLowestUsd && usd <= kHighestUsd;
}

}  // namespace

BtcWatch load_btc_watch(const std::string& path) {
  BtcWatch watch;
  auto text = read_file(path, kStateFileMaxBytes);
  if (!text) return watch;
  const auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return watch;
  if (const Json* last = json_get(*doc, "last_alert"))
    watch.last_alert = json_as_int(*last).value_or(0);
  const Json* samples = json_get(*doc, "samples");
  if (samples == nullptr || !samples->is_array()) return watch;
  for (const Json& s : *samples) {
    if (!s.is_array() || s.size() < 2) continue;
    const auto at = json_as_int(s[0]);
    if (!at || *at <= 0 || !s[1].is_number()) continue;
    const double usd = s[1].get<double>();
    if (!(usd >= kLowestUsd && usd <= kHighestUsd)) continue;
    watch.samples.push_back(BtcSample{*at, usd});
  }
  return watch;
}

std::optional<double> btc_change_24h_pct(const BtcWatch& watch, int64_t now) {
  const BtcSample* reference = nullptr;
  for (const BtcSample& s : watch.samples) {
    if (saturating_sub(now, s.at) > kBtcReferenceMaxAge) continue;
    if (reference == nullptr || s.at < reference->at) reference = &s;
  }
  if (reference == nullptr || saturating_sub(now, reference->at) < kBtcReferenceMinAge ||
      !(reference->usd > 0.0))
    return std::nullopt;
  return (watch.samples.back().usd / reference->usd - 1.0) * 100.0;
}

std::string btc_moved_text(double change_pct, double usd) {
  const bool up = change_pct > 0.0;
  return fmt::format(
      "BTC MOVED {:+.1f}% in 24 hours (now ${:.0f}). What it means for ZORV: NiceHash, Braiins and "
      "MRR are paid and earn in BTC, so their margin is unchanged by the price itself{}. Clore, "
      "Vast and OctaSpace cost dollars and earn coins priced in dollars: {}. Your daily loss cap "
      "is in sats, so the same dollar loss on a GPU market now uses {} of it. ZORV keeps buying "
      "only where the margin is real.",
      change_pct, usd,
      up ? "; more miners may join, which makes the next difficulty change harder"
         : "; if miners switch off, the next difficulty change gets easier and sellers get cheaper",
      up ? "coins usually rise with BTC, so more profit windows may open there"
         : "coins usually fall with BTC, so expect fewer profit windows there",
      up ? "less" : "more");
}

std::string btc_watch_text(const BtcWatch& watch) {
  Json samples = Json::array();
  for (const BtcSample& s : watch.samples) samples.push_back(Json::array({s.at, s.usd}));
  Json doc = Json::object();
  doc["last_alert"] = watch.last_alert;
  doc["samples"] = std::move(samples);
  return write_json(doc);
}

std::optional<std::string> update_btc_watch(BtcWatch& watch, int64_t now, double usd,
                                            const std::string& path) {
  if (!usable_price(usd)) return std::nullopt;
  if (!watch.samples.empty() && saturating_sub(now, watch.samples.back().at) < kBtcSampleGapSecs)
    return std::nullopt;

  watch.samples.push_back(BtcSample{now, usd});
  std::erase_if(watch.samples,
                [&](const BtcSample& s) { return saturating_sub(now, s.at) > kBtcKeepSecs; });

  std::optional<std::string> alert;
  const auto change = btc_change_24h_pct(watch, now);
  if (change && std::fabs(*change) >= kBtcAlertPct &&
      saturating_sub(now, watch.last_alert) >= kBtcAlertGapSecs) {
    watch.last_alert = now;
    alert = btc_moved_text(*change, usd);
  }
  // The next sample tries again when this write fails.
  (void)write_through_tmp(path, btc_watch_text(watch));
  return alert;
}

void write_btc_watch(JsonTextWriter& w, const BtcWatch& watch, int64_t now) {
  w.begin_object();
  w.member("alert_pct", kBtcAlertPct);
  w.member("change_24h_pct", btc_change_24h_pct(watch, now));
  w.key("usd");
  if (watch.samples.empty())
    w.value(nullptr);
  else
    w.value(watch.samples.back().usd);
  w.end_object();
}

Json btc_watch_json(const BtcWatch& watch, int64_t now) {
  return json_of([&](JsonTextWriter& w) { write_btc_watch(w, watch, now); });
}

}  // namespace zorv
