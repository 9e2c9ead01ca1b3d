// The built zorv trading against the stand-in market: watch-only sends nothing, the kill switch
// pulled by hand, the profitable maximum, the audit hold, and the pace of raises and cuts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/hosts.hpp"
#include "nicehash/reading.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/run_binary.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using demo::test::StandinMarks;
using demo::test::StandinRig;
using test::audit_records;
using test::lines_of;

constexpr double kStatedMaxBound = 0.4696800685777862;

std::map<std::string, std::string> trading_env(const StandinRig& rig, int cycles,
                                               std::map<std::string, std::string> extra = {}) {
  return test::trading_run_env(rig.handle.base_url, demo::kBookHistoryStartUnix, cycles,
                               std::move(extra));
}

std::map<std::string, std::string> live(std::map<std::string, std::string> extra = {}) {
  extra.emplace("DRY_RUN", "0");
  return extra;
}

bool changes_orders(const demo::StandinRequest& q) { return q.method != "GET"; }

struct PriceChange {
  int64_t x_time = 0;
  uint64_t cycle = 0;
  double price = 0;
};

std::vector<PriceChange> price_changes(const std::vector<demo::StandinRequest>& requests) {
  std::vector<PriceChange> out;
  for (const auto& q : requests)
    if (q.path.ends_with("/updatePriceAndLimit") && q.status == 200)
      out.push_back({q.x_time.value_or(0), q.cycle, json_number(q.body.value("price", Json()))});
  return out;
}

class TradingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(demo::write_book_history(dir_.path(), demo::kBookHistoryStartUnix).has_value());
  }
  // An order of the program's that runs before the engine starts.
  std::string place_own_order(StandinRig& rig, double price) {
    const std::string id = rig.create_order(0.002, price, 0.001);
    set_up_requests_ = rig.lock()->requests.size();
    return id;
  }

  test::TempDir dir_;
  size_t set_up_requests_ = 0;
};

TEST_F(TradingRun, WatchOnlySendsNoOrderChangeAndWritesNoIntent) {
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  place_own_order(rig, 0.43);
  auto r = test::run_zorv({}, dir_.path(), trading_env(rig, 300), 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto requests = test::requests_after(rig, set_up_requests_);
  ASSERT_FALSE(requests.empty());
  for (const auto& q : requests) {
    EXPECT_FALSE(changes_orders(q)) << q.method << " " << q.path;
    EXPECT_FALSE(q.path.ends_with("/main/api/v2/pool")) << q.path;
  }
  EXPECT_TRUE(audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT").empty());
  EXPECT_NE(test::read_text(dir_.file("zorv_events.log")).find("started"), std::string::npos);
}

TEST_F(TradingRun, WatchOnlySaysWhatItWouldCreateOnceTheGatesPass) {
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  set_up_requests_ = rig.lock()->requests.size();
  auto r = test::run_zorv({}, dir_.path(), trading_env(rig, 300), 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[dry-run] would create STANDARD order on "), std::string::npos) << r.out;
  for (const auto& q : test::requests_after(rig, set_up_requests_))
    EXPECT_FALSE(changes_orders(q)) << q.method << " " << q.path;
  EXPECT_TRUE(audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT").empty());
}

TEST_F(TradingRun, KillFlagWrittenByHandCancelsOnlyTheProgramsOrders) {
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  const std::string own = place_own_order(rig, 0.43);
  const std::string flag = dir_.file("zorv_KILLED.flag");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load() && rig.lock()->cycle < 30) std::this_thread::sleep_for(1ms);
    // Written aside and renamed, as an editor saves it: the engine never sees a half-written flag.
    if (!done.load()) {
      test::write_text(flag + ".hand", "test\n");
      std::filesystem::rename(flag + ".hand", flag);
    }
  });
  auto r = test::run_zorv({}, dir_.path(), trading_env(rig, 200, live()), 120s);
  done.store(true);
  writer.join();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  EXPECT_TRUE(std::regex_match(
      test::read_text(flag),
      std::regex(R"(kill switch pulled by hand \(test\) at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*\n?)")))
      << test::read_text(flag);
  const std::string events = test::read_text(dir_.file("zorv_events.log"));
  EXPECT_NE(events.find("KILL SWITCH: kill switch pulled by hand (test) - ZORV starts nothing new "
                        "(no order, rental, raise or top-up) until you delete zorv_KILLED.flag "
                        "and restart it."),
            std::string::npos)
      << events;

  const auto requests = test::requests_after(rig, set_up_requests_);
  size_t deletes = 0;
  std::optional<size_t> delete_at;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& q = requests[i];
    EXPECT_EQ(q.path.find(std::string(demo::kUserOrderId)), std::string::npos) << q.path;
    if (q.method == "DELETE") {
      EXPECT_TRUE(q.path.ends_with("/order/" + own)) << q.path;
      ++deletes;
      delete_at = i;
    }
  }
  EXPECT_EQ(deletes, 1u);
  ASSERT_TRUE(delete_at);
  for (size_t i = *delete_at + 1; i < requests.size(); ++i)
    EXPECT_FALSE(changes_orders(requests[i])) << requests[i].method << " " << requests[i].path;

  const auto cancels = audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_CANCEL");
  ASSERT_EQ(cancels.size(), 1u);
  const Json& fields = cancels[0];
  EXPECT_EQ(fields.value("order", ""), own) << write_json(cancels[0]);
  EXPECT_EQ(fields.value("why", ""), "kill switch") << write_json(cancels[0]);
  EXPECT_EQ(fields.value("ok", false), true) << write_json(cancels[0]);
  EXPECT_FALSE(file_exists(dir_.file("zorv_kill_cancel_due.json")));
}

TEST_F(TradingRun, RaisesStepAndCutsWalkOneStepThroughTheDipAndNothingRisesAfterTheTurn) {
  const StandinMarks marks{200, 1700, 2000};
  StandinRig rig(marks);
  place_own_order(rig, 0.43);
  auto r = test::run_zorv({}, dir_.path(), trading_env(rig, 2400, live()), 300s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto changes = price_changes(test::requests_after(rig, set_up_requests_));
  double previous = 0.43;
  std::optional<int64_t> last_raise_at;
  std::optional<int64_t> last_cut_at;
  size_t raises = 0;
  size_t dip_cuts = 0;
  for (const PriceChange& c : changes) {
    SCOPED_TRACE(c.cycle);
    if (c.price > previous) {
      ++raises;
      EXPECT_LE(c.price - previous, 0.003 + 1e-9);
      EXPECT_LT(c.cycle, marks.turn);
      if (last_raise_at) {
        EXPECT_GE(c.x_time - *last_raise_at, 60'000);
      }
      last_raise_at = c.x_time;
    } else if (c.price < previous) {
      if (c.cycle >= marks.dip_start) {
        ++dip_cuts;
        EXPECT_NEAR(previous - c.price, 0.0001, 1e-9);
        if (last_cut_at) {
          EXPECT_GE(c.x_time - *last_cut_at, 600'000);
        }
      }
      last_cut_at = c.x_time;
    }
    previous = c.price;
  }
  // The guard parks at or under the stated maximum: at most three raises from 0.43.
  EXPECT_LE(raises, 3u);
  EXPECT_GE(dip_cuts, 3u);
  // Each raise wrote its intent first.
  size_t raise_intents = 0;
  for (const Json& intent : audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT"))
    raise_intents += intent.value("action", "") == "raise";
  EXPECT_EQ(raise_intents, raises);
}

TEST_F(TradingRun, NoPriceSentAboveTheProfitableMaximumStatedBeforeIt) {
  StandinRig rig(StandinMarks{100, 600, 900});
  place_own_order(rig, 0.43);
  auto r = test::run_zorv({}, dir_.path(), trading_env(rig, 1000, live()), 300s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Timestamp -> MaxSafeBid of the decision log.
  std::map<std::string, double> stated;
  const auto rows = lines_of(test::read_text(dir_.file("zorv_log_v12.csv")));
  ASSERT_GT(rows.size(), 100u);
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> cells;
    size_t pos = 0;
    for (size_t comma; (comma = rows[i].find(',', pos)) != std::string::npos; pos = comma + 1)
      cells.push_back(rows[i].substr(pos, comma - pos));
    cells.push_back(rows[i].substr(pos));
    ASSERT_EQ(cells.size(), 10u) << rows[i];
    if (cells[5].empty()) continue;
    const double max_safe = std::stod(cells[5]);
    EXPECT_LE(max_safe, std::round(kStatedMaxBound * 10000) / 10000) << rows[i];
    stated[cells[0]] = max_safe;
  }
  const auto changes = price_changes(test::requests_after(rig, set_up_requests_));
  ASSERT_FALSE(changes.empty());
  double previous = 0.43;
  for (const PriceChange& c : changes) {
    // Cuts walk down from wherever the order stands; only a rise must stay under the maximum.
    const bool rise = c.price > previous;
    previous = c.price;
    if (!rise) continue;
    // The decide step of the same cycle states the maximum before the order step sends.
    const std::string at = rfc3339_utc(UtcTime{c.x_time / 1000, 0});
    auto it = stated.upper_bound(at);
    ASSERT_NE(it, stated.begin()) << at;
    --it;
    EXPECT_LE(c.price, it->second + 0.00005) << at << " " << it->first;
  }
}

TEST_F(TradingRun, UnwritableAuditLogHoldsNewSpendingAndRaises) {
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  place_own_order(rig, 0.43);
  std::filesystem::create_directory(dir_.file("zorv_audit.jsonl"));
  auto r = test::run_zorv({}, dir_.path(), trading_env(rig, 100, live()), 120s);
  const auto requests = test::requests_after(rig, set_up_requests_);
  for (const auto& q : requests) {
    EXPECT_FALSE(q.path.ends_with("/refill")) << q.path;
    EXPECT_FALSE(q.method == "POST" && q.path.ends_with("/hashpower/order")) << q.path;
    EXPECT_NE(q.method, "DELETE") << q.path;
  }
  for (const PriceChange& c : price_changes(requests)) EXPECT_LE(c.price, 0.43) << c.cycle;
  EXPECT_NE(
      test::read_text(dir_.file("zorv_events.log")).find("HOLDING NEW SPENDING ON EVERY MARKET"),
      std::string::npos)
      << r.out << r.err;
}

// Waits for the recordings reader to read the levels' own fields (price, speed, limit, miners):
// until then the history has no lowest supported price, no fill share, and no order is started.
TEST_F(TradingRun, LiveCreatesWriteTheirIntentFirstAndKeepTheirPace) {
  StandinRig rig(StandinMarks{20, 2000, demo::kNeverCycle});
  set_up_requests_ = rig.lock()->requests.size();
  auto r = test::run_zorv({}, dir_.path(), trading_env(rig, 900, live({{"ZORV_MAX_ORDERS", "2"}})),
                          300s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto requests = test::requests_after(rig, set_up_requests_);
  std::vector<demo::StandinRequest> creates;
  std::optional<size_t> first_pool_read;
  std::optional<size_t> first_create;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& q = requests[i];
    if (q.path.ends_with("/main/api/v2/pools") && !first_pool_read) first_pool_read = i;
    if (q.method == "POST" && q.path.ends_with("/main/api/v2/hashpower/order")) {
      if (!first_create) first_create = i;
      creates.push_back(q);
    }
  }
  ASSERT_FALSE(creates.empty());
  ASSERT_TRUE(first_pool_read);
  EXPECT_LT(*first_pool_read, *first_create);
  for (size_t i = 1; i < creates.size(); ++i)
    EXPECT_GE(creates[i].x_time.value_or(0) - creates[i - 1].x_time.value_or(0), 600'000);
  std::vector<Json> intents;
  for (const Json& intent : audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT"))
    if (intent.value("action", "") == "create") intents.push_back(intent);
  ASSERT_EQ(intents.size(), creates.size());
  for (size_t i = 0; i < creates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(intents[i]["order"].is_null()) << write_json(intents[i]);
    const double body_amount = json_number(creates[i].body.value("amount", Json()));
    EXPECT_EQ(intents[i].value("amount_sats", int64_t{-1}), std::llround(body_amount * 1e8))
        << write_json(intents[i]) << write_json(creates[i].body);
  }
}

}  // namespace
}  // namespace zorv
