// How the marketplace's offers are priced against the pool's revenue, checked against the live
// spot books, planned into the shadow plan, and how a rival's bid is remembered.
#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/clore/clore_market.hpp"
#include "gpu/rental_margin.hpp"

namespace zorv {
namespace {

constexpr int64_t kSightingStaleSecs = 604'800;
constexpr int64_t kSpotTrustSecs = 480;
constexpr int64_t kShadowGapSecs = 600;

bool better_offer(const CloreOffer& a, const CloreOffer& b) {
  if (a.ok != b.ok) return a.ok;
  return a.margin > b.margin;
}

}  // namespace

void price_clore_offer(CloreOffer& offer, const CardValueInputs& rates,
                       const CloreSettings& settings) {
  const CloreListing listing{.usd_day_gpu = offer.usd_day_gpu,
                             .gpus = static_cast<uint32_t>(std::clamp<int64_t>(
                                 offer.gpus, 0, std::numeric_limits<uint32_t>::max())),
                             .reliability = offer.reliability,
                             .power_limit = offer.power_limit};
  const CardVerdict v = gpu_card_verdict(listing, card_coin_values(rates, offer.model), settings);
  offer.coin = v.coin;
  offer.verdict = v.verdict;
  offer.rev_usd_gpu = v.revenue_usd_day;
  offer.earn_usd_day = v.revenue_usd_day * double(offer.gpus);
  offer.margin = v.margin;
  offer.ok = v.profitable;
}

double record_rival_price(CloreMemory& memory, int64_t server, double bid_usd, int64_t now) {
  if (!(bid_usd > 0)) return 0;
  RivalSighting& sighting = memory.rivals[server];
  const bool stale = now - sighting.last_ts > kSightingStaleSecs;
  if (stale) sighting.max_usd = 0;
  sighting.max_usd = std::max(sighting.max_usd, bid_usd);
  sighting.last_ts = now;
  RivalStats& record = memory.rival_records[std::to_string(server)];
  if (stale) record = RivalStats{};
  record.lo = std::max(record.lo, bid_usd);
  const double high = record.hi;
  if (high > 0 && bid_usd >= high) record.hi = 0;
  memory.intel_changed = true;
  return high;
}

std::vector<CloreOffer> apply_live_bids(std::vector<CloreOffer> offers,
                                        const std::map<int64_t, SpotBookEntry>& books,
                                        const CardValueInputs& rates, const CloreSettings& settings,
                                        int64_t now) {
  for (CloreOffer& o : offers) {
    if (!o.ok) continue;
    const auto entry = books.find(o.server);
    if (entry == books.end() || now - entry->second.fetched_at >= kSpotTrustSecs) {
      o.verdict = "checking live bids";
      o.ok = false;
      continue;
    }
    const SpotBookEntry& b = entry->second;
    const double gpus = o.gpus > 0 ? double(o.gpus) : 1.0;
    const double base = b.has_min ? b.min_usd : o.listed_usd_gpu * gpus;
    // std::max keeps the rival's figure when the base is no number.
    const double effective = b.has_rival ? std::max(1.01 * b.top_rival_usd, base) : base;
    o.best_bid_usd = b.has_rival ? std::optional<double>(b.top_rival_usd / gpus) : std::nullopt;
    o.bids_ahead = b.rival_count;
    o.usd_day_gpu = effective / gpus;
    if (const double rate = o.listed_usd_gpu * gpus / o.btc_day; rate > 0)
      o.btc_day = effective / rate;
    o.checked = true;
    price_clore_offer(o, rates, settings);
    if (!o.ok && o.verdict == "too expensive" && o.bids_ahead != 0)
      o.verdict = "outbid by other renters";
  }
  return offers;
}

void plan_clore_shadow(CloreVenue& venue, CloreMarket& market, uint32_t max_gpus, int64_t now) {
  std::ranges::stable_sort(venue.offers, better_offer);
  int64_t budget = max_gpus;
  int64_t gpus = 0;
  double rate = 0;
  for (const CloreOffer& o : venue.offers) {
    if (budget == 0) break;
    if (!o.ok || o.gpus > budget) continue;
    gpus += o.gpus;
    rate += double(o.gpus) * (o.rev_usd_gpu - kCloreFeeFactor * o.usd_day_gpu);
    budget -= o.gpus;
  }
  if (market.last_plan_at > 0)
    venue.shadow_usd_total +=
        double(std::min(std::max<int64_t>(now - market.last_plan_at, 0), kShadowGapSecs)) *
        venue.shadow_usd_day / 86'400;
  market.last_plan_at = now;
  venue.shadow_usd_day = rate;
  venue.shadow_gpus = double(gpus);
}

}  // namespace zorv
