// Half an hour of simulated time with every venue live against the stand-ins: the built program's
// requests per minute at each venue's endpoints stay within the limits the venues publish. Each
// request is placed on the program's clock between the requests that carry that clock (NiceHash's
// X-Time and MiningRigRentals' nonce, both the program clock in milliseconds).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "gpu/vast/vast_client.hpp"
#include "market/venue_pace.hpp"
#include "platform/text.hpp"
#include "support/braiins_standin.hpp"
#include "support/clore_standin.hpp"
#include "support/market_relay.hpp"
#include "support/mrr_standin.hpp"
#include "support/octa_standin.hpp"
#include "support/run_binary.hpp"
#include "support/salad_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/vast_standin.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using E = VenueEndpoint;

constexpr int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z
constexpr int kCycles = 900;            // two seconds each: half an hour

std::optional<int64_t> whole(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int64_t v = 0;
  const std::string_view t = trim_ws(*text);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

bool on_host(const test::ScriptedServer::Request& r, std::string_view host) {
  return r.path.starts_with("/" + std::string(host) + "/");
}

// The endpoint whose limit a request counts against; none for the other services.
std::optional<E> endpoint_of(const test::ScriptedServer::Request& r) {
  const auto after = [&r](std::string_view host) {
    return std::string_view(r.path).substr(host.size() + 1);
  };
  if (on_host(r, kNiceHashApiHost)) return E::kNiceHash;
  if (on_host(r, kVastApiHost)) return vast_endpoint(r.method, after(kVastApiHost));
  if (on_host(r, kCloreApiHost))
    return after(kCloreApiHost) == "/v1/create_order" ? E::kCloreCreate : E::kClore;
  if (on_host(r, kSaladApiHost)) return E::kSalad;
  if (on_host(r, kOctaSpaceApiHost)) return E::kOcta;
  if (on_host(r, kMrrApiHost)) return E::kMrr;
  if (on_host(r, kBraiinsApiHost)) {
    const std::string_view path = after(kBraiinsApiHost);
    for (std::string_view open :
         {"/v1/spot/orderbook", "/v1/spot/stats", "/v1/spot/trades", "/v1/spot/bars"})
      if (path.starts_with(open)) return E::kBraiinsPublic;
    return E::kBraiinsAccount;
  }
  return std::nullopt;
}

// The most requests inside any 60 s of the program clock.
size_t peak_per_minute(std::vector<int64_t> at) {
  std::sort(at.begin(), at.end());
  size_t peak = 0;
  for (size_t i = 0, j = 0; j < at.size(); ++j) {
    while (at[j] - at[i] >= 60'000) ++i;
    peak = std::max(peak, j - i + 1);
  }
  return peak;
}

TEST(VenuePaceRun, HalfAnHourWithEveryVenueLiveStaysWithinEveryPublishedLimit) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::VastStandin vast(relay);
  test::CloreStandin clore(relay);
  test::SaladStandin salad(relay);
  test::OctaStandin octa(relay);
  test::BraiinsStandin braiins(relay);
  test::MrrStandin mrr(relay);
  test::write_text(dir.file("zorv_markets.json"),
                   R"({"braiins":"live","clore":"live","mrr":"live","octa":"live",)"
                   R"("salad":"live","vast":"live"})");
  auto env = test::every_venue_run_env(relay, kStart);
  env["ZORV_SIM_CYCLES"] = std::to_string(kCycles);
  // The GPU venues' task waits on real timers (5 s between its passes, 400 ms between searches):
  // cycles of 100 ms keep the simulated clock about five times as fast as the real one.
  env["ZORV_SIM_PACE_MS"] = "100";
  env["NH_API_KEY"] = "key";
  env["NH_API_SECRET"] = "secret";
  env["NH_ORG_ID"] = "org";
  const test::RunResult run = test::run_zorv({}, dir.path(), env, 240s * test::kSlowBuildFactor);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // The program clock at each request: between two requests that carry it, in proportion to the
  // real time between them (the cycles' real pause keeps the two clocks in step).
  const std::vector<test::ScriptedServer::Request> log = relay.requests();
  std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> anchors;
  for (const test::ScriptedServer::Request& r : log) {
    std::optional<int64_t> t;
    if (on_host(r, kNiceHashApiHost)) t = whole(r.header("x-time"));
    if (on_host(r, kMrrApiHost)) t = whole(r.header("x-api-nonce"));
    if (t && (anchors.empty() || *t >= anchors.back().second)) anchors.emplace_back(r.received, *t);
  }
  ASSERT_GE(anchors.size(), 2u);
  const auto clock_at = [&anchors](std::chrono::steady_clock::time_point at) {
    auto next =
        std::find_if(anchors.begin(), anchors.end(), [at](const auto& a) { return a.first >= at; });
    if (next == anchors.begin()) return next->second;
    if (next == anchors.end()) return anchors.back().second;
    const auto before = std::prev(next);
    const double span = std::chrono::duration<double>(next->first - before->first).count();
    const double part = std::chrono::duration<double>(at - before->first).count();
    return before->second +
           static_cast<int64_t>(span > 0 ? (next->second - before->second) * part / span : 0);
  };
  std::map<E, std::vector<int64_t>> sent;
  for (const test::ScriptedServer::Request& r : log) {
    const std::optional<E> e = endpoint_of(r);
    if (!e) continue;
    const int64_t at = clock_at(r.received);
    sent[*e].push_back(at);
    if (const std::optional<E> wide = venue_limit(*e).within) sent[*wide].push_back(at);
  }
  const int64_t clock = anchors.back().second;
  ASSERT_GE(clock - kStart * 1000, 25 * 60'000) << "the run covered less than 25 minutes";
  std::printf("%-16s %-52s %6s %8s %9s  %s\n", "venue", "endpoint", "sent", "peak/min", "limit/min",
              "published");
  for (const VenueLimit& limit : venue_limits()) {
    const auto found = sent.find(limit.endpoint);
    const size_t peak = found == sent.end() ? 0 : peak_per_minute(found->second);
    // A gap that does not divide the minute allows the one request more that fits.
    const int64_t allowed = limit.gap_ms > 0 ? (60'000 + limit.gap_ms - 1) / limit.gap_ms : 0;
    const std::string cap = limit.gap_ms > 0 ? std::to_string(allowed) : "-";
    std::printf("%-16s %-52s %6zu %8zu %9s  %s (%s)\n", std::string(limit.venue).c_str(),
                std::string(limit.name).c_str(), found == sent.end() ? 0 : found->second.size(),
                peak, cap.c_str(), std::string(limit.published).c_str(),
                std::string(limit.document).c_str());
    if (limit.gap_ms > 0)
      EXPECT_LE(peak, static_cast<size_t>(allowed)) << limit.venue << " " << limit.name;
  }
}

}  // namespace
}  // namespace zorv
