// BTC price watch: a day of BTC/USD samples, the "BTC MOVED" alert when the price moved 8 % or
// more over about 24 hours (at most once every 12 hours), and the snapshot's BTC section. The
// samples and the last alert time survive restarts in zorv_btc_watch.json.
// Only the engine's task touches a BtcWatch; nothing here locks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zorv {

inline constexpr std::string_view kBtcWatchFile = "zorv_btc_watch.json";
inline constexpr double kBtcAlertPct = 8.0;
inline constexpr int64_t kBtcSampleGapSecs = 600;
inline constexpr int64_t kBtcKeepSecs = 90'000;
inline constexpr int64_t kBtcReferenceMaxAge = 87'000;
inline constexpr int64_t kBtcReferenceMinAge = 72'000;
inline constexpr int64_t kBtcAlertGapSecs = 43'200;

struct BtcSample {
  int64_t at = 0;    // Unix seconds
  double usd = 0.0;  // BTC price in US dollars
  friend bool operator==(const BtcSample&, const BtcSample&) = default;
};

struct BtcWatch {
  std::vector<BtcSample> samples;  // in the order taken
  int64_t last_alert = 0;          // Unix seconds of the last alert, 0 when none
};

// The file at start-up; a missing or bad file gives an empty watch. Never fails.
BtcWatch load_btc_watch(const std::string& path = std::string(kBtcWatchFile));
// One priced cycle: takes a sample (at most one every 600 s), saves the file and gives the
// alert text when one is due.
std::optional<std::string> update_btc_watch(BtcWatch& watch, int64_t now, double usd,
                                            const std::string& path = std::string(kBtcWatchFile));
// The percent change against the reference sample about 24 hours old, when there is one.
std::optional<double> btc_change_24h_pct(const BtcWatch& watch, int64_t now);
// The snapshot's "btc" section: alert_pct, change_24h_pct, usd.
void write_btc_watch(JsonTextWriter& w, const BtcWatch& watch, int64_t now);
Json btc_watch_json(const BtcWatch& watch, int64_t now);
// The file's compact JSON text.
std::string btc_watch_text(const BtcWatch& watch);
// The alert text for a change (percent) and the latest price.
std::string btc_moved_text(double change_pct, double usd);

}  // namespace zorv
