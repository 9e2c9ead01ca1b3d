#include "nicehash/email_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv {
namespace {

constexpr int64_t kNow = 1'800'000'000;

// A fixture state: live, a wallet, one order filling and one parked, a bid with network numbers.
struct Fixture {
  CoreSettings core;
  DecideOutcome decide;
  std::vector<NhOwnOrder> own;
  TodayState today;
  BrainState brain;
  PaintResult figures{0.81234, 42, 17, 0.51237, 0.5};

  Fixture() {
    core.watch_only = false;
    decide.bid = 0.5;
    decide.capped_max = 0.53;
    NhOwnOrder a;
    a.id = "abcdef1234567890";
    a.price = 0.5;
    a.limit = 0.002;
    a.accepted_speed = 0.0015;
    a.available_amount = 0.00123456;
    NhOwnOrder b;
    b.id = "zz99";
    b.price = 0.4812;
    b.limit = 0.001;
    b.accepted_speed = 0;
    b.available_amount = 0.002;
    own = {a, b};
    today.spent = 0.00012345;
    today.pnl = -0.0000042;
    brain.ledger.pnl = 0.0001;
    brain.verified.paid = 0.0005;
    brain.verified.earned = 0.00052;
  }

  EmailStatusInputs inputs() const {
    return EmailStatusInputs{.core = core,
                             .wallet_available_btc = 0.01234567,
                             .largest_topup_sats = 0,
                             .figures = figures,
                             .decide = decide,
                             .window_open = false,
                             .delivery_share = 0.9,
                             .network_revenue = 0.6,
                             .pool_fee = 0.03,
                             .credit_factor = 1.0,
                             .own_orders = own,
                             .today = today,
                             .brain = brain,
                             .nh_cost_btc = 0,
                             .now = kNow,
                             .funding_start = kNow - 86400};
  }
};

TEST(EmailStatusText, WholeTextForAFixtureState) {
  const Fixture f;
  // cost = 0.5 x 1.03 / 0.9 = 0.57222; revenue = 0.6 x 0.97 = 0.582; margin +1.7 %.
  // Order a: hourly 0.0015 x 0.5 x 1.03 / 24 = 3.21875e-5 BTC -> 38.4 h.
  const std::string expected =
      "  Mode: LIVE\n"
      "  Wallet: 1234567 sats\n"
      "  NiceHash market (Bitcoin): hashrate 0.8123 EH/s · active miners 42 · active orders 17 · "
      "paying 0.5124\n"
      "  Market target: 0.5000 · profitable max: 0.5300 · margin at target: +1.7%\n"
      "  State: watching\n"
      "  Order abcdef12: price 0.5000 · 2000 TH/s limit · receiving 1500 TH/s · 123456 sats left "
      "· about 38.4h left\n"
      "  Order zz99: price 0.4812 · 1000 TH/s limit · receiving 0 TH/s · 200000 sats left · "
      "parked\n"
      "  Today: spent 12345 sats · P/L -420 sats · running total P/L +10000 sats\n"
      "  Verified totals: NiceHash cost 50000 sats (left the wallet, fees included) · Kryptex "
      "credited 52000 sats · P/L +2000 sats\n";
  EXPECT_EQ(summary_status_text(f.inputs()), expected);
}

TEST(EmailStatusText, UnknownsAndTheSendLine) {
  Fixture f;
  f.core.watch_only = true;
  f.decide.bid.reset();
  f.decide.capped_max.reset();
  f.own.clear();
  EmailStatusInputs in = f.inputs();
  in.wallet_available_btc.reset();
  in.largest_topup_sats = 150000;
  const std::string text = summary_status_text(in);
  EXPECT_TRUE(
      text.starts_with("  Mode: DRY RUN\n  Wallet: unknown\n"
                       "  >>> SEND 150000 sats from Kryptex to your NiceHash wallet <<<\n"))
      << text;
  EXPECT_NE(text.find("  Market target: none · profitable max: unknown · margin at target: n/a\n"),
            std::string::npos);
  EXPECT_NE(text.find("  Orders: none running\n"), std::string::npos);
  EXPECT_EQ(text.find("  Order "), std::string::npos);
  // No GPU funding rate: no GPU line.
  EXPECT_EQ(text.find("GPU funding"), std::string::npos);
}

TEST(EmailStatusText, MarginNeedsBidAndNumbers) {
  EXPECT_EQ(margin_at_target_pct(std::nullopt, 1, 0.6, 0.03, 1), std::nullopt);
  EXPECT_EQ(margin_at_target_pct(0.5, 1, std::nullopt, 0.03, 1), std::nullopt);
  EXPECT_EQ(margin_at_target_pct(0, 1, 0.6, 0.03, 1), std::nullopt);
  // The delivery share is floored at 0.05.
  const auto floored = margin_at_target_pct(0.5, 0.0, 0.6, 0.03, 1);
  ASSERT_TRUE(floored);
  EXPECT_NEAR(*floored, (0.582 - 0.5 * 1.03 / 0.05) / (0.5 * 1.03 / 0.05) * 100, 1e-9);
  Fixture f;
  EmailStatusInputs in = f.inputs();
  in.network_revenue = 0.5;  // below the cost
  EXPECT_NE(summary_status_text(in).find("margin at target: -15.2%\n"), std::string::npos);
}

TEST(EmailStatusText, StateLineInOrder) {
  struct Case {
    bool killed;
    bool parked;
    bool window;
    const char* state;
  };
  const std::vector<Case> cases = {
      {true, true, true, "KILL SWITCH TRIPPED - restart the bot after checking"},
      {false, true, true, "parked at 0.4870, waiting for a profitable dip"},
      {false, false, true, "profit window open - bidding"},
      {false, false, false, "watching"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.decide.killed = c.killed;
    if (c.parked) {
      f.decide.park_price = 0.487;
      f.decide.guard_reason = "margin too thin";
    }
    EmailStatusInputs in = f.inputs();
    in.window_open = c.window;
    EXPECT_NE(summary_status_text(in).find("  State: " + std::string(c.state) + "\n"),
              std::string::npos)
        << c.state;
  }
  // A park price without a guard reason is not parking.
  Fixture f;
  f.decide.park_price = 0.487;
  EXPECT_NE(summary_status_text(f.inputs()).find("  State: watching\n"), std::string::npos);
}

TEST(EmailStatusText, VerifiedCostPrefersTheEnginesFigure) {
  Fixture f;
  EmailStatusInputs in = f.inputs();
  in.nh_cost_btc = 0.0006;
  EXPECT_NE(summary_status_text(in).find("NiceHash cost 60000 sats (left the wallet, fees "
                                         "included) · Kryptex credited 52000 sats · P/L -8000 "
                                         "sats\n"),
            std::string::npos);
}

TEST(EmailStatusText, GpuFundingLine) {
  struct Case {
    double rate;
    double kryptex_sats;
    int64_t last_deposit;
    int64_t funding_start;
    double park_price;
    const char* line;
  };
  const std::vector<Case> cases = {
      // 250,000 waiting: capped at the batch, no days to go.
      {10000, 240000, 0, kNow - 86400, 0.5,
       "  GPU funding: 10000 sats/day · ~208000 sats waiting at Kryptex · next 208k batch in ~0.0 "
       "days · adds ~885 TH/s\n"},
      // Since a deposit the Kryptex figure no longer counts: half a day at 20,000 a day.
      {20000, 240000, kNow - 43200, kNow - 864000, 0.5,
       "  GPU funding: 20000 sats/day · ~10000 sats waiting at Kryptex · next 208k batch in ~9.9 "
       "days · adds ~885 TH/s\n"},
      // No market price: nothing added; a start in the future counts no time.
      {10000, 5000, 0, kNow + 100, 0,
       "  GPU funding: 10000 sats/day · ~5000 sats waiting at Kryptex · next 208k batch in ~20.3 "
       "days · adds ~0 TH/s\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.core.gpu_sats_per_day = c.rate;
    f.core.kryptex_sats = c.kryptex_sats;
    f.brain.last_deposit_ts = c.last_deposit;
    f.figures.park_price = c.park_price;
    EmailStatusInputs in = f.inputs();
    in.funding_start = c.funding_start;
    const std::string text = summary_status_text(in);
    ASSERT_TRUE(text.ends_with(c.line)) << text;
  }
}

TEST(EmailStatusText, TimeLeft) {
  NhOwnOrder o;
  o.price = 0.5;
  o.accepted_speed = 0.001;
  o.available_amount = 0.0002146;  // hourly 2.1458e-5 -> 10.0 h
  EXPECT_EQ(order_time_left_text(o), "about 10.0h left");
  o.accepted_speed = 0;
  EXPECT_EQ(order_time_left_text(o), "parked");
}

}  // namespace
}  // namespace zorv
