#include "present/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/sim.hpp"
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

std::string snapshot_text(const PresentView& v, const MarketSummary& summary) {
  // Today's profit samples first: the P/L block carries them.
  if (v.today_pnl) {
    const double charged = v.charged_btc > 0 ? v.charged_btc : v.verified_paid_btc;
    update_today_pnl(*v.today_pnl, v.now, v.verified_earned_btc * 1e8, charged * 1e8);
  }
  const std::optional<AuditCheck> check = audit_check();
  const std::optional<AuditTip> tip = audit_tip();
  const std::vector<AuditSummary> recent = recent_audit_lines();

  // Written straight into the text, the top-level keys in byte order.
  // Room for the last text and an eighth more, in whole 4 KiB pages, taken at once: a text that
  // doubled its way up every cycle would leave pieces of every size behind in the heap.
  static std::atomic<size_t> last_size{0};
  std::string text;
  const size_t room = std::max<size_t>(16384, last_size.load(std::memory_order_relaxed) * 9 / 8);
  text.reserve((room + 4095) / 4096 * 4096 - 1);
  JsonTextWriter w(text);
  w.begin_object();
  w.key("autolog");
  write_autolog(w, v.autolog, v.now);
  w.key("book");
  write_book_level_rows(w, v);
  w.key("braiins");
  write_braiins(w, v);
  w.key("brain");
  write_brain(w, v);
  w.key("btc");
  write_btc_watch(w, v.btc, v.now);
  w.key("clore");
  write_clore(w, v);
  w.key("events").begin_array();
  for (auto it = v.notices.rbegin(); it != v.notices.rend(); ++it) w.value(clean_text(*it));
  w.end_array();
  w.key("farm");
  write_farm(w, v.farm, v.now, v.day_total_btc * 1e8);
  w.key("hot");
  write_hot_rows(w, v);
  w.member("last_action", clean_text(v.last_action));
  w.key("lock");
  write_lock(w, v);
  w.key("market");
  write_market(w, v, summary);
  w.member("max_orders", v.limits.max_orders);
  w.member("min_order_sats", v.nh.min_order_sats);
  w.member("mode", v.watch_only ? "DRY RUN" : "LIVE");
  w.key("mrr");
  write_mrr(w, v);
  w.key("octa");
  write_octa(w, v);
  w.key("orders");
  write_order_rows(w, v.own_orders, v.nh.orders, v.dip_order_id);
  w.key("pnl");
  write_pnl(w, v, check, tip, recent);
  w.key("profit");
  write_profit(w, v);
  w.key("quant");
  write_quant(w, v);
  w.key("radar");
  write_radar(w, v.price_watch);
  w.key("safety");
  write_safety(w, v);
  w.key("salad");
  write_salad(w, v);
  w.key("sell");
  write_sell(w, v);
  w.key("support").begin_object();
  w.member("email", kSupportEmail);
  w.member("markets", market_modes_line(v.modes));
  w.member("os", build_system_text());
  w.member("version", "1.10.2");
  w.end_object();
  w.key("travoska");
  write_travoska(w);
  w.member("ts", v.now);
  w.member("ui", dashboard_page_tag());
  // Nothing fills the update-check slots in this build.
  w.member("update", nullptr);
  w.member("update_checked", nullptr);
  w.key("vast");
  write_vast(w, v);
  w.member("version", "1.10.2");
  w.key("wallet_sats");
  if (v.wallet.read)
    w.value(v.wallet.balance_btc * 1e8);
  else
    w.value(nullptr);
  w.end_object();
  last_size.store(text.size(), std::memory_order_relaxed);
  return text;
}

void publish_snapshot(std::string text, int64_t ts, SnapshotCell& cell) {
  // Readers only look at it and it is rewritten within the minute: renamed, not flushed. Written
  // before the text moves into the cell, so no copy of it is made.
  if (floor_mod(ts, 60) <= 14) (void)replace_file_via_tmp(std::string(kSnapshotFile), text);
  (void)cell.set(std::move(text));
}

void build_snapshot(const PaintFrame& frame) {
  if (!frame.view.snapshot_cell) return;
  publish_snapshot(snapshot_text(frame.view, frame.summary), frame.view.now,
                   *frame.view.snapshot_cell);
}

}  // namespace zorv
