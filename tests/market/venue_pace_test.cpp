// The venue pace: the published limits as a table, the spacing it keeps on the simulated clock,
// and slow-down answers (HTTP 429 with and without Retry-After, a venue's own code) against a
// loopback server whose handler reads the program clock.
#include "market/venue_pace.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "platform/http_client.hpp"
#include "support/pace_on.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"

namespace zorv {
namespace {

using E = VenueEndpoint;
constexpr int64_t kT0Ms = 1767225600000;  // 2026-01-01T00:00:00Z

TEST(VenuePace, EveryVenueAtItsPublishedLimit) {
  struct Case {
    E endpoint;
    const char* venue;
    int64_t gap_ms;
    int64_t penalty_ms;
    std::optional<E> within;
    const char* published;
  } cases[] = {
      {E::kNiceHash, "NiceHash", 0, 0, {}, "none published for API v2"},
      {E::kBraiinsAccount, "Braiins", 600, 0, {}, "100 requests/minute per API credential"},
      {E::kBraiinsPublic, "Braiins", 120, 0, {}, "500 requests/minute per client IP"},
      {E::kMrr, "MiningRigRentals", 0, 0, {}, "none published"},
      {E::kClore, "Clore", 1000, 0, {}, "1 request/second per API key (code 5 past it)"},
      {E::kCloreCreate, "Clore", 5000, 0, E::kClore, "1 request/5 seconds"},
      {E::kVastSearch, "Vast", 6000, 0, {}, "10 requests/minute per IP address"},
      {E::kVastCreate, "Vast", 4500, 12000, {}, "4.5 s per request per IP address, 12 s penalty"},
      {E::kVastChangeBid, "Vast", 5500, 0, {}, "5.5 s per request per IP address"},
      {E::kVastDestroy, "Vast", 3000, 0, {}, "3 s per request per IP address"},
      {E::kVastInstances, "Vast", 1000, 0, {}, "1 s per request per IP address"},
      {E::kVastInstance, "Vast", 2000, 0, {}, "2 s per request per IP address"},
      {E::kVastManage, "Vast", 1000, 0, {}, "1 s per request per IP address"},
      {E::kVastAccount, "Vast", 2000, 0, {}, "2 s per request per IP address"},
      {E::kSalad, "SaladCloud", 250, 0, {}, "240 requests/minute per API key"},
      {E::kOcta, "OctaSpace", 0, 0, {}, "none published"},
  };
  EXPECT_EQ(venue_limits().size(), std::size(cases));
  std::set<E> seen;
  for (const VenueLimit& limit : venue_limits()) EXPECT_TRUE(seen.insert(limit.endpoint).second);
  for (const Case& c : cases) {
    const VenueLimit& limit = venue_limit(c.endpoint);
    SCOPED_TRACE(std::string(c.venue) + " " + std::string(limit.name));
    EXPECT_EQ(limit.endpoint, c.endpoint);
    EXPECT_EQ(limit.venue, c.venue);
    EXPECT_EQ(limit.gap_ms, c.gap_ms);
    EXPECT_EQ(limit.penalty_ms, c.penalty_ms);
    EXPECT_EQ(limit.within, c.within);
    EXPECT_EQ(limit.published, c.published);
    EXPECT_FALSE(limit.document.empty());
    EXPECT_GE(paced_gap_ms(limit), limit.gap_ms);
    EXPECT_LE(paced_gap_ms(limit), limit.gap_ms * 106 / 100 + 1);
  }
}

// The instants (program clock, ms) at which n requests to the endpoint may go, one after another.
std::vector<int64_t> slots(E endpoint, int n) {
  std::vector<int64_t> at;
  test::run_task([](E e, int count, std::vector<int64_t>& out) -> Task<void> {
    for (int i = 0; i < count; ++i) {
      co_await wait_for_venue_slot(e);
      out.push_back(now_utc().unix_ms());
    }
  }(endpoint, n, at));
  return at;
}

TEST(VenuePace, EachEndpointKeepsItsGapAndItsMinuteOnTheSimulatedClock) {
  for (const VenueLimit& limit : venue_limits()) {
    SCOPED_TRACE(std::string(limit.venue) + " " + std::string(limit.name));
    test::PaceOn pace;
    set_sim_clock_ms(kT0Ms);
    const std::vector<int64_t> at = slots(limit.endpoint, 40);
    ASSERT_EQ(at.size(), 40u);
    EXPECT_EQ(at.front(), kT0Ms);  // the first request goes at once
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], limit.gap_ms) << i;
    if (limit.gap_ms == 0) {
      EXPECT_EQ(at.back(), kT0Ms);  // no published limit: nothing waits
      continue;
    }
    // No minute holds more than the limit allows (a gap that does not divide the minute allows
    // the one request more that fits).
    const int64_t per_minute = (60'000 + limit.gap_ms - 1) / limit.gap_ms;
    for (size_t i = 0; i < at.size(); ++i) {
      int64_t in_minute = 0;
      for (size_t j = i; j < at.size() && at[j] < at[i] + 60'000; ++j) ++in_minute;
      EXPECT_LE(in_minute, per_minute) << i;
    }
  }
  set_sim_clock_ms(0);
}

TEST(VenuePace, CloreCreatesCountAgainstEveryCallAndTheirOwnFiveSeconds) {
  test::PaceOn pace;
  set_sim_clock_ms(kT0Ms);
  std::vector<int64_t> at;
  test::run_task([](std::vector<int64_t>& out) -> Task<void> {
    for (E e : {E::kCloreCreate, E::kClore, E::kCloreCreate, E::kClore}) {
      co_await wait_for_venue_slot(e);
      out.push_back(now_utc().unix_ms() - kT0Ms);
    }
  }(at));
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], 0);
  EXPECT_GE(at[1], 1000);  // the read waits out the create's second
  EXPECT_GE(at[2], 5000);  // the next create its five
  EXPECT_GE(at[3] - at[2], 1000);
  set_sim_clock_ms(0);
}

bool code_five(const HttpResponse& r) { return r.body == R"({"code":5})"; }

// One endpoint's answers, in turn (the last repeats), and the program-clock instant of each send.
struct Script {
  std::mutex mutex;
  std::deque<test::ScriptedServer::Response> answers;
  std::vector<int64_t> sent_at;
};

TEST(VenuePace, ASlowDownWaitsAsAskedAndGoesAgainWithinThePace) {
  using R = test::ScriptedServer::Response;
  const R ok{200, R"({"ok":true})"};
  const R slow{429, R"({"detail":"API requests too frequent"})"};
  const R slow_7{429, "{}", "application/json", {{"Retry-After", "7"}}};
  const R quota{
      429, R"({"error":"search_quota_exceeded"})", "application/json", {{"Retry-After", "7200"}}};
  const R code5{200, R"({"code":5})"};
  struct Case {
    const char* name;
    E endpoint;
    SlowDown on_slow_down;
    std::vector<R> answers;
    int sends;
    std::vector<int64_t> min_gaps;  // between sends, ms
    int status;                     // of the answer handed back
    int64_t next_not_before;        // ms after the last send, for the endpoint's next request
  } cases[] = {
      {"Retry-After 7 s, then an answer",
       E::kVastInstances,
       SlowDown::kSendAgain,
       {slow_7, ok},
       2,
       {7000},
       200,
       1000},
      {"no Retry-After: 2 s, then 4 s",
       E::kVastInstances,
       SlowDown::kSendAgain,
       {slow, slow, ok},
       3,
       {2000, 4000},
       200,
       1000},
      {"slowed three times: the last 429 comes back",
       E::kBraiinsPublic,
       SlowDown::kSendAgain,
       {slow},
       3,
       {2000, 4000},
       429,
       8000},
      {"a quota of two hours waits a minute at most",
       E::kVastSearch,
       SlowDown::kSendAgain,
       {quota, ok},
       2,
       {60000},
       200,
       6000},
      {"a create answered 429 is never sent again; the next waits the penalty",
       E::kVastCreate,
       SlowDown::kReturn,
       {slow},
       1,
       {},
       429,
       12000},
      {"the venue's own code is a slow-down too",
       E::kClore,
       SlowDown::kSendAgain,
       {code5, ok},
       2,
       {2000},
       200,
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PaceOn pace;
    set_sim_clock_ms(kT0Ms);
    Script script;
    script.answers.assign(c.answers.begin(), c.answers.end());
    test::ScriptedServer server;
    server.route("", "/", [&script](const test::ScriptedServer::Request&) {
      std::lock_guard lock(script.mutex);
      script.sent_at.push_back(sim_clock_ms());
      R answer = script.answers.front();
      if (script.answers.size() > 1) script.answers.pop_front();
      return answer;
    });
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    HttpRequest request{.method = c.on_slow_down == SlowDown::kReturn ? "PUT" : "GET",
                        .url = OutboundUrl::as_set(server.base_url() + "/call")};
    const PacedCall call{c.endpoint, c.on_slow_down, &code_five};
    const auto answer = test::run_task(paced_send(**client, request, call));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    std::lock_guard lock(script.mutex);
    ASSERT_EQ(script.sent_at.size(), static_cast<size_t>(c.sends));
    for (size_t i = 0; i < c.min_gaps.size(); ++i)
      EXPECT_GE(script.sent_at[i + 1] - script.sent_at[i], c.min_gaps[i]) << i;
    // Nothing else goes to that endpoint before the slow-down's wait (or the gap) has passed.
    const int64_t last = script.sent_at.back();
    const std::vector<int64_t> next = slots(c.endpoint, 1);
    EXPECT_GE(next.front() - last, c.next_not_before);
  }
  set_sim_clock_ms(0);
}

TEST(VenuePace, ByMethodReadsAndDeletesGoAgainAndWritesNever) {
  EXPECT_EQ(slow_down_by_method("GET"), SlowDown::kSendAgain);
  EXPECT_EQ(slow_down_by_method("HEAD"), SlowDown::kSendAgain);
  EXPECT_EQ(slow_down_by_method("DELETE"), SlowDown::kSendAgain);
  for (const char* m : {"POST", "PUT", "PATCH"})
    EXPECT_EQ(slow_down_by_method(m), SlowDown::kReturn) << m;
}

}  // namespace
}  // namespace zorv
