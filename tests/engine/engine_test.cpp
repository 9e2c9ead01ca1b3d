// The engine cycle: its pieces, cycles run in this process on the simulated clock against the
// stand-in market, and the built zorv run against the same stand-in.
#include "engine/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "core/sim.hpp"
#include "nicehash/decision_log.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"
#include "records/gate.hpp"
#include "standin.hpp"
#include "standin_server.hpp"
#include "support/engine_cycle.hpp"
#include "support/env_guard.hpp"
#include "support/market_relay.hpp"
#include "support/run_binary.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::EngineCycle;
using test::lines_of;
using test::MarketRelay;
using test::run_env;

using namespace std::chrono_literals;

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

size_t line_count(const std::string& path) {
  auto text = read_file(path, zorv::kRecordFileMaxBytes);
  return text ? lines_of(*text).size() : 0;
}

// ---- Pieces ----

TEST(EnginePieces, GapsCountFromTheLastTime) {
  struct Case {
    int64_t now, last, gap;
    bool due;
  };
  const Case cases[] = {
      {kT0, 0, 30, true},         {kT0 + 29, kT0, 30, false},
      {kT0 + 30, kT0, 30, true},  {kT0 + 31, kT0, 30, true},
      {kT0 + 59, kT0, 60, false}, {kT0 + 60, kT0, 60, true},
      {kT0 - 5, kT0, 30, false},  {kT0, std::numeric_limits<int64_t>::min(), 30, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gap_passed(c.now, c.last, c.gap), c.due) << c.now - kT0 << " " << c.gap;
}

TEST(EnginePieces, DailyReportOncePerDayInTheThirteenthHour) {
  const int64_t day = utc_day(kT0);
  struct Case {
    int64_t second_of_day;
    int64_t last_day;
    bool due;
  };
  const Case cases[] = {
      {46799, -1, false}, {46800, -1, true},   {50399, -1, true},
      {50400, -1, false}, {47000, day, false}, {47000, day - 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(daily_report_due(kT0 + c.second_of_day, c.last_day), c.due) << c.second_of_day;
}

TEST(EnginePieces, LevelFillsGoToTheNearestBucket) {
  struct Case {
    double offset, weight;
    int bucket;  // -1: nothing recorded
    double added;
  };
  const Case cases[] = {
      {0.0, 0.8, 6, 0.8},
      {0.00025, 1.0, 6, 1.0},  // the tie goes to the lower offset
      {0.00024, 1.0, 6, 1.0},
      {0.00026, 1.0, 7, 1.0},
      {-0.003, 2.0, 0, 1.5},
      {0.003, -1.0, 12, 0.0},
      {-0.0033, 1.0, -1, 0.0},
      {0.00327, 1.0, -1, 0.0},
      {std::numeric_limits<double>::quiet_NaN(), 1.0, -1, 0.0},
      {0.0, std::numeric_limits<double>::infinity(), -1, 0.0},
  };
  for (const auto& c : cases) {
    BrainState brain;
    record_level_fill(brain, c.offset, c.weight);
    for (int i = 0; i < 13; ++i) {
      const bool hit = i == c.bucket;
      EXPECT_DOUBLE_EQ(brain.fill_n[i], hit ? 1.0 : 0.0) << c.offset << " bucket " << i;
      EXPECT_DOUBLE_EQ(brain.fill_sum[i], hit ? c.added : 0.0) << c.offset << " bucket " << i;
    }
  }
}

TEST(EnginePieces, BooksCostFigures) {
  NiceHashBooks books;
  books.settled = 50'000;
  books.settled_payed = 40'000;
  books.settled_orders = 2;
  // Put in and refunded.
  books.orders.push_back(
      BooksOrder{.id = "a", .put_in = 100'000, .payed = 60'000, .refund = 30'000});
  // Put in, still running: min(paid + 3 % + 1000, max(paid, put-in - available)).
  books.orders.push_back(
      BooksOrder{.id = "b", .put_in = 100'000, .payed = 10'000, .available = 85'000});
  // Not put in by the program.
  books.orders.push_back(BooksOrder{.id = "c", .payed = 1'000});
  const BooksCost cost = books_cost_figures(books);
  const int64_t entries =
      70'000 + std::min<int64_t>(10'000 + 300 + 1000, 15'000) + (1'000 + 30 + 1000);
  EXPECT_DOUBLE_EQ(cost.nh_cost_btc, (50'000 + entries) / 1e8);
  const int64_t hash = std::max<int64_t>(71'000 + 40'000, 50'000 + entries - 1000 * (3 + 2));
  EXPECT_DOUBLE_EQ(cost.hash_cost_btc, hash / 1e8);
  EXPECT_DOUBLE_EQ(books_cost_figures(NiceHashBooks{}).nh_cost_btc, 0.0);
}

TEST(EnginePieces, ChangeProbabilitySumsRunLengthsTwoToEight) {
  EXPECT_DOUBLE_EQ(change_probability({}), 0.0);
  EXPECT_DOUBLE_EQ(change_probability({0.5, 0.5}), 0.0);
  EXPECT_DOUBLE_EQ(change_probability({0.1, 0.1, 0.2, 0.3}), 0.5);
  EXPECT_DOUBLE_EQ(change_probability({0, 0, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.9}), 0.7);
  EXPECT_DOUBLE_EQ(change_probability({0, 0, 0.9, 0.9}), 1.0);
}

TEST(EnginePieces, BookIsFreshForTwentySeconds) {
  set_sim_clock_ms(kT0 * 1000);
  EXPECT_TRUE(book_is_fresh(kT0 - 20));
  EXPECT_FALSE(book_is_fresh(kT0 - 21));
  set_sim_clock_ms(0);
}

TEST(EnginePieces, KillStopsRentalsUnlessTrimmedZero) {
  test::EnvGuard guard({"ZORV_KILL_STOPS_RENTALS"});
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, true}, {"0", false},    {" 0 ", false},
                        {"00", true},         {"false", true}, {"1", true}};
  for (const auto& c : cases) {
    if (c.value)
      env_set("ZORV_KILL_STOPS_RENTALS", *c.value);
    else
      env_unset("ZORV_KILL_STOPS_RENTALS");
    EXPECT_EQ(kill_stops_rentals_setting(), c.on) << c.value.value_or("(absent)");
  }
}

// ---- Cycles in this process ----

TEST_F(EngineCycle, ThirtySecondBlockAndSavesRunAtTheirGapsNeverEarlier) {
  struct Step {
    int64_t offset;
    size_t recorded_lines;  // lines in the day's book recording afterwards
    bool saved;             // zorv_brain.json written by this cycle
  };
  const Step steps[] = {{0, 1, true},   {29, 1, false}, {30, 2, false},
                        {59, 2, false}, {60, 3, true},  {89, 3, false}};
  for (const auto& s : steps) {
    cycle_at(s.offset);
    EXPECT_EQ(line_count(recording()), s.recorded_lines) << "t+" << s.offset;
    EXPECT_EQ(file_exists(dir_.file("zorv_brain.json")), s.saved) << "t+" << s.offset;
    EXPECT_EQ(file_exists(dir_.file("zorv_today.json")), s.saved) << "t+" << s.offset;
    remove_file(dir_.file("zorv_brain.json"));
    remove_file(dir_.file("zorv_today.json"));
    // The closing pause advanced the clock by 2 s.
    EXPECT_EQ(sim_clock_ms(), (kT0 + s.offset + 2) * 1000);
  }
  EXPECT_EQ(state_.history.samples.size(), 3u);
  EXPECT_EQ(line_count(dir_.file("zorv_log_v12.csv")), 1 + std::size(steps));
  auto lines = lines_of(test::read_text(recording()));
  EXPECT_NE(lines[1].find("\"t\":1767225630"), std::string::npos) << lines[1];
}

TEST_F(EngineCycle, DecisionRowFollowsTheCycle) {
  state_.safety.kill_reason = KillReason{"daily loss cap", true, false};
  state_.brain.moves = PriceMoves{0.003, 0.001};
  cycle_at(0);
  const auto lines = lines_of(test::read_text(dir_.file("zorv_log_v12.csv")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kDecisionLogHeader);
  // The decide step states its maximum even while the kill switch holds.
  EXPECT_EQ(lines[1], "2026-01-01T00:00:00+00:00,,,,,0.4379,,CHOPPY,false,true");
}

TEST_F(EngineCycle, UnreadableBookEndsTheCycleAfterFiveSeconds) {
  relay_.set_book_status(503);
  state_.start_watch_only = false;
  // After the first decide step, as the slot is empty then.
  state_.clocks.decided_once = true;
  state_.gpu_cells.book_hold->clear();
  testing::internal::CaptureStdout();
  cycle_at(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\x1b[31m[00:00:00] order book error: orderBook HTTP 503 Service Unavailable: "
            "<html>maintenance</html>\x1b[0m\n");
  EXPECT_EQ(sim_clock_ms(), (kT0 + 5) * 1000);
  EXPECT_EQ(state_.gpu_cells.book_hold->get(), std::string(kNiceHashUnreachable));
  EXPECT_FALSE(file_exists(dir_.file("zorv_log_v12.csv")));
  EXPECT_FALSE(file_exists(recording()));
  EXPECT_FALSE(file_exists(dir_.file("zorv_brain.json")));
  EXPECT_EQ(state_.clocks.book_polls, 0u);
  // Only the order book was asked for.
  for (const auto& r : relay_.requests())
    EXPECT_TRUE(r.path.starts_with(test::kBookPrefix)) << r.path;

  // A later good read with nothing blocking empties the slot again.
  relay_.set_book_status(200);
  cycle_at(5);
  EXPECT_EQ(state_.gpu_cells.book_hold->get(), std::nullopt);
  EXPECT_TRUE(file_exists(dir_.file("zorv_log_v12.csv")));
}

TEST_F(EngineCycle, FullSlotKeepsItsTextWhenTheBookFails) {
  relay_.set_book_status(503);
  state_.start_watch_only = true;  // the block reason fills the slot first
  state_.clocks.decided_once = true;
  state_.gpu_cells.book_hold->clear();
  testing::internal::CaptureStdout();
  cycle_at(0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(state_.gpu_cells.book_hold->get(), std::string(kWatchOnlyReason));
}

TEST_F(EngineCycle, HoldStaysStartingUpUntilTheFirstDecideStep) {
  state_.start_watch_only = true;
  state_.gpu_cells = GpuSharedCells{};
  EXPECT_EQ(state_.gpu_cells.book_hold->get(), std::string(kStartingUpHold));
  relay_.set_book_status(503);
  testing::internal::CaptureStdout();
  cycle_at(0);
  testing::internal::GetCapturedStdout();
  // Neither the block reason nor the unreadable book replaces it before a decide step.
  EXPECT_EQ(state_.gpu_cells.book_hold->get(), std::string(kStartingUpHold));
  relay_.set_book_status(200);
  cycle_at(5);
  EXPECT_EQ(state_.gpu_cells.book_hold->get(), std::string(kWatchOnlyReason));
}

TEST_F(EngineCycle, ReasonSlots) {
  test::EnvGuard guard({"ZORV_KILL_STOPS_RENTALS"});
  struct Case {
    const char* name;
    bool start_watch_only;
    std::optional<KillReason> kill;
    std::optional<std::string> stops_rentals;
    std::optional<std::string> hold;
    std::optional<std::string> kill_slot;
  };
  const Case cases[] = {
      {"watch-only", true, KillReason{"cap", true, false}, std::nullopt,
       std::string(kWatchOnlyReason), std::nullopt},
      {"money trip", false, KillReason{"cap", true, false}, std::nullopt, std::nullopt,
       std::string("cap")},
      {"not about money", false, KillReason{"5 order calls failed in a row", false, false},
       std::nullopt, std::nullopt, std::nullopt},
      {"rentals kept", false, KillReason{"cap", true, false}, std::string(" 0 "), std::nullopt,
       std::nullopt},
      {"nothing", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    state_.gpu_cells = GpuSharedCells{};
    state_.start_watch_only = c.start_watch_only;
    state_.safety.kill_reason = c.kill;
    if (c.stops_rentals)
      env_set("ZORV_KILL_STOPS_RENTALS", *c.stops_rentals);
    else
      env_unset("ZORV_KILL_STOPS_RENTALS");
    cycle_at(0);
    const auto hold = state_.gpu_cells.book_hold->get();
    if (c.hold) {
      EXPECT_EQ(hold, c.hold) << c.name;
    } else if (c.kill) {
      // The gate names the kill switch.
      ASSERT_TRUE(hold.has_value()) << c.name;
      EXPECT_NE(hold->find(c.kill->text), std::string::npos) << c.name << ": " << *hold;
    } else {
      EXPECT_EQ(hold, std::nullopt) << c.name;
    }
    EXPECT_EQ(state_.gpu_cells.kill_reason->get(), c.kill_slot) << c.name;
  }
}

TEST_F(EngineCycle, HandMadeKillFlagFillsTheKillSlot) {
  state_.start_watch_only = false;
  test::write_text(dir_.file("zorv_KILLED.flag"), "stop now\n");
  cycle_at(0);
  const auto text = state_.gpu_cells.kill_reason->get();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("stop now"), std::string::npos) << *text;
}

TEST_F(EngineCycle, NiceHashModeSwitchesWatchOnlyOnceAndBackOnlyForALiveStart) {
  state_.core.watch_only = false;
  state_.core.credentials_present = false;  // keeps the cycle off the signed reads
  state_.started_live = true;
  cycle_at(0);
  EXPECT_FALSE(state_.core.watch_only);

  test::write_text(dir_.file("zorv_markets.json"), R"({"nicehash":"watch"})");
  cycle_at(2);
  EXPECT_TRUE(state_.core.watch_only);
  EXPECT_TRUE(state_.clocks.nh_switched_to_watch);
  EXPECT_EQ(state_.latest_event, kSwitchedToWatchEvent);
  EXPECT_NE(test::read_text(dir_.file("zorv_events.log")).find("market nicehash: live -> watch"),
            std::string::npos);

  // Back to live without credentials: the flag clears, watch-only stays.
  test::write_text(dir_.file("zorv_markets.json"), R"({"nicehash":"live","salad":"watch"})");
  ASSERT_EQ(::utime(dir_.file("zorv_markets.json").c_str(), nullptr), 0);
  state_.latest_event.clear();
  cycle_at(6);
  EXPECT_FALSE(state_.clocks.nh_switched_to_watch);
  EXPECT_TRUE(state_.core.watch_only);
  EXPECT_EQ(state_.latest_event, "");
}

TEST_F(EngineCycle, DayRolloverZeroesToday) {
  state_.safety.today = TodayState{utc_day(kT0) - 1, 0.001, -0.0002, 3};
  cycle_at(0);
  EXPECT_EQ(state_.safety.today.day, utc_day(kT0));
  EXPECT_EQ(state_.safety.today.creates, 0u);
  EXPECT_DOUBLE_EQ(state_.safety.today.spent, 0.0);
}

// With a loss cap share set, the cap the kill switch trips at is the share of the open books'
// budget; the screen's two cap rows and the snapshot show that cap, not the base one.
TEST_F(EngineCycle, ScreenAndSnapshotShowTheLossCapTheKillSwitchTripsAt) {
  test::EnvGuard guard({"ZORV_NH_LOSS_CAP_PCT"});
  struct Case {
    const char* name;
    std::optional<std::string> pct;
    double pnl;
    const char* cap_text;  // the cap as the screen shows it
    double cap_sats;       // the snapshot's loss_cap
    std::optional<std::string> trip;
  };
  const Case cases[] = {
      {"no share", std::nullopt, -0.00015, "0.00020000", 20000, std::nullopt},
      {"share of 100 %", "100", -0.00015, "0.00020000", 20000, std::nullopt},
      {"half the books", "50", -0.00005, "0.00010000", 10000, std::nullopt},
      {"past the share", "50", -0.00015, "0.00010000", 10000,
       "daily loss 0.00015000 BTC passed the 0.00010000 cap"},
  };
  for (const auto& c : cases) {
    if (c.pct)
      env_set("ZORV_NH_LOSS_CAP_PCT", *c.pct);
    else
      env_unset("ZORV_NH_LOSS_CAP_PCT");
    remove_file(dir_.file("zorv_KILLED.flag"));
    state_.safety = new_safety_state(kT0);
    state_.safety.today = TodayState{.day = utc_day(kT0), .pnl = c.pnl};
    state_.books.orders = {BooksOrder{.id = "order-a", .put_in = 20'000, .available = 20'000}};
    testing::internal::CaptureStdout();
    cycle_at(0);
    testing::internal::GetCapturedStdout();

    const std::optional<std::string> trip =
        state_.safety.kill_reason ? std::optional(state_.safety.kill_reason->text) : std::nullopt;
    EXPECT_EQ(trip, c.trip ? std::optional<std::string>(c.trip) : std::nullopt) << c.name;
    const std::string screen = test::read_text(dir_.file("zorv_screen.txt"));
    EXPECT_NE(screen.find(fmt::format("(cap -{})", c.cap_text)), std::string::npos)
        << c.name << "\n"
        << screen;
    EXPECT_NE(screen.find(fmt::format("of the -{} daily loss cap", c.cap_text)), std::string::npos)
        << c.name;
    const auto snapshot = parse_json(state_.snapshot->get());
    ASSERT_TRUE(snapshot && snapshot->contains("pnl")) << c.name;
    EXPECT_DOUBLE_EQ((*snapshot)["pnl"]["loss_cap"].get<double>(), c.cap_sats) << c.name;
  }
}

// ---- The built program against the stand-in ----

TEST(EngineRun, DecisionLogGainsOneRowPerCycle) {
  MarketRelay relay;
  test::TempDir dir;
  auto r = test::run_zorv({}, dir.path(), run_env(relay, 3), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string text = test::read_text(dir.file("zorv_log_v12.csv"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0],
            "Timestamp,LowestSupported,Chosen,Confirmed,Bid,MaxSafeBid,MarginPct,Regime,Frozen,"
            "Tripped");
  const char* stamps[] = {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:02+00:00",
                          "2026-01-01T00:00:04+00:00"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::count(lines[i + 1].begin(), lines[i + 1].end(), ','), 9) << lines[i + 1];
    EXPECT_TRUE(lines[i + 1].starts_with(std::string(stamps[i]) + ",")) << lines[i + 1];
  }
  EXPECT_EQ(relay.book_reads(), 3);
  // One recording line in the first 30 s.
  EXPECT_EQ(line_count(dir.file("zorv_book_20260101.jsonl")), 1u);
}

TEST(EngineRun, BookErrorPrintsTheRedLineAndPausesFiveSecondsWithNoOtherRequest) {
  MarketRelay relay;
  relay.set_book_status(503);
  test::TempDir dir;
  auto r = test::run_zorv({}, dir.path(), run_env(relay, 2), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\x1b[31m[00:00:00] order book error: orderBook HTTP 503 "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\x1b[31m[00:00:05] order book error: orderBook HTTP 503 "),
            std::string::npos)
      << r.out;
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 5u);  // time, algorithms, buy info, then two book reads
  EXPECT_TRUE(requests[3].path.starts_with(test::kBookPrefix)) << requests[3].path;
  EXPECT_TRUE(requests[4].path.starts_with(test::kBookPrefix)) << requests[4].path;
  EXPECT_FALSE(file_exists(dir.file("zorv_log_v12.csv")));
}

TEST(EngineRun, RestartFlagWrittenDuringTheRunEndsItWith75) {
  struct Case {
    const char* text;
    const char* event;
    const char* out;
  };
  const Case cases[] = {
      {"upgrade 1.10.3", "restarting into the upgraded ZORV (asked by zorv --upgrade)",
       "Restarting into the upgraded ZORV...\n"},
      {"golive", "restarting to read the settings changed by Go live",
       "Restarting to read your new settings...\n"},
  };
  for (const auto& c : cases) {
    MarketRelay relay;
    test::TempDir dir;
    const std::string flag = dir.file("zorv_restart.flag");
    const std::string text = c.text;
    relay.on_book_read([flag, text](int n) {
      if (n == 1) test::write_text(flag, text);
    });
    auto r = test::run_zorv({}, dir.path(), run_env(relay, 10), 60s);
    EXPECT_EQ(r.exit_code, 75) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(test::read_text(dir.file("zorv_events.log")).find(c.event), std::string::npos);
    EXPECT_FALSE(file_exists(flag));
    EXPECT_EQ(relay.book_reads(), 1);
    EXPECT_EQ(line_count(dir.file("zorv_log_v12.csv")), 2u);  // the header and the first cycle
  }
}

TEST(EngineRun, NiceHashSwitchedToWatchLogsTheChangeAndSendsNoOrderChange) {
  MarketRelay relay;
  test::TempDir dir;
  const std::string markets = dir.file("zorv_markets.json");
  relay.on_book_read([markets](int n) {
    if (n == 2) test::write_text(markets, R"({"nicehash":"watch"})");
  });
  auto r = test::run_zorv(
      {}, dir.path(),
      run_env(relay, 4,
              {{"DRY_RUN", "0"}, {"NH_API_KEY", "k"}, {"NH_API_SECRET", "s"}, {"NH_ORG_ID", "o"}}),
      60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string events = test::read_text(dir.file("zorv_events.log"));
  EXPECT_NE(events.find("2026-01-01T00:00:02+00:00 market nicehash: live -> watch"),
            std::string::npos)
      << events;
  EXPECT_EQ(relay.book_reads(), 4);
  for (const auto& q : relay.requests()) EXPECT_EQ(q.method, "GET") << q.method << " " << q.path;
}

TEST(EngineRun, StartUpFeedsTheLearnedValuesToTheLedgerAndKeepsTheKryptexBaseline) {
  struct Case {
    const char* kryptex_sats;  // ZORV_KRYPTEX_SATS, or null
    int64_t base_ts_after;
    double base_sats_after;
  };
  const Case cases[] = {
      {nullptr, 1767225600, 0.0}, {"5", 100, 5.0}, {"5.4", 100, 5.0}, {"6", 1767225600, 6.0}};
  for (const auto& c : cases) {
    MarketRelay relay;
    test::TempDir dir;
    test::write_text(dir.file("zorv_brain.json"),
                     R"({"kryptex_base_sats":5.0,"kryptex_base_ts":100,"ledger":{"pnl":-0.25,)"
                     R"("spent":0.5},"learned_down_step":0.0002,"down_step_rev":2})");
    std::map<std::string, std::string> extra;
    if (c.kryptex_sats) extra.emplace("ZORV_KRYPTEX_SATS", c.kryptex_sats);
    auto r = test::run_zorv({}, dir.path(), run_env(relay, 1, extra), 60s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto brain = parse_json(test::read_text(dir.file("zorv_brain.json")));
    ASSERT_TRUE(brain);
    EXPECT_EQ((*brain)["kryptex_base_ts"], c.base_ts_after) << c.kryptex_sats;
    EXPECT_EQ((*brain)["kryptex_base_sats"].get<double>(), c.base_sats_after) << c.kryptex_sats;
    EXPECT_EQ((*brain)["learned_down_step"].get<double>(), 0.0002);
    auto ledger = parse_json(test::read_text(dir.file("zorv_ledger_state.json")));
    ASSERT_TRUE(ledger);
    EXPECT_EQ((*ledger)["s_spent"].get<double>(), 0.5);
    EXPECT_EQ((*ledger)["s_model"].get<double>(), -0.25);
  }
}

TEST(EngineRun, DamagedProfitWindowsFileIsAnnouncedInTheFirstCycle) {
  MarketRelay relay;
  test::TempDir dir;
  test::write_text(dir.file("zorv_dip_results.json"), "{not json");
  auto r = test::run_zorv({}, dir.path(), run_env(relay, 2), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(!test::newest_damaged_copy(dir.file("zorv_dip_results.json")).empty());
  const auto events = lines_of(test::read_text(dir.file("zorv_events.log")));
  size_t mentions = 0;
  for (const auto& line : events)
    if (line.find("zorv_dip_results.json") != std::string::npos) ++mentions;
  EXPECT_EQ(mentions, 1u) << test::read_text(dir.file("zorv_events.log"));
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(EngineRun, LearnedValuesAreSavedPrettyAfterSixtySecondsOfARun) {
  test::MarketRelay relay;
  test::TempDir dir;
  // 31 cycles of 2 s: the save at 60 s has happened.
  auto r = test::run_zorv({}, dir.path(), test::run_env(relay, 31), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string text = test::read_text(dir.file("zorv_brain.json"));
  EXPECT_NE(text.find("\n  \"version\": 2"), std::string::npos) << text.substr(0, 400);
  auto brain = parse_json(text);
  ASSERT_TRUE(brain && brain->is_object());
  // Keys in byte order: the text's top-level keys come in the parsed (sorted) order.
  size_t last = 0;
  for (auto it = brain->begin(); it != brain->end(); ++it) {
    const size_t at = text.find("\n  \"" + it.key() + "\":");
    ASSERT_NE(at, std::string::npos) << it.key();
    EXPECT_GE(at, last) << it.key();
    last = at;
  }
}

}  // namespace
}  // namespace zorv
