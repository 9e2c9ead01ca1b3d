#include "nicehash/reading.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <map>
#include <mutex>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::EnvGuard;
using test::run_sync;

constexpr int64_t kT0 = 1798000000;

TEST(ReadingNumbers, JsonNumber) {
  struct Case {
    std::string json;
    double want;
  };
  const std::vector<Case> cases = {
      {"12", 12},           {"-3", -3},         {"2.5", 2.5},
      {"\" 7.25 \"", 7.25}, {"\"+4\"", 4},      {"\"abc\"", 0},
      {"\"1e3\"", 1000},    {"\"\"", 0},        {"null", 0},
      {"true", 0},          {"[1]", 0},         {"1e27", 0},
      {"-1e27", 0},         {"9.9e26", 9.9e26}, {"\"1e400\"", 0},
      {"\"nan\"", 0},       {"\"inf\"", 0},     {"18446744073709551615", 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(json_number(*v), c.want) << c.json;
  }
  EXPECT_EQ(json_number(static_cast<const Json*>(nullptr)), 0);
  EXPECT_EQ(json_number(std::optional<Json>()), 0);
}

TEST(ReadingNumbers, KryptexAccountAndPath) {
  EXPECT_EQ(kryptex_account_of("btc.KRYPTEX.network", "acct.rig7"), "acct");
  EXPECT_EQ(kryptex_account_of("btc.kryptex.network", "acct"), "acct");
  EXPECT_EQ(kryptex_account_of("btc.kryptex.network", ".rig7"), std::nullopt);
  EXPECT_EQ(kryptex_account_of("pool.example", "acct.rig7"), std::nullopt);
  EXPECT_EQ(kryptex_workers_path("btc", "acct"), "/btc/api/v3/miner/workers/acct");
  EXPECT_EQ(kryptex_workers_path("btc", "a/../b?c#d e%"),
            "/btc/api/v3/miner/workers/a%2F%2E%2E%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(kryptex_workers_path("../x", "acct"), "/%2E%2E%2Fx/api/v3/miner/workers/acct");
}

TEST(ReadingNumbers, RetargetUncertainty) {
  EXPECT_EQ(retarget_uncertainty(5, 0), 0);
  EXPECT_EQ(retarget_uncertainty(5, 0.5), 0);
  EXPECT_EQ(retarget_uncertainty(5, 2016), 100);
  EXPECT_EQ(retarget_uncertainty(5, 5000), 100);
  EXPECT_NEAR(retarget_uncertainty(0, 1008), std::sqrt(2.0 / 1008) * 0.5 * 100, 1e-12);
  EXPECT_LE(retarget_uncertainty(1e6, 1000), 100);
}

Json hashrate(double d) { return Json{{"currentDifficulty", d}}; }
Json rewards(double total, int64_t start = 100, int64_t end = 243) {
  return Json{{"totalReward", total}, {"startBlock", start}, {"endBlock", end}};
}
// 144 blocks averaging 3.125 BTC.
const Json kRewards = rewards(3.125e8 * 144);
Json blocks(std::vector<double> btc) {
  Json arr = Json::array();
  for (double b : btc) arr.push_back(Json{{"extras", {{"reward", b * 1e8}}}});
  return arr;
}

TEST(ReadingNetwork, DifficultyAndRewardChecks) {
  struct Case {
    Json hashrate, rewards;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {hashrate(1e9), kRewards, std::nullopt},
      {hashrate(1e18), kRewards, std::nullopt},
      {hashrate(999999999), kRewards,
       "mempool.space reported a network difficulty of 999999999, which cannot be right - "
       "holding"},
      {hashrate(2e18), kRewards,
       "mempool.space reported a network difficulty of 2000000000000000000, which cannot be "
       "right - holding"},
      {hashrate(1e14), rewards(1e8, 200, 199),
       "mempool.space returned no difficulty or reward data"},
      {hashrate(1e14), rewards(0), "mempool.space returned no difficulty or reward data"},
      {hashrate(0), kRewards, "mempool.space returned no difficulty or reward data"},
      {Json{{"currentDifficulty", "1e14"}}, kRewards, std::nullopt},
      {hashrate(1e14), Json{{"totalReward", 1e8}, {"startBlock", 1.0}, {"endBlock", 2}},
       "mempool.space returned no difficulty or reward data"},
  };
  for (const auto& c : cases) {
    auto r = network_numbers_from(c.hashrate, c.rewards, std::nullopt, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(r) << c.hashrate;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
  }
  auto r = network_numbers_from(hashrate(1e14), kRewards, std::nullopt, std::nullopt);
  EXPECT_DOUBLE_EQ(r->avg_reward_btc, 3.125);
  EXPECT_DOUBLE_EQ(r->income_btc_per_eh_day, 3.125 * 86400 * 1e18 / (1e14 * 4294967296.0));
  EXPECT_TRUE(std::isinf(r->hours_to_retarget));
  EXPECT_EQ(r->retarget_change_pct, 0);
}

TEST(ReadingNetwork, RecentRewardsAndBlend) {
  const double avg = 3.125;
  struct Case {
    Json blocks;
    bool ok;
    double blended;
  };
  const std::vector<Case> cases = {
      {blocks({3.2, 3.2, 3.2, 3.2, 3.2}), false, avg},
      {blocks({3.2, 3.2, 3.2, 3.2, 3.2, 0, 0}), false, avg},
      {blocks(std::vector<double>(6, 3 * avg)), false, avg},
      {blocks(std::vector<double>(6, 2 * avg)), true, 1.15 * avg},
      {blocks(std::vector<double>(6, 0.6 * avg)), true, 0.9 * avg},
      {blocks(std::vector<double>(20, 1.1 * avg)), true, avg + 0.5 * 0.1 * avg},
      {Json{{"x", 1}}, false, avg},
  };
  for (const auto& c : cases) {
    auto r = network_numbers_from(hashrate(1e14), kRewards, c.blocks, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->recent_ok, c.ok) << c.blocks;
    EXPECT_NEAR(r->blended_reward_btc, c.blended, 1e-12) << c.blocks;
  }
  auto r = network_numbers_from(
      hashrate(1e14), kRewards, std::nullopt,
      Json{{"remainingTime", 36000000.0}, {"difficultyChange", "3.5"}, {"remainingBlocks", 200}});
  EXPECT_DOUBLE_EQ(r->hours_to_retarget, 10);
  EXPECT_EQ(r->retarget_change_pct, 3.5);
  EXPECT_DOUBLE_EQ(r->retarget_uncertainty_pct, retarget_uncertainty(3.5, 200));
}

NetworkNumbers numbers_with_income(double income, double hours = 100, double difficulty = 1e14) {
  NetworkNumbers n;
  n.income_btc_per_eh_day = income;
  n.difficulty = difficulty;
  n.hours_to_retarget = hours;
  n.avg_reward_btc = 3.125;
  return n;
}

TEST(ReadingNetwork, SuspectJumpsAndStaleness) {
  NetworkState net;
  ReadTimers timers;
  auto notices = settle_network_reading(net, timers, numbers_with_income(0.4), kT0, 0.03, 1.0);
  EXPECT_TRUE(notices.empty());
  ASSERT_TRUE(net.numbers);
  EXPECT_EQ(timers.net_success, kT0);

  settle_network_reading(net, timers, numbers_with_income(0.5), kT0 + 300, 0.03, 1.0);
  EXPECT_EQ(net.error, "income reading jumped +25% - ignored as suspect (1/3)");
  EXPECT_EQ(timers.net_attempt, kT0 + 300 - 240);  // next try 60 s later
  settle_network_reading(net, timers, numbers_with_income(0.5), kT0 + 360, 0.03, 1.0);
  EXPECT_EQ(net.error, "income reading jumped +25% - ignored as suspect (2/3)");
  settle_network_reading(net, timers, numbers_with_income(0.5), kT0 + 420, 0.03, 1.0);
  EXPECT_FALSE(net.error);
  EXPECT_EQ(net.numbers->income_btc_per_eh_day, 0.5);
  EXPECT_EQ(net.income_jumps, 0u);

  // Failures keep the numbers for 1800 s after the last success, then drop them once.
  const std::expected<NetworkNumbers, std::string> fail = std::unexpected(std::string("down"));
  EXPECT_TRUE(settle_network_reading(net, timers, fail, kT0 + 420 + 1800, 0.03, 1.0).empty());
  EXPECT_TRUE(net.numbers);
  EXPECT_EQ(net.error, "down");
  auto stale = settle_network_reading(net, timers, fail, kT0 + 420 + 1801, 0.03, 1.0);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].kind, "net-stale");
  EXPECT_EQ(stale[0].level, NoticeLevel::Email);
  EXPECT_EQ(stale[0].text, "Bitcoin revenue data is over 30 min old - holding until it's fresh");
  EXPECT_FALSE(net.numbers);
  EXPECT_TRUE(settle_network_reading(net, timers, fail, kT0 + 420 + 1861, 0.03, 1.0).empty());
}

TEST(ReadingNetwork, RetargetJumpAndNotices) {
  NetworkState net;
  ReadTimers timers;
  NetworkNumbers before = numbers_with_income(0.4, 10);
  before.retarget_change_pct = 5;
  auto n = settle_network_reading(net, timers, before, kT0, 0.03, 1.0);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].kind, "retarget");
  EXPECT_EQ(n[0].text,
            "difficulty expected +5.0% in 10h: profit will shrink, the bot is already pricing "
            "that in");
  // The retarget passed (hours grew) but the difficulty still reads the old value.
  NetworkNumbers after = numbers_with_income(0.4, 300);
  settle_network_reading(net, timers, after, kT0 + 300, 0.03, 1.0);
  ASSERT_TRUE(net.error);
  EXPECT_TRUE(net.error->starts_with("income reading jumped +5.0% at the difficulty retarget"))
      << *net.error;
  EXPECT_EQ(net.income_jumps, 0u);

  NetworkState fresh;
  NetworkNumbers spike = numbers_with_income(0.4);
  spike.recent_ok = true;
  spike.recent_reward_btc = 3.125 * 1.2;
  n = settle_network_reading(fresh, timers, spike, kT0, 0.03, 1.0);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].kind, "fee-spike");
  EXPECT_EQ(n[0].text,
            "FEE SPIKE: recent blocks pay +20% more than the daily average - mining income is "
            "up, windows more likely");
}

TEST(ReadingSupport, HistoryRingsAndPruning) {
  TradingLimits limits;  // 0.001 EH/s, 5 miners, 200 sats
  BookLevelInput good{0.4500, 0.001, 5, 0.000002};
  BookLevelInput thin{0.4600, 0.0009, 5, 0.000002};
  EXPECT_TRUE(level_supported(good, limits));
  EXPECT_FALSE(level_supported(thin, limits));
  EXPECT_FALSE(level_supported({0.45, 0.001, 4, 0.000002}, limits));
  EXPECT_FALSE(level_supported({0.45, 0.001, 5, 0.0000019}, limits));
  EXPECT_TRUE(level_supported({0.45, 0.00099996, 5, 0.000002}, limits));  // rounds to 0.001

  LevelSupportHistory h;
  std::vector<BookLevelInput> book = {good, thin};
  update_support_history(h, book, limits);
  EXPECT_EQ(h.size(), 1u);  // a ring with no support is pruned
  ASSERT_TRUE(h.count(4500));
  for (int i = 0; i < 25; ++i) update_support_history(h, std::vector<BookLevelInput>{}, limits);
  EXPECT_TRUE(h.empty());

  for (int i = 0; i < 25; ++i) update_support_history(h, std::vector<BookLevelInput>{good}, limits);
  EXPECT_EQ(h[4500].size(), kSupportRing);
  update_support_history(h, std::vector<BookLevelInput>{}, limits);
  EXPECT_EQ(h[4500].size(), kSupportRing);
  EXPECT_FALSE(h[4500].back());
  EXPECT_EQ(price_key(0.45005), 4501);
}

TEST(ReadingSupport, EveryPriceMissingFromTheBookGetsAnUnsupportedPoll) {
  TradingLimits limits;
  // The rule spelled out plainly: each level its own poll, then every other known price a
  // poll without support, then rings with no support at all go.
  auto reference = [&](LevelSupportHistory& h, const std::vector<BookLevelInput>& levels) {
    std::vector<int64_t> seen;
    for (const auto& l : levels) {
      seen.push_back(price_key(l.price));
      auto& ring = h[price_key(l.price)];
      ring.push_back(level_supported(l, limits));
      while (ring.size() > kSupportRing) ring.pop_front();
    }
    for (auto& [key, ring] : h) {
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      ring.push_back(false);
      while (ring.size() > kSupportRing) ring.pop_front();
    }
    prune_support_history(h);
  };
  const BookLevelInput kSupported{0, 0.001, 5, 0.000002};
  const BookLevelInput kThin{0, 0.0009, 5, 0.000002};
  auto level = [](BookLevelInput base, double price) {
    base.price = price;
    return base;
  };
  LevelSupportHistory got;
  LevelSupportHistory want;
  for (int cycle = 0; cycle < 60; ++cycle) {
    std::vector<BookLevelInput> book;
    // Out of order, a price twice, thin levels among supported ones, prices coming and going.
    for (int k = 0; k < 12; ++k) {
      const int step = (k * 7 + cycle * 3) % 17;
      if ((step + cycle) % 5 == 0) continue;
      book.push_back(level(step % 3 == 0 ? kThin : kSupported, 0.45 + 0.0001 * step));
    }
    if (cycle % 4 == 0) book.push_back(level(kSupported, 0.45));
    if (cycle % 9 == 0) book.clear();
    update_support_history(got, book, limits);
    reference(want, book);
    ASSERT_EQ(got, want) << "cycle " << cycle;
  }
  EXPECT_FALSE(got.empty());
}

TEST(ReadingGlobal, Stats) {
  auto ok = parse_global_stats(*parse_json(
      R"({"algos":[{"a":20,"s":1},{"a":35,"s":"2.5e18","r":12,"o":18446744073709551615,"p":4.5e-11}]})"));
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(ok->speed_eh, 2.5);
  EXPECT_EQ(ok->r, 12);
  EXPECT_EQ(ok->o, 0);
  EXPECT_DOUBLE_EQ(ok->price, 0.45);
  EXPECT_EQ(parse_global_stats(*parse_json(R"({"x":1})")).error(), "global stats: no 'algos'");
  EXPECT_EQ(parse_global_stats(*parse_json(R"({"algos":[{"a":35.0}]})")).error(),
            "global stats: SHA256ASICBOOST not listed");
}

TEST(ReadingPool, WorkerNamesCount) {
  auto r = parse_kryptex_workers(*parse_json(R"({"results":[
      {"worker":"Rig12","avg_hashrate_30m":1e15,"avg_hashrate_24h":"2e15"},
      {"worker":"rig","avg_hashrate_30m":1e18},
      {"worker":"rig1a","avg_hashrate_30m":1e18},
      {"worker":"other3","avg_hashrate_30m":1e18},
      {"avg_hashrate_30m":1e18},
      {"worker":"rig3","avg_hashrate_30m":2e15}]})"),
                                 "rig");
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->avg_30m_eh, 0.003);
  EXPECT_DOUBLE_EQ(r->avg_24h_eh, 0.002);
  EXPECT_EQ(parse_kryptex_workers(*parse_json("{}"), "rig").error(),
            "Kryptex workers response has no results");
  EXPECT_EQ(parse_kryptex_workers(
                *parse_json(R"({"results":[{"worker":"rig1","avg_hashrate_30m":-1e18}]})"), "rig")
                .error(),
            "Kryptex answered with a hashrate that isn't a number");
}

TEST(ReadingPool, WarmUpAlarmsAndLearning) {
  PoolCheckState pool;
  BrainState brain;
  const double billed = 0.002;
  // 2399 s of billing feed nothing.
  EXPECT_FALSE(apply_pool_health(pool, brain, billed, 0, kT0, 0.95));
  EXPECT_FALSE(apply_pool_health(pool, brain, billed, 0, kT0 + 2399, 0.95));
  EXPECT_EQ(brain.zero_credit_reads, 0u);
  EXPECT_FALSE(apply_pool_health(pool, brain, billed, 0, kT0 + 2400, 0.95));
  EXPECT_FALSE(apply_pool_health(pool, brain, billed, 0, kT0 + 2700, 0.95));
  auto alarm = apply_pool_health(pool, brain, billed, 0, kT0 + 3000, 0.95);
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->kind, "pool-health");
  EXPECT_EQ(alarm->level, NoticeLevel::Urgent);
  EXPECT_EQ(alarm->text,
            "POOL HEALTH: Kryptex credits nothing to ZORV's workers (3 reads in a row) while "
            "NiceHash bills 2.00 PH/s - check the pool address and worker name");

  // A ratio of 2 enters the delivery figure as 1.5 and the health figure as 1.
  EXPECT_FALSE(apply_pool_health(pool, brain, billed, 2 * billed, kT0 + 3300, 0.95));
  EXPECT_EQ(brain.zero_credit_reads, 0u);
  EXPECT_EQ(brain.delivery2.n, 1);
  EXPECT_EQ(brain.delivery2.mean, 1.5);
  EXPECT_EQ(brain.pool_health.n, 1);
  EXPECT_EQ(brain.pool_health.mean, 1);

  // Low credit with steady orders and enough paid raises the share alarm.
  brain.verified.paid = 0.00002;
  apply_pool_health(pool, brain, billed, 0.5 * billed, kT0 + 3600, 0.95);
  alarm = apply_pool_health(pool, brain, billed, 0.5 * billed, kT0 + 3900, 0.95);
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->text,
            "POOL HEALTH: Kryptex credits only 67% of the hash NiceHash bills (30-min avg 1.00 "
            "PH/s vs 2.00 PH/s) - check the pool connection");

  // Orders changed recently: the health figure waits.
  brain.own_orders_changed_at = kT0 + 3900;
  const double n_before = brain.pool_health.n;
  apply_pool_health(pool, brain, billed, billed, kT0 + 4200, 0.95);
  EXPECT_EQ(brain.pool_health.n, n_before);

  EXPECT_FALSE(apply_pool_health(pool, brain, 0, 0, kT0 + 4500, 0.95));
  EXPECT_EQ(pool.billing_since, 0);
}

TEST(ReadingPool, NeededShareAndFailures) {
  EnvGuard env({"ZORV_POOL_HEALTH_MIN_PCT"});
  struct Case {
    std::optional<std::string> value;
    double want;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 0.95}, {"50", 0.80}, {"120", 1.0}, {"abc", 0.95}, {"90", 0.90}}) {
    if (c.value)
      env_set("ZORV_POOL_HEALTH_MIN_PCT", *c.value);
    else
      env_unset("ZORV_POOL_HEALTH_MIN_PCT");
    EXPECT_DOUBLE_EQ(pool_health_needed(), c.want) << c.value.value_or("unset");
  }
  PoolCheckState pool;
  BrainState brain;
  note_pool_failure(pool, brain, "x", 0.001, true, kT0);
  note_pool_failure(pool, brain, "y", 0.001, true, kT0 + 300);
  EXPECT_EQ(brain.pool_unread_since, kT0);
  EXPECT_EQ(pool.error, "y");
  note_pool_failure(pool, brain, "z", 0.001, false, kT0 + 600);
  EXPECT_EQ(brain.pool_unread_since, 0);
}

TEST(ReadingMoney, IntervalBooks) {
  BrainState brain;
  TodayState today;
  NetworkNumbers n = numbers_with_income(0.5);
  book_interval_money(brain, today, {}, n, PoolCreditReading{}, 86400, 0.03, 1.0);
  EXPECT_EQ(today.spent, 0);
  EXPECT_EQ(today.pnl, 0);

  NhOwnOrder o;
  o.price = 0.45;
  o.accepted_speed = 0.002;
  PoolCreditReading credit{true, 0.001, 0.001};
  book_interval_money(brain, today, {o}, n, credit, 43200, 0.03, 1.0);
  const double net = 0.5 * 0.97;
  EXPECT_DOUBLE_EQ(brain.verified.earned, 0.001 * net * 0.5);
  EXPECT_DOUBLE_EQ(today.spent, 0.45 * 0.002 * 1.03 * 0.5);
  EXPECT_DOUBLE_EQ(brain.ledger.spent, today.spent);
  EXPECT_DOUBLE_EQ(today.pnl, (0.002 * net - 0.45 * 0.002 * 1.03) * 0.5);
  // Without network numbers: spend still booked, no profit, no credit.
  BrainState b2;
  TodayState t2;
  book_interval_money(b2, t2, {o}, std::nullopt, credit, 86400, 0.03, 1.0);
  EXPECT_GT(t2.spent, 0);
  EXPECT_EQ(t2.pnl, 0);
  EXPECT_EQ(b2.verified.earned, 0);

  BrainState share;
  EXPECT_EQ(delivery_share(share), 1);
  share.delivery2 = {20, 0.1};
  EXPECT_EQ(delivery_share(share), 0.3);
  share.delivery2 = {20, 1.4};
  EXPECT_EQ(delivery_share(share), 1);
  share.delivery2 = {19, 0.1};
  EXPECT_EQ(delivery_share(share), 1);
}

// The whole step against a loopback stand-in on the simulated clock.
class ReadingStep : public ::testing::Test {
 protected:
  void SetUp() override {
    chdir_.emplace(dir_.path());
    env_set("ZORV_SIM_API", server_.base_url());
    reset_sim_api_base_for_tests();
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    client_ = *client;
    server_.route("", "/", [this](const test::ScriptedServer::Request& r) {
      std::lock_guard lock(mutex_);
      seen_.push_back({r.path, sim_clock_ms() / 1000});
      auto it = answers_.find(r.path);
      if (it == answers_.end())
        return test::ScriptedServer::Response{404, "not found", "text/plain", {}};
      return it->second;
    });
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
    chdir_.reset();
  }

  void answer(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    answers_[path] =
        test::ScriptedServer::Response{status, std::move(body), "application/json", {}};
  }

  // Runs cycles every 2 s from kT0 for the given span.
  void run_for(int64_t seconds) {
    for (int64_t t = 0; t <= seconds; t += 2) {
      set_sim_clock_ms((kT0 + t) * 1000);
      ReadingInputs in;
      in.now = kT0 + t;
      in.elapsed_secs = 2;
      const NhCall nh{*client_, settings_, 0, factors_};
      run_sync([&]() -> Task<void> {
        co_await reading_step(state_, brain_, safety_, notifier_, nh, in);
      }());
    }
  }

  std::vector<int64_t> times_of(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> out;
    for (const auto& [p, t] : seen_)
      if (p == path) out.push_back(t);
    return out;
  }

  static void expect_spacing(const std::vector<int64_t>& times, int64_t gap) {
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], gap) << i;
  }

  test::TempDir dir_;
  std::optional<test::ScopedChdir> chdir_;
  test::ScriptedServer server_;
  std::shared_ptr<HttpClient> client_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, int64_t>> seen_;
  std::map<std::string, test::ScriptedServer::Response> answers_;
  ReadingState state_;
  BrainState brain_;
  SafetyState safety_;
  Notifier notifier_ = new_notifier("");
  CoreSettings settings_;
  AlgoFactors factors_;
};

const std::string kHashratePath = "/mempool.space/api/v1/mining/hashrate/3d";
const std::string kRewardPath = "/mempool.space/api/v1/mining/reward-stats/144";
const std::string kGlobalPath = "/api2.nicehash.com/main/api/v2/public/stats/global/current";
const std::string kMyOrdersPath = "/api2.nicehash.com/main/api/v2/hashpower/myOrders";

TEST_F(ReadingStep, CadenceWithoutKeys) {
  answer(kHashratePath, R"({"currentDifficulty":1.1e14})");
  answer(kRewardPath, R"({"totalReward":45000000000,"startBlock":1,"endBlock":144})");
  answer("/mempool.space/api/v1/blocks", "[]");
  answer("/mempool.space/api/v1/difficulty-adjustment", R"({"remainingTime":3.6e8})");
  answer(kGlobalPath, R"({"algos":[{"a":35,"s":5e20,"r":1,"o":2,"p":4.5e-11}]})");
  run_for(660);

  auto net = times_of(kHashratePath);
  EXPECT_EQ(net, (std::vector<int64_t>{kT0, kT0 + 300, kT0 + 600}));
  EXPECT_EQ(times_of(kRewardPath).size(), 3u);
  auto global = times_of(kGlobalPath);
  EXPECT_EQ(global.size(), 23u);
  expect_spacing(global, 30);
  EXPECT_TRUE(times_of(kMyOrdersPath).empty());
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.header("x-auth")) << r.path;

  ASSERT_TRUE(state_.net.numbers);
  EXPECT_DOUBLE_EQ(state_.net.numbers->avg_reward_btc, 450.0 / 144);
  EXPECT_TRUE(state_.global.valid);
  EXPECT_DOUBLE_EQ(state_.global.speed_eh, 500);
  EXPECT_EQ(state_.orders.status,
            "NiceHash API keys not set - add NH_API_KEY, NH_API_SECRET, NH_ORG_ID to zorv.env "
            "(watching only)");
  EXPECT_EQ(state_.timers.own_orders, kT0 + 660);
}

TEST_F(ReadingStep, ExplorerFailureRetriesAfter60s) {
  answer(kHashratePath, "bad gateway", 502);
  run_for(200);
  auto net = times_of(kHashratePath);
  EXPECT_EQ(net, (std::vector<int64_t>{kT0, kT0 + 60, kT0 + 120, kT0 + 180}));
  EXPECT_TRUE(times_of(kRewardPath).empty());
  ASSERT_TRUE(state_.net.error);
  EXPECT_NE(state_.net.error->find("is not JSON"), std::string::npos) << *state_.net.error;
  EXPECT_FALSE(state_.net.numbers);
}

TEST_F(ReadingStep, OfflinePreviewSendsNothingToTheExplorer) {
  EnvGuard env({"ZORV_OFFLINE_PREVIEW"});
  env_set("ZORV_OFFLINE_PREVIEW", "");
  run_for(0);
  EXPECT_TRUE(times_of(kHashratePath).empty());
  ASSERT_TRUE(state_.net.numbers);
  EXPECT_EQ(state_.net.numbers->income_btc_per_eh_day, 0.4696);
}

TEST_F(ReadingStep, OwnOrdersAtMostEvery20s) {
  settings_.api_key = "key";
  settings_.api_secret = "secret";
  settings_.org_id = "org";
  settings_.credentials_present = true;
  answer(
      kMyOrdersPath,
      R"({"list":[{"id":"ord-1","price":0.45,"limit":0.001,"acceptedCurrentSpeed":0.001,"availableAmount":0.01,"payedAmount":0.0001}]})");
  safety_.placed.orders = {"ord-1"};
  run_for(100);
  auto reads = times_of(kMyOrdersPath);
  EXPECT_EQ(reads.size(), 6u);
  expect_spacing(reads, 20);
  for (const auto& r : server_.requests())
    if (r.path == kMyOrdersPath) {
      EXPECT_TRUE(r.header("x-auth"));
      EXPECT_NE(r.query.find("&op=LE&limit=100&status=ACTIVE&algorithm=SHA256ASICBOOST"),
                std::string::npos);
    }
  ASSERT_EQ(state_.orders.own.size(), 1u);
  EXPECT_EQ(state_.orders.current_bid, 0.45);
  EXPECT_DOUBLE_EQ(brain_.verified.paid, 0.0001);
  EXPECT_FALSE(state_.orders.status);

  answer(kMyOrdersPath, "oops", 500);
  run_for(0);  // the clock went back: not due again yet
  set_sim_clock_ms((kT0 + 200) * 1000);
  ReadingInputs in;
  in.now = kT0 + 200;
  const NhCall nh{*client_, settings_, 0, factors_};
  run_sync(
      [&]() -> Task<void> { co_await reading_step(state_, brain_, safety_, notifier_, nh, in); }());
  EXPECT_EQ(state_.orders.status, "myOrders HTTP 500 Internal Server Error: oops");
  EXPECT_EQ(state_.orders.own.size(), 1u);  // a failure keeps the lists
}

TEST_F(ReadingStep, KryptexAccountIsOneEscapedSegment) {
  EnvGuard env({"ZORV_POOL_HOST", "ZORV_POOL_USER"});
  env_set("ZORV_POOL_HOST", "btc.kryptex.network");
  env_set("ZORV_POOL_USER", "a/b c.rig7");
  rebuild_trading_limits_for_test();
  answer("/pool.kryptex.com/btc/api/v3/miner/workers/a%2Fb%20c",
         R"({"results":[{"worker":"rig2","avg_hashrate_30m":1e15,"avg_hashrate_24h":1e15}]})");
  run_for(0);
  env_unset("ZORV_POOL_HOST");
  env_unset("ZORV_POOL_USER");
  rebuild_trading_limits_for_test();
  EXPECT_EQ(times_of("/pool.kryptex.com/btc/api/v3/miner/workers/a%2Fb%20c").size(), 1u);
  EXPECT_TRUE(state_.pool.reading.valid);
  EXPECT_DOUBLE_EQ(state_.pool.reading.avg_30m_eh, 0.001);
  EXPECT_FALSE(state_.pool.error);
}

TEST_F(ReadingStep, VerifiedCreditStopsGrowingWhileThePoolCannotBeRead) {
  EnvGuard env({"ZORV_POOL_HOST", "ZORV_POOL_USER"});
  env_set("ZORV_POOL_HOST", "btc.kryptex.network");
  env_set("ZORV_POOL_USER", "acct.rig7");
  rebuild_trading_limits_for_test();
  const std::string workers = "/pool.kryptex.com/btc/api/v3/miner/workers/acct";
  answer(workers,
         R"({"results":[{"worker":"rig2","avg_hashrate_30m":1e15,"avg_hashrate_24h":1e15}]})");
  state_.net.numbers = numbers_with_income(0.5);
  const auto cycles = [&](int64_t from, int64_t to) {
    for (int64_t t = from; t <= to; t += 2) {
      set_sim_clock_ms((kT0 + t) * 1000);
      state_.timers.net_attempt = kT0 + t;  // the network numbers stay as set
      state_.timers.net_success = kT0 + t;
      ReadingInputs in;
      in.now = kT0 + t;
      in.elapsed_secs = 2;
      const NhCall nh{*client_, settings_, 0, factors_};
      run_sync([&]() -> Task<void> {
        co_await reading_step(state_, brain_, safety_, notifier_, nh, in);
      }());
    }
  };
  cycles(0, 298);
  const double good = brain_.verified.earned;
  EXPECT_GT(good, 0);
  answer(workers, "oops", 500);
  cycles(300, 300);  // the read fails: this cycle books no credit
  EXPECT_TRUE(state_.pool.error);
  EXPECT_TRUE(state_.pool.reading.valid);  // the last good reading is still shown
  const double frozen = brain_.verified.earned;
  EXPECT_DOUBLE_EQ(frozen, good);
  cycles(302, 898);
  EXPECT_DOUBLE_EQ(brain_.verified.earned, frozen);
  answer(workers,
         R"({"results":[{"worker":"rig2","avg_hashrate_30m":1e15,"avg_hashrate_24h":1e15}]})");
  cycles(900, 910);
  EXPECT_GT(brain_.verified.earned, frozen);
  env_unset("ZORV_POOL_HOST");
  env_unset("ZORV_POOL_USER");
  rebuild_trading_limits_for_test();
}

TEST_F(ReadingStep, NoKryptexPoolMeansVerificationOff) {
  EnvGuard env({"ZORV_POOL_HOST"});
  env_set("ZORV_POOL_HOST", "stratum.example");
  rebuild_trading_limits_for_test();
  run_for(0);
  env_unset("ZORV_POOL_HOST");
  rebuild_trading_limits_for_test();
  EXPECT_EQ(state_.pool.error,
            "verified pool stats need a Kryptex pool (other pools: verification off)");
}

}  // namespace
}  // namespace zorv
