// The Clore marketplace reader's pieces: the free servers that can be paid in bitcoin become
// priced offers (US dollars per GPU per day against the card's pool revenue), the rented ones a
// table of what each model rents for, the best offers' spot books mark the ones other renters
// outbid, and a shadow plan says what renting the best of them would earn. Pure functions over
// explicit inputs, except record_rival_price, which changes the memory it is given; the read
// round itself (clore_market_read) is the watch task's. The GPU-venue task's own; no locking.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/clore/clore_settings.hpp"
#include "gpu/clore/clore_state.hpp"
#include "gpu/clore/clore_venue.hpp"
#include "gpu/kryptex_rates.hpp"
#include "platform/json.hpp"

namespace zorv {

inline constexpr std::string_view kCloreShadowFile = "zorv_market_clore_shadow.jsonl";
inline constexpr std::string_view kCloreNeedsKey = "add ZORV_CLORE_KEY to zorv.env";

// One server's spot book, in dollars a day for the whole server.
struct SpotBookSummary {
  bool has_rival = false;
  double top_rival_usd = 0;
  uint32_t rival_count = 0;
  bool has_min = false;
  double min_usd = 0;
};
struct SpotBookEntry : SpotBookSummary {
  int64_t fetched_at = 0;
};

// The same answer in bitcoin a day, as the order guard reads it.
struct SpotBookBtc {
  bool has_own = false;
  double own_bid_btc = 0;
  bool has_rival = false;
  double top_rival_btc = 0;
  bool has_min = false;
  double min_btc = 0;
  double btc_usd = 0;  // 0 when the answer gives none
  uint32_t rival_count = 0;
};

// What the reader keeps between rounds besides the published block.
struct CloreMarket {
  int64_t last_attempt = 0;
  std::map<std::string, std::vector<double>> rented_prices;  // model key -> USD per GPU a day
  std::vector<OwnGpuEntry> own_gpus;
  std::map<int64_t, SpotBookEntry> spot_books;  // by server
  int64_t last_plan_at = 0;
  // Before each spot-book read; Clore takes no more than one request a second.
  std::chrono::nanoseconds request_pause = std::chrono::milliseconds(1100);
};

// The listing part of an offer, or none: a free server of one GPU model, payable in bitcoin,
// with a spot price above 0 and an integer id.
std::optional<CloreOffer> parse_clore_server(const Json& server);
std::vector<CloreOffer> collect_clore_offers(const Json& servers);
// Model key -> the USD per GPU a day of each rented server of one model (on-demand price, else
// spot); empty when no rented server gives a price.
std::map<std::string, std::vector<double>> rented_price_table(const Json& servers);
// The own-GPU list of the status file; none (the stored list stays) without a "rigs" member.
std::optional<std::vector<OwnGpuEntry>> own_gpu_list(const Json& status);
// The model keys whose pool rates the round fetches, in the reader's order.
std::vector<std::string> card_model_list(const std::vector<std::string>& order_cards,
                                         const std::vector<OwnGpuEntry>& own,
                                         const std::vector<CloreOffer>& offers);

// The offer judged by its card's pool values and the settings.
void price_clore_offer(CloreOffer& offer, const CardValueInputs& rates,
                       const CloreSettings& settings);

std::optional<SpotBookSummary> spot_book_summary(const Json& answer);
std::optional<SpotBookBtc> spot_book_btc(const Json& answer);

// Records a rival's bid (USD a day for the whole server) in the server's sighting and rival
// record; the record's previous high mark.
double record_rival_price(CloreMemory& memory, int64_t server, double bid_usd, int64_t now);

// The offers after the live-bid check: a profitable offer without a spot book younger than
// 480 s waits ("checking live bids"); else it is priced at what it has to be bid.
std::vector<CloreOffer> apply_live_bids(std::vector<CloreOffer> offers,
                                        const std::map<int64_t, SpotBookEntry>& books,
                                        const CardValueInputs& rates, const CloreSettings& settings,
                                        int64_t now);

// Sorts the offers (profitable first, then by margin) and refreshes the shadow plan.
void plan_clore_shadow(CloreVenue& venue, CloreMarket& market, uint32_t max_gpus, int64_t now);

// The exchange ticker's last price and 24-hour change (a "+2.5%" text gives 2.5; a number 0).
std::optional<std::pair<double, double>> pearl_ticker(const Json& answer);

// One line of the shadow log (without its line feed).
std::string clore_shadow_line(const CloreVenue& venue, std::string_view coin, int64_t now);

}  // namespace zorv
