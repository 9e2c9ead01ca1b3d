// The MARKETS section built from hand-filled venue records, read back in plain form.
#include "present/markets_section.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "present/screen_lines.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'800'000'000;

PresentView base_view() {
  PresentView v;
  v.now = kNow;
  v.modes = default_market_modes();
  return v;
}

std::vector<std::string> plain_lines(const PresentView& v) {
  std::vector<std::string> out;
  for (const std::string& line : markets_section_lines(v)) {
    size_t start = 0;
    while (true) {
      const size_t end = line.find('\n', start);
      out.push_back(plain_form(line.substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return out;
}

// The first line beginning with the prefix, or "" when none does.
std::string line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) return l;
  return "";
}

size_t count_containing(const std::vector<std::string>& lines, std::string_view part) {
  size_t n = 0;
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

TEST(MarketsSection, NothingWhileTheFourMarketsAreOff) {
  PresentView v = base_view();
  v.modes.modes["salad"] = MarketMode::Watch;
  v.modes.modes["octa"] = MarketMode::Live;
  EXPECT_TRUE(markets_section_lines(v).empty());
  v.modes.modes.clear();  // absent counts as off
  EXPECT_TRUE(markets_section_lines(v).empty());
  for (std::string_view key : {"braiins", "mrr", "clore", "vast"}) {
    PresentView on = base_view();
    on.modes.modes[std::string(key)] = MarketMode::Watch;
    EXPECT_FALSE(markets_section_lines(on).empty()) << key;
  }
}

TEST(MarketsSection, NiceHashModeWord) {
  PresentView v = base_view();
  v.modes.modes["vast"] = MarketMode::Watch;
  v.watch_only = true;
  std::vector<std::string> raw = markets_section_lines(v);
  ASSERT_GE(raw.size(), 2u);
  EXPECT_NE(raw[1].find("\x1b[33mWATCH\x1b[0m"), std::string::npos) << raw[1];
  v.watch_only = false;
  raw = markets_section_lines(v);
  EXPECT_NE(raw[1].find("\x1b[1;32mLIVE \x1b[0m"), std::string::npos) << raw[1];
  const std::vector<std::string> lines = plain_lines(v);
  EXPECT_EQ(line_starting(lines, "   NiceHash"),
            "   NiceHash   LIVE   clearing   -    · profitable max   -    · park   -    · fills "
            "0.0% · learning");
}

TEST(MarketsSection, BraiinsAgainstNiceHashAllIn) {
  struct Case {
    double nh;
    double braiins;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0.4, 0.39, "Braiins is cheaper by 0.0103 BTC/EH/day (2.6%)"},
      {0.4, 0.4, "neither is cheaper by 0.0000 BTC/EH/day (0.0%)"},
      {0.38, 0.4, "NiceHash is cheaper by 0.0206 BTC/EH/day (5.3%)"},
  };
  for (const Case& c : cases) {
    PresentView v = base_view();
    v.modes.modes["braiins"] = MarketMode::Watch;
    v.clearing = c.nh;
    v.braiins.clearing = c.braiins;
    v.braiins.fee = 0.03;
    fill_view_figures(v);
    const std::string row = line_starting(plain_lines(v), "              right now");
    EXPECT_EQ(row, "              right now, fees included: " + c.expected)
        << c.nh << " vs " << c.braiins;
  }
  PresentView v = base_view();
  v.modes.modes["braiins"] = MarketMode::Watch;
  v.clearing = 0.4;
  fill_view_figures(v);
  EXPECT_EQ(count_containing(plain_lines(v), "right now"), 0u);
}

TEST(MarketsSection, BraiinsFeedErrorAfterTwoMinutes) {
  struct Case {
    int64_t since_ok;
    bool suffix;
  };
  for (const Case& c : std::vector<Case>{{100, false}, {120, false}, {121, true}}) {
    PresentView v = base_view();
    v.modes.modes["braiins"] = MarketMode::Live;
    v.braiins.feed_error = "timeout\x1b[2J";
    v.braiins.last_ok = kNow - c.since_ok;
    const std::string row = line_starting(plain_lines(v), "   Braiins");
    EXPECT_TRUE(row.starts_with("   Braiins    LIVE   clearing")) << row;
    EXPECT_EQ(row.find("feed error") != std::string::npos, c.suffix) << c.since_ok << ": " << row;
    if (c.suffix) {
      EXPECT_TRUE(row.ends_with("· feed error: timeout\uFFFD[2J")) << row;
    }
  }
}

TEST(MarketsSection, BraiinsOffRowAndLearningValue) {
  PresentView v = base_view();
  v.modes.modes["mrr"] = MarketMode::Watch;
  std::vector<std::string> lines = plain_lines(v);
  EXPECT_EQ(line_starting(lines, "   Braiins"),
            "   Braiins    OFF    (turn on: zorv --market braiins watch)");
  v.modes.modes["braiins"] = MarketMode::Watch;
  v.braiins.fee = 0.02;
  v.braiins.depth_phs = 12;
  v.braiins.source = "stratum.braiins";
  lines = plain_lines(v);
  EXPECT_EQ(line_starting(lines, "   Braiins"),
            "   Braiins    WATCH  clearing   -    · profitable max   -    · park   -    · fills "
            "0.0% · learning 0h of 24h · fee 2.0%");
  EXPECT_EQ(line_starting(lines, "              shadow: a parked"),
            "              shadow: a parked 1 PH/s Braiins order would have made ◆ +0 sats since "
            "start · 12 PH/s available at profitable prices · stratum.braiins");
}

TEST(MarketsSection, BraiinsProfitableMax) {
  PresentView v = base_view();
  v.modes.modes["braiins"] = MarketMode::Watch;
  v.limits.pool_fee = 0.02;
  v.limits.min_margin_pct = 5;
  v.income_calibration = 0.95;
  v.braiins.fee = 0.025;
  EXPECT_EQ(braiins_profitable_max(v.network, v.limits, v.income_calibration, 0.025), std::nullopt);
  NetworkNumbers n;
  n.income_btc_per_eh_day = 0.5;
  n.retarget_change_pct = 4;
  n.hours_to_retarget = 25;  // too far away to count
  v.network = n;
  const double plain = 0.5 * 0.98 * 0.95 / 1.05 / 1.025;
  EXPECT_NEAR(*braiins_profitable_max(v.network, v.limits, v.income_calibration, 0.025), plain,
              1e-12);
  fill_view_figures(v);
  EXPECT_NEAR(*v.braiins_max, plain, 1e-12);
  EXPECT_NE(line_starting(plain_lines(v), "   Braiins").find("profitable max 0.4325"),
            std::string::npos);
  v.network->hours_to_retarget = 24;
  EXPECT_NEAR(*braiins_profitable_max(v.network, v.limits, v.income_calibration, 0.025),
              plain / 1.04, 1e-12);
}

MrrAgentSettings failing_rig_list(int64_t since_ok) {
  MrrAgentSettings m;
  m.rigs_error = "HTTP 502";
  m.rigs_ok_at = kNow - since_ok;
  MrrRig rig;
  rig.name = "big rig";
  rig.algo = "sha256ab";
  rig.ths = 8000;
  rig.price_btc_th_day = 0.00000041;
  rig.hours = 3;
  rig.delivery = 0.97;
  rig.margin = 0.052;
  rig.verdict = "rent";
  rig.ok = true;
  rig.scored = true;
  m.rigs.push_back(rig);
  return m;
}

TEST(MarketsSection, MrrRigListFailingFrom301Seconds) {
  {
    PresentView v = base_view();
    v.modes.modes["mrr"] = MarketMode::Watch;
    v.mrr = failing_rig_list(300);
    const std::vector<std::string> lines = plain_lines(v);
    EXPECT_EQ(
        line_starting(lines, "   MRR"),
        "   MRR        WATCH  1 rigs >= 7 PH/s scored (Asicboost + SHA-256) · 1 worth renting "
        "· best: Asicboost 8.0 PH/s at 0.4100 for 3h, delivers 97%, margin +5.2% (rent) · "
        "cheapest delivered - /EH/day");
    EXPECT_EQ(count_containing(lines, "shadow: 0 rental(s) it would have taken"), 1u);
  }
  for (MarketMode mode : {MarketMode::Watch, MarketMode::Live}) {
    PresentView v = base_view();
    v.modes.modes["mrr"] = mode;
    v.mrr = failing_rig_list(301);
    const std::vector<std::string> lines = plain_lines(v);
    std::vector<std::string> mrr;
    for (const std::string& l : lines)
      if (l.find("MRR") != std::string::npos || l.find("rental(s)") != std::string::npos)
        mrr.push_back(l);
    const std::string word = mode == MarketMode::Live ? "live  " : "watch ";
    ASSERT_EQ(mrr.size(), 1u) << word;
    EXPECT_EQ(mrr[0], "   MRR        " + word + " rig list unavailable: HTTP 502");
  }
}

TEST(MarketsSection, MrrRentalsKryptexAndAutoRent) {
  PresentView v = base_view();
  v.modes.modes["mrr"] = MarketMode::Live;
  MrrAgentSettings& m = v.mrr;
  MrrRental ended;
  ended.id = "1";
  ended.ends_at = kNow;
  MrrRental soon;
  soon.id = "2";
  soon.rig_id = "77";
  soon.rig_name = "rig\nname";
  soon.ths = 10000;
  soon.hours = 3;
  soon.paid_btc = 0.0002;
  soon.ends_at = kNow + 59;
  m.rentals = {ended, soon};
  m.worker = KryptexWorker{"mrr-1", std::nullopt};
  m.charged = 0.0002;
  m.credited = 0.00025;
  m.autorent = true;
  m.max_rentals = 1;
  m.sats_per_rental = 20000;
  m.sats_per_day = 40000;
  m.rentals_per_day = 2;
  fill_view_figures(v);
  const std::vector<std::string> lines = plain_lines(v);
  EXPECT_EQ(count_containing(lines, "● RENTED"), 1u);
  EXPECT_EQ(
      line_starting(lines, "              ● RENTED"),
      "              ● RENTED #2 · rig 77 rig\uFFFDname · 10.0 PH/s · 3 h · paid 20000 sats · "
      "delivering measuring · ends in 0 min");
  EXPECT_EQ(line_starting(lines, "              KRYPTEX"),
            "              KRYPTEX   worker 'mrr-1': checking… · today: paid 20000 · credited "
            "25000 · verified ▲ +5000 sats");
  EXPECT_EQ(line_starting(lines, "              AUTO-RENT"),
            "              AUTO-RENT starting · limits: 1 rental(s), 20000 sats each, 40000 "
            "sats/day, 2/day");
  const std::vector<std::string> raw = markets_section_lines(v);
  bool green = false;
  for (const std::string& l : raw)
    if (l.find("\x1b[1;32mAUTO-RENT") != std::string::npos) green = true;
  EXPECT_TRUE(green);
}

CloreOrder clore_order(std::string status, std::string venue_state) {
  CloreOrder o;
  o.id = 42;
  o.gpus = 2;
  o.model = "RTX 4090";
  o.bid_btc_day = 0.0001;
  o.spent_btc = 0.00003;
  o.status = std::move(status);
  o.venue_state = std::move(venue_state);
  return o;
}

TEST(MarketsSection, CloreOffStillListsItsRentals) {
  PresentView v = base_view();
  v.modes.modes["vast"] = MarketMode::Watch;
  v.gpu.clore.orders = {clore_order("mining", "RUNNING since 10:00")};
  const std::vector<std::string> lines = plain_lines(v);
  size_t off = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("   Clore      OFF")) off = i;
  ASSERT_LT(off + 2, lines.size());
  EXPECT_EQ(lines[off],
            "   Clore      OFF    (GPU spot rentals for PRL · turn on: zorv --market clore watch)");
  EXPECT_EQ(
      lines[off + 1],
      "              ● MINING FOR YOU #42 · 2x RTX 4090 · bid 0.00010000 BTC/day (10000 sats) "
      "· ceiling - · rival none · margin - · spent 3000 sats · auto-bid off");
  EXPECT_EQ(lines[off + 2],
            "              KRYPTEX   worker '': checking… · today: Clore charged 0 · Kryptex "
            "credited 0 · verified ◆ +0 sats · valuing cards at 88% of Kryptex's rating until "
            "measured");
}

TEST(MarketsSection, CloreVenueStateRowOnlyForOtherStates) {
  struct Case {
    std::string state;
    bool extra;
  };
  for (const Case& c : std::vector<Case>{
           {"RUNNING", false}, {"PAUSED by host", false}, {"QUEUED", true}, {"", true}}) {
    PresentView v = base_view();
    v.modes.modes["clore"] = MarketMode::Watch;
    v.gpu.clore.orders = {clore_order("outbid", c.state)};
    const std::vector<std::string> lines = plain_lines(v);
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find("RENTED TO A HIGHER BIDDER") != std::string::npos) at = i;
    ASSERT_LT(at + 1, lines.size()) << c.state;
    EXPECT_EQ(lines[at + 1] == plain_form("              " + c.state), c.extra) << c.state;
    EXPECT_EQ(lines[at + 1].find("KRYPTEX") == std::string::npos, c.extra) << c.state;
  }
}

TEST(MarketsSection, CloreFirstRowByState) {
  struct Case {
    std::string name;
    bool key;
    std::string error;
    int64_t read_ago;  // -1: never read
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no key", false, "", -1,
       "   Clore      WATCH  add ZORV_CLORE_KEY=... to zorv.env (a Clore.ai GPU marketplace API "
       "key) and restart"},
      {"failing 401 s", true, "bad\tgateway", 401,
       "   Clore      WATCH  marketplace unavailable: bad\uFFFDgateway"},
      {"loading", true, "", -1, "   Clore      WATCH  loading the GPU marketplace…"},
      {"failing 400 s", true, "bad gateway", 400,
       "   Clore      WATCH  3 servers · 1 BTC-payable free · 2 GPU(s) profitable mining PRL (PRL "
       "$0.0123, -4.5% 24h) · best: #9 2x RTX 3090 to win $1.20/GPU/day (1 bid(s) ahead, best "
       "$1.10) → earns $3.00 (+25% net, kryptex)"},
  };
  for (const Case& c : cases) {
    PresentView v = base_view();
    v.modes.modes["clore"] = MarketMode::Watch;
    CloreVenue& cl = v.gpu.clore;
    cl.has_key = c.key;
    cl.error = c.error;
    cl.read_at = c.read_ago < 0 ? 0 : kNow - c.read_ago;
    cl.servers = 3;
    cl.free_servers = 1;
    cl.coin_usd = 0.0123;
    cl.coin_change_pct = -4.5;
    CloreOffer o;
    o.server = 9;
    o.gpus = 2;
    o.model = "RTX 3090";
    o.usd_day_gpu = 1.2;
    o.earn_usd_day = 3;
    o.margin = 0.25;
    o.needs_bid = true;
    o.bids_ahead = 1;
    o.best_bid_usd = 1.1;
    o.ok = true;
    o.note = "kryptex";
    cl.offers = {o};
    const std::vector<std::string> lines = plain_lines(v);
    EXPECT_EQ(line_starting(lines, "   Clore"), c.expected) << c.name;
  }
}

TEST(MarketsSection, GpuVenueRows) {
  PresentView v = base_view();
  v.modes.modes["braiins"] = MarketMode::Watch;
  v.modes.modes["salad"] = MarketMode::Off;
  v.gpu.octa.rentals.push_back(GpuRental{"s1", "RTX 4090", 1});
  v.gpu.octa.status = "guarding 1 session";
  std::vector<std::string> lines = plain_lines(v);
  EXPECT_EQ(line_starting(lines, "   Vast"),
            "   Vast       OFF    (GPU rentals · turn on: zorv --market vast watch)");
  EXPECT_EQ(line_starting(lines, "   OctaSpace"), "   OctaSpace  OFF    guarding 1 session");
  EXPECT_EQ(line_starting(lines, "   Salad"),
            "   Salad      OFF    (GPU rentals · turn on: zorv --market salad watch)");
  v.modes.modes["vast"] = MarketMode::Live;
  lines = plain_lines(v);
  EXPECT_EQ(line_starting(lines, "   Vast"), "   Vast       LIVE   loading the Vast market…");
}

TEST(MarketsSection, HotWindowsAndRealisation) {
  PresentView v = base_view();
  v.modes.modes["mrr"] = MarketMode::Watch;
  v.hot[1] = HotWindowView{true, kNow - 185};
  v.hot[3] = HotWindowView{true, kNow - 59};
  const std::vector<std::string> lines = plain_lines(v);
  EXPECT_EQ(count_containing(lines, "HOT WINDOW"), 2u);
  EXPECT_EQ(line_starting(lines, "   🔥"),
            "   🔥 HOT WINDOW on Braiins for 3 min · phone + e-mail alert sent");
  EXPECT_EQ(count_containing(lines, "HOT WINDOW on Clore for 0 min"), 1u);
  EXPECT_TRUE(realisation_text_items({}).empty());
  EXPECT_EQ(realisation_text_items({{"RTX 4090", 0.914}}),
            std::vector<std::string>{"RTX 4090 91% of rating"});
}

}  // namespace
}  // namespace zorv
