#include "gpu/clore/clore_window.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/hosts.hpp"

namespace zorv {

std::string coin_price_text(std::optional<double> usd, std::optional<double> change_pct,
                            std::string_view coin) {
  if (!usd) return "";
  return fmt::format(" {} ${:.4f} ({:+.1f}% 24h).", coin, *usd, change_pct.value_or(0.0));
}

std::string clore_server_page(int64_t server) {
  return fmt::format("https://{}/marketplace?server={}", kCloreWebHost, server);
}

HotWindowOpening clore_window_opening(const GpuCommon& state, const CloreVenue& clore, const CloreOffer& o,
                                      bool can_rent, bool skipped) {
  const CloreVenue& c = clore;
  const bool acting = can_rent && c.auto_status.armed && std::isfinite(o.margin) && !skipped;
  int64_t profitable_gpus = 0;
  for (const CloreOffer& offer : c.offers)
    if (offer.ok) profitable_gpus += offer.gpus;
  const std::string bids = o.bids_ahead > 0
                               ? fmt::format("{} other bid(s), best ${:.2f}; checked live",
                                             o.bids_ahead, o.best_bid_usd.value_or(0.0))
                               : std::string("no other bids; checked live");
  std::string body;
  if (can_rent && skipped)
    body =
        "ZORV will NOT auto-rent this server right now: a rental it placed there in the last 6 h "
        "was refused or never showed up on Clore, so it is on hold. Rent it by hand if you want "
        "it: " +
        clore_server_page(o.server);
  else if (can_rent)
    body =
        "Auto-rent is on: ZORV rents it itself inside your limits and re-bids to your ceiling - "
        "nothing for you to do.";
  else
    body = fmt::format(
        "Place a SPOT bid (Confirm & pay -> switch on 'Rent on spot') of ${:.2f}/GPU/day = {} "
        "sats/day for the server, paid in BTC - NOT the fixed price shown on the card. Re-check "
        "the bid list on that screen first: if someone has bid higher since, skip it. Point it at "
        "your Kryptex {} stratum. Open it: {}",
        o.usd_day_gpu, o.btc_day * 1e8, state.rent.coin, clore_server_page(o.server));
  return HotWindowOpening{
      fmt::format("{} · Clore: {} GPU(s) profitable mining {} right now. Best: server #{} · {}x {} "
                  "({}) at ${:.2f}/GPU/day to win it ({}) vs ${:.2f} earned at Kryptex ({:+}% "
                  "net), reliability {}%.{} {}",
                  acting ? kHotTitleActing : kHotTitleAct, profitable_gpus, state.rent.coin, o.server,
                  o.gpus, o.model, o.country, o.usd_day_gpu, bids, o.rev_usd_gpu, o.margin * 100,
                  o.reliability * 100, coin_price_text(c.coin_usd, c.coin_change_pct, state.rent.coin),
                  body),
      NoticeLevel::Urgent};
}

}  // namespace zorv
