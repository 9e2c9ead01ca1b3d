// The one pace every venue client sends through: each venue's published request limits, by
// endpoint, and the send that keeps them. A request waits for its endpoint's next slot (and for
// the venue-wide limit the endpoint also counts against) on the program clock, so a simulated
// run moves its clock forward instead of sleeping. A slow-down answer (HTTP 429, or a venue's own
// rate-limit code) holds the endpoint for the time the answer asks (Retry-After, else a back-off)
// and the request goes again within the pace when it only reads or ends exposure; what adds
// exposure is never sent again here, its answer stays what the answer classes make it.
// Thread-safe: the pace is process-wide (platform/request_pace.hpp).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/runtime.hpp"

namespace zorv {

enum class VenueEndpoint : uint8_t {
  kNiceHash,
  kBraiinsAccount,
  kBraiinsPublic,
  kMrr,
  kClore,
  kCloreCreate,
  kVastSearch,
  kVastCreate,
  kVastChangeBid,
  kVastDestroy,
  kVastInstances,
  kVastInstance,
  kVastManage,
  kVastAccount,
  kSalad,
  kOcta,
};

struct VenueLimit {
  VenueEndpoint endpoint;
  std::string_view venue;
  std::string_view name;
  // The published gap between two requests; 0 where the venue publishes no limit, so the
  // program's own spacing stands.
  int64_t gap_ms = 0;
  // The venue's extra wait after a request past its limit.
  int64_t penalty_ms = 0;
  // A venue-wide limit this endpoint also counts against.
  std::optional<VenueEndpoint> within;
  std::string_view published;  // as the document states it
  std::string_view document;
};

std::span<const VenueLimit> venue_limits();
const VenueLimit& venue_limit(VenueEndpoint endpoint);

// The gap the pace keeps: the published one and 5% more, since a request may reach the venue
// later than it left and the next one sooner.
int64_t paced_gap_ms(const VenueLimit& limit);

// A slow-down answer's wait: its Retry-After in whole seconds when it gives one, else 2 s doubled
// with each try; at least the endpoint's penalty and its gap; at most a minute, so one endpoint's
// quota never stalls the other venues' stops.
inline constexpr int64_t kMaxSlowDownWaitMs = 60'000;
int64_t slow_down_wait_ms(const HttpResponse& answer, const VenueLimit& limit, int tries);

enum class SlowDown { kSendAgain, kReturn };
// Reads (GET, HEAD) and DELETE go again; anything else only when its caller says it ends exposure.
SlowDown slow_down_by_method(std::string_view method);

// How a wait passes on the simulated clock. The engine loop moves that clock when it waits, and
// so do its venues' waits (kAdvance). The GPU venues run on a task of their own that waits on
// real timers: their waits follow the clock the engine moves (kFollow), and move it themselves
// only when it has stood still for kStillClockMs of real time, so nothing stalls.
enum class SimWait { kAdvance, kFollow };
inline constexpr int64_t kStillClockMs = 50;

// How one request is paced: its endpoint, what a slow-down does, the venue's own test of a
// slow-down besides HTTP 429 (none: 429 only) and how it waits on the simulated clock.
struct PacedCall {
  VenueEndpoint endpoint;
  SlowDown on_slow_down = SlowDown::kReturn;
  bool (*slowed)(const HttpResponse&) = nullptr;
  SimWait sim_wait = SimWait::kAdvance;
};
// A request is sent at most this many times for slow-downs.
inline constexpr int kSlowDownTries = 3;

// Waits for the endpoint's slot, then sends. The last answer is handed back as it came (a 429
// included), so the caller's answer classes judge it.
Task<std::expected<HttpResponse, std::string>> paced_send(const HttpClient& client,
                                                          HttpRequest request, PacedCall call);

// Waits for the endpoint's slot alone.
Task<void> wait_for_venue_slot(VenueEndpoint endpoint, SimWait sim_wait = SimWait::kAdvance);

}  // namespace zorv
