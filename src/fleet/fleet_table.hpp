// The hub's poll state of every fleet site: one row per site behind one read-write lock, the
// five timing values, the merge of a re-read site list, the state rule and the rows view the
// dashboard's fleet endpoints read. Every holder of the lock does in-memory work only; stored
// snapshot documents are never changed once stored (shared, freed with their last holder).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/fleet_sites.hpp"
#include "pelkat/pelkat_keycheck.hpp"

namespace zorv {

struct FleetTiming {
  int64_t poll_secs = 15;
  int64_t focus_secs = 5;
  int64_t stale_secs = 90;
  int64_t down_secs = 600;
  std::chrono::milliseconds timeout{8000};
};

enum class SiteState { kOk, kStale, kSiteFrozen, kKeyRejected, kUnreachable, kError, kStarting };

std::string_view site_state_word(SiteState state);

struct PollFailure {
  std::string text;                     // one of the poll's fixed failure texts
  SiteState state = SiteState::kError;  // key_rejected, unreachable or error
};

struct FleetSiteRow {
  std::optional<int64_t> last_poll_at;
  std::optional<int64_t> last_ok_at;
  std::optional<int64_t> site_ts;
  FleetSite site;
  std::optional<PollFailure> failure;
  std::shared_ptr<const Json> snapshot;
  int64_t focus_until = 0;
  bool has_result = false;
  bool in_flight = false;
  bool frozen = false;
};

struct FleetTable {
  mutable std::shared_mutex mutex;
  std::vector<FleetSiteRow> rows;
  std::vector<std::string> messages;
  FleetTiming timing;
};

struct FleetRowView {
  std::string id;
  std::string name;
  SiteState state = SiteState::kStarting;
  std::optional<std::string> reason;
  std::optional<int64_t> last_ok_age;
  std::optional<int64_t> site_age;
  std::shared_ptr<const Json> snapshot;
};

struct FleetRowsView {
  std::vector<FleetRowView> rows;
  FleetTiming timing;
};

// The five ZORV_FLEET_*_SECS settings, defaulted, clamped and rounded.
FleetTiming read_fleet_timing();
// The same from each setting's number as given (none when unset or not a number).
FleetTiming fleet_timing_from(
    const std::function<std::optional<double>(std::string_view name)>& number);
// A new table: the timing, one fresh row per site in file order, the file's messages.
std::shared_ptr<FleetTable> fleet_timing(const FleetFile& file);
FleetTiming fleet_poll_settings(const FleetTable& table);
// Applies a re-read site list: a site whose url, key setting and self flag are unchanged keeps
// its poll state (a new name shows at once); every other site starts afresh.
void merge_site_list(FleetTable& table, const FleetFile& file);
std::pair<SiteState, std::optional<std::string>> site_state_of_row(const FleetSiteRow& row,
                                                                   int64_t now,
                                                                   const FleetTiming& timing);
// Whether a key's site list lets its holder see the site.
bool viewer_may_see_site(const KeyIdentity& viewer, std::string_view site_id);
// At most 64 rows the viewer may see, with their state worked out at now.
FleetRowsView fleet_rows_view(const FleetTable& table, const KeyIdentity& viewer, int64_t now);

}  // namespace zorv
