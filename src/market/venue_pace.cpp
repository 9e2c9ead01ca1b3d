#include "market/venue_pace.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "platform/request_pace.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

using E = VenueEndpoint;

constexpr std::string_view kVastDocs = "vast-ai/docs api-reference/openapi/yaml/";
constexpr std::string_view kBraiinsDoc =
    "Braiins Hashpower OpenAPI (api-evangelist/braiins-academy "
    "openapi/_original/braiins-academy-braiins-hashpower-openapi.yml), x-rate-limit";

// Per-minute limits are kept as an even gap: a burst of the whole minute's allowance at once is
// what a venue counting over a shorter window would turn away.
constexpr std::array kLimits{
    VenueLimit{E::kNiceHash, "NiceHash", "every call", 0, 0, std::nullopt,
               "none published for API v2", "docs.nicehash.com REST API v2 (no rate limit stated)"},
    VenueLimit{E::kBraiinsAccount, "Braiins", "authenticated calls", 600, 0, std::nullopt,
               "100 requests/minute per API credential", kBraiinsDoc},
    VenueLimit{E::kBraiinsPublic, "Braiins", "market data (public)", 120, 0, std::nullopt,
               "500 requests/minute per client IP", kBraiinsDoc},
    VenueLimit{E::kMrr, "MiningRigRentals", "every call", 0, 0, std::nullopt, "none published",
               "miningrigrentals.com/apidocv2 (no rate limit stated)"},
    VenueLimit{E::kClore, "Clore", "every call", 1000, 0, std::nullopt,
               "1 request/second per API key (code 5 past it)",
               "docs.clore.ai/for-hosts/api (code 5) and dev reference (Rate Limiting)"},
    VenueLimit{E::kCloreCreate, "Clore", "create_order", 5000, 0, E::kClore, "1 request/5 seconds",
               "docs.clore.ai/developers/cli-sdk (Rate Limits)"},
    VenueLimit{E::kVastSearch, "Vast", "search offers (POST /api/v0/bundles/)", 6000, 0,
               std::nullopt, "10 requests/minute per IP address",
               "vast-ai/docs api-reference/openapi/yaml/search_offers.yaml, x-rate-limit"},
    VenueLimit{E::kVastCreate, "Vast", "create instance (PUT /api/v0/asks/{id}/)", 4500, 12000,
               std::nullopt, "4.5 s per request per IP address, 12 s penalty",
               "vast-ai/docs api-reference/openapi/yaml/create_instance.yaml, x-rate-limit"},
    VenueLimit{E::kVastChangeBid, "Vast", "change bid (PUT /api/v0/instances/bid_price/{id}/)",
               5500, 0, std::nullopt, "5.5 s per request per IP address",
               "vast-ai/docs api-reference (change bid, 429 threshold=5.5)"},
    VenueLimit{
        E::kVastDestroy, "Vast", "destroy instance (DELETE /api/v0/instances/{id}/)", 3000, 0,
        std::nullopt, "3 s per request per IP address",
        "vast-ai/docs api-reference/openapi/yaml/auto_delete_api_v0_instances_id_4ff617.yaml, "
        "x-rateLimit"},
    VenueLimit{E::kVastInstances, "Vast", "show instances (GET /api/v1/instances/)", 1000, 0,
               std::nullopt, "1 s per request per IP address",
               "vast-ai/docs api-reference/openapi/yaml/show_instances.yaml, x-rate-limit"},
    VenueLimit{E::kVastInstance, "Vast", "show instance (GET /api/v0/instances/{id}/)", 2000, 0,
               std::nullopt, "2 s per request per IP address",
               "vast-ai/docs api-reference/openapi/yaml/auto_get_api_v0_instances_id_4ff617.yaml, "
               "x-rateLimit"},
    VenueLimit{E::kVastManage, "Vast", "manage instance (PUT /api/v0/instances/{id}/)", 1000, 0,
               std::nullopt, "1 s per request per IP address",
               "vast-ai/docs api-reference/openapi/yaml/auto_put_api_v0_instances_id_4ff617.yaml, "
               "x-rateLimit"},
    VenueLimit{E::kVastAccount, "Vast", "current user (GET /api/v0/users/current/)", 2000, 0,
               std::nullopt, "2 s per request per IP address",
               "vast-ai/docs api-reference/openapi/yaml/auto_get_api_v0_users_current_b7b921.yaml, "
               "x-rateLimit"},
    VenueLimit{E::kSalad, "SaladCloud", "every call", 250, 0, std::nullopt,
               "240 requests/minute per API key",
               "docs.salad.com/reference/api-usage (Rate Limits)"},
    VenueLimit{E::kOcta, "OctaSpace", "every call", 0, 0, std::nullopt, "none published",
               "octa.space/docs/development/http_rest_api (no rate limit stated)"},
};

std::vector<RequestPace::Bucket> buckets_of(const VenueLimit& limit) {
  std::vector<RequestPace::Bucket> out{{static_cast<size_t>(limit.endpoint), paced_gap_ms(limit)}};
  if (limit.within) {
    const VenueLimit& wide = venue_limit(*limit.within);
    out.push_back({static_cast<size_t>(wide.endpoint), paced_gap_ms(wide)});
  }
  return out;
}

std::optional<int64_t> retry_after_seconds(const HttpResponse& answer) {
  const std::optional<std::string> text = answer.header("Retry-After");
  if (!text) return std::nullopt;
  const std::string_view digits = trim_ws(*text);
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size() || seconds < 0) return std::nullopt;
  return seconds;
}

Task<void> wait_until(int64_t at_ms, SimWait sim_wait) {
  int64_t now = now_utc().unix_ms();
  if (sim_clock_ms() != 0 && sim_wait == SimWait::kFollow) {
    int64_t seen = now;
    auto still_since = std::chrono::steady_clock::now();
    while (now < at_ms && std::chrono::steady_clock::now() - still_since <
                              std::chrono::milliseconds(kStillClockMs)) {
      const std::chrono::nanoseconds poll = std::chrono::milliseconds(2);
      co_await sleep_real(poll);
      now = now_utc().unix_ms();
      if (now != seen) {
        seen = now;
        still_since = std::chrono::steady_clock::now();
      }
    }
  }
  if (at_ms <= now) co_return;
  const std::chrono::nanoseconds wait = std::chrono::milliseconds(at_ms - now);
  co_await sleep_or_advance_clock(wait);
}

}  // namespace

std::span<const VenueLimit> venue_limits() { return kLimits; }

const VenueLimit& venue_limit(VenueEndpoint endpoint) {
  for (const VenueLimit& limit : kLimits)
    if (limit.endpoint == endpoint) return limit;
  return kLimits.front();
}

int64_t paced_gap_ms(const VenueLimit& limit) { return (limit.gap_ms * 105 + 99) / 100; }

int64_t slow_down_wait_ms(const HttpResponse& answer, const VenueLimit& limit, int tries) {
  int64_t wait = 0;
  if (const std::optional<int64_t> seconds = retry_after_seconds(answer))
    wait = *seconds > kMaxSlowDownWaitMs / 1000 ? kMaxSlowDownWaitMs : *seconds * 1000;
  else
    wait = int64_t{2000} << std::clamp(tries - 1, 0, 5);
  wait = std::max({wait, limit.penalty_ms, paced_gap_ms(limit)});
  return std::min(wait, kMaxSlowDownWaitMs);
}

SlowDown slow_down_by_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" ? SlowDown::kSendAgain
                                                                   : SlowDown::kReturn;
}

Task<void> wait_for_venue_slot(VenueEndpoint endpoint, SimWait sim_wait) {
  if (!request_pace_waits()) co_return;
  const std::vector<RequestPace::Bucket> buckets = buckets_of(venue_limit(endpoint));
  const int64_t at = request_pace().reserve(buckets, now_utc().unix_ms());
  co_await wait_until(at, sim_wait);
}

Task<std::expected<HttpResponse, std::string>> paced_send(const HttpClient& client,
                                                          HttpRequest request, PacedCall call) {
  const VenueLimit& limit = venue_limit(call.endpoint);
  for (int tries = 1;; ++tries) {
    co_await wait_for_venue_slot(call.endpoint, call.sim_wait);
    const bool again = call.on_slow_down == SlowDown::kSendAgain && tries < kSlowDownTries;
    std::optional<HttpRequest> kept;
    if (again) kept = request;
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return answer;
    const bool slowed = answer->status == 429 || (call.slowed && call.slowed(*answer));
    if (!slowed) co_return answer;
    if (request_pace_waits()) {
      const std::vector<RequestPace::Bucket> buckets = buckets_of(limit);
      request_pace().hold(buckets, now_utc().unix_ms() + slow_down_wait_ms(*answer, limit, tries));
    }
    if (!kept) co_return answer;
    request = std::move(*kept);
  }
}

}  // namespace zorv
