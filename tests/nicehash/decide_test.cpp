#include "nicehash/decide.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorv {
namespace {

constexpr int64_t kNoon = 1'700'049'600;  // 12:00:00 UTC
constexpr double kInf = std::numeric_limits<double>::infinity();

BookLevel level(double price, double speed = 0.01, double limit = 0.01, int64_t miners = 10,
                double spend = 0.0001) {
  BookLevel l;
  l.price = price;
  l.speed = speed;
  l.miners = miners;
  l.limit_total = limit;
  l.spend_15m = spend;
  l.orders = 1;
  return l;
}

LevelSupportHistory support_for(const std::vector<BookLevel>& levels, size_t flags = 20,
                                size_t set = 20) {
  LevelSupportHistory support;
  for (const auto& l : levels) {
    std::deque<bool> ring;
    for (size_t i = 0; i < flags; ++i) ring.push_back(i < set);
    support[level_key(l.price)] = ring;
  }
  return support;
}

NetworkNumbers numbers_with(double income, double change_pct = 0, double hours = kInf,
                            double uncertainty_pct = 0) {
  NetworkNumbers n;
  n.income_btc_per_eh_day = income;
  n.retarget_change_pct = change_pct;
  n.hours_to_retarget = hours;
  n.retarget_uncertainty_pct = uncertainty_pct;
  return n;
}

// ---- Keys and regime ----

TEST(DecideKeyTest, LevelKeysRoundHalvesAwayFromZero) {
  struct Case {
    double price;
    int64_t key;
  };
  const std::vector<Case> cases = {
      {0.45125, 4513},
      {0.45124, 4512},
      {0.4512, 4512},
      {-0.45125, -4513},
      {0.0, 0},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(level_key(c.price), c.key) << c.price;
}

TEST(DecideRegimeTest, RegimeTable) {
  struct Case {
    double fast;
    double slow;
    const char* regime;
  };
  const std::vector<Case> cases = {
      {0.001, 0.0, "NORMAL"},    {0.001, 0.0000001, "NORMAL"},  // slow too small
      {0.0026, 0.001, "CHOPPY"}, {0.0025, 0.001, "NORMAL"},    {0.00039, 0.001, "CALM"},
      {0.0004, 0.001, "NORMAL"}, {0.001, 0.001, "NORMAL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(market_regime(PriceMoves{c.fast, c.slow}), c.regime) << c.fast << " " << c.slow;
    EXPECT_EQ(market_is_choppy(PriceMoves{c.fast, c.slow}), std::string(c.regime) == "CHOPPY");
  }
}

// ---- Polls needed ----

TEST(DecidePollsTest, ConfirmPollsTable) {
  BrainState few;  // fewer than 30 lifetimes
  few.hist_up[11] = 29;
  few.hist_down[11] = 29;
  BrainState lasting;  // every level lived over 5120 s: w = 6 s
  lasting.hist_up[11] = 40;
  lasting.hist_down[11] = 40;
  BrainState fleeting;  // every level died within 5 s: no window qualifies, w = 384 s
  fleeting.hist_up[0] = 40;
  fleeting.hist_down[0] = 40;

  struct Case {
    const BrainState* brain;
    int direction;
    double interval;
    bool choppy;
    uint32_t polls;
  };
  const std::vector<Case> cases = {
      {&few, 1, 2, false, 3},        {&few, -1, 2, false, 10},     {&few, -1, 2, true, 20},
      {&few, 1, 2, true, 3},         {&few, 0, 2, false, 3},       {&lasting, 1, 2, false, 3},
      {&lasting, -1, 2, false, 3},   {&lasting, 1, 1, false, 6},   {&lasting, -1, 1, true, 12},
      {&lasting, 1, 0.2, false, 6},  {&lasting, 1, 10, false, 2},  {&fleeting, 1, 2, false, 8},
      {&fleeting, -1, 2, false, 60}, {&fleeting, -1, 2, true, 60}, {&fleeting, -1, 30, false, 13},
  };
  for (const auto& c : cases) {
    const ConfirmPolls polls = confirm_polls(*c.brain, c.direction, c.interval, c.choppy);
    EXPECT_EQ(polls.polls, c.polls) << c.direction << " " << c.interval << " " << c.choppy;
    EXPECT_EQ(polls.value, static_cast<double>(c.polls));
  }
}

TEST(DecidePollsTest, FillingOwnOrderCutsAFallToThreePolls) {
  BrainState brain;
  NhOwnOrder filling;
  filling.limit = 0.002;
  filling.accepted_speed = 0.0016;
  NhOwnOrder slow = filling;
  slow.accepted_speed = 0.0015;
  NhOwnOrder unlimited;
  unlimited.accepted_speed = 0.01;
  EXPECT_EQ(polls_needed(brain, -1, 2, false, {filling}), 3u);
  EXPECT_EQ(polls_needed(brain, -1, 2, true, {slow, filling}), 3u);
  EXPECT_EQ(polls_needed(brain, -1, 2, false, {slow}), 10u);
  EXPECT_EQ(polls_needed(brain, -1, 2, false, {unlimited}), 10u);
  EXPECT_EQ(polls_needed(brain, 1, 2, false, {filling}), 3u);
  brain.hist_down[0] = 40;  // lifetimes ask for 60
  EXPECT_EQ(polls_needed(brain, -1, 2, false, {filling}), 3u);
}

TEST(DecidePollsTest, PersistenceInterpolatesSplitBuckets) {
  std::array<double, kLifetimeBuckets> hist{};
  hist[3] = 10;  // 20 to 40 s
  hist[11] = 2;  // 5120 s and above: counts for any finite age
  // count(30) = 5 + 2, count(35) = 2.5 + 2
  EXPECT_DOUBLE_EQ(level_persistence(hist, 30, 35), (4.5 + 0.5) / (7 + 1));
  EXPECT_DOUBLE_EQ(level_persistence(hist, 0, 1e9), (2 + 0.5) / (12 + 1));
  EXPECT_DOUBLE_EQ(level_persistence(hist, 40, 20), 1.0);  // capped at 1
  EXPECT_DOUBLE_EQ(level_persistence({}, 6, 306), 0.5);
}

TEST(DecidePollsTest, RecordLevelLifetimeTable) {
  struct Case {
    int direction;
    double age;
    bool down;
    int bucket;  // -1: nothing recorded
  };
  const std::vector<Case> cases = {
      {-1, 7, true, 1},     {1, 4.9, false, 0}, {1, 5120, false, 11}, {1, 1e9, false, 11},
      {-1, 5119, true, 10}, {1, 20, false, 3},  {0, 100, false, -1},  {1, 0.5, false, -1},
  };
  for (const auto& c : cases) {
    BrainState brain;
    const double count = record_level_lifetime(brain, c.direction, c.age);
    EXPECT_EQ(count, 1.0);
    double up = 0, down = 0;
    for (size_t i = 0; i < kLifetimeBuckets; ++i) {
      up += brain.hist_up[i];
      down += brain.hist_down[i];
    }
    if (c.bucket < 0) {
      EXPECT_EQ(up + down, 0.0) << c.age;
    } else {
      EXPECT_EQ((c.down ? brain.hist_down : brain.hist_up)[c.bucket], 1.0) << c.age;
      EXPECT_EQ(up + down, 1.0);
    }
  }
  BrainState brain;
  record_level_lifetime(brain, -1, 7);
  EXPECT_EQ(record_level_lifetime(brain, -1, 8), 2.0);
}

// ---- Candidates and the chosen level ----

TEST(DecideLevelTest, CandidateTable) {
  const TradingLimits limits;
  struct Case {
    BookLevel level;
    size_t flags;
    size_t set;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {level(0.45), 20, 20, true},
      {level(0.3999), 20, 20, false},               // below the floor
      {level(0.5501), 20, 20, false},               // above the ceiling
      {level(0.40), 20, 20, true},                  // floor included
      {level(0.55), 20, 20, true},                  // ceiling included
      {level(0.45, 0.00099995), 20, 20, true},      // speed rounds up to 0.001
      {level(0.45, 0.00094), 20, 20, false},        // too slow
      {level(0.45, 0.01, 0.01, 4), 20, 20, false},  // too few miners
      {level(0.45, 0.01, 0.01, 5), 20, 20, true},
      {level(0.45, 0.01, 0.01, 10, 0.0000019), 20, 20, false},  // 190 sats a quarter hour
      {level(0.45, 0.01, 0.01, 10, 0.000002), 20, 20, true},
      {level(0.45), 4, 4, false},  // too little history
      {level(0.45), 5, 5, true},
      {level(0.45), 20, 10, true},  // 50 % supported
      {level(0.45), 20, 9, false},  // 45 %
      {level(0.45), 0, 0, false},   // no history
  };
  for (const auto& c : cases) {
    LevelSupportHistory support;
    if (c.flags) support = support_for({c.level}, c.flags, c.set);
    EXPECT_EQ(level_is_candidate(support, c.level, limits), c.candidate)
        << c.level.price << " " << c.level.speed << " " << c.level.miners << " "
        << c.level.spend_15m << " " << c.flags << "/" << c.set;
  }
}

TEST(DecideLevelTest, ChosenLevelTable) {
  const TradingLimits limits;
  const auto numbers = std::optional(numbers_with(0.5));  // 0.485 a unit after the fee
  struct Case {
    const char* name;
    std::vector<BookLevel> levels;
    std::optional<NetworkNumbers> numbers;
    std::optional<int64_t> lock;
    std::optional<double> first;
    std::optional<double> chosen;
  };
  const std::vector<Case> cases = {
      {"empty book", {}, numbers, std::nullopt, std::nullopt, std::nullopt},
      {"no numbers: first candidate",
       {level(0.3), level(0.46), level(0.45)},
       std::nullopt,
       std::nullopt,
       0.46,
       0.46},
      {"best margin times fill",
       {level(0.44, 0.01, 0.05), level(0.45), level(0.46)},
       numbers,
       std::nullopt,
       0.44,
       0.45},
      {"lock keeps its place within 3 %",
       {level(0.45, 0.0053, 0.01), level(0.46)},
       numbers,
       level_key(0.46),
       0.45,
       0.46},
      {"without the lock the best wins",
       {level(0.45, 0.0053, 0.01), level(0.46)},
       numbers,
       std::nullopt,
       0.45,
       0.45},
      {"lock beaten by more than 3 %",
       {level(0.45), level(0.46)},
       numbers,
       level_key(0.46),
       0.45,
       0.45},
      {"no margin: first with fill",
       {level(0.48, 0.01, 0.05), level(0.49)},
       numbers,
       std::nullopt,
       0.48,
       0.49},
      {"no margin, no fill: first candidate",
       {level(0.48, 0.01, 0.05), level(0.49, 0.01, 0.0)},
       numbers,
       std::nullopt,
       0.48,
       0.48},
  };
  for (const auto& c : cases) {
    const auto support = support_for(c.levels);
    const LevelChoice choice =
        choose_target_level(c.levels, c.numbers, support, 1.0, c.lock, 1.0, limits);
    ASSERT_EQ(choice.first_candidate.has_value(), c.first.has_value()) << c.name;
    ASSERT_EQ(choice.chosen.has_value(), c.chosen.has_value()) << c.name;
    if (c.first) {
      EXPECT_DOUBLE_EQ(choice.first_candidate->price, *c.first) << c.name;
    }
    if (c.chosen) {
      EXPECT_DOUBLE_EQ(choice.chosen->price, *c.chosen) << c.name;
    }
  }
}

TEST(DecideLevelTest, DeliveryShareRaisesTheCost) {
  const TradingLimits limits;
  const std::vector<BookLevel> levels = {level(0.45), level(0.46)};
  const auto support = support_for(levels);
  // At a share of 0.9 neither level pays: the first with fill is taken.
  const auto choice =
      choose_target_level(levels, numbers_with(0.5), support, 0.9, std::nullopt, 1.0, limits);
  ASSERT_TRUE(choice.chosen);
  EXPECT_DOUBLE_EQ(choice.chosen->price, 0.45);
}

// ---- Target and lock over cycles ----

class DecideCycleTest : public ::testing::Test {
 protected:
  DecideInputs inputs() {
    return DecideInputs{.now = now_,
                        .utc_hour = static_cast<uint32_t>((now_ % 86400) / 3600),
                        .poll_interval_secs = 2,
                        .delivery_share = 1,
                        .down_step = 0,
                        .book = book_,
                        .book_read_at = now_ - book_age_,
                        .numbers = numbers_,
                        .support = support_,
                        .own_orders = own_,
                        .wallet_spendable_btc = std::nullopt,
                        .history = history_,
                        .core = core_,
                        .limits = limits_,
                        .tuned = tuned_};
  }
  void set_levels(std::vector<BookLevel> levels) {
    book_.levels = std::move(levels);
    support_ = support_for(book_.levels);
  }
  DecideOutcome cycle() {
    now_ += 2;
    DecideOutcome out;
    decide_target(memory_, brain_, inputs(), out);
    return out;
  }
  DecideOutcome full_cycle() {
    now_ += 2;
    return decide_target_and_profit(memory_, brain_, inputs());
  }

  int64_t now_ = kNoon;
  int64_t book_age_ = 0;
  NhOrderBook book_;
  std::optional<NetworkNumbers> numbers_;
  LevelSupportHistory support_;
  std::vector<NhOwnOrder> own_;
  MarketHistory history_;
  CoreSettings core_;
  TradingLimits limits_;
  TunedParams tuned_;
  DecideMemory memory_;
  BrainState brain_;
};

TEST_F(DecideCycleTest, FirstLockAfterThreePolls) {
  set_levels({level(0.45)});
  for (uint32_t i = 1; i <= 2; ++i) {
    const auto out = cycle();
    EXPECT_EQ(out.chosen, level_key(0.45));
    EXPECT_EQ(out.direction, 1);
    EXPECT_EQ(out.polls_needed, 3u);
    EXPECT_EQ(memory_.pending_polls, i);
    EXPECT_FALSE(memory_.target);
    EXPECT_TRUE(out.notices.empty());
  }
  const auto out = cycle();
  ASSERT_TRUE(memory_.target);
  EXPECT_DOUBLE_EQ(*memory_.target, 0.45);
  EXPECT_EQ(out.lock, level_key(0.45));
  ASSERT_TRUE(out.locked_level);
  EXPECT_DOUBLE_EQ(out.locked_level->price, 0.45);
  EXPECT_EQ(memory_.last_move, 1);
  EXPECT_EQ(memory_.target_since, now_);
  EXPECT_EQ(memory_.lock_event, "● locked - → 0.4500 at 12:00:06");
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0].kind, "lock");
  EXPECT_EQ(out.notices[0].text, "target price locked at 0.4500 BTC/EH/day");
  EXPECT_EQ(out.notices[0].level, NoticeLevel::Info);
  for (double c : brain_.hist_up) EXPECT_EQ(c, 0.0);  // no lifetime on the first lock
  for (double c : brain_.hist_down) EXPECT_EQ(c, 0.0);
  // Target statistics.
  EXPECT_EQ(brain_.polls, 1u);
  EXPECT_EQ(brain_.hourly[12].n, 1.0);
  EXPECT_DOUBLE_EQ(brain_.hourly[12].mean, 0.45);
  EXPECT_DOUBLE_EQ(brain_.price.mean, 0.45);
  EXPECT_EQ(brain_.price.var, 0.0);
}

TEST_F(DecideCycleTest, SameLockDecaysTheAveragesQuietly) {
  set_levels({level(0.45)});
  for (int i = 0; i < 3; ++i) cycle();
  brain_.moves = PriceMoves{0.001, 0.002};
  const auto out = cycle();
  EXPECT_TRUE(out.notices.empty());
  EXPECT_EQ(out.direction, 0);  // the chosen price is the target
  EXPECT_DOUBLE_EQ(brain_.moves.fast, 0.0009);
  EXPECT_DOUBLE_EQ(brain_.moves.slow, 0.00198);
  EXPECT_EQ(brain_.polls, 2u);
}

TEST_F(DecideCycleTest, FallNeedsTenPollsAndRecordsTheLifetime) {
  set_levels({level(0.45)});
  for (int i = 0; i < 3; ++i) cycle();
  const int64_t locked_at = now_;
  set_levels({level(0.44)});
  for (int i = 1; i < 10; ++i) {
    const auto out = cycle();
    EXPECT_EQ(out.direction, -1);
    EXPECT_EQ(out.polls_needed, 10u);
    EXPECT_DOUBLE_EQ(*memory_.target, 0.45);
    EXPECT_FALSE(out.locked_level);  // the locked level left the book
  }
  const auto out = cycle();
  EXPECT_DOUBLE_EQ(*memory_.target, 0.44);
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0].text, "target price lowered from 0.4500 to 0.4400 BTC/EH/day");
  EXPECT_EQ(memory_.last_move, -1);
  // The level lived 20 s after an upward lock: bucket 20..40 of hist_up.
  EXPECT_EQ(now_ - locked_at, 20);
  EXPECT_EQ(brain_.hist_up[3], 1.0);
  EXPECT_NEAR(brain_.moves.fast, 0.1 * 0.01, 1e-12);
  EXPECT_NEAR(brain_.moves.slow, 0.01 * 0.01, 1e-12);
}

TEST_F(DecideCycleTest, FallWithAFillingOrderNeedsThreePolls) {
  set_levels({level(0.45)});
  for (int i = 0; i < 3; ++i) cycle();
  NhOwnOrder order;
  order.limit = 0.001;
  order.accepted_speed = 0.0009;
  own_ = {order};
  set_levels({level(0.44)});
  cycle();
  cycle();
  const auto out = cycle();
  EXPECT_EQ(out.polls_needed, 3u);
  EXPECT_DOUBLE_EQ(*memory_.target, 0.44);
}

TEST_F(DecideCycleTest, ChoppyRiseStaysAtThreeAndRaiseNotice) {
  set_levels({level(0.45)});
  for (int i = 0; i < 3; ++i) cycle();
  brain_.moves = PriceMoves{0.01, 0.001};
  set_levels({level(0.46)});
  cycle();
  cycle();
  const auto out = cycle();
  EXPECT_TRUE(out.choppy);
  EXPECT_EQ(out.regime, "CHOPPY");
  EXPECT_EQ(out.polls_needed, 3u);
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0].text, "target price raised from 0.4500 to 0.4600 BTC/EH/day");
}

TEST_F(DecideCycleTest, EmptyBookClearsTheTargetOnceThePollsAreIn) {
  set_levels({level(0.45)});
  for (int i = 0; i < 3; ++i) cycle();
  set_levels({});
  auto out = cycle();
  EXPECT_EQ(memory_.pending_polls, 1u);
  EXPECT_FALSE(memory_.pending_level);
  EXPECT_EQ(out.direction, 0);
  cycle();
  out = cycle();
  EXPECT_FALSE(memory_.target);
  EXPECT_FALSE(out.lock);
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0].text,
            "target price dropped (it was 0.4500 BTC/EH/day): no level of the book qualifies now");
  EXPECT_EQ(memory_.last_move, 0);
  EXPECT_FALSE(memory_.locked_target);
  // Nothing to clear twice.
  out = cycle();
  EXPECT_TRUE(out.notices.empty());
}

TEST_F(DecideCycleTest, StaleBookHoldsAndLearnsNothing) {
  set_levels({level(0.45)});
  numbers_ = numbers_with(0.5);
  for (int i = 0; i < 3; ++i) full_cycle();
  ASSERT_TRUE(memory_.target);
  const uint32_t pending = memory_.pending_polls;
  const uint64_t polls = brain_.polls;
  book_age_ = 21;
  const auto out = full_cycle();
  ASSERT_TRUE(out.hold_reason);
  EXPECT_EQ(*out.hold_reason,
            "the order book is 21 s old (limit 20 s) - holding until a fresh reading");
  EXPECT_FALSE(out.effective_price);
  EXPECT_FALSE(out.bid);
  EXPECT_EQ(out.lock, level_key(0.45));
  EXPECT_EQ(memory_.pending_polls, pending);
  EXPECT_EQ(brain_.polls, polls);
  EXPECT_TRUE(out.notices.empty());
  book_age_ = 20;
  EXPECT_FALSE(full_cycle().hold_reason);
}

TEST_F(DecideCycleTest, WithoutNetworkNumbersALockedLevelHolds) {
  set_levels({level(0.45)});
  DecideOutcome out;
  for (int i = 0; i < 3; ++i) out = full_cycle();
  EXPECT_FALSE(out.profitable_max);
  EXPECT_DOUBLE_EQ(*out.bid, 0.45);
  EXPECT_EQ(out.guard_reason, "network revenue unknown");
  EXPECT_FALSE(out.effective_price);
  EXPECT_FALSE(out.park_price);
  ASSERT_EQ(out.notices.size(), 2u);
  EXPECT_EQ(out.notices[1].kind, "guard");
  EXPECT_EQ(out.notices[1].text, "PROFIT GUARD ON: network revenue unknown - holding");
  EXPECT_EQ(memory_.park_note, "park search waits for the network revenue");
}

TEST_F(DecideCycleTest, ProfitableLockTradesAtTheBid) {
  set_levels({level(0.45)});
  numbers_ = numbers_with(0.5);
  DecideOutcome out;
  for (int i = 0; i < 3; ++i) out = full_cycle();
  ASSERT_TRUE(out.capped_max);
  EXPECT_NEAR(*out.profitable_max, 0.485 / 1.01 / 1.03, 1e-12);
  EXPECT_FALSE(out.guard_reason);
  EXPECT_DOUBLE_EQ(*out.effective_price, 0.45);
  EXPECT_EQ(out.notices.size(), 1u);  // only the lock; the guard was off already
  EXPECT_EQ(memory_.park_note, "park search waits for 24 h of market history (0.0 h so far)");
}

// ---- Revenue, maxima and ceilings ----

TEST(DecideRevenueTest, NetRevenueRateTable) {
  struct Case {
    NetworkNumbers numbers;
    bool adjust;
    double revenue;
    double uncertainty;
  };
  const double u = 0.02 / 1.1;
  const std::vector<Case> cases = {
      {numbers_with(0.5, 10, 5, 2), false, 0.5 * 0.97, 0.02},
      {numbers_with(0.5, 10, 5, 2), true, (1 + u * u) * 0.5 / 1.1 * 0.97, 0.02},
      {numbers_with(0.5, -60, 5, 0), true, 0.5 / 0.5 * 0.97, 0.0},        // change held at 0.5
      {numbers_with(0.5, 0, 5, 50), true, (1 + 0.09) * 0.5 * 0.97, 0.5},  // u held at 0.3
  };
  for (const auto& c : cases) {
    const auto [revenue, uncertainty] = net_revenue_rate(c.numbers, c.adjust, 0.03, 1.0);
    EXPECT_NEAR(revenue, c.revenue, 1e-12) << c.numbers.retarget_change_pct;
    EXPECT_DOUBLE_EQ(uncertainty, c.uncertainty);
  }
  EXPECT_NEAR(net_revenue_rate(numbers_with(0.5), false, 0.03, 0.9).first, 0.5 * 0.97 * 0.9, 1e-12);
}

TEST(DecideRevenueTest, RetargetAdjustmentOnlyInsideADay) {
  const TradingLimits limits;
  const double k = 1.0 / 1.01 / 1.03;
  const double u = 0.02 / 1.1;
  const double adjusted = (1 + u * u) * 0.5 / 1.1 * 0.97;
  struct Case {
    double hours;
    double profitable;
  };
  for (const Case c : {Case{30, 0.485 * k}, Case{24, adjusted * k}, Case{10, adjusted * k}}) {
    const auto max = max_prices(numbers_with(0.5, 10, c.hours, 2), 1.0, 0, limits, 1.0);
    ASSERT_TRUE(max.profitable_max);
    EXPECT_NEAR(*max.profitable_max, c.profitable, 1e-12) << c.hours;
  }
}

TEST(DecideRevenueTest, CeilingTable) {
  const TradingLimits limits;
  const double k = 1.0 / 1.01 / 1.03;
  const double u = 0.02 / 1.1;
  const double post = (1 + u * u) * 0.5 / 1.1 * 0.97 * k;
  struct Case {
    NetworkNumbers numbers;
    double down_step;
    std::optional<double> ceiling;
  };
  const std::vector<Case> cases = {
      {numbers_with(0.5, 10, 3, 2), 0, post},  // walk-down term 0
      {numbers_with(0.5, 10, 1, 2), 0, post},
      {numbers_with(0.5, 10, 13, 2), 0, 10 * 0.0003 + post},
      {numbers_with(0.5, 10, 13, 2), 0.00005, 10 * 0.00015 + post},
      {numbers_with(0.5, 10, 13, 2), 0.001, 10 * 0.0003 + post},
      {numbers_with(0.5, -5, 13, 2), 0, std::nullopt},    // falling difficulty
      {numbers_with(0.5, 10, kInf, 2), 0, std::nullopt},  // retarget unknown
  };
  for (const auto& c : cases) {
    const auto ceiling = pre_retarget_ceiling(c.numbers, 1.0, c.down_step, limits, 1.0);
    ASSERT_EQ(ceiling.has_value(), c.ceiling.has_value()) << c.numbers.hours_to_retarget;
    if (c.ceiling) {
      EXPECT_NEAR(*ceiling, *c.ceiling, 1e-12) << c.numbers.hours_to_retarget;
    }
  }
  // Close to a rising retarget the ceiling is the post-retarget maximum: nothing is capped.
  const auto close = max_prices(numbers_with(0.5, 10, 3, 2), 1.0, 0, limits, 1.0);
  EXPECT_NEAR(*close.capped_max, post, 1e-12);
  EXPECT_FALSE(close.retarget_capped);
  // 30 hours away, the unadjusted maximum is above the ceiling.
  const auto far = max_prices(numbers_with(0.5, 10, 30, 2), 1.0, 0, limits, 1.0);
  EXPECT_TRUE(far.retarget_capped);
  EXPECT_NEAR(*far.capped_max, 27 * 0.0003 + post, 1e-12);
  EXPECT_GT(*far.profitable_max, *far.capped_max);
  // Delivery share and its 0.05 floor.
  const auto low_share = max_prices(numbers_with(0.5), 0.01, 0, limits, 1.0);
  EXPECT_NEAR(*low_share.profitable_max, 0.05 * 0.485 * k, 1e-12);
  EXPECT_FALSE(max_prices(std::nullopt, 1.0, 0, limits, 1.0).profitable_max);
}

TEST(DecideRevenueTest, StandInMarketMaximumStaysBelowTheNetworkRevenue) {
  // The stand-in's network answers: 3.1473 BTC a block at difficulty 1.348e14, no retarget move.
  const double income = 3.1473 * 86400 * 1e18 / (1.348e14 * 4294967296.0);
  const TradingLimits limits;
  for (double credit : {0.85, 1.0, 1.02}) {
    for (double share : {0.3, 0.8, 1.0}) {
      const auto max = max_prices(numbers_with(income, 0, 189, 3.1), share, 0, limits, credit);
      ASSERT_TRUE(max.capped_max);
      EXPECT_LE(*max.profitable_max, 0.4696800685777862);
      EXPECT_LE(*max.capped_max, *max.profitable_max);
      for (double price : {0.40, 0.44, 0.4466, 0.45, 0.55}) {
        DecideMemory memory;
        const auto bid = bid_and_guard_reason(level(price), max.capped_max, limits);
        const auto guard = profit_guard(memory, bid, max.capped_max, std::nullopt, limits, 0);
        if (guard.effective_price) {
          EXPECT_LE(*guard.effective_price, *max.capped_max) << price;
        }
      }
    }
  }
}

// ---- Bid and profit guard ----

TEST(DecideGuardTest, BidAndReasonTable) {
  const TradingLimits limits;  // floor 0.4, ceiling 0.55
  struct Case {
    std::optional<BookLevel> locked;
    std::optional<double> capped;
    std::optional<double> bid;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0.45, std::nullopt, std::nullopt},
      {level(0.45), 0.45, 0.45, std::nullopt},  // equal keeps the guard off
      {level(0.45), 0.44, 0.45,
       "the target 0.4500 is above your profitable maximum 0.4400 BTC/EH/day"},
      {level(0.45), std::nullopt, 0.45, "network revenue unknown"},
      {level(0.35), 0.45, 0.40, std::nullopt},  // raised to the floor
      {level(0.60), 0.45, 0.55,
       "the target 0.5500 is above your profitable maximum 0.4500 BTC/EH/day"},
  };
  for (const auto& c : cases) {
    const auto out = bid_and_guard_reason(c.locked, c.capped, limits);
    EXPECT_EQ(out.bid, c.bid);
    EXPECT_EQ(out.guard_reason, c.reason);
  }
}

TEST(DecideGuardTest, ParkPriceTable) {
  const TradingLimits limits;
  struct Case {
    double capped;
    std::optional<double> setting;
    std::optional<double> fill_record;
    bool parking;
    std::optional<double> park;
  };
  const std::vector<Case> cases = {
      {0.44567, std::nullopt, std::nullopt, true, 0.4456},  // rounded down
      {0.4696, std::nullopt, std::nullopt, true, 0.4696},   // exact 4 decimals stay
      {0.44567, 0.45, std::nullopt, true, 0.4456},          // setting above: no effect
      {0.44567, 0.43, std::nullopt, true, 0.43},
      {0.44567, 0.30, std::nullopt, true, 0.40},                // raised to the floor
      {0.44567, std::nullopt, 0.4410, true, 0.4410},            // the fill record's price
      {0.44567, 0.4420, 0.4410, true, 0.4420},                  // the setting comes first
      {0.39, std::nullopt, std::nullopt, false, std::nullopt},  // below the floor: hold
      {0.40, std::nullopt, std::nullopt, true, 0.40},
  };
  for (const auto& c : cases) {
    DecideMemory memory;
    if (c.fill_record) memory.fill_record = ParkEstimate{*c.fill_record, 0.5, 1, 30, false};
    const auto bid = bid_and_guard_reason(level(0.50), c.capped, limits);
    const auto guard = profit_guard(memory, bid, c.capped, c.setting, limits, 100);
    EXPECT_TRUE(guard.guard_on);
    EXPECT_EQ(guard.parking, c.parking) << c.capped;
    EXPECT_EQ(guard.park_price, c.park) << c.capped;
    EXPECT_EQ(guard.effective_price, c.park) << c.capped;
    ASSERT_TRUE(guard.notice);
    EXPECT_EQ(guard.notice->kind, "guard");
    EXPECT_EQ(guard.notice->at, 100);
    if (c.parking)
      EXPECT_EQ(guard.notice->text,
                fmt::format("PROFIT GUARD ON: the target 0.5000 is above your profitable maximum "
                            "{:.4f} BTC/EH/day - parking at {:.4f} BTC/EH/day",
                            c.capped, *c.park));
    else
      EXPECT_EQ(guard.notice->text,
                "PROFIT GUARD ON: the target 0.5000 is above your profitable maximum 0.3900 "
                "BTC/EH/day - holding");
  }
}

TEST(DecideGuardTest, NoticesOnlyOnChangesWithABid) {
  const TradingLimits limits;
  DecideMemory memory;
  const auto over = bid_and_guard_reason(level(0.46), 0.45, limits);
  const auto under = bid_and_guard_reason(level(0.44), 0.45, limits);
  const BidAndReason none;

  auto g = profit_guard(memory, over, 0.45, std::nullopt, limits, 1);
  ASSERT_TRUE(g.notice);
  EXPECT_TRUE(memory.guard_on);
  // No bid: no notice, the remembered state stays on.
  g = profit_guard(memory, none, 0.45, std::nullopt, limits, 2);
  EXPECT_FALSE(g.notice);
  EXPECT_FALSE(g.effective_price);
  EXPECT_TRUE(memory.guard_on);
  // Still on: nothing.
  g = profit_guard(memory, over, 0.45, std::nullopt, limits, 3);
  EXPECT_FALSE(g.notice);
  EXPECT_DOUBLE_EQ(*g.effective_price, 0.45);
  // Off again.
  g = profit_guard(memory, under, 0.45, std::nullopt, limits, 4);
  ASSERT_TRUE(g.notice);
  EXPECT_EQ(g.notice->text, "profit guard off: trading allowed again");
  EXPECT_DOUBLE_EQ(*g.effective_price, 0.44);
  EXPECT_FALSE(memory.guard_on);
  g = profit_guard(memory, under, 0.45, std::nullopt, limits, 5);
  EXPECT_FALSE(g.notice);
}

// ---- Credit factor and payout lag ----

TEST(DecideCreditTest, CreditSamplesHourlyAndKeptThreeDays) {
  BrainState brain;
  record_credit_sample(brain, 1000);
  EXPECT_TRUE(brain.calib_snaps.empty());  // nothing credited yet
  brain.verified.earned = 0.001;
  brain.ledger.spent = 0.002;
  brain.ledger.pnl = -0.0005;
  record_credit_sample(brain, 1000);
  ASSERT_EQ(brain.calib_snaps.size(), 1u);
  EXPECT_EQ(brain.calib_snaps[0], (std::array<double, 3>{1000, 0.001, 0.0015}));
  record_credit_sample(brain, 4599);
  EXPECT_EQ(brain.calib_snaps.size(), 1u);
  record_credit_sample(brain, 4600);
  EXPECT_EQ(brain.calib_snaps.size(), 2u);
  record_credit_sample(brain, 1000 + 259201);
  ASSERT_EQ(brain.calib_snaps.size(), 2u);
  EXPECT_EQ(brain.calib_snaps[0][0], 4600);
}

TEST(DecideCreditTest, FallbackFactorTable) {
  struct Case {
    double paid;
    double earned;
    double spent;
    double pnl;
    double hash_cost;
    double factor;
    double raw;
  };
  const std::vector<Case> cases = {
      {0.00019, 0.0002, 0.0002, 0, 0, 1, 1},          // under 20000 sats paid
      {0.001, 0.0009, 0.0, 0, 0, 1, 1},               // nothing spent
      {0.001, 0.0, 0.001, 0, 0, 1, 1},                // nothing credited
      {0.001, 0.00095, 0.001, 0, 0, 0.95, 0.95},      // full weight
      {0.0005, 0.000475, 0.0005, 0, 0, 0.975, 0.95},  // half weight
      {0.001, 0.0005, 0.001, 0, 0, 0.85, 0.85},       // held at 0.85
      {0.001, 0.002, 0.001, 0, 0, 1.02, 1.02},        // held at 1.02
      {0.001, 0.00095, 0.001, 0, 0.00095, 1.0, 1.0},  // the hash cost replaces paid
      {0.001, 0.00095, 0.001, 0.00005, 0, 0.95 / 1.05, 0.95 / 1.05},
  };
  for (const auto& c : cases) {
    BrainState brain;
    brain.verified.paid = c.paid;
    brain.verified.earned = c.earned;
    brain.ledger.spent = c.spent;
    brain.ledger.pnl = c.pnl;
    const auto f = credit_factor(brain, c.hash_cost);
    EXPECT_NEAR(f.factor, c.factor, 1e-12) << c.paid << " " << c.earned;
    EXPECT_NEAR(f.raw, c.raw, 1e-12) << c.paid << " " << c.earned;
    EXPECT_FALSE(f.payout_lag_h);
  }
}

// Hourly samples: cost increments follow the list, credit the same a given number of hours later.
BrainState series(const std::vector<double>& cost_per_hour, int lag_hours, double scale = 1.0) {
  BrainState brain;
  double cost = 0, earned = 0;
  for (size_t h = 0; h < cost_per_hour.size(); ++h) {
    cost += cost_per_hour[h];
    if (h >= static_cast<size_t>(lag_hours)) earned += scale * cost_per_hour[h - lag_hours];
    brain.calib_snaps.push_back({3600.0 * static_cast<double>(h), earned, cost});
  }
  return brain;
}

std::vector<double> varied_costs(size_t hours) {
  std::vector<double> costs;
  uint64_t seed = 7;
  for (size_t i = 0; i < hours; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    costs.push_back(0.00001 + static_cast<double>((seed >> 33) % 1000) * 1e-7);
  }
  return costs;
}

TEST(DecideCreditTest, PayoutLagTable) {
  struct Case {
    const char* name;
    BrainState brain;
    int lag;
  };
  const std::vector<Case> cases = {
      {"no samples", BrainState{}, 1},
      {"span under 19 hours", series(varied_costs(19), 2), 1},
      {"lag of two hours", series(varied_costs(40), 2), 2},
      {"lag of six hours", series(varied_costs(60), 6), 6},
      {"no lag", series(varied_costs(40), 0), 0},
      {"flat series cannot be told apart", series(std::vector<double>(40, 0.0001), 0), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_payout_lag(c.brain), c.lag) << c.name;
}

TEST(DecideCreditTest, SeriesFactorTable) {
  struct Case {
    const char* name;
    BrainState brain;
    bool from_series;
    double factor;
  };
  // 0.0001 BTC an hour is 10000 sats: a day's window carries full weight.
  const std::vector<Case> cases = {
      {"full weight", series(std::vector<double>(40, 0.0001), 1, 0.95), true, 0.95},
      {"held at 0.85", series(std::vector<double>(40, 0.0001), 1, 0.5), true, 0.85},
      {"too short a window", series(std::vector<double>(7, 0.0001), 1, 0.95), false, 1.0},
      {"too little money", series(std::vector<double>(40, 0.0000001), 1, 0.9), false, 1.0},
  };
  for (const auto& c : cases) {
    const auto f = credit_factor(c.brain, 0);
    EXPECT_EQ(f.payout_lag_h.has_value(), c.from_series) << c.name;
    EXPECT_NEAR(f.factor, c.factor, 1e-9) << c.name;
  }
  // 0.00001 BTC an hour for 24 hours makes 24000 sats: weight 0.8.
  const auto part = credit_factor(series(std::vector<double>(40, 0.00001), 1, 0.95), 0);
  ASSERT_TRUE(part.payout_lag_h);
  EXPECT_NEAR(part.raw, 0.95, 1e-9);
  EXPECT_NEAR(part.factor, 1 - 0.05 * 0.8, 1e-9);
}

// ---- Park search and parameters ----

TEST(DecideParkTest, ParamsTable) {
  const TradingLimits limits;
  NhOwnOrder a;
  a.available_amount = 0.001;
  a.end_time = 10000 + 7200;
  NhOwnOrder b;
  b.available_amount = 0.002;
  b.end_time = 10000 + 1800;  // half an hour left: raised to an hour
  NhOwnOrder c;
  c.available_amount = 0.0005;
  const std::vector<NhOwnOrder> orders = {a, b, c};
  const std::vector<NhOwnOrder> no_end = {c};
  const NetworkNumbers n = numbers_with(0.5, 10, 30, 2);
  const MaxPrices prices = max_prices(n, 1.0, 0, limits, 1.0);

  ParkInputs in{orders, 0.01, 10000, 27, 7.0, 0.9, false, 0.001, 0.004};
  auto p = park_params(n, prices, in, limits, 1.0);
  EXPECT_DOUBLE_EQ(p.budget_btc, 0.0135);
  EXPECT_DOUBLE_EQ(p.horizon_h, 1.0);
  EXPECT_EQ(p.hour_now, 3u);
  EXPECT_NEAR(p.revenue_now, 0.485, 1e-12);
  EXPECT_NEAR(p.revenue_after, net_revenue_rate(n, true, 0.03, 1.0).first, 1e-15);
  EXPECT_EQ(p.hours_to_retarget, 30);
  EXPECT_EQ(p.price_now, *prices.capped_max);
  EXPECT_EQ(p.price_after, *post_retarget_max(n, 0.9, limits, 1.0));
  EXPECT_EQ(p.delivery_share, 0.9);
  EXPECT_EQ(p.speed_cap, 0.004);
  EXPECT_NEAR(p.sigma, std::sqrt(0.02 * 0.02 + 0.0004), 1e-15);

  ParkInputs in2{no_end, -1.0, 10000, 5, 1.0, 1.0, true, 0, std::nullopt};
  p = park_params(numbers_with(0.5, 0, 30, 2),
                  max_prices(numbers_with(0.5, 0, 30, 2), 1.0, 0, limits, 1.0), in2, limits, 1.0);
  EXPECT_DOUBLE_EQ(p.budget_btc, 0.0005);                  // no wallet
  EXPECT_DOUBLE_EQ(p.horizon_h, 24.0);                     // one budget day, no end time
  EXPECT_NEAR(p.sigma, std::sqrt(0.0001), 1e-15);          // retarget beyond the budget days
  EXPECT_NEAR(p.price_after, 0.485 / 1.01 / 1.03, 1e-12);  // no rising retarget

  ParkInputs in3{no_end, std::nullopt, 10000, 5, 7.0, 1.0, false, 0.0001, std::nullopt};
  p = park_params(n, prices, in3, limits, 1.0);
  EXPECT_NEAR(p.sigma, std::sqrt(0.02 * 0.02 + 0.0009), 1e-15);
}

TEST(DecideParkTest, SearchRunsEvery600Seconds) {
  const TradingLimits limits;
  ParkContext ctx = park_context(limits, 0);
  const FillValues zeros{};
  ctx.curve = fit_monotone_buckets(zeros, zeros);
  MarketHistory history;
  for (int64_t t = 0; t <= 30 * 3600; t += 30) history.samples.push_back(MarketSample{t, 0.44});
  const std::vector<NhOwnOrder> orders;
  const auto n = std::optional(numbers_with(0.5));
  const MaxPrices prices = max_prices(n, 1.0, 0, limits, 1.0);
  DecideMemory memory;
  ParkInputs in{orders, 0.01, 200000, 3, 7.0, 1.0, false, 0, std::nullopt};
  park_search(memory, history, n, prices, in, limits, TunedParams{}, ctx, 1.0);
  ASSERT_TRUE(memory.park_result);
  ASSERT_TRUE(memory.fill_record);
  EXPECT_NEAR(memory.park_result->choice.price, 0.4402, 1e-12);  // 0.4662 less whole steps
  EXPECT_DOUBLE_EQ(memory.fill_record->price, memory.park_result->choice.price);
  EXPECT_DOUBLE_EQ(memory.fill_record->fill_share, memory.park_result->choice.fill_share_now);
  EXPECT_DOUBLE_EQ(memory.fill_record->profit_per_unit, memory.park_result->choice.profit_rate_now);
  EXPECT_EQ(memory.park_result->params.budget_btc, 0.01);
  EXPECT_EQ(memory.last_park_eval, 200000);
  EXPECT_FALSE(memory.park_note);

  // Within 600 s nothing changes, even without numbers.
  in.now = 200599;
  park_search(memory, history, std::nullopt, MaxPrices{}, in, limits, TunedParams{}, ctx, 1.0);
  EXPECT_TRUE(memory.park_result);
  in.now = 200600;
  park_search(memory, history, std::nullopt, MaxPrices{}, in, limits, TunedParams{}, ctx, 1.0);
  EXPECT_FALSE(memory.park_result);
  EXPECT_FALSE(memory.fill_record);
  EXPECT_EQ(memory.last_park_eval, 200600);
}

// ---- Depth and result ----

TEST(DecideDepthTest, DepthLearningAndProfitFlag) {
  const TradingLimits limits;
  BrainState brain;
  const std::vector<BookLevel> levels = {level(0.44, 0.02), level(0.45, 0.03), level(0.47, 0.5)};
  learn_depth(brain, levels, std::nullopt, limits);
  EXPECT_EQ(brain.depth.n, 0.0);
  learn_depth(brain, levels, 0.455, limits);
  EXPECT_EQ(brain.depth.n, 1.0);
  EXPECT_NEAR(brain.depth.ewma, 0.05, 1e-12);
  learn_depth(brain, levels, 0.445, limits);
  EXPECT_NEAR(brain.depth.ewma, 0.05 + (0.02 - 0.05) / 2, 1e-12);
  learn_depth(brain, levels, 0.41, limits);  // nothing supported below
  EXPECT_EQ(brain.depth.n, 2.0);
  brain.depth.n = 100;
  brain.depth.ewma = 0.1;
  learn_depth(brain, levels, 0.455, limits);
  EXPECT_NEAR(brain.depth.ewma, 0.1 + (0.05 - 0.1) * 0.02, 1e-12);

  struct Case {
    double paid;
    double earned;
    double pnl;
    double nh_cost;
    bool in_profit;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, true},           {0, 0, -0.0001, 0, false},         {0.001, 0.0011, -1, 0, true},
      {0.001, 0.0009, 1, 0, false}, {0.001, 0.0011, 0, 0.0012, false},
  };
  for (const auto& c : cases) {
    BrainState b;
    b.verified.paid = c.paid;
    b.verified.earned = c.earned;
    b.ledger.pnl = c.pnl;
    EXPECT_EQ(decide_in_profit(b, c.nh_cost), c.in_profit) << c.paid << " " << c.earned;
  }
}

TEST(DecideStepTest, DeliveryEstimateHourly) {
  DecideMemory memory;
  EXPECT_TRUE(delivery_estimate_due(memory, 10000));
  EXPECT_FALSE(delivery_estimate_due(memory, 13599));
  EXPECT_TRUE(delivery_estimate_due(memory, 13600));
  EXPECT_EQ(memory.delivery_series_time, 13600);
}

TEST(DecideStepTest, TimeOfDay) {
  EXPECT_EQ(utc_time_of_day(kNoon + 3723), "13:02:03");
  EXPECT_EQ(utc_time_of_day(0), "00:00:00");
}

}  // namespace
}  // namespace zorv
