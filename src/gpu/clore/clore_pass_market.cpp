// The Clore marketplace read round of the watch task: the marketplace, the rented-price table,
// the operator's own GPUs, the card rates, the offers priced and their spot books read, the
// shadow plan and the Pearl ticker. It moves no money and writes no audit record.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/hosts.hpp"
#include "gpu/clore/clore_market.hpp"
#include "gpu/clore/clore_pass.hpp"
#include "gpu/own_rigs.hpp"
#include "gpu/venue_text.hpp"
#include "platform/files.hpp"

namespace zorv {
namespace {

constexpr int64_t kLiveReadSecs = 60;
constexpr int64_t kReadSecs = 300;
constexpr int64_t kSpotFreshSecs = 240;
constexpr int64_t kSpotKeptSecs = 3600;
constexpr int kSpotReadsPerRound = 10;
constexpr size_t kErrorChars = 80;

// The offers worth a spot-book read, best margin first.
std::vector<const CloreOffer*> ranked_profitable(const std::vector<CloreOffer>& offers) {
  std::vector<const CloreOffer*> ranked;
  for (const CloreOffer& o : offers)
    if (o.ok) ranked.push_back(&o);
  std::ranges::stable_sort(
      ranked, [](const CloreOffer* a, const CloreOffer* b) { return a->margin > b->margin; });
  return ranked;
}

Task<void> read_spot_books(CloreLinks& w, const CloreCall& call,
                           const std::vector<CloreOffer>& offers, int64_t now) {
  CloreMarket& market = w.clore.market;
  int sent = 0;
  for (const CloreOffer* o : ranked_profitable(offers)) {
    const auto known = market.spot_books.find(o->server);
    if (known != market.spot_books.end() && now - known->second.fetched_at < kSpotFreshSecs)
      continue;
    if (sent >= kSpotReadsPerRound) break;
    ++sent;
    const std::chrono::nanoseconds pause = market.request_pause;
    co_await sleep_real(pause);
    std::string path = fmt::format("/v1/spot_marketplace?market={}", o->server);
    auto answer = co_await clore_get(call, std::move(path));
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    const std::optional<Json> body = parse_json(answer->body);
    const std::optional<SpotBookSummary> summary = body ? spot_book_summary(*body) : std::nullopt;
    if (!summary) continue;
    if (summary->has_rival)
      record_rival_price(w.clore.memory, o->server, summary->top_rival_usd, now);
    SpotBookEntry entry;
    static_cast<SpotBookSummary&>(entry) = *summary;
    entry.fetched_at = now;
    market.spot_books[o->server] = entry;
  }
}

Task<void> read_pearl_ticker(CloreLinks& w) {
  HttpRequest request{
      .url = rewrite_outbound_url(fmt::format(
          "https://{}/api/v2/peatio/public/markets/pearlusdt/tickers", kPearlTickerHost))};
  const HttpClient& client = *w.http;
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return;
  const std::optional<Json> body = parse_json(answer->body);
  if (const auto ticker = body ? pearl_ticker(*body) : std::nullopt) {
    w.venue.coin_usd = ticker->first;
    w.venue.coin_change_pct = ticker->second;
  }
}

}  // namespace

Task<void> clore_market_read(CloreLinks& w, int64_t now) {
  CloreVenue& venue = w.venue;
  CloreMarket& market = w.clore.market;
  const int64_t interval = w.clore_live && w.clore.autorent ? kLiveReadSecs : kReadSecs;
  if (now - market.last_attempt < interval) co_return;
  market.last_attempt = now;
  if (!w.clore.api_key) {
    venue.error = std::string(kCloreNeedsKey);
    co_return;
  }
  const CloreCall call{*w.http, w.clore.api_key};
  std::string path = "/v1/marketplace";
  const std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60);
  auto answer = co_await clore_get(call, std::move(path), timeout);
  if (!answer) {
    venue.error = clean_error_text(answer.error(), kErrorChars);
    co_return;
  }
  if (answer->status < 200 || answer->status > 299) {
    venue.error = fmt::format("Clore HTTP {}", answer->status);
    co_return;
  }
  const std::optional<Json> body = parse_json(answer->body);
  const Json* servers = body && body->is_object() ? json_get(*body, "servers") : nullptr;
  if (!servers || !servers->is_array()) {
    if (venue.error.empty()) venue.error = "unexpected Clore response";
    co_return;
  }
  venue.servers = static_cast<int64_t>(servers->size());
  std::vector<CloreOffer> offers = collect_clore_offers(*servers);
  venue.free_servers = static_cast<int64_t>(offers.size());
  if (auto table = rented_price_table(*servers); !table.empty())
    market.rented_prices = std::move(table);
  if (const std::optional<Json> status = read_travoska_status())
    if (auto own = own_gpu_list(*status)) market.own_gpus = std::move(*own);

  std::vector<std::string> order_cards;
  for (const CloreOrder& o : venue.orders) order_cards.push_back(o.model);
  std::vector<std::string> keys = card_model_list(order_cards, market.own_gpus, offers);
  {
    const HttpClient& client = *w.http;
    co_await kryptex_gpu_algos(w.state, client, now, std::move(keys));
  }

  const CardValueInputs rates{w.state.card_rates, w.state.delivery, w.clore.coin, now};
  for (CloreOffer& o : offers) price_clore_offer(o, rates, w.clore);
  co_await read_spot_books(w, call, offers, now);
  std::erase_if(market.spot_books,
                [now](const auto& e) { return now - e.second.fetched_at >= kSpotKeptSecs; });
  venue.offers = apply_live_bids(std::move(offers), market.spot_books, rates, w.clore, now);
  plan_clore_shadow(venue, market, w.clore.max_gpus, now);
  if (w.clore.coin == "PRL") co_await read_pearl_ticker(w);

  venue.error.clear();
  venue.read_at = now;
  if (venue.shadow_gpus > 0)
    (void)append_to_file(std::string(kCloreShadowFile), clore_shadow_line(venue, w.state.rent.coin, now) + "\n");
}

}  // namespace zorv
