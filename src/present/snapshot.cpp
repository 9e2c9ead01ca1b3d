#include "present/snapshot.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/sim.hpp"
#include "nicehash/caps.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "present/farm_section.hpp"
#include "present/paint_parts.hpp"
#include "present/screen_text.hpp"
#include "present/snapshot_blocks.hpp"

namespace zorv {

const std::vector<std::string_view> kSnapshotKeys = {
    "ts",     "ui",    "version",     "update", "update_checked", "mode",           "market",
    "profit", "lock",  "wallet_sats", "orders", "max_orders",     "min_order_sats", "pnl",
    "safety", "brain", "book",        "events", "support",        "last_action",    "travoska",
    "clore",  "farm",  "vast",        "octa",   "salad",          "autolog",        "btc",
    "hot",    "quant", "braiins",     "mrr",    "sell",           "radar"};

namespace {

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json support_block(const PresentView& v) {
  Json support = Json::object();
  support["email"] = std::string(kSupportEmail);
  support["version"] = "1.10.2";
  support["os"] = build_system_text();
  support["markets"] = market_modes_line(v.modes);
  return support;
}

}  // namespace

double funds_target_btc(const std::vector<NhOwnOrder>& running, const TradingLimits& limits) {
  return daily_spend_cap_btc(running, limits);
}

std::string market_modes_line(const MarketModes& modes) {
  std::string out;
  for (std::string_view name : kMarketNames) {
    if (!out.empty()) out += " · ";
    out += fmt::format("{} {}", name, market_mode_word(modes.mode_of(name)));
  }
  return out;
}

std::string build_system_text() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "macos";
#elif defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + " x86_64";
#elif defined(__aarch64__)
  return os + " aarch64";
#else
  return os + " unknown";
#endif
}

Json snapshot_object(const PresentView& v, const MarketSummary& summary) {
  Json s = Json::object();
  // The NiceHash blocks.
  s["market"] = market_json(v, summary);
  s["book"] = book_level_rows_json(v);
  s["orders"] = order_rows_json(v.own_orders, v.dip_order_id, v.books);
  s["braiins"] = braiins_json(v);
  s["mrr"] = mrr_json(v);
  s["hot"] = hot_rows_json(v);
  Json audit = audit_json(audit_check(), audit_tip(), recent_audit_lines(), v.now);
  s["quant"] = quant_json(v);
  s["clore"] = clore_json(v);
  s["sell"] = sell_json(v);
  s["octa"] = octa_json(v);
  s["salad"] = salad_json(v);
  s["vast"] = vast_json(v);
  if (v.today_pnl) {
    const double charged = v.charged_btc > 0 ? v.charged_btc : v.verified_paid_btc;
    update_today_pnl(*v.today_pnl, v.now, v.verified_earned_btc * 1e8, charged * 1e8);
  }
  s["ts"] = v.now;
  s["ui"] = dashboard_page_tag();
  s["version"] = "1.10.2";
  // Nothing fills the update-check slots in this build.
  s["update"] = nullptr;
  s["update_checked"] = nullptr;
  s["mode"] = v.watch_only ? "DRY RUN" : "LIVE";
  s["profit"] = profit_json(v);

  s["lock"] = lock_json(v);
  s["wallet_sats"] = v.wallet.read ? number(v.wallet.balance_btc * 1e8) : Json(nullptr);
  s["max_orders"] = v.limits.max_orders;
  s["min_order_sats"] =
      std::round((static_cast<double>(v.limits.order_sats) / 1e8 + 0.00001) * 1e8);
  s["pnl"] = pnl_json(v, std::move(audit));
  s["safety"] = safety_json(v);
  s["brain"] = brain_json(v);
  Json events = Json::array();
  for (auto it = v.notices.rbegin(); it != v.notices.rend(); ++it)
    events.push_back(clean_text(*it));
  s["events"] = std::move(events);
  s["support"] = support_block(v);
  s["last_action"] = clean_text(v.last_action);
  s["travoska"] = travoska_json();
  s["farm"] = farm_json(v.farm, v.now, day_results_total_btc(v) * 1e8);
  s["autolog"] = autolog_json(v.autolog, v.now);
  s["btc"] = btc_watch_json(v.btc, v.now);
  s["radar"] = radar_json(v.price_watch);
  return s;
}

void publish_snapshot(const Json& snapshot, int64_t ts, SnapshotCell& cell) {
  // Serialised before the lock: the cell's lock covers only the swap.
  std::string text = write_json(snapshot);
  const bool file_due = floor_mod(ts, 60) <= 14;
  std::string file_text = file_due ? text : std::string();
  (void)cell.set(std::move(text));
  // Readers only look at it and it is rewritten within the minute: renamed, not flushed.
  if (file_due) (void)swap_file_via_tmp(std::string(kSnapshotFile), file_text);
}

void build_snapshot(const PaintFrame& frame) {
  if (!frame.view.snapshot_cell) return;
  publish_snapshot(snapshot_object(frame.view, frame.summary), frame.view.now,
                   *frame.view.snapshot_cell);
}

}  // namespace zorv
