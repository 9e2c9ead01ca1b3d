// The built zorv against a hostile stand-in market: answers lost after the market acted, orders
// missing from a good list, numbers that are not numbers, an answer naming another order, and
// the wire forms NiceHash reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "nicehash/nh_client.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "support/hostile_market.hpp"
#include "support/run_binary.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using demo::test::StandinMarks;
using test::HostileMarket;

constexpr int64_t kStartUnix = demo::kBookHistoryStartUnix;

using test::is_create_request;
using test::is_my_orders_request;

class HostileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(demo::write_book_history(dir_.path(), kStartUnix).has_value());
  }
  std::string events() const { return test::read_text(dir_.file("zorv_events.log")); }

  test::TempDir dir_;
};

// The requests of the run that change the account, in order.
std::vector<demo::StandinRequest> changes(HostileMarket& market, size_t set_up) {
  std::vector<demo::StandinRequest> out;
  for (auto& q : test::requests_after(market.rig, set_up))
    if (q.method != "GET") out.push_back(q);
  return out;
}

TEST_F(HostileRun, TheCreateBodyNamesItsPoolAndTheWalletAsksForPendingDeposits) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  const size_t set_up = market.rig.lock()->requests.size();
  auto r =
      test::run_zorv({}, dir_.path(), test::live_run_env(market.base_url(), kStartUnix, 100), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<demo::StandinRequest> creates;
  for (const auto& q : changes(market, set_up))
    if (is_create_request(q)) creates.push_back(q);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_FALSE(creates[0].body.contains("pool")) << write_json(creates[0].body);
  const std::string pool_id = creates[0].body.value("poolId", "");
  {
    auto m = market.rig.lock();
    ASSERT_FALSE(m->pools.empty());
    EXPECT_EQ(pool_id, m->pools.back().id);
    // The order NiceHash made mines to that pool as the program's worker.
    EXPECT_EQ(m->orders.back().pool_username, m->pools.back().username);
    EXPECT_TRUE(m->orders.back().pool_username.starts_with("simacct.zorv"));
  }
  size_t wallet_reads = 0;
  for (const auto& q : market.requests()) {
    if (!q.path.ends_with("/main/api/v2/accounting/account2/BTC")) continue;
    ++wallet_reads;
    EXPECT_EQ(q.query, "extendedResponse=true");
  }
  EXPECT_GT(wallet_reads, 0u);
}

TEST_F(HostileRun, ACreateAnswerNamingTheOperatorsOrderAdoptsNothing) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  market.after([](HostileMarket::Exchange& x) {
    if (is_create_request(x.request) && x.answer.status == 200)
      x.answer.body = Json{{"id", std::string(demo::kUserOrderId)}};
  });
  const size_t set_up = market.rig.lock()->requests.size();
  auto r =
      test::run_zorv({}, dir_.path(), test::live_run_env(market.base_url(), kStartUnix, 400), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  size_t creates = 0;
  for (const auto& q : changes(market, set_up)) {
    creates += is_create_request(q);
    EXPECT_EQ(q.path.find(std::string(demo::kUserOrderId)), std::string::npos) << q.path;
  }
  // The order the stand-in made is found by its worker name; no second one is started.
  EXPECT_EQ(creates, 1u);
  const std::string placed = test::read_text(dir_.file("zorv_nh_placed.json"));
  EXPECT_EQ(placed.find(std::string(demo::kUserOrderId)), std::string::npos) << placed;
  EXPECT_NE(placed.find("sbx-order-"), std::string::npos) << placed;
  const std::string log = events();
  EXPECT_NE(log.find("create order UNCONFIRMED: NiceHash answered with the id of an order the "
                     "account already has (your-order-7) - not sent again"),
            std::string::npos)
      << log;
}

TEST_F(HostileRun, AnOrderMissingFromAGoodListIsNotEndedAndNotReplaced) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  // After the program's order exists, three good lists in a row leave it out (a minute).
  auto reads_after_create = std::make_shared<int>(-1);
  market.after([reads_after_create](HostileMarket::Exchange& x) {
    if (is_create_request(x.request) && x.answer.status == 200) *reads_after_create = 0;
    if (!is_my_orders_request(x.request) || *reads_after_create < 0) return;
    ++*reads_after_create;
    if (*reads_after_create < 2 || *reads_after_create > 4) return;
    Json kept = Json::array();
    for (const Json& o : x.answer.body["list"])
      if (o.value("id", "") == demo::kUserOrderId) kept.push_back(o);
    x.answer.body["list"] = kept;
  });
  const size_t set_up = market.rig.lock()->requests.size();
  auto r =
      test::run_zorv({}, dir_.path(), test::live_run_env(market.base_url(), kStartUnix, 400), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_GT(*reads_after_create, 5);
  size_t creates = 0;
  for (const auto& q : changes(market, set_up)) creates += is_create_request(q);
  EXPECT_EQ(creates, 1u);
  const std::string log = events();
  EXPECT_EQ(log.find(" ended (expired, used up or cancelled)"), std::string::npos) << log;
  EXPECT_TRUE(test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_SETTLED").empty());
}

TEST_F(HostileRun, AnOwnOrderPricedNotANumberFailsTheReadAndNothingActsOnIt) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  auto created = std::make_shared<bool>(false);
  market.after([created](HostileMarket::Exchange& x) {
    if (is_create_request(x.request) && x.answer.status == 200) *created = true;
    if (!is_my_orders_request(x.request) || !*created) return;
    for (Json& o : x.answer.body["list"])
      if (o.value("id", "") != demo::kUserOrderId) o["price"] = "NaN";
  });
  const size_t set_up = market.rig.lock()->requests.size();
  auto r =
      test::run_zorv({}, dir_.path(), test::live_run_env(market.base_url(), kStartUnix, 400), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(*created);
  size_t creates = 0;
  for (const auto& q : changes(market, set_up)) {
    creates += is_create_request(q);
    if (q.path.ends_with("/updatePriceAndLimit")) {
      EXPECT_GT(q.body.value("price", 0.0), 0.4) << write_json(q.body);
    }
  }
  EXPECT_EQ(creates, 1u);
}

TEST_F(HostileRun, KillCancelsThatKeepFailingSlowDownAfterTheFirstMinute) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  const std::string own = market.rig.create_order(0.002, 0.43, 0.001);
  const std::string flag = dir_.file("zorv_KILLED.flag");
  market.after([flag](HostileMarket::Exchange& x) {
    if (x.request.path.find("/hashpower/orderBook") != std::string::npos && x.market.cycle == 10)
      test::write_text(flag, "test\n");
  });
  market.before([](const test::ScriptedServer::Request& q,
                   demo::StandinMarket&) -> std::optional<demo::StandinAnswer> {
    if (q.method == "DELETE") return demo::StandinAnswer{500, Json{{"error", "try later"}}};
    return std::nullopt;
  });
  auto r =
      test::run_zorv({}, dir_.path(), test::live_run_env(market.base_url(), kStartUnix, 300), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<int64_t> tries;
  for (const auto& q : market.requests()) {
    if (q.method != "DELETE") continue;
    EXPECT_TRUE(q.path.ends_with("/order/" + own)) << q.path;
    tries.push_back(demo::parse_x_time(q.header("X-Time")).value_or(0));
  }
  ASSERT_GE(tries.size(), 5u);
  const int64_t first = tries.front();
  size_t fast = 0;
  for (size_t i = 1; i < tries.size(); ++i) {
    SCOPED_TRACE(i);
    if (tries[i - 1] - first < 60'000) {
      ++fast;
      continue;
    }
    EXPECT_GE(tries[i] - tries[i - 1], 30'000);
  }
  EXPECT_GE(fast, 2u);  // the first minute retries at once
  // One ORDER_CANCEL record for each attempt.
  EXPECT_EQ(test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_CANCEL").size(),
            tries.size());
}

struct OffsetCase {
  const char* name;
  int64_t offset_ms;  // of NiceHash's clock from the run's
  bool used;
};

class HostileOffset : public HostileRun, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(HostileOffset, AServerTimeMoreThanADayOffIsNotUsed) {
  const OffsetCase& c = GetParam();
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  market.before([&c](const test::ScriptedServer::Request& q,
                     demo::StandinMarket&) -> std::optional<demo::StandinAnswer> {
    if (q.path.ends_with("/api/v2/time"))
      return demo::StandinAnswer{200, Json{{"serverTime", kStartUnix * 1000 + c.offset_ms}}};
    return std::nullopt;
  });
  auto r =
      test::run_zorv({}, dir_.path(), test::live_run_env(market.base_url(), kStartUnix, 20), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const bool warned = r.out.find("WARNING: NiceHash's server time is ") != std::string::npos;
  EXPECT_EQ(warned, !c.used) << r.out.substr(0, 2000);
  size_t signed_requests = 0;
  for (const auto& q : market.requests()) {
    if (!is_my_orders_request(q)) continue;
    ++signed_requests;
    const int64_t x_time = demo::parse_x_time(q.header("X-Time")).value_or(0);
    const int64_t expected = kStartUnix * 1000 + (c.used ? c.offset_ms : 0);
    EXPECT_LE(std::llabs(x_time - expected), 120'000) << x_time;
  }
  EXPECT_GT(signed_requests, 0u);
}

INSTANTIATE_TEST_SUITE_P(HostileRun, HostileOffset,
                         ::testing::Values(OffsetCase{"AnHourAhead", 3'600'000, true},
                                           OffsetCase{"JustUnderADayBehind", -86'000'000, true},
                                           OffsetCase{"TwoDaysAhead", 2 * 86'400'000LL, false},
                                           OffsetCase{"TwoDaysBehind", -2 * 86'400'000LL, false},
                                           OffsetCase{"FarFuture", 4'000'000'000'000'000'000LL,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileRun, AnAnswerEchoingTheKeysIsCutAndHiddenWhereverItIsKept) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  market.before([](const test::ScriptedServer::Request& q,
                   demo::StandinMarket&) -> std::optional<demo::StandinAnswer> {
    if (!is_create_request(q)) return std::nullopt;
    return demo::StandinAnswer{400, Json{{"error", "bad request"},
                                         {"echo", "X-Auth: " + q.header("X-Auth").value_or("")},
                                         {"secret", "very-secret-value-42"},
                                         {"padding", std::string(2000, 'p')}}};
  });
  auto r = test::run_zorv({}, dir_.path(),
                          test::live_run_env(market.base_url(), kStartUnix, 100,
                                             {{"NH_API_KEY", "abcd-key-1234"},
                                              {"NH_API_SECRET", "very-secret-value-42"}}),
                          60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string log = events();
  const std::string audit = test::read_text(dir_.file("zorv_audit.jsonl"));
  ASSERT_NE(log.find("create order FAILED: HTTP 400 Bad Request: "), std::string::npos) << log;
  for (const std::string* kept : {&log, &audit, static_cast<const std::string*>(&r.out)}) {
    EXPECT_EQ(kept->find("abcd-key-1234"), std::string::npos);
    EXPECT_EQ(kept->find("very-secret-value-42"), std::string::npos);
    EXPECT_EQ(kept->find(std::string(400, 'p')), std::string::npos);
  }
  EXPECT_NE(log.find("X-Auth: [hidden]:"), std::string::npos) << log;
}

TEST_F(HostileRun, ALoneInvalidByteInAnAnswerNeverReachesAJsonText) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  market.before([](const test::ScriptedServer::Request& q,
                   demo::StandinMarket&) -> std::optional<demo::StandinAnswer> {
    if (!is_create_request(q)) return std::nullopt;
    // A text body is sent byte for byte.
    return demo::StandinAnswer{400, Json(std::string("refused \xEF here and \x80 there"))};
  });
  auto r =
      test::run_zorv({}, dir_.path(), test::live_run_env(market.base_url(), kStartUnix, 100), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  bool seen = false;
  for (const auto& rec : test::audit_records(dir_.file("zorv_audit.jsonl"), "EVENT")) {
    const std::string message = rec.value("message", std::string());
    if (message.find("create order FAILED") == std::string::npos) continue;
    seen = true;
    EXPECT_NE(message.find("refused \xEF\xBF\xBD here and \xEF\xBF\xBD there"), std::string::npos)
        << message;
  }
  EXPECT_TRUE(seen) << events();
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !(name.ends_with(".json") || name.ends_with(".jsonl")))
      continue;
    EXPECT_TRUE(is_valid_utf8(test::read_text(entry.path().string()))) << name;
  }
}

TEST_F(HostileRun, AnUnreadablePendingAuditFileIsKeptAsideRecordedAndAnnounced) {
  const std::string bad =
      R"({"event_type":"EVENT","fields":{"message":"kept"},"ts":"2025-03-01T11:00:00+00:00"})"
      "\n"
      "{\"event_type\":\"EVENT\",\"fields\":{\"message\":\"\xFF\"},\"ts\":\"x\"}\n";
  test::write_text(dir_.file("zorv_audit.pending.jsonl"), bad);
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  auto r =
      test::run_zorv({}, dir_.path(), test::live_run_env(market.base_url(), kStartUnix, 3), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string kept = "zorv_audit.pending.jsonl.unreadable";
  EXPECT_EQ(test::read_text(dir_.file(kept)), bad);
  const auto resumed = test::audit_records(dir_.file("zorv_audit.jsonl"), "AUDIT_RESUMED");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["kept_file"], kept);
  EXPECT_EQ(resumed[0]["late_records"], 1);
  bool late = false;
  for (const auto& rec : test::audit_records(dir_.file("zorv_audit.jsonl"), "EVENT"))
    late = late || (rec.value("message", "") == "kept" && rec.value("written_late", false));
  EXPECT_TRUE(late);
  EXPECT_NE(events().find("ZORV could not read zorv_audit.pending.jsonl (it is not UTF-8 text) "
                          "and kept it as " +
                          kept +
                          ": any record in it that the audit chain does not hold now is "
                          "only there."),
            std::string::npos)
      << events();
  auto verified = test::run_zorv({"--verify-audit"}, dir_.path());
  EXPECT_EQ(verified.exit_code, 0) << verified.out;
}

struct LockCase {
  const char* name;
  const char* error;  // the system's words in the warning
};

class HostileLock : public HostileRun, public ::testing::WithParamInterface<LockCase> {};

TEST_P(HostileLock, ALockThatCannotBeTakenKeepsTheRunWatchOnly) {
  const std::string name = GetParam().name;
  const std::string lock = dir_.file("zorv.lock");
  const std::string elsewhere = dir_.file("elsewhere.lock");
  if (name == "Folder") std::filesystem::create_directory(lock);
  if (name == "Link") std::filesystem::create_symlink(elsewhere, lock);
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  const size_t set_up = market.rig.lock()->requests.size();
  auto r =
      test::run_zorv({}, dir_.path(), test::live_run_env(market.base_url(), kStartUnix, 100), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string warning = std::string("WARNING: could not take zorv.lock (") +
                              GetParam().error +
                              ") - another copy could run in this folder, so ZORV stays "
                              "watch-only until it can";
  EXPECT_NE(r.out.find(warning + "\n"), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(events().find(warning.substr(9)), std::string::npos) << events();
  for (const auto& q : changes(market, set_up)) EXPECT_FALSE(is_create_request(q)) << q.path;
  EXPECT_TRUE(test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT").empty());
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

INSTANTIATE_TEST_SUITE_P(HostileRun, HostileLock,
                         ::testing::Values(LockCase{"Folder", "it is not a regular file"},
                                           LockCase{"Link", "Too many levels of symbolic links"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv
