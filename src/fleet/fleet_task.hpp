// The hub's poller: one task that once a second starts a poll of every due site (at most 8 at
// work at once, in the order they asked), reads this PC's own snapshot from memory and the
// others over https, and records each checked result in the fleet table. It also merges a
// changed zorv_fleet.json once a minute. The table's lock is held only for in-memory steps;
// no lock is held across a fetch.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/shared_cells.hpp"
#include "fleet/fleet_client.hpp"
#include "fleet/fleet_table.hpp"

namespace zorv {

inline constexpr int kFleetPollSlots = 8;

// A counting limiter for the polls: slots handed out in the order of asking.
class PollLimiter {
 public:
  explicit PollLimiter(int slots) : free_(slots) {}
  Task<void> acquire();
  void release();

 private:
  std::mutex mutex_;
  int free_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// Copies of the sites due at now, their rows marked in flight.
std::vector<FleetSite> due_fleet_sites(FleetTable& table, int64_t now);
void record_poll_result(FleetTable& table, const std::string& site_id, PollResult result,
                        int64_t now);
void clear_in_flight(FleetTable& table, const std::string& site_id);
// This PC's snapshot, cleaned: "no answer yet" for an empty text, "not JSON", "wrong shape".
std::expected<Json, PollFailure> read_own_snapshot(const SnapshotCell& cell);

struct FleetPollLinks {
  std::shared_ptr<FleetTable> table;
  std::shared_ptr<const SnapshotCell> snapshot;
  std::shared_ptr<PollLimiter> limiter;
  FleetClient client;
};
Task<void> fleet_site_poll(FleetSite site, FleetPollLinks links);
Task<void> fleet_task(std::shared_ptr<FleetTable> table,
                      std::shared_ptr<const SnapshotCell> snapshot);

// Builds the table from the site file and starts the task; none when the file was not read.
// The file's messages are warned about once.
std::shared_ptr<FleetTable> start_fleet(const std::optional<FleetFile>& file,
                                        std::shared_ptr<const SnapshotCell> snapshot);

}  // namespace zorv
