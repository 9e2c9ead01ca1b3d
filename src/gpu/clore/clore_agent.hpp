// The Clore agent's acting record: its settings with the key, the memory of its orders and of
// what it learned, and the bidding war's random state; and how that memory shows in the Clore
// block the watch task publishes. Belongs to the GPU-venue task alone; no locking.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "gpu/clore/clore_guard_memory.hpp"
#include "gpu/clore/clore_market.hpp"
#include "gpu/clore/clore_settings.hpp"
#include "gpu/clore/clore_state.hpp"
#include "gpu/clore/clore_venue.hpp"

namespace zorv {

// A stop Clore confirmed while a read of the orders may still list the order: what it is sent
// again with, and what is said once the orders no longer list it.
struct CloreStopSent {
  int64_t at = 0;    // when it was last sent
  int64_t pass = 0;  // the clock reading of the pass that last sent it
  std::string why;
  std::string done_text;
  bool alert = false;
  std::string audit_note;  // of the last send, while the audit log fails
  bool waiting_noted = false;
};

// What auto-rent and the watch task's stops keep between passes; nothing is saved.
struct CloreRentMarks {
  std::optional<double> clore_balance;  // BTC; none when the last read failed
  int64_t clore_balance_read_at = 0;
  int64_t funds_note_at = 0;
  bool kill_stop_done = false;
  int64_t kill_read_at = 0;
  std::set<int64_t> kill_stopped_servers;       // servers whose order the kill switch stopped
  std::map<int64_t, CloreStopSent> stops_sent;  // order -> its stop, until no read lists it
  int64_t kill_note_at = 0;
  bool others_noted = false;
  bool fp8_stop_done = false;
  int64_t fp8_read_at = 0;
  int64_t watchdog_read_at = 0;
  std::optional<double> clore_worker_rate;  // H/s
  std::map<int64_t, int64_t> mining_since;  // order -> first seen mining
  int64_t worker_missing_day = 0;
  // Real-time pauses: before each write and balance read, and before a retry at Clore's
  // minimum (Clore takes one create a 5 s).
  std::chrono::nanoseconds write_pause = std::chrono::milliseconds(1100);
  std::chrono::nanoseconds create_gap = std::chrono::seconds(5);
};

struct CloreAgent : CloreSettings {
  CloreMemory memory;
  CloreMarket market;
  CloreGuardMemory guard;
  uint64_t bandit_rng = 1;  // the headroom choice's random state
  CloreRentMarks rent;

  // New settings; the memory stays as it is.
  CloreAgent& operator=(const CloreSettings& settings) {
    static_cast<CloreSettings&>(*this) = settings;
    return *this;
  }
};

// The settings, the memory files read (a plain template file sealed on the way) and the random
// state seeded from the clock.
CloreAgent load_clore_agent();

// A Clore API key is set and the memory holds orders or requests of the program's, is being
// rebuilt, or holds claims not yet matched against a read of the account's orders; or a stop
// waits for the orders to stop listing its order.
bool clore_holds_rentals(const CloreAgent& agent);

// Carries what the memory holds into the published block: the learned delivery factors (a
// factor the watch task learned goes into the memory first), the day books, the rival
// profiles, the headroom learner, and the memory's new events, which move into the block's
// recent events.
void lend_clore_memory(GpuCommon& gpu, CloreVenue& venue, CloreMemory& memory);

// Clore's share of today's result across markets, BTC (credit counted only where it can be
// checked, the charge always).
double clore_loss_cap_day(const CloreVenue& venue, std::string_view coin, int64_t now,
                          bool pool_is_kryptex);

}  // namespace zorv
