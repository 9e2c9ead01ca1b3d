// The AUTO status every venue that acts on its own keeps: waiting, armed or acting, with a plain
// reason. A venue arms only after its best offer cleared its minimum margin on a number of
// distinct fresh readings in a row. Plain record and pure functions; not shared between threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace zorv {

inline constexpr uint32_t kAutoStreakCap = 1000;

struct AutoStatus {
  bool offer = false;
  double best_margin = 0;  // fraction
  std::string reason;      // empty until the first update
  int64_t last_reading = 0;
  bool has_last_reading = false;
  double min_margin = 0;  // fraction
  uint32_t streak = 0;
  uint32_t needed = 1;
  bool armed = false;
  bool acting = false;  // set by the venue while something it placed runs
};

// One reading; true when the armed flag changed.
bool auto_offer_reason(AutoStatus& status, std::string_view venue, bool offer, double best_margin,
                       int64_t reading, bool fresh, double min_margin, uint32_t needed);
// "waiting", "armed" or "acting".
std::string_view auto_state_word(const AutoStatus& status);
// "AUTO: {state} - {reason}".
std::string auto_status_line(const AutoStatus& status);
// The line with "waiting", or none while armed.
std::optional<std::string> auto_waiting_line(const AutoStatus& status);
void write_auto_status(JsonTextWriter& w, const AutoStatus& status);
Json auto_status_json(const AutoStatus& status);

}  // namespace zorv
