// The price-watch task: every 5 s it gives the radar sources and the Packet price list a
// chance to refresh (each under its own spacing) and publishes what it holds in one shared
// cell whose stamp is the change counter. The engine keeps one copy and takes it again only
// when the stamp moved, never waiting for the lock. Watch only: nothing here rents or buys.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/shared_cells.hpp"
#include "intel/packet_list.hpp"
#include "intel/radar_sources.hpp"
#include "platform/http_client.hpp"

namespace zorv {

// The shared record. Fields in the order they are compared.
struct PriceWatch {
  std::vector<RadarSource> radar_sources;
  bool packet_has_key = false;
  int64_t packet_read_at = 0;
  std::vector<PacketProduct> packet_products;
  std::string packet_status;
  bool operator==(const PriceWatch&) const = default;
};
// Its stamp counts the changes: 0 when created, plus 1 each time the task replaced the record.
using SharedPriceWatch = PublishedCell<PriceWatch>;

// The engine's copy.
struct PriceWatchView {
  RadarState radar;  // the alert memory is the engine's own
  std::vector<PacketProduct> packet_products;
  std::string packet_status;
  int64_t packet_read_at = 0;
  bool packet_has_key = false;
  std::shared_ptr<SharedPriceWatch> shared = std::make_shared<SharedPriceWatch>();
  uint64_t changes_seen = 0;
};

// Builds the task's state and the shared record from ZORV_PACKET_API_KEY, and spawns the task
// unless a sandbox switch (ZORV_SIM_API, ZORV_SIM_START_MS) is present; never waits for a fetch.
PriceWatchView start_watch(SharedHttpClient client);

// The shared record and the engine's first copy, without starting anything.
PriceWatchView new_price_watch(const RadarState& radar, const PacketWatch& packet);

// Both fetches at once on the calling task; completes when both have. Each leaves its outcome
// in the state it was handed.
Task<void> join_price_fetches(RadarState& radar, PacketWatch& packet, const HttpClient& client,
                              int64_t now);

// Publishes the task's state when it differs from the shared record; true when it did.
bool publish_price_watch(SharedPriceWatch& shared, const RadarState& radar,
                         const PacketWatch& packet);

// One turn: the fetches, then the publish.
Task<void> price_watch_turn(RadarState& radar, PacketWatch& packet, const HttpClient& client,
                            SharedPriceWatch& shared, int64_t now);

// Runs for ever: a turn, then 5 s of sleep.
Task<void> watch_task(SharedHttpClient client, RadarState radar, PacketWatch packet,
                      std::shared_ptr<SharedPriceWatch> shared);

// Copies the shared record into the view when the lock is free and the counter moved; true
// when it copied. The alert memory is kept.
bool refresh_shared_copy(PriceWatchView& view);

}  // namespace zorv
