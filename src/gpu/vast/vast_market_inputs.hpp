// The Vast market inputs of the GPU-venue watch task: the host prices (what on-demand renters
// pay per card, for the host-earnings comparison) and the market sweep (the bid and on-demand
// offers of the 21 card models, judged offer by offer onto the offer board). Each step keeps its
// own spacing, so most cycles only look at a clock. Vast allows 10 searches a minute per address,
// so one search asks for many cards at once (`gpu_name` "in" a list, 64 offers a card) and each
// card's share of the answer stands for the search of that card alone; a card the answer may have
// cut short is asked again with fewer cards beside it. Runs in the watch task; no lock. Every
// request goes through rewrite_outbound_url; the pauses between searches are real time.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_common.hpp"
#include "gpu/vast/vast_offer_board.hpp"
#include "gpu/vast/vast_offers.hpp"
#include "gpu/vast/vast_state.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"

namespace zorv {

struct VastHostPrices {
  // By matching name: what on-demand renters pay per GPU per day (USD), in answer order.
  std::map<std::string, std::vector<double>> prices;
  std::map<std::string, int64_t> searched_at;
  int64_t swept_at = 0;
};

// What the Vast market sweep writes beside the agent's state: the judged offer board and the
// offers the host router reads, with the time of the last good sweep.
struct VastSweepLinks {
  GpuOfferBoard& board;
  std::vector<VastOffer>& offers;
  int64_t& offers_at;
};

inline constexpr std::array<std::string_view, 19> kHostPriceCards = {
    "RTX 5090",  "RTX 4090",  "RTX 5080",       "RTX 5070 Ti", "RTX 3090",   "RTX 3080", "RTX 3060",
    "B300",      "GB300",     "GB200",          "B200",        "H200",       "H200 NVL", "H100 SXM",
    "A100 SXM4", "A100 PCIE", "RTX PRO 6000 S", "L40S",        "RTX 6000Ada"};

// The offer search as Vast's API reference (search_offers.yaml) gives it: a POST whose JSON body
// is the filters themselves.
inline constexpr std::string_view kVastSearchPath = "/api/v0/bundles/";

struct MarketPacing {
  std::chrono::milliseconds pause{400};      // between searches
  std::chrono::milliseconds timeout{20000};  // of each search
  // A venue's stop should go out now: the sweep breaks off and starts again later (none: never).
  std::function<bool()> stops_due = {};
};

// Offers a card in a search answer stands for: the limit of a search of one card.
inline constexpr size_t kOffersPerCard = 64;
// Cards in one search at most: 21 cards of 64 offers of some 4 KB each stay far below the body
// size the client reads.
inline constexpr size_t kCardsPerSearch = 21;

// The market sweep's query (ordered by total price, not rented) over the models for the type
// "bid" or "ondemand": one model by "eq", several by "in", 64 offers a model. Vast lists only
// verified machines unless told otherwise, so the verified test is always sent.
std::string vast_offer_query(const std::vector<std::string>& models, std::string_view type,
                             bool verified);
// The host-price search's query (on-demand offers of the cards as named), 64 offers a card.
std::string vast_host_price_query(const std::vector<std::string>& cards);
// The search's body: the query's filters as the top-level object.
std::string vast_search_body(std::string_view query);

// Each card's share of one search answer: its offers (matching name equal to the card's) in
// answer order, at most 64. A share is complete, the same as a search of the card alone would
// bring, when the card was searched alone, when it holds 64 offers, or when the answer was not
// cut short (fewer offers than the limit asked, not marked `truncated`).
struct CardShares {
  std::vector<std::vector<Json>> offers;  // by card, as listed
  std::vector<bool> complete;
};
CardShares split_offer_answer(const Json& body, const std::vector<std::string>& cards,
                              size_t limit);

// POST of the offer search; with a key, the Bearer header Vast's API asks for.
Task<std::expected<HttpResponse, std::string>> vast_offer_search(const HttpClient& client,
                                                                 std::string query,
                                                                 std::optional<std::string> key,
                                                                 std::chrono::milliseconds timeout);

// The device names of the operator's own GPU rigs in the rig agent's status file.
std::vector<std::string> own_rig_gpu_names(const std::optional<Json>& status);
// The 19 fixed cards, then each own-rig card whose matching name is not listed yet.
std::vector<std::string> host_price_cards(const std::vector<std::string>& own_rigs);

// One host-price sweep at most every 900 s; a card whose answer has no price keeps its list.
// The searches carry the loaded Vast state's key.
Task<void> vast_host_price_step(VastHostPrices& host, const VastState& vast,
                                const HttpClient& client, int64_t now, MarketPacing pacing = {});

struct SweepInputs {
  GpuRentSettings settings;
  // The model's per-coin values with the Pearl correction; none without fresh card rates.
  std::function<std::optional<std::vector<KryptexAlgoRow>>(std::string_view model)> coin_values;
  // The model's rated hashrate for one card; none without fresh rates.
  std::function<std::optional<double>(std::string_view model)> rating;
  MarketPacing pacing;
};

// The rated hashrate (H/s) of count cards of the model for the coin setting's row in the fresh
// card rates, an H100 SXM counting 7.5e14 a card while the Pearl correction applies; none
// without fresh rates or a row for the coin.
std::optional<double> card_income_per_day(const GpuCommon& state, std::string_view card,
                                          uint32_t count, int64_t now);
// The rent rules the verdicts judge by, and the per-model values and ratings read from
// the state at the time of the call.
SweepInputs sweep_inputs(const GpuCommon& state, GpuRentSettings settings, int64_t now);

// One market sweep at most every 300 s: the board's entries, the judged offers, the offers the
// router reads (vast_offers, vast_offers_at) and the shadow total. The key, the offer filters
// and the hosts' staying records are the loaded Vast state's. With verified hosts only off, each
// type is searched among verified and among unverified machines and the two answers merged by
// total price, as the reference leaves open whether `verified` false also lists verified ones.
Task<void> vast_market_sweep(VastSweepLinks out, const VastState& vast, const HttpClient& client,
                             int64_t now, SweepInputs in);

}  // namespace zorv
