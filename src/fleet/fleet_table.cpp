/*
 * Keeps the poll state of the sites and derives from it what a viewer is shown. A row stores only
 * facts, such as times, the last failure and the last document; its state is worked out from them
 * at each read, so it ages without anyone writing to it. Functions that take the table lock it
 * themselves, so they must not be called with its lock held. Those that take a row rely on the
 * caller's lock.
 */
#include "fleet/fleet_table.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "core/settings.hpp"

namespace zorv {

namespace {

FleetSiteRow fresh_row(const FleetSite& site) {
  FleetSiteRow row;
  row.site = site;
  return row;
}

// The name is left out on purpose of this comparison: a renamed site is still the same place,
// while another address or key makes the old answers meaningless.
bool same_place(const FleetSite& a, const FleetSite& b) {
  return a.url == b.url && a.key_setting == b.key_setting && a.self == b.self;
}

}  // namespace

std::string_view site_state_word(SiteState state) {
  switch (state) {
    case SiteState::kOk:
      return "ok";
    case SiteState::kStale:
      return "stale";
    case SiteState::kSiteFrozen:
      return "site_frozen";
    case SiteState::kKeyRejected:
      return "key_rejected";
    case SiteState::kUnreachable:
      return "unreachable";
    case SiteState::kError:
      return "error";
    case SiteState::kStarting:
      return "starting";
  }
  return "error";
}

// Missing numbers take the fallback and then pass the same bounds as given ones. Two values also
// depend on others: down_secs is never below stale_secs, or a failing site would skip the stale
// state, and the timeout ends at least a second before the next poll. Bounded values of 15 for
// poll and 20 for timeout give 14000 ms.
FleetTiming fleet_timing_from(
    const std::function<std::optional<double>(std::string_view name)>& number) {
  auto bounded = [&](std::string_view name, double fallback) {
    return clamp_to_setting_bounds(name, number(name).value_or(fallback));
  };
  FleetTiming t;
  const double poll = bounded("ZORV_FLEET_POLL_SECS", 15);
  const double stale = bounded("ZORV_FLEET_STALE_SECS", 90);
  t.poll_secs = std::llround(poll);
  t.focus_secs = std::llround(bounded("ZORV_FLEET_FOCUS_SECS", 5));
  t.stale_secs = std::llround(stale);
  t.down_secs = std::llround(std::max(bounded("ZORV_FLEET_DOWN_SECS", 600), stale));
  const double timeout = std::min(bounded("ZORV_FLEET_TIMEOUT_SECS", 8), poll - 1);
  t.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::floor(timeout * 1000)));
  return t;
}

FleetTiming read_fleet_timing() { return fleet_timing_from(read_env_number); }

// No lock is taken, as nobody else holds the new table yet.
std::shared_ptr<FleetTable> fleet_timing(const FleetFile& file) {
  auto table = std::make_shared<FleetTable>();
  table->timing = read_fleet_timing();
  for (const auto& site : file.sites) table->rows.push_back(fresh_row(site));
  table->messages = file.messages;
  return table;
}

FleetTiming fleet_poll_settings(const FleetTable& table) {
  std::shared_lock lock(table.mutex);
  return table.timing;
}

void merge_site_list(FleetTable& table, const FleetFile& file) {
  std::unique_lock lock(table.mutex);
  std::map<std::string, FleetSiteRow> old;
  // Rows are moved out, so table.rows holds emptied entries until it is replaced below; the unique
  // lock must cover the whole span.
  for (auto& row : table.rows) old.insert_or_assign(row.site.id, std::move(row));
  std::vector<FleetSiteRow> rows;
  rows.reserve(file.sites.size());
  for (const auto& site : file.sites) {
    auto it = old.find(site.id);
    if (it != old.end() && same_place(it->second.site, site)) {
      FleetSiteRow kept = std::move(it->second);
      // Takes over the new entry, and with it a changed name.
      kept.site = site;
      rows.push_back(std::move(kept));
      old.erase(it);
    } else {
      rows.push_back(fresh_row(site));
    }
  }
  table.rows = std::move(rows);
  table.messages = file.messages;
}

// The order of the tests is the rule. A rejected key or an error shows at once, and a frozen site
// comes before any age. Other failures are forgiven while the last good answer is recent: with 90
// and 600 seconds, an age of 60 is still ok, 300 is stale with the failure's text, and 601 is
// unreachable.
std::pair<SiteState, std::optional<std::string>> site_state_of_row(const FleetSiteRow& row,
                                                                   int64_t now,
                                                                   const FleetTiming& timing) {
  using R = std::pair<SiteState, std::optional<std::string>>;
  if (!row.has_result) return R{SiteState::kStarting, std::nullopt};
  if (row.failure &&
      (row.failure->state == SiteState::kKeyRejected || row.failure->state == SiteState::kError))
    return R{row.failure->state, row.failure->text};
  if (row.frozen) return R{SiteState::kSiteFrozen, std::string("ZORV on this PC is not updating")};
  const std::optional<int64_t> age =
      row.last_ok_at ? std::optional<int64_t>(now - *row.last_ok_at) : std::nullopt;
  if (row.failure) {
    if (age && *age <= timing.down_secs) {
      if (*age <= timing.stale_secs) return R{SiteState::kOk, std::nullopt};
      return R{SiteState::kStale, row.failure->text};
    }
    return R{SiteState::kUnreachable, row.failure->text};
  }
  if (!age) return R{SiteState::kUnreachable, std::string("no answer yet")};
  if (*age > timing.down_secs)
    return R{SiteState::kUnreachable, std::string("no good answer for a long time")};
  if (*age > timing.stale_secs) return R{SiteState::kStale, std::nullopt};
  return R{SiteState::kOk, std::nullopt};
}

// No list at all means every site; an empty list means none.
bool viewer_may_see_site(const KeyIdentity& viewer, std::string_view site_id) {
  if (!viewer.sites) return true;
  return std::ranges::any_of(*viewer.sites,
                             [&](const std::string& s) { return s == site_id || s == "*"; });
}

FleetRowsView fleet_rows_view(const FleetTable& table, const KeyIdentity& viewer, int64_t now) {
  std::shared_lock lock(table.mutex);
  FleetRowsView view;
  view.timing = table.timing;
  for (const auto& row : table.rows) {
    // Counts the rows already shown, so sites hidden from the viewer don't use up places.
    if (view.rows.size() >= kMaxFleetSites) break;
    if (!viewer_may_see_site(viewer, row.site.id)) continue;
    FleetRowView v;
    v.id = row.site.id;
    v.name = row.site.name;
    std::tie(v.state, v.reason) = site_state_of_row(row, now, table.timing);
    if (row.last_ok_at) v.last_ok_age = std::max<int64_t>(0, now - *row.last_ok_at);
    // Not held at zero, unlike last_ok_age: a negative value shows that the site's clock runs
    // ahead.
    if (row.site_ts) v.site_age = now - *row.site_ts;
    // In the other states the document is withheld even if the row still has one. Only the pointer
    // is copied, so the view stays valid after the lock is released.
    if (v.state == SiteState::kOk || v.state == SiteState::kStale ||
        v.state == SiteState::kSiteFrozen)
      v.snapshot = row.snapshot;
    view.rows.push_back(std::move(v));
  }
  return view;
}

}  // namespace zorv
