// Sandbox switches of this build: cycle limit, pace, stand-in base and the outbound rewrite
// (declared in platform/http_client.hpp), plus the once-built page values and zone name.
// Thread-safe: once-built values use one-time initialisation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace zorv {

// Counts the cycle just finished; true once ZORV_SIM_CYCLES (re-read each call) is reached.
bool sim_cycles_done();
// ZORV_SIM_PACE_MS, at most 60000; 0 when absent or no number. Built once.
uint64_t sim_pace_ms();
// ZORV_SIM_API when it begins "http://127.0.0.1:"; built once.
const std::optional<std::string>& sim_api_base();
// Tests that serve their own stand-in set ZORV_SIM_API and then call this.
void reset_sim_api_base_for_tests();

// The pure rules behind the switches.
uint64_t sim_pace_from(const std::optional<std::string>& text);
bool sim_limit_reached(uint64_t cycles_done, const std::optional<std::string>& text);
std::optional<std::string> sim_base_from(const std::optional<std::string>& text);
// The rewrite rule against a given base (used by rewrite_outbound_url and by tests).
std::string rewrite_url_with_base(std::string_view url, const std::optional<std::string>& base);

// The embedded dashboard page, its gzip copy (level 9, no name or time) and its FNV-1a tag >> 11.
std::string_view dashboard_page();
const std::optional<std::string>& gzip_dashboard_page();
uint64_t dashboard_page_tag();
// Exposed for tests: the gzip stream and tag of any bytes.
std::optional<std::string> gzip_bytes(std::string_view bytes);
uint64_t fnv1a_tag(std::string_view bytes);

// The Windows time-zone name from "tzutil /g"; empty when tzutil cannot be started. Elsewhere
// always empty and nothing is started: the zone is read the local way (local_zone_abbreviation).
const std::string& windows_time_zone();
// The cleaning applied to tzutil's output: trim, drop trailing "_dstoff" repetitions.
std::string clean_zone_name(std::string_view output);

}  // namespace zorv
