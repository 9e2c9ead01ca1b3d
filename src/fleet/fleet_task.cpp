/*
 * Runs the polling: one endless task wakes every second, picks the sites that are due and starts a
 * separate coroutine for each. Such a poll waits for a slot in the limiter, fetches the answer
 * over the network or from this process's own snapshot, checks it and writes the outcome into the
 * shared table. The in_flight flag set when a site is picked keeps it from being picked again
 * until its result is recorded or the flag is cleared. No table lock is held across a co_await.
 */
#include "fleet/fleet_task.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <exception>

#include "core/clock.hpp"
#include "core/envfile.hpp"
#include "core/events_log.hpp"
#include "fleet/fleet_sites.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr std::chrono::milliseconds kLimiterRetry{20};
constexpr int64_t kFileCheckSecs = 60;
const std::string kSettingsPath = "./" + std::string(kEnvFileName);

// Time and size together tell whether the file changed. A missing file has no stamp, so its
// appearing or vanishing counts as a change too.
struct FileStamp {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> fleet_file_stamp() {
  struct stat st {};
  if (::stat(std::string(kFleetFileName).c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_size)};
}

// The caller must hold the table's lock for as long as it uses the pointer, since merge_site_list
// replaces the rows.
FleetSiteRow* row_of(FleetTable& table, const std::string& site_id) {
  for (auto& row : table.rows)
    if (row.site.id == site_id) return &row;
  return nullptr;
}

Task<std::expected<Json, PollFailure>> poll_answer(const FleetSite& site,
                                                   const FleetPollLinks& links) {
  // The own site needs neither key nor address, so it leaves before both checks.
  if (site.self) co_return read_own_snapshot(*links.snapshot);
  std::optional<std::string> setting = site.key_setting;
  // Reading the key may touch the settings file, so it goes through run_blocking. It happens at
  // each poll, which lets a changed key take effect without a restart.
  auto lookup = [setting]() -> std::optional<std::string> {
    if (!setting) return std::nullopt;
    return read_site_key(*setting, kSettingsPath);
  };
  const std::optional<std::string> key = co_await run_blocking(lookup);
  if (!key) co_return std::unexpected(poll_failure("no key set"));
  std::optional<OutboundUrl> url = site_status_url(site.url);
  if (!url) co_return std::unexpected(poll_failure("address refused"));
  const FleetClient& client = links.client;
  OutboundUrl address = std::move(*url);
  std::string bearer = *key;
  auto answer = co_await fetch_site_status_in_time(client, std::move(address), std::move(bearer));
  co_return answer;
}

}  // namespace

// Slots are given in ticket order. With two free slots, tickets 0 and 1 enter and 2 waits until
// free_ rises again. serving_ moves on only when the ticket's holder enters, so a drawn ticket
// must be waited out or all later ones would stall. The mutex is released before each sleep.
Task<void> PollLimiter::acquire() {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ticket == serving_ && free_ > 0) {
        --free_;
        ++serving_;
        co_return;
      }
    }
    co_await sleep_real(kLimiterRetry);
  }
}

// Leaves serving_ alone; the next waiter notices the slot at its next retry. Call it once per
// acquire, or more polls than planned could run at once.
void PollLimiter::release() {
  std::lock_guard lock(mutex_);
  ++free_;
}

std::vector<FleetSite> due_fleet_sites(FleetTable& table, int64_t now) {
  std::unique_lock lock(table.mutex);
  std::vector<FleetSite> due;
  for (auto& row : table.rows) {
    // The smaller value is used, so a focus setting longer than the normal interval can't slow a
    // site down.
    const int64_t interval = row.focus_until > now
                                 ? std::min(table.timing.focus_secs, table.timing.poll_secs)
                                 : table.timing.poll_secs;
    if (row.in_flight || (row.last_poll_at && now - *row.last_poll_at < interval)) continue;
    // Marked under the same lock as the test, so two callers can't both pick the site. The site is
    // copied out, and the poll works without the lock.
    row.in_flight = true;
    row.last_poll_at = now;
    due.push_back(row.site);
  }
  return due;
}

void record_poll_result(FleetTable& table, const std::string& site_id, PollResult result,
                        int64_t now) {
  std::unique_lock lock(table.mutex);
  FleetSiteRow* row = row_of(table, site_id);
  // The site may have left the list while its poll ran; the result is then dropped.
  if (!row) return;
  row->has_result = true;
  row->in_flight = false;
  // Overwrites the start time, so the next interval counts from the end of the poll.
  row->last_poll_at = now;
  if (result.failure) {
    // A rejected key discards the stored document. Other failures keep it, because the row may
    // still count as ok or stale for a while.
    if (result.failure->state == SiteState::kKeyRejected) row->snapshot.reset();
    row->failure = std::move(result.failure);
    row->frozen = false;
    return;
  }
  row->site_ts = result.site_ts;
  row->failure.reset();
  row->frozen = result.frozen;
  // A frozen answer is stored but is not a good one: last_ok_at stays, and the row's age keeps
  // growing.
  if (!result.frozen) row->last_ok_at = now;
  row->snapshot = std::move(result.document);
}

// For a poll that ended without a result. has_result is untouched, so a site that has not answered
// before still shows as starting.
void clear_in_flight(FleetTable& table, const std::string& site_id) {
  std::unique_lock lock(table.mutex);
  if (FleetSiteRow* row = row_of(table, site_id)) row->in_flight = false;
}

std::expected<Json, PollFailure> read_own_snapshot(const SnapshotCell& cell) {
  const std::string text = cell.get();
  // Only JSON's own blanks, as in a site's answer: a vertical tab before the document is no
  // blank there, so it is none here either.
  if (text.find_first_not_of(" \t\n\r") == std::string::npos)
    return std::unexpected(poll_failure("no answer yet"));
  auto document = parse_json(text);
  if (!document) return std::unexpected(poll_failure("not JSON"));
  clean_answer_value(*document);
  if (!usable_status_ts(*document)) return std::unexpected(poll_failure("wrong shape"));
  return std::move(*document);
}

// Both parameters are taken by value because the coroutine outlives the loop that starts it.
Task<void> fleet_site_poll(FleetSite site, FleetPollLinks links) {
  co_await links.limiter->acquire();
  std::optional<PollResult> result;
  try {
    auto answer = co_await poll_answer(site, links);
    const int64_t now = now_unix();
    const FleetTiming timing = fleet_poll_settings(*links.table);
    result = check_site_clock(std::move(answer), now, timing.stale_secs);
  } catch (const std::exception&) {
    // One site's fault never ends the fleet view; the site is polled again when due.
  }
  // Whatever happened in the try block, the row must leave in_flight here; otherwise the site
  // would not be picked again.
  if (result)
    record_poll_result(*links.table, site.id, std::move(*result), now_unix());
  else
    clear_in_flight(*links.table, site.id);
  links.limiter->release();
}

Task<void> fleet_task(std::shared_ptr<FleetTable> table,
                      std::shared_ptr<const SnapshotCell> snapshot) {
  const FleetTiming timing = fleet_poll_settings(*table);
  auto client = pelkat_fleet_user_agent(timing.timeout);
  if (!client) {
    // The message is all the operator gets in this case: no site is polled and the rows stay at
    // starting.
    std::unique_lock lock(table->mutex);
    table->messages.push_back("PELKAT Fleet: could not start the connection");
    co_return;
  }
  FleetPollLinks links{table, std::move(snapshot), std::make_shared<PollLimiter>(kFleetPollSlots),
                       std::move(*client)};
  std::optional<FileStamp> stamp = fleet_file_stamp();
  int64_t last_check = now_unix();
  for (;;) {
    const int64_t now = now_unix();
    if (now - last_check >= kFileCheckSecs) {
      last_check = now;
      const std::optional<FileStamp> fresh = fleet_file_stamp();
      if (fresh != stamp) {
        // Remembered before loading, so a file that can't be read is tried once per change, and
        // the present rows stay in use.
        stamp = fresh;
        if (auto file = load_fleet_file(".")) merge_site_list(*table, *file);
      }
    }
    for (auto& site : due_fleet_sites(*table, now))
      spawn_task(fleet_site_poll(std::move(site), links), "fleet-poll");
    // Real time even under the simulated clock: the fleet never moves the engine's clock.
    co_await sleep_real(std::chrono::seconds(1));
  }
}

std::shared_ptr<FleetTable> start_fleet(const std::optional<FleetFile>& file,
                                        std::shared_ptr<const SnapshotCell> snapshot) {
  if (!file) return nullptr;
  std::shared_ptr<FleetTable> table = fleet_timing(*file);
  std::vector<std::string> messages;
  {
    // Copied under the lock so that the warnings are written without holding it.
    std::shared_lock lock(table->mutex);
    messages = table->messages;
  }
  for (const auto& message : messages) warn_line(fmt::format("PELKAT Fleet: {}", message));
  spawn_task(fleet_task(table, std::move(snapshot)), "fleet");
  return table;
}

}  // namespace zorv
