// The kill switch and the daily loss cap over every market, a rule of the whole program: the
// day's result of each market, the checks that trip the switch, and the trip itself (its reason,
// flag file, the two reason slots every venue reads, and the note of NiceHash's pending cancel).
// The venues carry out what it decides: NiceHash cancels its own orders (nicehash/caps.hpp), the
// rental venues stop through the kill slot.
//
// Pure apart from the settings read now and the trip's flag and note files; runs on the main
// loop's task. The reason slots lock themselves.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/money.hpp"
#include "core/shared_cells.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"

namespace zorv {

inline constexpr uint32_t kFailedCallsTrip = 5;
inline constexpr int64_t kBtcPriceMaxAgeSecs = 1800;

// ---- Day figures (BTC, negative = loss) ----

// The five venues beside NiceHash; venues not built yet stay 0.
struct OtherVenueDays {
  double mrr = 0;
  double clore = 0;
  double vast = 0;
  double octa = 0;
  double salad = 0;
};
// NiceHash (today's pnl), MRR, Clore, Vast, OctaSpace, Salad.
MarketDayResults market_day_results(const TodayState& today, const OtherVenueDays& others);
// Today's result of every market together, a result that is not finite counting 0.
double day_results_total_btc(const MarketDayResults& results);

// ---- Settings ----

// ZORV_MAX_DAILY_LOSS_USD read now; absent and negative give 0 (off).
double dollar_cap_usd_setting();
// ZORV_KILL_STOPS_RENTALS: on unless its trimmed value is exactly "0".
bool kill_stops_rentals_setting();
// ZORV_NH_LOSS_CAP_PCT read now; none when absent or not a number.
std::optional<double> loss_cap_pct_setting();

// ---- The daily loss cap ----

// The cap in force, in BTC: base_cap_btc (ZORV_MAX_DAILY_LOSS_SATS / 1e8), or pct of the budget
// (the sats in the open NiceHash order books) when that is smaller and pct (none = 0, held to
// 100) is above 0. The NiceHash loss check, the all-markets check, the early warning, the screen
// and the snapshot all use this one figure.
double loss_cap_in_force_btc(double base_cap_btc, std::optional<double> loss_cap_pct,
                             int64_t budget_sats);

// ---- Trip checks ----

struct TripReason {
  std::string text;
  bool about_money = true;
};

struct TripCheckInputs {
  std::optional<std::string> manual_reason;  // manual_kill_reason()
  double spent_btc = 0;                      // today's spent
  double pnl_btc = 0;                        // today's result
  double spend_cap_btc = 0;
  double loss_cap_btc = 0;
  uint32_t failed_order_calls = 0;
  MarketDayResults results{};
  std::optional<BtcPrice> btc_price;
  double dollar_cap_usd = 0;
  int64_t now = 0;
};

// The first check that fires: hand-made flag, spend, NiceHash loss, failed calls, all markets
// (then the dollar cap).
std::optional<TripReason> first_trip_reason(const TripCheckInputs& in);

// ---- The trip ----

struct TripContext {
  bool start_watch_only = true;  // fixed for the run
  bool nicehash_live = false;    // the live watch-only flag of CoreSettings is off
  bool kill_stops_rentals = true;
  int64_t now = 0;
  std::string now_rfc3339;
  // What the trip notice names: the GPU venues that hold rentals now ("Clore", "Vast"), whose
  // rentals the kill switch stops, and whether MiningRigRentals holds any (they run out).
  std::vector<std::string> gpu_rental_venues;
  bool mrr_rentals = false;
};

// The trip notice's text: the reason, that nothing new starts until the flag is deleted and
// ZORV restarts, and what happens to the rentals of the venues that hold some.
std::string trip_notice_text(const std::string& reason, bool stops_rentals, const TripContext& ctx);

struct TripEffects {
  std::vector<Notice> notices;  // send in order, before any cancel
  std::string status_line;      // the NiceHash status line: "KILL SWITCH: {}"
};

// Sets the kill reason, writes zorv_KILLED.flag, fills the two reason slots and notes the
// pending cancel (once per run). Gives the trip notice (and the note's failure notice).
TripEffects trip_kill_switch(SafetyState& safety, const TripReason& reason, ReasonSlot& hold_slot,
                             ReasonSlot& kill_slot, const TripContext& ctx);

}  // namespace zorv
