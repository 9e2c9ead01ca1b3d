// The GPU price radar's sources: the Akash GPU price list and the OctaSpace node list, read
// for prices only (no key, nothing rented), at most once per 900 s each, into per-card rows.
// The readers are pure; fetch_radar_prices runs on the price-watch task alone.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "intel/price_watch.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace zorv {

inline constexpr int64_t kRadarSpacingSeconds = 900;
// The radar's and the Packet list's answers are refused above this many bytes.
inline constexpr size_t kRadarMaxAnswerBytes = 2'000'000;
inline constexpr std::string_view kRadarWaitingText =
    "watch only · waiting for the first price list";

// One card on one market; prices in USD per GPU and hour.
struct RadarRow {
  std::optional<double> low;  // Akash: the list's minimum; OctaSpace: the lowest full price
  std::string model;
  std::string card;
  std::optional<std::string> machine;  // OctaSpace: the node with that lowest full price
  double price = 0;                    // the typical price
  uint32_t count = 0;
  RadarKind kind = RadarKind::Akash;
  bool operator==(const RadarRow&) const = default;  // NaN never equals
};

struct RadarSource {
  std::optional<int64_t> data_at;
  std::vector<RadarRow> rows;
  std::string status;
  int64_t last_try = 0;
  int64_t read_at = 0;
  RadarKind kind = RadarKind::Akash;
  bool operator==(const RadarSource&) const = default;
};

struct RadarState {
  std::vector<RadarSource> sources;  // Akash, then OctaSpace
  // When a profit-radar alert for (source, card) was last raised; in memory only.
  RadarAlertMemory alert_memory;
};

RadarState new_radar_state();

// True when the text holds a code point below 32 or from 127 to 159.
bool has_control_code_point(std::string_view text);

// A JSON text that, trimmed, is 1 to 80 bytes with no control character.
std::optional<std::string> json_clean_text(const Json& value);

struct RadarList {
  std::optional<int64_t> data_at;
  std::vector<RadarRow> rows;
};
// None: the answer is not a list of this source (or holds nothing usable).
std::optional<RadarList> parse_radar_lists(RadarKind kind, const Json& answer);

// The path of each source's list, after its host.
std::string radar_list_url(RadarKind kind);

// Refreshes every due source in place; failures become the source's status text and keep the
// rows and times of its last good read.
Task<void> fetch_radar_prices(RadarState& state, const HttpClient& client, int64_t now);

// The client's error text without the address it was sent to.
std::string error_without_url(std::string_view error, std::string_view url);

}  // namespace zorv
