#include "fleet/fleet_client.hpp"

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <system_error>
#include <thread>

#include "fleet/fleet_sites.hpp"
#include "platform/version.hpp"

namespace zorv {

namespace {

constexpr std::chrono::milliseconds kWholeFetchGrace{500};

// One fetch racing its deadline. Both sides run on one strand, so the result and the timer
// are touched by one of them at a time.
struct FetchRace {
  explicit FetchRace(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::optional<std::expected<Json, PollFailure>> result;
};

Task<void> run_fetch(std::shared_ptr<FetchRace> race, FleetClient client, OutboundUrl url,
                     std::string key) {
  auto answer = co_await fetch_site_status(client, std::move(url), std::move(key));
  if (!race->result) {
    race->result = std::move(answer);
    race->timer.cancel();
  }
}

Task<std::expected<Json, PollFailure>> race_fetch(std::shared_ptr<FetchRace> race,
                                                  FleetClient client, OutboundUrl url,
                                                  std::string key) {
  race->timer.expires_after(client.timeout + kWholeFetchGrace);
  auto fetch = run_fetch(race, client, std::move(url), std::move(key));
  asio::co_spawn(race->strand, std::move(fetch), asio::detached);
  boost::system::error_code ec;
  auto wait = asio::redirect_error(asio::use_awaitable, ec);
  co_await race->timer.async_wait(wait);
  if (!race->result) race->result = std::unexpected(poll_failure("timeout"));
  co_return std::move(*race->result);
}

}  // namespace

std::string fleet_user_agent() { return fmt::format("ZORV-PELKAT-Fleet/{}", kVersion); }

std::optional<FleetClient> pelkat_fleet_user_agent(std::chrono::milliseconds timeout,
                                                   HttpClientOptions options) {
  auto http = HttpClient::create(std::move(options));
  if (!http) return std::nullopt;
  return FleetClient{std::move(*http), timeout};
}

std::optional<OutboundUrl> site_status_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto normal = normalize_site_url(*url);
  if (!normal) return std::nullopt;
  return rewrite_outbound_url(*normal + "/api/status");
}

PollFailure transfer_failure(std::string_view error_text) {
  switch (classify_http_error(error_text)) {
    case HttpFailure::kTimeout:
      return poll_failure("timeout");
    case HttpFailure::kRedirect:
      return poll_failure("redirect (not followed)");
    case HttpFailure::kConnect:
      return poll_failure("could not connect");
    case HttpFailure::kBodyTooLarge:
      return poll_failure("answer too large");
    case HttpFailure::kBodyCutOff:
    case HttpFailure::kOther:
      break;
  }
  return poll_failure("network error");
}

Task<std::expected<HttpResponse, PollFailure>> read_capped_answer(const FleetClient& client,
                                                                  HttpRequest request) {
  request.max_body = kMaxAnswerBytes;
  request.count_past_limit = false;
  auto sent = co_await client.http->send(std::move(request));
  if (!sent) co_return std::unexpected(transfer_failure(sent.error()));
  co_return std::move(*sent);
}

Task<std::expected<Json, PollFailure>> fetch_site_status(const FleetClient& client, OutboundUrl url,
                                                         std::string key) {
  // The sandbox rewrite turns every address into plain http: a key never goes there.
  if (!url.text().starts_with("https://"))
    co_return std::unexpected(poll_failure("could not connect"));
  HttpRequest request{.method = "GET", .url = std::move(url)};
  request.headers = {{"Authorization", "Bearer " + key},
                     {"Accept", "application/json"},
                     {"User-Agent", fleet_user_agent()}};
  request.timeout = client.timeout;
  request.connect_timeout = client.timeout;
  request.follow_redirects = false;
  auto answer = co_await read_capped_answer(client, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const long status = answer->status;
  if (status == 200) co_return check_status_answer(answer->body);
  if (status == 401) co_return std::unexpected(poll_failure("key rejected"));
  if (status == 429 || status == 503) co_return std::unexpected(poll_failure("site busy"));
  if (status >= 300 && status <= 399)
    co_return std::unexpected(poll_failure("redirect (not followed)"));
  if (status >= 500 && status <= 599) co_return std::unexpected(poll_failure("site error"));
  co_return std::unexpected(poll_failure("unexpected answer"));
}

Task<std::expected<Json, PollFailure>> fetch_site_status_in_time(const FleetClient& client,
                                                                 OutboundUrl url, std::string key) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<FetchRace>(asio::make_strand(executor));
  auto raced = race_fetch(race, client, std::move(url), std::move(key));
  auto result = co_await asio::co_spawn(race->strand, std::move(raced), asio::use_awaitable);
  co_return result;
}

Task<std::expected<Json, PollFailure>> fleet_fetch_with_timeout(std::optional<std::string> url,
                                                                std::string key,
                                                                std::chrono::milliseconds timeout,
                                                                HttpClientOptions options) {
  auto client = pelkat_fleet_user_agent(timeout, std::move(options));
  if (!client) co_return std::unexpected(poll_failure("could not start the connection"));
  auto address = site_status_url(url);
  if (!address) co_return std::unexpected(poll_failure("address refused"));
  OutboundUrl status_url = std::move(*address);
  auto answer = co_await fetch_site_status_in_time(*client, std::move(status_url), std::move(key));
  co_return answer;
}

std::optional<std::expected<Json, PollFailure>> run_test_fetch(
    const std::optional<std::string>& url, const std::string& key,
    std::chrono::milliseconds timeout, HttpClientOptions options) {
  std::optional<std::expected<Json, PollFailure>> outcome;
  auto job = [&]() -> Task<void> {
    auto answer = co_await fleet_fetch_with_timeout(url, key, timeout, options);
    outcome = std::move(answer);
  };
  try {
    // The command line runs inside the main runtime, so the fetch gets a runtime of its own.
    std::thread runner([&] {
      try {
        asio::io_context context(1);
        asio::co_spawn(context, job(), asio::detached);
        context.run();
      } catch (const std::exception&) {
        outcome.reset();
      }
    });
    runner.join();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return outcome;
}

}  // namespace zorv
