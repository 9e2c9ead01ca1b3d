// The painter's sections painted from hand-made views, read back from the plain copy.
#include "present/painter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "present/level_chart.hpp"
#include "present/planner.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"
#include "present/snapshot.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

BookLevel level(double price, double speed = 0.003, int64_t miners = 20) {
  BookLevel l;
  l.price = price;
  l.speed = speed;
  l.miners = miners;
  l.limit_total = speed;
  l.spend_15m = 0.00001;
  return l;
}

// Levels 0.4010, 0.4020, ... inside the default band.
std::vector<BookLevel> ladder_of(size_t n) {
  std::vector<BookLevel> out;
  for (size_t i = 0; i < n; ++i) out.push_back(level(0.401 + 0.001 * static_cast<double>(i)));
  return out;
}

NhOwnOrder own_order(double price, std::string id = "abcdef1234567890") {
  NhOwnOrder o;
  o.id = std::move(id);
  o.price = price;
  o.limit = 0.001;
  o.accepted_speed = 0.0005;
  o.available_amount = 0.002;
  return o;
}

class Paint : public ::testing::Test {
 protected:
  void SetUp() override {
    set_console_sink([this](std::string_view s) { console_ += s; });
    view_.now = 1800000000;
    view_.local_now = LocalTime{UtcTime{view_.now, 0}, 0};
  }
  void TearDown() override { set_console_sink(nullptr); }
  std::string paint() {
    console_.clear();
    fill_view_figures(view_);
    paint_screen_and_snapshot(view_);
    return test::read_text(dir_.file("zorv_screen.txt"));
  }
  std::vector<std::string> copy_lines() {
    const std::string copy = paint();
    std::vector<std::string> out;
    for (size_t start = 0; start < copy.size();) {
      const size_t end = copy.find("\r\n", start);
      out.push_back(copy.substr(start, end - start));
      start = end + 2;
    }
    return out;
  }
  // The chart's rows between its unit line and its closing rule.
  std::vector<std::string> chart_rows() {
    std::vector<std::string> lines = copy_lines();
    std::vector<std::string> rows;
    bool in = false;
    for (const std::string& l : lines) {
      if (l.find("BTC/15m") != std::string::npos) {
        in = true;
        continue;
      }
      if (in && l.starts_with(" ─")) break;
      if (in) rows.push_back(l);
    }
    return rows;
  }

  test::TempDir dir_;
  test::ScopedChdir cd_{dir_.path()};
  std::string console_;
  PresentView view_;
};

TEST_F(Paint, ChartWindowFollowsTheLock) {
  view_.book.levels = ladder_of(60);
  struct Case {
    size_t lock_index;
    size_t first;
  };
  for (const Case c : {Case{4, 0}, Case{39, 30}, Case{0, 0}, Case{59, 50}}) {
    view_.lock.present = true;
    view_.lock.key = chart_price_key(view_.book.levels[c.lock_index].price);
    view_.lock.level = view_.book.levels[c.lock_index];
    const ChartWindow w = chart_window(view_);
    EXPECT_EQ(w.first, c.first) << "lock on index " << c.lock_index;
    EXPECT_EQ(w.count, std::min<size_t>(18, 60 - c.first)) << "lock on index " << c.lock_index;
  }
  // Lock on the 40th level: rows 31..48, the lock 10th from the bottom.
  const std::vector<std::string> rows = chart_rows();
  ASSERT_EQ(rows.size(), 10u);  // the last case: levels 51..60
  view_.lock.key = chart_price_key(view_.book.levels[39].price);
  view_.lock.level = view_.book.levels[39];
  const std::vector<std::string> rows40 = chart_rows();
  ASSERT_EQ(rows40.size(), 18u);
  EXPECT_NE(rows40.front().find(fixed(view_.book.levels[47].price, 4)), std::string::npos);
  EXPECT_NE(rows40.back().find(fixed(view_.book.levels[30].price, 4)), std::string::npos);
  EXPECT_NE(rows40[18 - 10].find("◆ LOCKED"), std::string::npos) << rows40[8];
}

TEST_F(Paint, ConfirmBeatsLowestOkAndHeldNeverExceedsNeeded) {
  view_.book.levels = ladder_of(5);
  const BookLevel& l = view_.book.levels[2];
  view_.candidate = CandidateView{chart_price_key(l.price), 7, 3};
  view_.lowest_supported = l;
  EXPECT_EQ(level_status(view_, l, std::nullopt), LevelStatus::Confirm);
  const std::vector<std::string> rows = chart_rows();
  size_t confirm = 0;
  for (const std::string& row : rows) {
    if (row.find("◌ CONFIRM 3/3") != std::string::npos) ++confirm;
    EXPECT_EQ(row.find("LOWEST OK"), std::string::npos) << row;
  }
  EXPECT_EQ(confirm, 1u);
  // An empty level that is the NH marker shows the marker; speed 0 with miners is not empty.
  BookLevel empty = level(0.43, 0, 0);
  EXPECT_EQ(level_status(view_, empty, chart_price_key(0.43)), LevelStatus::NhMarker);
  EXPECT_EQ(level_status(view_, empty, std::nullopt), LevelStatus::Empty);
  EXPECT_EQ(level_status(view_, level(0.43, 0, 3), std::nullopt), LevelStatus::Fail);
}

TEST_F(Paint, YourBidSitsAboveTheHighestLevelNotAboveTheBid) {
  view_.book.levels = ladder_of(5);  // 0.401 .. 0.405
  struct Case {
    double bid;
    size_t row;  // index of the YOUR BID row among the chart rows
    std::string after;
  };
  for (const Case& c : {Case{0.4030, 2, ""}, Case{0.4035, 2, ""}, Case{0.4050, 0, ""},
                        Case{0.3000, 5, "below the lowest level shown"},
                        Case{0.5000, 5, "above the highest level shown"}}) {
    view_.own_orders = {own_order(c.bid)};
    const std::vector<std::string> rows = chart_rows();
    ASSERT_GT(rows.size(), c.row) << c.bid;
    EXPECT_NE(rows[c.row].find("★ YOUR BID"), std::string::npos) << c.bid << ": " << rows[c.row];
    if (!c.after.empty()) {
      ASSERT_GT(rows.size(), c.row + 1);
      EXPECT_NE(rows[c.row + 1].find(c.after), std::string::npos) << rows[c.row + 1];
    }
  }
}

TEST_F(Paint, EmptyBandSummary) {
  view_.book.levels = {level(0.3), level(0.6)};
  std::string copy = paint();
  EXPECT_NE(copy.find("LOCK searching"), std::string::npos);
  EXPECT_NE(copy.find("YOUR BID —"), std::string::npos);
  EXPECT_NE(copy.find("TOP OF BOOK —"), std::string::npos);
  EXPECT_NE(copy.find("LEVELS PASSING 0/0"), std::string::npos);
  EXPECT_NE(copy.find("MAX DEPTH 0.0000 EH/s"), std::string::npos);
  view_.own_orders = {own_order(0.45)};
  const std::vector<std::string> rows = chart_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("★ YOUR BID"), std::string::npos);
}

TEST_F(Paint, SevenOrdersShowSixLines) {
  for (int i = 0; i < 7; ++i)
    view_.own_orders.push_back(own_order(0.45, "order" + std::to_string(i)));
  const std::string copy = paint();
  size_t n = 0;
  for (size_t at = copy.find("  price 0.4500 BTC/EH/day"); at != std::string::npos;
       at = copy.find("  price 0.4500 BTC/EH/day", at + 1))
    ++n;
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(copy.find("order6"), std::string::npos);
}

TEST_F(Paint, OrderLinesTellTheEndAndTheMarginCap) {
  struct Case {
    const char* id;
    int64_t end_in;  // seconds from now; 0: no end
    const char* text;
  };
  const Case cases[] = {
      {"noend000", 0, "parked (not spending)"},
      {"soon0000", 5 * 3600 + 100, "expires in 5h (no refills)"},
      {"dayleft0", 86'400, "expires in 1.0 days"},
      {"ended000", -60, "expires in 0h (no refills)"},
      {"later000", 3 * 86'400, "expires in 3.0 days"},
  };
  for (const Case& c : cases) {
    NhOwnOrder o = own_order(0.45, c.id);
    o.accepted_speed = 0;
    if (c.end_in != 0) o.end_time = view_.now + c.end_in;
    view_.own_orders.push_back(o);
  }
  view_.margin_caps["soon0000"] = 0.002;
  // Each order's line folds: its time left and end close the second line.
  const std::vector<std::string> lines = copy_lines();
  size_t seen = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    for (const Case& c : cases)
      if (lines[i].find(c.id) != std::string::npos) {
        ++seen;
        EXPECT_TRUE(lines[i + 1].ends_with(c.text)) << lines[i + 1];
        EXPECT_EQ(lines[i].find(" by margin)") != std::string::npos,
                  c.id == std::string("soon0000"))
            << lines[i];
      }
  EXPECT_EQ(seen, std::size(cases));
}

TEST_F(Paint, IdleFunds) {
  view_.wallet.read = true;
  view_.wallet.balance_btc = 0.0001;
  std::string copy = paint();
  EXPECT_NE(copy.find("IDLE FUNDS   10000 sats can't be used yet (NiceHash minimum) · send 94000 "
                      "sats to unlock a refill or dip order"),
            std::string::npos)
      << copy;
  view_.wallet.balance_btc = 0.00101;
  copy = paint();
  EXPECT_EQ(copy.find("IDLE FUNDS"), std::string::npos);
}

TEST(PaintPieces, SurgeNeedsTenSamples) {
  IncomeHistory h;
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(update_income_history(h, 1000 + 30 * i, 0.5));
  EXPECT_TRUE(update_income_history(h, 1000 + 30 * 9, 0.5));
  EXPECT_EQ(h.size(), 10u);
  // Closer than 30 s adds nothing.
  update_income_history(h, 1000 + 30 * 9 + 29, 0.5);
  EXPECT_EQ(h.size(), 10u);
  EXPECT_FALSE(is_payout_surge(2.9));
  EXPECT_TRUE(is_payout_surge(3.0));
  EXPECT_FALSE(is_payout_surge(std::nullopt));
}

TEST(PaintPieces, HotStripStaysInsideTheScreen) {
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i) texts.push_back(profit_window_text("Braiins", 100 + i, true));
  const std::string strip = hot_strip(texts, 3);
  size_t lines = 0;
  for (size_t start = 0; start <= strip.size();) {
    size_t end = strip.find('\n', start);
    if (end == std::string::npos) end = strip.size();
    EXPECT_LE(display_width(strip.substr(start, end - start)), 120u);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(strip.find("…"), std::string::npos);
}

TEST(PaintPieces, OnlyNiceHashSaysZorvBuyingAndOnlyWhileItMayAct) {
  EXPECT_EQ(profit_window_text("NiceHash", 5, true), "NICEHASH PROFIT WINDOW 5m · ZORV BUYING");
  EXPECT_EQ(profit_window_text("NiceHash", 5, false), "NICEHASH PROFIT WINDOW 5m");
  EXPECT_EQ(profit_window_text("Clore", 2, false), "CLORE PROFIT WINDOW 2m · ACT NOW");
  const auto venues = hot_venues(
      1000, {HotWindowView{true, 700}, HotWindowView{}, HotWindowView{}, HotWindowView{true, 999}});
  ASSERT_EQ(venues.size(), 2u);
  EXPECT_EQ(venues[0], (std::pair<std::string, int64_t>{"NiceHash", 5}));
  EXPECT_EQ(venues[1], (std::pair<std::string, int64_t>{"Clore", 0}));
}

TEST_F(Paint, ZorvBuyingFollowsWatchOnlyAndTheKillSwitch) {
  view_.hot[0] = HotWindowView{true, view_.now - 120};
  view_.watch_only = false;
  EXPECT_NE(paint().find("NICEHASH PROFIT WINDOW 2m · ZORV BUYING"), std::string::npos);
  view_.kill_reason = "daily loss cap";
  EXPECT_EQ(paint().find("ZORV BUYING"), std::string::npos);
  view_.kill_reason.reset();
  view_.watch_only = true;
  const std::string copy = paint();
  EXPECT_NE(copy.find("NICEHASH PROFIT WINDOW 2m"), std::string::npos);
  EXPECT_EQ(copy.find("ZORV BUYING"), std::string::npos);
}

TEST_F(Paint, OutsideEscapesReachConsoleAndCopyAsReplacementCharacters) {
  view_.network_error = "explorer said \x1b[2J nonsense";
  const std::string copy = paint();
  const std::string shown = "explorer said \xEF\xBF\xBD[2J nonsense";
  EXPECT_NE(copy.find(shown), std::string::npos);
  EXPECT_NE(console_.find(shown), std::string::npos);
  EXPECT_EQ(console_.find("said \x1b"), std::string::npos);
}

TEST_F(Paint, CardsAndPhoneLine) {
  std::string copy = paint();
  EXPECT_NE(copy.find(" INCOME /EH·day │ MAX BID"), std::string::npos) << copy;
  view_.farm.workers = {FarmWorker{"btc", "rig-01"}};
  copy = paint();
  EXPECT_NE(copy.find(" INCOME/EH·day│ MAX BID"), std::string::npos);
  EXPECT_NE(copy.find("WHOLE FARM"), std::string::npos);
  view_.snapshot_on = true;
  view_.dashboard_address = "http://127.0.0.1:8787/";
  copy = paint();
  EXPECT_NE(console_.find("PELKAT http://127.0.0.1:8787/"), std::string::npos);
  EXPECT_EQ(copy.find("PELKAT"), std::string::npos);
  view_.cycle = 4;
  paint();
  EXPECT_EQ(console_.find("PELKAT"), std::string::npos);
}

TEST_F(Paint, NextStepLine) {
  view_.next_step_on = true;
  view_.next_target = 0.4712;
  view_.deadband = 0.0002;
  EXPECT_NE(paint().find("   NEXT STEP    0.4712  deadband 0.0002 · max raise 0.0030"),
            std::string::npos);
}

TEST_F(Paint, TheDipStatusLineFollowsTheLastAction) {
  view_.last_action = "created order abcdef12";
  std::vector<std::string> lines = copy_lines();
  const auto last = std::find(lines.begin(), lines.end(), "   LAST ACTION  created order abcdef12");
  ASSERT_NE(last, lines.end());
  EXPECT_TRUE(std::next(last)->starts_with("   COPY TEXT ")) << *std::next(last);
  view_.dip_status = "dip at 0.4100 skipped: the order book is 25s old (limit 20s)";
  lines = copy_lines();
  const auto at = std::find(lines.begin(), lines.end(), "   LAST ACTION  created order abcdef12");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*std::next(at),
            "   DIP ORDERS   dip at 0.4100 skipped: the order book is 25s old (limit 20s)");
}

// ---- Snapshot ----

TEST_F(Paint, SnapshotHasExactlyItsKeysTypedAndSorted) {
  view_.today.spent = std::nan("");
  view_.today.pnl = -0.00001;
  view_.notices = {"old", "new \x1b[1m"};
  view_.last_action = "created";
  auto cell = std::make_shared<SnapshotCell>();
  EXPECT_EQ(cell->get(), "{}");
  view_.snapshot_on = true;
  view_.snapshot_cell = cell;
  paint();
  const std::string text = cell->get();
  auto s = parse_json(text);
  ASSERT_TRUE(s && s->is_object()) << text;
  EXPECT_EQ(s->size(), 34u);
  EXPECT_EQ(kSnapshotKeys.size(), 34u);
  for (std::string_view key : kSnapshotKeys) EXPECT_TRUE(s->contains(key)) << key;
  // Compact, keys in byte order at every level: the text is its own canonical writing.
  EXPECT_EQ(write_json(*s), text);
  EXPECT_LT(text.find("\"support\""), text.find("\"travoska\""));
  EXPECT_LT(text.find("\"travoska\""), text.find("\"ts\""));
  EXPECT_TRUE((*s)["ts"].is_number_integer());
  EXPECT_TRUE((*s)["ui"].is_number_unsigned());
  EXPECT_EQ((*s)["version"], "1.10.2");
  EXPECT_EQ((*s)["mode"], "DRY RUN");
  EXPECT_TRUE((*s)["update"].is_null());
  EXPECT_TRUE((*s)["lock"].is_null());
  EXPECT_TRUE((*s)["book"].is_array());
  EXPECT_TRUE((*s)["market"].is_object());
  EXPECT_TRUE((*s)["max_orders"].is_number_integer());
  EXPECT_NE(text.find("\"min_order_sats\":206000.0"), std::string::npos) << text;
  EXPECT_TRUE((*s)["pnl"]["today_spent"].is_null());
  EXPECT_TRUE((*s)["pnl"]["today_pnl"].is_number_float());
  EXPECT_DOUBLE_EQ((*s)["pnl"]["loss_cap"].get<double>(), 20000.0);
  EXPECT_DOUBLE_EQ((*s)["pnl"]["spend_cap"].get<double>(), 0.001 * 0.55 * 1.03 * 1.1 * 1e8);
  EXPECT_EQ((*s)["events"], Json::array({"new \xEF\xBF\xBD[1m", "old"}));
  EXPECT_EQ((*s)["support"]["email"], "support@zorv.app");
  EXPECT_EQ((*s)["support"]["markets"],
            "nicehash off · braiins off · mrr off · clore off · vast off · octa off · salad off");
  EXPECT_EQ((*s)["last_action"], "created");
}

TEST_F(Paint, SnapshotFileOnlyInTheFirstFifteenSecondsAndOnlyWhenOn) {
  auto cell = std::make_shared<SnapshotCell>();
  view_.snapshot_cell = cell;
  view_.now = 1800000000 + 15;  // 1,800,000,000 is a whole minute
  view_.snapshot_on = true;
  paint();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zorv_pelkat_snapshot.json")));
  EXPECT_NE(cell->get(), "{}");
  view_.now = 1800000000 + 14;
  paint();
  EXPECT_EQ(test::read_text(dir_.file("zorv_pelkat_snapshot.json")), cell->get());
  std::filesystem::remove(dir_.file("zorv_pelkat_snapshot.json"));
  auto off = std::make_shared<SnapshotCell>();
  view_.snapshot_cell = off;
  view_.snapshot_on = false;
  paint();
  EXPECT_EQ(off->get(), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zorv_pelkat_snapshot.json")));
}

TEST(SnapshotCellTest, PoisonedCellKeepsItsLastText) {
  SnapshotCell cell;
  EXPECT_EQ(cell.get(), "{}");
  EXPECT_TRUE(cell.set("{\"ts\":1}"));
  cell.poison();
  EXPECT_FALSE(cell.set("{\"ts\":2}"));
  EXPECT_EQ(cell.get(), "{\"ts\":1}");
}

// ---- Planner, treasury and risk ----

TEST_F(Paint, TodayRowShowsTheKillSwitchAndTheCreateLimit) {
  view_.limits.max_orders = 1;
  std::string copy = paint();
  EXPECT_NE(copy.find("orders created 0/2"), std::string::npos) << copy;
  EXPECT_NE(copy.find("kill switch armed"), std::string::npos) << copy;
  EXPECT_NE(console_.find("kill switch \x1b[32marmed\x1b[0m"), std::string::npos);
  view_.kill_reason = "daily loss cap";
  copy = paint();
  EXPECT_NE(console_.find("kill switch \x1b[31mTRIPPED: daily loss cap\x1b[0m"), std::string::npos);
}

TEST(PlannerPieces, SignedBtcMark) {
  EXPECT_EQ(signed_btc_mark(0.000000005), "\x1b[1;38;5;220m◆ +0.00000001 BTC\x1b[0m");
  EXPECT_EQ(signed_btc_mark(0.00000001), "\x1b[1;38;5;49m▲ +0.00000001 BTC\x1b[0m");
  EXPECT_EQ(signed_btc_mark(-0.00000001), "\x1b[1;38;5;199m▼ -0.00000001 BTC\x1b[0m");
  EXPECT_EQ(signed_btc_mark(std::nan("")), "\x1b[1;38;5;220m◆ NaN BTC\x1b[0m");
}

TEST_F(Paint, RaisesFreezeMinutesRoundUp) {
  view_.raises_frozen = true;
  view_.freeze_until = view_.now + 59;
  EXPECT_NE(paint().find("raises FROZEN 1m left"), std::string::npos);
  view_.freeze_until = view_.now + 61;
  EXPECT_NE(paint().find("raises FROZEN 2m left"), std::string::npos);
}

TEST_F(Paint, FeesAndAuditRows) {
  std::string copy = paint();
  EXPECT_NE(copy.find("FEES         all orders: 0 sats in fees of 0 sats cost · no order running"),
            std::string::npos)
      << copy;
  BooksOrder e;
  e.id = "abcdefghijk";
  e.put_in = 2000000;
  e.available = 990000;
  e.payed = 1000000;
  view_.books.orders.push_back(e);
  copy = paint();
  EXPECT_NE(copy.find("all orders: 10000 sats in fees of 1010000 sats cost (1.0%) · abcdefgh "
                      "1010000 sats (10000 fees, 1.0%)"),
            std::string::npos)
      << copy;
  EXPECT_EQ(audit_row_text(std::nullopt, std::nullopt, 1000), "verifying…");
  const AuditCheck good{850, AuditChainHead{40, "h"}};
  EXPECT_NE(audit_row_text(good, std::nullopt, 1000).find("full re-check 2 min ago (40 records)"),
            std::string::npos);
  const AuditCheck broken{850, std::unexpected(std::string("line 3"))};
  EXPECT_EQ(audit_row_text(broken, std::nullopt, 1000),
            "\x1b[31mCHAIN BROKEN\x1b[0m · line 3 · run zorv --verify-audit");
}

TEST_F(Paint, PlannerNeedsNetworkNumbers) {
  std::string copy = paint();
  EXPECT_EQ(copy.find("ORDER PLANNER"), std::string::npos);
  EXPECT_NE(copy.find("TREASURY"), std::string::npos);
  view_.network = NetworkNumbers{};
  view_.network->income_btc_per_eh_day = 0.47;
  copy = paint();
  EXPECT_NE(copy.find("ORDER PLANNER"), std::string::npos);
  // No maximum, no target: three rows, the last one the break-even.
  size_t rows = 0;
  for (size_t at = copy.find("   bid "); at != std::string::npos; at = copy.find("   bid ", at + 1))
    ++rows;
  EXPECT_EQ(rows, 3u);
  EXPECT_NE(copy.find("← break-even"), std::string::npos);
  EXPECT_NE(copy.find("profitable max 0.0000"), std::string::npos);
}

TEST_F(Paint, TreasuryForecastAndSplit) {
  view_.gpu_sats_per_day = 10000;
  view_.last_deposit_ts = view_.now - 2 * 86400;
  view_.funding_split = 70;
  std::string copy = paint();
  EXPECT_NE(copy.find("10000 sats/day · ~20000 sats at Kryptex since your last deposit · next 208k "
                      "batch ≈ "),
            std::string::npos)
      << copy;
  EXPECT_NE(copy.find("(18.8 days)"), std::string::npos);
  EXPECT_NE(copy.find("SPLIT        70% of each deposit goes to orders · 30% reserved for "
                      "hardware"),
            std::string::npos);
  view_.funding_split = 100;
  EXPECT_EQ(paint().find("SPLIT "), std::string::npos);
}

TEST_F(Paint, WholeFarmCardRowsAndTheFarmSection) {
  std::string copy = paint();
  EXPECT_EQ(copy.find("WHOLE FARM"), std::string::npos);
  const size_t farm_title = copy.find("FARM · TRAVOSKA");
  ASSERT_NE(farm_title, std::string::npos);
  EXPECT_LT(copy.find("AUTO OctaSpace"), farm_title);
  EXPECT_LT(farm_title, copy.find("ORDER BOOK"));
  EXPECT_NE(copy.find("start travoska"), std::string::npos);

  view_.farm.workers = {FarmWorker{"btc", "rig-01"}};
  view_.farm.rate_sats_day = 1440;
  view_.farm.credit_at = view_.now - 1000;
  view_.farm.days = {{view_.now / 86400 - 3, 500}, {view_.now / 86400, 40}};
  view_.farm.before_sats = 1000;
  view_.verified_earned_btc = 0.00001;  // +1000 sats verified
  copy = paint();
  // Verified P/L + every bucket + the last ten minutes at the rate + what came before.
  EXPECT_NE(copy.find("│ +2550 sats"), std::string::npos) << copy;
  EXPECT_NE(copy.find("   WHOLE FARM   today +50 sats = your rigs mining +50 + ZORV trading +0"),
            std::string::npos);
  EXPECT_LT(copy.find("   ALL MARKETS"), copy.find("   WHOLE FARM   today"));
  EXPECT_LT(copy.find("   WHOLE FARM   today"), copy.find("   RAISES"));

  test::write_text(
      dir_.file("travoska_status.json"),
      fmt::format(R"({{"ts":{},"rigs":[{{"state":"mining","callsign":"R1"}}]}})", view_.now - 90));
  copy = paint();
  EXPECT_NE(copy.find("● ONLINE · 0/1"), std::string::npos) << copy;
  EXPECT_NE(copy.find(" ▌ R1 "), std::string::npos);
  view_.now += 1;
  copy = paint();
  EXPECT_NE(copy.find("● NO SIGNAL · 0/1"), std::string::npos);
}

TEST_F(Paint, AutoRowsKeepABlankAfterLongLabels) {
  const std::string copy = paint();
  EXPECT_NE(copy.find("   AUTO OctaSpace AUTO: waiting - waiting for the first reading"),
            std::string::npos);
  EXPECT_NE(copy.find("   AUTO Vast    AUTO: waiting"), std::string::npos);
}

}  // namespace
}  // namespace zorv
