// One site's stored snapshot reduced for the fleet answer: mode, kill switch and freeze, the
// day's money figures, one record per market, rig counts and at most 50 alarms. Missing or
// mistyped members give null or no alarm; nothing here fails. Pure functions, thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace zorv {

inline constexpr size_t kMaxSiteAlarms = 50;

// Appends {"kind", "text"} (the text cleaned and cut to 200 characters) unless 50 are there.
void add_site_alarm(Json& alarms, std::string_view kind, std::string_view text);
// A finite number of magnitude at most 1e15, as a floating-point value.
std::optional<double> sats_number(const Json* value);
// The SiteSummary of a role-filtered snapshot at now, for the given state word.
Json summarize_site(const Json& snapshot, std::string_view state_word, int64_t now);

}  // namespace zorv
