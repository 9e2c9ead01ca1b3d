// The hub's requests to its sites: the fleet HTTP client (its own user agent, connect and total
// time-outs equal to the fleet time-out, no redirect, no proxy, certificates checked), the
// status address of a site, and the status fetch with its failure words. A site key goes out
// only to an https address. Thread-safe; the fetches run on the blocking pool.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "fleet/fleet_answer_check.hpp"
#include "platform/http_client.hpp"

namespace zorv {

struct FleetClient {
  SharedHttpClient http;
  std::chrono::milliseconds timeout{8000};
};

// "ZORV-PELKAT-Fleet/{version}".
std::string fleet_user_agent();
// None when the client cannot be built.
std::optional<FleetClient> pelkat_fleet_user_agent(std::chrono::milliseconds timeout,
                                                   HttpClientOptions options = {});
// The site's address through the address rule, "/api/status" and the sandbox rewrite.
std::optional<OutboundUrl> site_status_url(const std::optional<std::string>& url);

// A failed transfer in the poll's words.
PollFailure transfer_failure(std::string_view error_text);
// Sends with the body capped at 2,000,000 bytes (announced or streamed).
Task<std::expected<HttpResponse, PollFailure>> read_capped_answer(const FleetClient& client,
                                                                  HttpRequest request);
// GET with the key as a Bearer key; the cleaned document or why there is none. An address
// that is not https gets nothing sent ("could not connect").
Task<std::expected<Json, PollFailure>> fetch_site_status(const FleetClient& client, OutboundUrl url,
                                                         std::string key);
// The same, abandoned with "timeout" when the client's time-out plus 0.5 s passes first.
Task<std::expected<Json, PollFailure>> fetch_site_status_in_time(const FleetClient& client,
                                                                 OutboundUrl url, std::string key);

// The test command's one fetch: the client, the status address and the fetch in time, as the
// poll does them ("could not start the connection", "address refused", the fetch's own words).
Task<std::expected<Json, PollFailure>> fleet_fetch_with_timeout(std::optional<std::string> url,
                                                                std::string key,
                                                                std::chrono::milliseconds timeout,
                                                                HttpClientOptions options = {});
// Runs fleet_fetch_with_timeout on a thread of its own with a single-threaded runtime and
// waits for it; none when that could not run.
std::optional<std::expected<Json, PollFailure>> run_test_fetch(
    const std::optional<std::string>& url, const std::string& key,
    std::chrono::milliseconds timeout, HttpClientOptions options = {});

}  // namespace zorv
