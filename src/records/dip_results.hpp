// Profit-window results: for each window the engine's running totals of NiceHash charges and
// pool credits at its opening and two hours after it closed, a DIP_RESULT audit record as the
// estimate, and a DIP_RESULT_CONFIRMED record once the daily ledger has closed the day of the
// measurement. The windows survive restarts in zorv_dip_results.json.
// Only the engine's task touches a DipResults; nothing here locks. The helpers are pure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "platform/json.hpp"
#include "platform/numbers.hpp"
#include "records/audit.hpp"
#include "records/ledger.hpp"

namespace zorv {

inline constexpr std::string_view kDipResultsFile = "zorv_dip_results.json";
inline constexpr size_t kDipWindowsKept = 50;
inline constexpr int64_t kDipMeasureDelaySecs = 7200;

// ---- Shared arithmetic helpers ----

// True when the Unix time can be shown as a calendar date and time.
bool in_calendar_range(int64_t unix_seconds);
// "%H:%M" of the UTC time of day; empty outside the calendar range.
std::string utc_hh_mm(int64_t unix_seconds);
// RFC 3339 in UTC, whole seconds, "+00:00"; empty outside the calendar range.
std::string utc_rfc3339_seconds(int64_t unix_seconds);
// Whole BTC, a point and the remaining sats as 8 digits ("0.00012345"), for amounts of 0 or more.
std::string dip_btc_text(int64_t sats);

// ---- Windows ----

struct DipWindow {
  int64_t opened = 0;  // Unix seconds; also the window's identity
  int64_t paid0 = 0;   // sats
  int64_t credit0 = 0;
  std::optional<int64_t> closed;
  std::optional<int64_t> ended;  // measured to
  int64_t paid1 = 0;             // 0 while ended is unknown
  int64_t credit1 = 0;
  bool pool_gap = false;
  bool interrupted = false;
  bool written = false;
  friend bool operator==(const DipWindow&, const DipWindow&) = default;
};

struct DipResults {
  std::vector<DipWindow> dips;  // oldest first
  std::optional<std::string> load_problem;
  bool dirty = false;
  bool save_failure_reported = false;
};

// The file at start-up; a missing file starts empty, an unreadable or invalid one is moved to
// a damaged copy ("{path}.bad-{UTC time}") and leaves a load problem text. Windows left open come
// back closed at now and marked interrupted. Never fails.
DipResults load_dip_results(int64_t now, const std::string& path = std::string(kDipResultsFile));
// Takes the load problem text, leaving none behind.
std::optional<std::string> take_dip_load_problem(DipResults& results);

// One engine cycle: opens, closes and measures windows and appends the DIP_RESULT records that
// are due. Totals that are not usable BTC amounts skip the whole update.
void dip_result_event(DipResults& results, int64_t now, bool window_open, double paid_btc,
                      double credit_btc, bool pool_ok, const AuditCallback& append);
// After the ledger closed a day: confirms and removes every written window measured before
// today's UTC start.
void confirm_dip_results(DipResults& results, int64_t now, const LedgerRow& day,
                         const AuditCallback& append);
// Writes the file when dirty; the first failure of the run gives a text, later ones none.
std::optional<std::string> save_dip_results(DipResults& results,
                                            const std::string& path = std::string(kDipResultsFile));

// The file's compact JSON text.
std::string dip_results_text(const DipResults& results);

// ---- Record texts ----

std::string dip_status_text(const DipWindow& window, std::string_view label);
std::string dip_result_text(const DipWindow& window, std::string_view label);
// The DIP_RESULT fields; the status is built with the label (the record uses "estimated").
Json dip_result_fields(const DipWindow& window, std::string_view label);
// The DIP_RESULT_CONFIRMED fields for the closed ledger day.
Json dip_confirmed_fields(const DipWindow& window, const LedgerRow& day);

}  // namespace zorv
