#include "gpu/clore/clore_window.hpp"
#include "gpu/watch/gpu_venue_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

GpuVenueState clore_state() {
  GpuVenueState s;
  s.rent.coin = "PRL";
  s.clore.coin_usd = 0.12345;
  s.clore.coin_change_pct = -3.25;
  CloreOffer o;
  o.server = 4242;
  o.model = "RTX 4090";
  o.gpus = 2;
  o.country = "DE";
  o.usd_day_gpu = 1.5;
  o.btc_day = 0.5;
  o.rev_usd_gpu = 2.25;
  o.margin = 0.125;
  o.reliability = 0.98;
  o.ok = true;
  s.clore.offers = {o, o};
  return s;
}

TEST(CloreWindow, OpeningTexts) {
  const GpuVenueState s = clore_state();
  const std::string head =
      "HOT WINDOW - ACT NOW · Clore: 4 GPU(s) profitable mining PRL right now. Best: server #4242 "
      "· 2x RTX 4090 (DE) at $1.50/GPU/day to win it (no other bids; checked live) vs $2.25 "
      "earned at Kryptex (+12.5% net), reliability 98%. PRL $0.1235 (-3.2% 24h). ";
  const HotWindowOpening by_hand = clore_window_opening(s, s.clore, s.clore.offers[0], false, false);
  EXPECT_EQ(by_hand.level, NoticeLevel::Urgent);
  EXPECT_EQ(by_hand.text,
            head +
                "Place a SPOT bid (Confirm & pay -> switch on 'Rent on spot') of $1.50/GPU/day = "
                "50000000 sats/day for the server, paid in BTC - NOT the fixed price shown on the "
                "card. Re-check the bid list on that screen first: if someone has bid higher "
                "since, skip it. Point it at your Kryptex PRL stratum. Open it: " +
                clore_server_page(4242));

  GpuVenueState armed = s;
  armed.clore.auto_status.armed = true;
  CloreOffer bid = s.clore.offers[0];
  bid.bids_ahead = 3;
  bid.best_bid_usd = 1.4;
  const std::string acting = clore_window_opening(armed, armed.clore, bid, true, false).text;
  EXPECT_TRUE(acting.starts_with("HOT WINDOW - ZORV IS ON IT · Clore:")) << acting;
  EXPECT_NE(acting.find("(3 other bid(s), best $1.40; checked live)"), std::string::npos) << acting;
  EXPECT_TRUE(acting.ends_with("re-bids to your ceiling - nothing for you to do.")) << acting;

  const std::string held = clore_window_opening(armed, armed.clore, bid, true, true).text;
  EXPECT_TRUE(held.starts_with("HOT WINDOW - ACT NOW")) << held;
  EXPECT_TRUE(held.ends_with("Rent it by hand if you want it: " + clore_server_page(4242))) << held;
}

TEST(CloreWindow, CoinPriceText) {
  EXPECT_EQ(coin_price_text(std::nullopt, 1.0, "PRL"), "");
  EXPECT_EQ(coin_price_text(2.0, 10.0, "XMR"), " XMR $2.0000 (+10.0% 24h).");
}

}  // namespace
}  // namespace zorv
