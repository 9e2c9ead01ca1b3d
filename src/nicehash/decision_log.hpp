// The decision log zorv_log_v12.csv: one CSV row per completed engine cycle with the prices the
// decide step looked at and chose, the bid, the profitable maximum, the margin, the regime and
// two safety flags. Only the engine's task writes it; nothing here locks or keeps state.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

inline constexpr std::string_view kDecisionLogFile = "zorv_log_v12.csv";
inline constexpr std::string_view kDecisionLogHeader =
    "Timestamp,LowestSupported,Chosen,Confirmed,Bid,MaxSafeBid,MarginPct,Regime,Frozen,Tripped";

// One row, fields in the header's order; a figure the cycle does not have stays empty.
struct DecisionRow {
  std::string timestamp;  // RFC 3339 in UTC with "+00:00"
  std::optional<double> lowest_supported;
  std::optional<double> chosen;
  std::optional<double> confirmed;
  std::optional<double> bid;
  std::optional<double> max_safe_bid;
  std::optional<double> margin_pct;
  std::string regime = "NORMAL";
  bool frozen = false;
  bool tripped = false;
};

// Exactly `decimals` digits after the point, correctly rounded; "NaN", "inf" or "-inf" for the
// values that are not finite; empty for none.
std::string decision_number_text(std::optional<double> value, int decimals);
// "NORMAL", "CHOPPY" or "CALM" from the fast and slow averages of the target's moves.
std::string decision_regime(double fast, double slow);
// The row's line without its line feed.
std::string decision_row_line(const DecisionRow& row);

// Appends the row (and first the header when the file cannot be looked up); gives the file
// error. The file is opened and closed for every row.
std::expected<void, std::string> append_decision_log(
    const DecisionRow& row, const std::string& path = std::string(kDecisionLogFile));

}  // namespace zorv
