#include "gpu/clore/clore_agent.hpp"

#include "core/clock.hpp"
#include "market/day_books.hpp"
#include "platform/time.hpp"

namespace zorv {

CloreAgent load_clore_agent() {
  CloreAgent agent;
  static_cast<CloreSettings&>(agent) = load_clore_settings();
  const UtcTime now = now_utc();
  agent.memory = load_clore_memory(now.sec);
  agent.bandit_rng = headroom_seed(now.sec, now.nsec);
  return agent;
}

bool clore_holds_rentals(const CloreAgent& agent) {
  const CloreMemory& m = agent.memory;
  return agent.api_key.has_value() &&
         (!m.own.empty() || !m.pending.empty() || !agent.rent.stops_sent.empty() ||
          m.distrust_reason.has_value() || (!m.claims.empty() && !m.reconciled_since_start));
}

void lend_clore_memory(GpuCommon& gpu, CloreVenue& venue, CloreMemory& memory) {
  if (venue.intel_changed) {
    memory.delivery = gpu.delivery;
    memory.intel_changed = true;
    venue.intel_changed = false;
  }
  gpu.delivery = memory.delivery;
  venue.realisation = memory.delivery;
  venue.day = memory.books.day;
  venue.charged = memory.books.charged;
  venue.credited = memory.books.credited;
  venue.day_rentals = memory.books.rentals;
  venue.worker_seen = memory.worker_seen;
  venue.profiles.clear();
  for (const auto& [server, sighting] : memory.rivals)
    venue.profiles.push_back(CloreServerProfile{server, sighting.wars});
  venue.rival_brackets.clear();
  for (const auto& [server, record] : memory.rival_records)
    venue.rival_brackets.push_back(record.countered);
  venue.bandit = memory.bandit;
  venue.rival_records = memory.rival_records;
  for (VenueEventEntry& e : memory.events)
    push_venue_event(venue, e.at, std::move(e.text), e.urgent);
  memory.events.clear();
}

double clore_loss_cap_day(const CloreVenue& venue, std::string_view coin, int64_t now,
                          bool pool_is_kryptex) {
  const CreditDayBook book{.day = venue.day,
                           .credited = venue.credited,
                           .cost = venue.charged,
                           .worker_seen = venue.worker_seen};
  return clore_day_figure(book, utc_day(now), pool_is_kryptex, coin == "AUTO");
}

}  // namespace zorv
