// The daily NiceHash ledger: running sums of the current UTC day in zorv_ledger_state.json,
// closed at each UTC day change into one zorv_ledger.csv row and one LEDGER_DAY audit record.
// LedgerState belongs to the main loop's task (or to the report command's own copy); nothing
// here locks. The readers are pure functions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/numbers.hpp"
#include "records/state_damage.hpp"

namespace zorv {

inline constexpr std::string_view kLedgerStateFile = "zorv_ledger_state.json";
inline constexpr std::string_view kLedgerFile = "zorv_ledger.csv";
inline constexpr std::string_view kLedgerHeader =
    "date,hours,spent_btc,billed_btc,credited_btc,verified_pnl_btc,model_pnl_btc,eh_days,"
    "avg_paid_price,avg_clearing_price,avg_hashprice,kill_events";

// The four lifetime totals of the learned values, in BTC.
struct LedgerTotals {
  double spent = 0;
  double model = 0;  // may be negative
  double billed = 0;
  double credited = 0;
};

struct LedgerState {
  double s_spent = 0;  // totals when the day began
  double s_model = 0;
  double s_billed = 0;
  double s_credited = 0;
  int64_t day = 0;  // Unix seconds / 86,400
  double secs = 0;  // running time credited to the day
  double eh_days = 0;
  double cost = 0;  // BTC, price x hash
  double clear_w = 0;
  double clear_secs = 0;
  double hp_w = 0;
  double hp_secs = 0;
  uint32_t kills = 0;
  int64_t last_save = 0;  // Unix seconds; memory only
  // The state file was found damaged at start: it is not saved over until the damage is over.
  std::optional<StateFileDamage> damage;
};

struct LedgerRow {
  std::string date;  // "YYYY-MM-DD"; empty outside the calendar's range
  double hours = 0;
  double spent_btc = 0;
  double billed_btc = 0;
  double credited_btc = 0;
  double verified_pnl_btc = 0;
  double model_pnl_btc = 0;
  double eh_days = 0;
  std::optional<double> avg_paid_price;
  std::optional<double> avg_clearing_price;
  std::optional<double> avg_hashprice;
  uint32_t kill_events = 0;
};

// One NiceHash order as the ledger sees it: price in BTC per EH per day, speed in EH/s.
struct LedgerOrder {
  double price = 0;
  double speed = 0;
};

// The state's day closed with the totals as they stand now.
LedgerRow build_ledger_row(const LedgerState& state, const LedgerTotals& totals);

// One engine cycle: closes the state's day when now lies in a later UTC day (the row is the
// result), then books dt seconds (clamped to 0..120) of the orders, prices and kill trip, and
// saves the state at most once a minute and at every close. Every failure is silent.
std::optional<LedgerRow> update_ledger(LedgerState& state, int64_t now, double dt,
                                       const std::vector<LedgerOrder>& orders,
                                       std::optional<double> clearing,
                                       std::optional<double> hashprice, const LedgerTotals& totals,
                                       bool kill_trip_started);

// zorv_ledger_state.json, or a fresh state for now's day starting at the totals (with damage set
// when the file is there but cannot be read).
LedgerState load_ledger_state(int64_t now, const LedgerTotals& totals,
                              OnDamage on_damage = OnDamage::kKeepCopy);

// Rows of a ledger file's text in file order; the header and malformed lines are skipped.
std::vector<LedgerRow> read_ledger_rows(std::string_view text);
std::optional<LedgerRow> parse_ledger_line(std::string_view line);

// The row's CSV line, without the line feed.
std::string ledger_row_line(const LedgerRow& row);
// The fields of the row's LEDGER_DAY audit record.
Json ledger_day_fields(const LedgerRow& row);

}  // namespace zorv
