// The automation log: for each market whose AUTO mode the program runs, the spans during which
// its AUTO was armed and the seconds it was acting, over the last 30 days, kept in
// zorv_autolog.json; its weekly and monthly digests for the snapshot and the Monday weekly
// summary. Owned by the engine loop's task; nothing here locks.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"

namespace zorv {

inline constexpr std::string_view kAutologFile = "zorv_autolog.json";
inline constexpr size_t kAutologMaxSpans = 2000;
inline constexpr int64_t kAutologKeepSecs = 2592000;

struct MarketAutolog {
  std::vector<std::pair<int64_t, int64_t>> locks;  // (start, end); end 0 while open
  std::map<int64_t, int64_t> acting;               // UTC day -> seconds acting
  bool armed = false;                              // memory only
};

struct AutologState {
  std::map<std::string, MarketAutolog> markets;
  int64_t last_tick = 0;
  int64_t weekly_sent = 0;  // ISO year × 100 + ISO week
  bool dirty = false;
};

// The two flags of a market's AUTO status the log reads.
struct AutoFlags {
  std::string market;
  bool armed = false;
  bool acting = false;
};

// The file, or an empty log when it is missing or malformed.
AutologState load_autolog();
AutologState autolog_from_text(std::string_view text);
void autolog_tick(AutologState& state, int64_t now, const std::vector<AutoFlags>& markets);
// Writes the file through a temporary file when dirty; a failed write marks it dirty again.
void save_autolog(AutologState& state, int64_t now);
Json autolog_file_json(const AutologState& state, int64_t now);
Json market_autolog_summary(const AutologState& state, const std::string& name, int64_t now,
                            int64_t days);
void write_autolog(JsonTextWriter& w, const AutologState& state, int64_t now);
Json autolog_json(const AutologState& state, int64_t now);
// ISO year × 100 + ISO week of a calendar date.
int64_t iso_week_number(const CivilDate& date);
// The summary text on Monday from 08:00 local time, once per ISO week (stored before it goes).
std::optional<std::string> autolog_weekly_summary(AutologState& state, const LocalTime& local_now,
                                                  int64_t now,
                                                  const std::vector<std::string>& extra);

}  // namespace zorv
