// The Braiins bid manager's settings (read once at start from the environment), its day's
// counters and pending placement in zorv_braiins_state.json, and the reader of one bid object of
// the Braiins API. Plain functions; the record belongs to the engine loop alone.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "platform/json.hpp"
#include "venues/braiins/braiins_venue.hpp"

namespace zorv {

inline constexpr const char* kBraiinsStateFile = "zorv_braiins_state.json";

// "stratum+tcp://{host}:{port}" of the shared pool settings, empty without a pool host.
std::string braiins_default_pool_url(const TradingLimits& limits);
// The pool user's part before its first "." and ".BraiinsWorker1"; the whole user without a ".".
std::string braiins_default_worker(std::string_view pool_user);

// The settings, today's counters from the state file (none of another day) and a pending
// placement of any day. Never fails: a state file that cannot be read holds new bids until the
// audit chain rebuilds the day (venue_memory.hpp); a pending placement in it that cannot be read
// halts new bids with a reason instead.
BraiinsSettings load_braiins_settings(const std::string& default_pool_url,
                                      const std::string& default_worker);
// With the defaults of the shared pool settings.
BraiinsSettings load_braiins_settings();
// The settings alone (no state file), for reports that look without running anything.
BraiinsSettings read_braiins_settings(const std::string& default_pool_url,
                                      const std::string& default_worker);
BraiinsSettings read_braiins_settings();
// The memory guard's view of the state file; each tick while it is held, recheck_braiins_memory.
VenueMemoryHooks braiins_memory_hooks(BraiinsSettings& settings);
void recheck_braiins_memory(BraiinsSettings& settings, int64_t now);

// The state file's compact text: day, last_cut, live (the live bids, only while there are any),
// pending (only while one exists), placed, raises, spent_sat.
std::string braiins_state_text(const BraiinsSettings& settings);
std::expected<void, std::string> save_braiins_state(const BraiinsSettings& settings);

// The market's rules from a GET /spot/settings answer (its MarketSettings); figures that do not
// read keep the built-in ones. None when the answer is no object.
std::optional<BraiinsSpotRules> parse_braiins_spot_rules(const Json& answer);

// One item of a bids listing or a bid's detail: {"bid": {...}, "state_estimate": {...}, ...};
// none without an object "bid" holding a text "id".
std::optional<BraiinsBid> parse_braiins_bid(const Json& item);
// A sats figure: a JSON number (a fraction rounded half away from zero) or a decimal integer
// text; none otherwise.
std::optional<int64_t> braiins_sats(const Json* value);
// An optional sign and digits within the signed 64-bit range.
std::optional<int64_t> decimal_i64(std::string_view text);
// A JSON integer, or a text read by decimal_i64.
std::optional<int64_t> json_integer_or_text(const Json* value);

}  // namespace zorv
