// The built zorv against the stand-in market, behind a relay that can refuse order creations:
// failed order calls and the daily loss cap trip the kill switch, the pace of creates after a
// refusal and after a success, and the waiting-for-funds notice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "core/units.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "standin_server.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using demo::test::StandinMarks;
using demo::test::StandinRig;
using test::lines_of;

constexpr std::string_view kCreatePath = "/main/api/v2/hashpower/order";
// Where the sim clock starts: the same UTC day the whole run stays in.
constexpr int64_t kStartUnix = demo::kBookHistoryStartUnix;

bool is_create(const demo::StandinRequest& q) {
  return q.method == "POST" && q.path.ends_with(kCreatePath);
}

// The stand-in market reached through a relay that refuses the first `refusals` order
// creations with a 400 NiceHash would give; everything else is the stand-in's own answer.
class RefusingMarket {
 public:
  explicit RefusingMarket(uint32_t refusals, StandinMarks marks = {}) : rig(marks) {
    refusals_left_ = refusals;
    relay_.route("", "/", [this](const test::ScriptedServer::Request& q) { return relay(q); });
  }

  std::string base_url() const { return relay_.base_url(); }

  StandinRig rig;

 private:
  test::ScriptedServer::Response relay(const test::ScriptedServer::Request& q) {
    const Json body = q.body.empty() ? Json() : parse_json(q.body).value_or(Json());
    const std::optional<int64_t> x_time = demo::parse_x_time(q.header("X-Time"));
    demo::StandinAnswer answer;
    {
      auto market = rig.lock();
      const size_t before = market->requests.size();
      if (q.method == "POST" && q.path.ends_with(kCreatePath) && refusals_left_ > 0) {
        --refusals_left_;
        market->requests.push_back(
            demo::StandinRequest{x_time, q.method, q.path, std::nullopt, body, market->cycle, 400});
        answer = demo::StandinAnswer{
            400, Json{{"errors",
                       Json::array({Json{{"code", 5054}, {"message", "Order price too low"}}})}}};
      } else {
        answer = demo::route_standin_request(*market, q.method, q.target, body, x_time);
      }
      (void)demo::settle_standin_request(*market, before, q.method, answer);
    }
    test::ScriptedServer::Response reply;
    reply.status = answer.status;
    if (answer.body.is_string() && answer.body.get_ref<const std::string&>().starts_with("<")) {
      reply.content_type = "text/html";
      reply.body = answer.body.get<std::string>();
    } else {
      reply.body = write_json(answer.body);
    }
    return reply;
  }

  uint32_t refusals_left_ = 0;  // guarded by the market's lock
  test::ScriptedServer relay_;
};

std::map<std::string, std::string> live_env(const std::string& base_url, int cycles,
                                            std::map<std::string, std::string> extra = {}) {
  extra.emplace("DRY_RUN", "0");
  return test::trading_run_env(base_url, kStartUnix, cycles, std::move(extra));
}

std::vector<demo::StandinRequest> creates_of(const std::vector<demo::StandinRequest>& requests) {
  std::vector<demo::StandinRequest> out;
  for (const auto& q : requests)
    if (is_create(q)) out.push_back(q);
  return out;
}

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr std::string_view kNothingNew =
    "ZORV starts nothing new (no order, rental, raise or top-up) until you delete "
    "zorv_KILLED.flag and restart it.";
// No venue holds rentals in these runs, so the trip notice names none.
constexpr std::string_view kRentalsKeepRunning = "rentals keep running";
constexpr std::string_view kRentalsStopped = "ZORV is stopping your running";

class TradingMore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(demo::write_book_history(dir_.path(), kStartUnix).has_value());
  }
  std::string events() const { return test::read_text(dir_.file("zorv_events.log")); }
  std::string flag() const { return test::read_text(dir_.file("zorv_KILLED.flag")); }

  test::TempDir dir_;
};

TEST_F(TradingMore, FiveRefusedCreatesInARowTripTheKillSwitchNotAboutMoney) {
  RefusingMarket market(UINT32_MAX, StandinMarks{20, 2000, demo::kNeverCycle});
  const size_t set_up = market.rig.lock()->requests.size();
  auto r = test::run_zorv({}, dir_.path(), live_env(market.base_url(), 900), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string reason = "5 order calls failed in a row";
  EXPECT_TRUE(
      std::regex_match(flag(), std::regex(reason + R"( at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*\n?)")))
      << flag();
  const std::string log = events();
  const std::string trip = "KILL SWITCH: " + reason + " - " + std::string(kNothingNew) + "\n";
  EXPECT_EQ(count_of(log, trip), 1u) << log;
  EXPECT_EQ(log.find(kRentalsStopped), std::string::npos) << log;
  EXPECT_EQ(log.find(kRentalsKeepRunning), std::string::npos) << log;

  // Exactly five refused creates came before the trip (a pass that moved only the simulated bid
  // does not end the run of failures), and none after it.
  const auto creates = creates_of(test::requests_after(market.rig, set_up));
  ASSERT_EQ(creates.size(), 5u);
  std::smatch at;
  const std::string flag_text = flag();
  ASSERT_TRUE(std::regex_search(flag_text, at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  for (const auto& c : creates) {
    EXPECT_EQ(c.status, 400);
    ASSERT_TRUE(c.x_time);
    EXPECT_LT(rfc3339_utc(UtcTime{*c.x_time / 1000, 0}).substr(0, 19), at.str()) << flag_text;
  }
  const auto cancel_due =
      read_file(dir_.file("zorv_kill_cancel_due.json"), zorv::kRecordFileMaxBytes);
  if (cancel_due) {
    auto doc = parse_json(*cancel_due);
    ASSERT_TRUE(doc && doc->is_object()) << *cancel_due;
    EXPECT_EQ(doc->value("about_money", true), false) << *cancel_due;
  }
}

// A pending-cancel note that cannot be read, with the kill switch tripped before the restart:
// the cancels are due, not done, so the program's own order is cancelled; the copy is kept and
// named. Without a note, nothing was due.
TEST_F(TradingMore, ADamagedPendingCancelNoteMeansTheCancelsAreDue) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // none: no note at all
    size_t deletes;
  };
  const std::vector<Case> cases = {
      {"no note", nullptr, 0},
      {"nan",
       [](const std::string& f) {
         test::write_text(f, R"({"about_money":true,"due_since":NaN,"nicehash_live":true})");
       },
       1},
      {"garbage", [](const std::string& f) { test::write_text(f, "\x01\xfe{"); }, 1},
      {"fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, 1},
      {"link", [](const std::string& f) { std::filesystem::create_symlink("/etc/hostname", f); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_TRUE(demo::write_book_history(dir.path(), kStartUnix).has_value());
    RefusingMarket market(0, StandinMarks{20, 2000, demo::kNeverCycle});
    const std::string own = market.rig.create_order(0.002, 0.43, 0.001);
    const size_t set_up = market.rig.lock()->requests.size();
    test::write_text(dir.file("zorv_KILLED.flag"), "daily loss passed at 2026-01-01T00:00:00Z");
    const std::string note = dir.file("zorv_kill_cancel_due.json");
    if (c.make) c.make(note);
    auto r = test::run_zorv({}, dir.path(), live_env(market.base_url(), 100), 60s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t deletes = 0;
    for (const auto& q : test::requests_after(market.rig, set_up)) {
      EXPECT_FALSE(is_create(q)) << q.path;
      if (q.method == "DELETE") {
        EXPECT_TRUE(q.path.ends_with("/order/" + own)) << q.path;
        ++deletes;
      }
    }
    EXPECT_EQ(deletes, c.deletes) << r.out.substr(0, 3000);
    if (!c.make) continue;
    EXPECT_NE(r.out.find("WARNING: zorv_kill_cancel_due.json"), std::string::npos)
        << r.out.substr(0, 3000);
    const std::string copy = test::newest_damaged_copy(note);
    EXPECT_FALSE(copy.empty());
    EXPECT_NE(r.out.find(", kept as " + std::filesystem::path(copy).filename().string()),
              std::string::npos);
    // The linked file is left alone.
    EXPECT_FALSE(test::read_text("/etc/hostname").empty());
  }
}

struct DayCase {
  const char* name;
  int64_t day_offset;  // of the seeded day from the run's UTC day
  double pnl;
  double spent;
  const char* reason;  // a pattern; empty: no trip
};

class TradingMoreDay : public TradingMore, public ::testing::WithParamInterface<DayCase> {};

TEST_P(TradingMoreDay, TodaysLossOrSpendPastItsCapTripsWithAReasonNamingTheCap) {
  const DayCase& c = GetParam();
  RefusingMarket market(0, StandinMarks{20, 2000, demo::kNeverCycle});
  const std::string own = market.rig.create_order(0.002, 0.43, 0.001);
  const size_t set_up = market.rig.lock()->requests.size();
  test::write_text(dir_.file("zorv_today.json"),
                   write_json(Json{{"creates", 0},
                                   {"day", utc_day(kStartUnix) + c.day_offset},
                                   {"pnl", c.pnl},
                                   {"spent", c.spent}}));
  auto r = test::run_zorv({}, dir_.path(),
                          live_env(market.base_url(), 100, {{"ZORV_MAX_DAILY_LOSS_SATS", "50000"}}),
                          60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string log = events();
  const auto requests = test::requests_after(market.rig, set_up);
  size_t deletes = 0;
  for (const auto& q : requests) {
    EXPECT_EQ(q.path.find(std::string(demo::kUserOrderId)), std::string::npos) << q.path;
    if (q.method == "DELETE") {
      EXPECT_TRUE(q.path.ends_with("/order/" + own)) << q.path;
      ++deletes;
    }
  }

  if (std::string_view(c.reason).empty()) {
    EXPECT_FALSE(file_exists(dir_.file("zorv_KILLED.flag"))) << flag();
    EXPECT_EQ(log.find("KILL SWITCH"), std::string::npos) << log;
    EXPECT_EQ(deletes, 0u);
    return;
  }
  const std::string reason = c.reason;
  EXPECT_TRUE(
      std::regex_match(flag(), std::regex(reason + R"( at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*\n?)")))
      << flag();
  // The reason is a pattern; the words after it are matched as they stand.
  const std::string words =
      std::regex_replace(std::string(kNothingNew), std::regex(R"([().])"), R"(\$&)");
  const std::regex trip("KILL SWITCH: " + reason + " - " + words + "\n");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), trip), std::sregex_iterator()), 1)
      << log;
  // A trip about money cancels the program's order and sends nothing that spends.
  for (const auto& q : requests) {
    EXPECT_FALSE(is_create(q)) << q.path;
    EXPECT_FALSE(q.path.ends_with("/refill")) << q.path;
  }
  EXPECT_EQ(deletes, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    TradingMore, TradingMoreDay,
    ::testing::Values(DayCase{"LossPastTheCap", 0, -0.01, 0.0,
                              R"(daily loss 0\.01000000 BTC passed the 0\.00050000 cap)"},
                      DayCase{"LossJustPastTheCap", 0, -0.00050001, 0.0,
                              R"(daily loss 0\.00050001 BTC passed the 0\.00050000 cap)"},
                      DayCase{"SpendPastTheCap", 0, 0.0, 0.01,
                              R"(daily spend 0\.01000000 BTC passed the 0\.\d{8} cap)"},
                      DayCase{"LossAtTheCapHolds", 0, -0.0005, 0.0, ""},
                      DayCase{"YesterdaysLossDoesNotCount", -1, -0.01, 0.01, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct PaceCase {
  const char* name;
  uint32_t refusals;
};

class TradingMorePace : public TradingMore, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(TradingMorePace, CreatesWaitAMinuteAfterARefusalAndTenAfterASuccess) {
  RefusingMarket market(GetParam().refusals, StandinMarks{20, 2000, demo::kNeverCycle});
  // Enough that a top-up of the first order still leaves the next one funded.
  market.rig.lock()->wallet_btc = 0.1;
  const size_t set_up = market.rig.lock()->requests.size();
  auto r = test::run_zorv({}, dir_.path(),
                          live_env(market.base_url(), 900, {{"ZORV_MAX_ORDERS", "3"}}), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto all = test::requests_after(market.rig, set_up);
  const auto creates = creates_of(all);
  // The refused ones, a success, and the next one after the long wait.
  ASSERT_GE(creates.size(), GetParam().refusals + 2u);
  for (size_t i = 1; i < creates.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(creates[i].x_time && creates[i - 1].x_time);
    const int64_t gap = *creates[i].x_time - *creates[i - 1].x_time;
    if (creates[i - 1].status == 400) {
      EXPECT_GE(gap, 60'000);
      // A refusal is retried sooner than the wait after a success.
      EXPECT_LT(gap, 600'000);
    } else {
      EXPECT_EQ(creates[i - 1].status, 200);
      EXPECT_GE(gap, 600'000);
    }
  }
  for (size_t i = 0; i < GetParam().refusals; ++i) EXPECT_EQ(creates[i].status, 400) << i;
  EXPECT_EQ(creates[GetParam().refusals].status, 200);
  // Fewer than five failures in a row never trip.
  EXPECT_FALSE(file_exists(dir_.file("zorv_KILLED.flag"))) << events();
}

INSTANTIATE_TEST_SUITE_P(TradingMore, TradingMorePace,
                         ::testing::Values(PaceCase{"NoRefusal", 0}, PaceCase{"OneRefusal", 1},
                                           PaceCase{"ThreeRefusals", 3},
                                           PaceCase{"FourRefusals", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FundsCase {
  const char* name;
  int64_t wallet_sats;
};

class TradingMoreFunds : public TradingMore, public ::testing::WithParamInterface<FundsCase> {};

TEST_P(TradingMoreFunds, AWalletShortOfTheOrderWaitsForFundsAndSaysWhatToSend) {
  RefusingMarket market(0, StandinMarks{20, 2000, demo::kNeverCycle});
  const int64_t wallet = GetParam().wallet_sats;
  market.rig.lock()->wallet_btc = static_cast<double>(wallet) / 1e8;
  const size_t set_up = market.rig.lock()->requests.size();
  auto r = test::run_zorv({}, dir_.path(),
                          live_env(market.base_url(), 300, {{"ZORV_ORDER_SATS", "205000"}}), 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // Need: the order plus 1,000 sats; send: the gap plus 3,000 sats for the pool's fee.
  const int64_t need = 205'000 + 1'000;
  const std::string notice = "waiting for funds to start an order: wallet " +
                             sats_figure(static_cast<double>(wallet)) + ", need " +
                             sats_figure(need) + " (send " + sats_figure(need - wallet + 3'000) +
                             " incl. Kryptex fee)";
  const std::string log = events();
  // Told once: the notice is not repeated within the day.
  EXPECT_EQ(count_of(log, notice), 1u) << log;
  for (const auto& q : test::requests_after(market.rig, set_up))
    EXPECT_FALSE(is_create(q)) << q.path;
  EXPECT_TRUE(test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT").empty());
}

INSTANTIATE_TEST_SUITE_P(TradingMore, TradingMoreFunds,
                         ::testing::Values(FundsCase{"Empty", 0}, FundsCase{"Some", 50'000},
                                           FundsCase{"JustShort", 205'999}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv
