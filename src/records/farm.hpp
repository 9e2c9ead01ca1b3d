// Pool-farm credit: what the operator's own rigs, mining to the same Kryptex account, earn.
// The farm pass hands accrue_farm_credit the farm's rate in sats a day; the credit is booked pro
// rata into per-UTC-day buckets (at most 31) and kept with the rate and the booking time in
// zorv_farm.json. The state belongs to one task; nothing here locks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zorv {

inline constexpr std::string_view kFarmFile = "zorv_farm.json";
inline constexpr size_t kFarmMaxDays = 31;
inline constexpr size_t kFarmMaxWorkers = 64;
// A booking after a gap credits at most this much of it.
inline constexpr int64_t kFarmMaxCatchUpSecs = 600;

struct FarmWorker {
  std::string coin;    // the pool's coin key: 2 to 8 digits and lower-case letters
  std::string worker;  // 1 to 64 of A-Z a-z 0-9 - . _
};

struct FarmWorkerReading {
  std::optional<double> hashrate;  // H/s; none when the pool does not list the worker
  std::string coin;
  std::string name;
  bool valued = false;
};

struct FarmDayCredit {
  int64_t day = 0;  // UTC day number
  double sats = 0;
};

struct FarmState {
  std::vector<FarmWorker> workers;
  std::vector<FarmWorkerReading> readings;
  std::vector<FarmDayCredit> days;  // oldest first, strictly increasing days
  std::string note;                 // why nothing is being credited; empty when all is well
  double rate_sats_day = 0;
  int64_t read_at = 0;    // memory only
  int64_t credit_at = 0;  // booked up to here; 0 means never
  double before_sats = 0;
  bool dirty = false;  // booked since the last good write
};

// The workers of a ZORV_FARM_WORKERS value; malformed and repeated pairs are skipped.
std::vector<FarmWorker> parse_farm_workers(std::string_view value);
// The file's rate, buckets and booking time; a missing or malformed file starts afresh.
FarmState farm_from_text(std::string_view text);
// The file, ZORV_FARM_WORKERS and ZORV_FARM_BEFORE_SATS.
FarmState load_farm();
// Books the time since the last booking (at most the last 600 s) at the old rate, split at UTC
// midnights, then takes the new rate (0 when none or out of range).
void accrue_farm_credit(FarmState& state, int64_t now, std::optional<double> new_rate);
Json farm_file_json(const FarmState& state);
// Writes the file through a temporary file when dirty; a failed write marks it dirty again.
void save_farm(FarmState& state);
// The credit earned since the last booking that is not booked yet (today's part, at most 600 s).
double farm_pending_sats(const FarmState& state, int64_t now);
// Sum of the buckets with today - span < day <= today.
double farm_days_sats(const FarmState& state, int64_t today, int64_t span);
// The whole farm in sats: the rigs' credit today and over the last 7 and 30 days (each with the
// part not booked yet), today's trading result of every market and the day's total with it,
// and everything so far (the verified trading result, every booked day, the unbooked part and
// what came before the books).
struct FarmFigures {
  double rigs_today = 0;
  double rigs_week = 0;
  double rigs_month = 0;
  double trading = 0;
  double today_total = 0;
  double whole = 0;
};
FarmFigures farm_figures(const FarmState& state, int64_t now, double trading_today_btc,
                         double verified_pnl_btc);
// The snapshot's farm block; trading_today_sats is today's result of every market, in sats.
void write_farm(JsonTextWriter& w, const FarmState& state, int64_t now, double trading_today_sats);
Json farm_json(const FarmState& state, int64_t now, double trading_today_sats);
// One part per reading, joined with " · ".
std::string farm_status_text(const FarmState& state);
std::string hashrate_text(double hs);

}  // namespace zorv
