// The Clore block's events, and what it tells of one offer: the rival edge and the fork gate's
// skip on its card.
#include <algorithm>

#include "gpu/clore/clore_venue.hpp"
#include "gpu/fork_gate.hpp"

namespace zorv {

void push_venue_event(CloreVenue& clore, int64_t at, std::string text, bool alert) {
  push_venue_event(clore.events, clore.event_counter, at, std::move(text), alert);
}

std::optional<std::pair<double, double>> clore_rival_edge(const CloreVenue& venue,
                                                          const CloreOffer& offer, int64_t now) {
  const double b = offer.btc_day;
  if (!(b > 0)) return std::nullopt;
  const double rate = static_cast<double>(offer.gpus) * offer.usd_day_gpu / b;
  const auto it = venue.rivals.find(offer.server);
  if (it == venue.rivals.end()) return std::nullopt;
  const RivalSighting& r = it->second;
  if (!(rate > 0) || now - r.last_ts > 604'800 || !(r.max_usd > 0)) return std::nullopt;
  const double needed = std::max(1.01 * r.max_usd / rate, b);
  if (b >= needed) return std::nullopt;
  const double per_gpu = r.max_usd / static_cast<double>(offer.gpus > 0 ? offer.gpus : 1);
  return std::pair{per_gpu, (offer.margin + 1) * b / needed - 1};
}


void mark_fork_skipped_offers(std::vector<CloreOffer>& offers, std::string_view coin,
                              bool ready_only) {
  for (CloreOffer& o : offers)
    if (auto skip = fork_skip_text(ready_only, coin, o.model)) {
      o.ok = false;
      o.verdict = std::move(*skip);
    }
}

}  // namespace zorv
