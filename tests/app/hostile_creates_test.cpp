// The built zorv against a hostile stand-in market, on what a create leaves behind: the engine
// killed right after its create requests, today's totals file torn between runs, creates whose
// answer named no order, and a dip order whose create fails.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"
#include "support/hostile_hooks.hpp"
#include "support/hostile_market.hpp"
#include "support/records.hpp"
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

class HostileCreates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(demo::write_book_history(dir_.path(), kStartUnix).has_value());
  }
  // One live run starting at start_unix (Unix seconds).
  test::RunResult run(const HostileMarket& market, int64_t start_unix, int cycles,
                      std::map<std::string, std::string> extra = {}) {
    return test::run_zorv(
        {}, dir_.path(),
        test::live_run_env(market.base_url(), start_unix, cycles, std::move(extra)), 60s);
  }
  // The X-Time (ms) of every create the market saw.
  static std::vector<int64_t> create_times(HostileMarket& market) {
    std::vector<int64_t> out;
    for (const auto& q : market.requests())
      if (test::is_create_request(q))
        out.push_back(demo::parse_x_time(q.header("X-Time")).value_or(0));
    return out;
  }
  Json today() const {
    return parse_json(test::read_text(dir_.file("zorv_today.json"))).value_or(Json());
  }

  test::TempDir dir_;
};

using test::hide_program_orders;

TEST_F(HostileCreates, KilledRightAfterEachCreateTheDayKeepsItsCapAndItsGap) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  market.rig.lock()->wallet_btc = 10.0;
  const std::string folder = dir_.path();
  market.after([folder](HostileMarket::Exchange& x) {
    hide_program_orders(x);
    // The market made the order; the engine dies before it reads the answer.
    if (test::is_create_request(x.request) && x.answer.status == 200) test::kill_running_in(folder);
  });
  (void)run(market, kStartUnix, 150);
  std::vector<int64_t> creates = create_times(market);
  ASSERT_EQ(creates.size(), 1u);
  const int64_t first = creates[0] / 1000;
  EXPECT_EQ(today().value("creates", 0), 1) << today();

  // Restarted a minute later: the 600-s gap still holds.
  (void)run(market, first + 60, 150);
  EXPECT_EQ(create_times(market).size(), 1u);
  // Past the gap: the day's second create (the cap is ZORV_MAX_ORDERS + 1 = 2).
  (void)run(market, first + 700, 150);
  ASSERT_EQ(create_times(market).size(), 2u);
  // The cap holds whatever the restarts.
  (void)run(market, first + 1400, 150);
  (void)run(market, first + 2100, 150);
  EXPECT_EQ(create_times(market).size(), 2u);
  EXPECT_EQ(today().value("creates", 0), 2) << today();
}

// The money a run sent: the amounts of its creates and refills, in sats.
int64_t money_sent(HostileMarket& market) {
  int64_t sats = 0;
  for (const auto& q : market.requests()) {
    if (q.method != "POST" || !(test::is_create_request(q) || q.path.ends_with("/refill")))
      continue;
    const Json body = parse_json(q.body).value_or(Json());
    sats += static_cast<int64_t>(json_number(json_get(body, "amount")) * 1e8 + 0.5);
  }
  return sats;
}

TEST_F(HostileCreates, ATornTodayFileIsNamedAndSpendsNoMoreThanAnIntactOne) {
  struct Folder {
    test::TempDir dir;
    std::unique_ptr<HostileMarket> market;
  };
  Folder intact, torn;
  for (Folder* f : {&intact, &torn}) {
    ASSERT_TRUE(demo::write_book_history(f->dir.path(), kStartUnix).has_value());
    f->market = std::make_unique<HostileMarket>(StandinMarks{20, 2000, demo::kNeverCycle});
    f->market->rig.lock()->wallet_btc = 10.0;
    f->market->after(hide_program_orders);
  }
  const auto run_in = [](Folder& f, int64_t start) {
    return test::run_zorv({}, f.dir.path(), test::live_run_env(f.market->base_url(), start, 150),
                          60s);
  };
  for (Folder* f : {&intact, &torn}) {
    // Two runs past each other's create gap: the day's two creates.
    ASSERT_EQ(run_in(*f, kStartUnix).exit_code, 0);
    ASSERT_EQ(run_in(*f, kStartUnix + 1000).exit_code, 0);
    ASSERT_EQ(create_times(*f->market).size(), 2u);
  }
  const std::string file = torn.dir.file("zorv_today.json");
  const std::string whole = test::read_text(file);
  test::write_text(file, whole.substr(0, whole.size() / 2));

  const test::RunResult kept = run_in(intact, kStartUnix + 2000);
  const test::RunResult rebuilt = run_in(torn, kStartUnix + 2000);
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.out << rebuilt.err;
  EXPECT_NE(rebuilt.out.find("WARNING: zorv_today.json is damaged (not the totals ZORV writes) - "
                             "today's totals were rebuilt from the audit chain and the daily "
                             "ledger (2 creates, "),
            std::string::npos)
      << rebuilt.out.substr(0, 3000);
  EXPECT_EQ(kept.out.find("zorv_today.json is damaged"), std::string::npos);
  EXPECT_EQ(create_times(*torn.market).size(), create_times(*intact.market).size());
  EXPECT_LE(money_sent(*torn.market), money_sent(*intact.market));
  const Json after = parse_json(test::read_text(file)).value_or(Json());
  EXPECT_EQ(after.value("creates", 0), 2) << after;
}

TEST_F(HostileCreates, UnreadableTotalsWithoutAnAuditChainHoldUntilTheFileIsReplaced) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  const std::string file = dir_.file("zorv_today.json");
  test::write_text(file, R"({"creates":1,"day":)");
  const int64_t day = kStartUnix / 86400;
  auto replaced_at = std::make_shared<int64_t>(0);
  market.after([file, day, replaced_at](HostileMarket::Exchange& x) {
    if (*replaced_at != 0 || !test::is_my_orders_request(x.request) || x.market.cycle < 80) return;
    *replaced_at = demo::parse_x_time(x.request.header("X-Time")).value_or(0);
    test::write_text(file, fmt::format(R"({{"creates":0,"day":{}}})", day));
  });
  const test::RunResult r = run(market, kStartUnix, 250);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("WARNING: zorv_today.json is damaged (not the totals ZORV writes), and the "
                       "audit chain gives no count of today's orders either (zorv_audit.jsonl "
                       "does not exist) - ZORV starts no new NiceHash order"),
            std::string::npos)
      << r.out.substr(0, 3000);
  ASSERT_GT(*replaced_at, 0);
  const std::vector<int64_t> creates = create_times(market);
  ASSERT_EQ(creates.size(), 1u);
  // Not before the cycle whose read found the file replaced.
  EXPECT_GE(creates[0], *replaced_at);
  EXPECT_NE(test::read_text(dir_.file("zorv_events.log"))
                .find("zorv_today.json reads again: ZORV takes today's totals from it (0 creates)"),
            std::string::npos);
}

// The files the NiceHash day's figures and its pending stops live in, each damaged in each way:
// the built program keeps a copy, names the file in a WARNING and an urgent notice, writes
// nothing over it and creates no order while the damage holds.
TEST_F(HostileCreates, ADamagedStateFileIsKeptNamedAndHoldsNewOrders) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> make;
    bool copied;  // a regular file whose bytes are kept as a copy
  };
  const std::vector<Damage> damages = {
      {"garbage", [](const std::string& f) { test::write_text(f, "\x01\xfe garbage"); }, true},
      {"nan", [](const std::string& f) { test::write_text(f, R"({"day":NaN,"settled":NaN})"); },
       true},
      {"oversized",
       [](const std::string& f) {
         test::write_text(f, "{\"pad\":\"" + std::string(kStateFileMaxBytes, 'x') + "\"}");
       },
       false},
      {"fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
      {"link",
       [](const std::string& f) {
         test::write_text(f + ".elsewhere", "{}");
         std::filesystem::create_symlink(
             std::filesystem::path(f).filename().string() + ".elsewhere", f);
       },
       false},
  };
  for (const char* name : {"zorv_ledger_state.json", "zorv_nh_books.json", "zorv_brain.json"}) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(name) + " / " + damage.name);
      test::TempDir dir;
      ASSERT_TRUE(demo::write_book_history(dir.path(), kStartUnix).has_value());
      HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
      market.rig.lock()->wallet_btc = 10.0;
      const std::string file = dir.file(name);
      damage.make(file);
      const auto before = std::filesystem::symlink_status(file).type();
      const std::string bytes = damage.copied ? test::read_text(file) : std::string();
      const test::RunResult r = test::run_zorv(
          {}, dir.path(), test::live_run_env(market.base_url(), kStartUnix, 120), 60s);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find(std::string("WARNING: ") + name), std::string::npos)
          << r.out.substr(0, 3000);
      EXPECT_TRUE(create_times(market).empty());
      // Left as it was for the next start to find.
      EXPECT_EQ(std::filesystem::symlink_status(file).type(), before);
      if (damage.copied) {
        EXPECT_EQ(test::read_text(file), bytes);
        EXPECT_EQ(test::read_text(test::newest_damaged_copy(file)), bytes);
        EXPECT_NE(r.out.find(", kept as " + std::string(name) + ".bad-"), std::string::npos);
      }
      const std::string events = test::read_text_or_empty(dir.file("zorv_events.log"));
      EXPECT_NE(events.find(name), std::string::npos);
    }
  }
}

// The books rebuild their settled totals from the chain's settlements when it reads to its end.
TEST_F(HostileCreates, DamagedBooksAreRebuiltFromTheChainsSettlements) {
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  {
    test::ScopedChdir cd(dir_.path());
    reset_audit_state_for_tests();
    for (int64_t cost : {1500, 2500})
      ASSERT_TRUE(append_audit_record(
          "ORDER_SETTLED",
          Json{{"venue", "nicehash"}, {"order", "o"}, {"cost_sats", cost}, {"payed_sats", 1000}},
          false));
    reset_audit_state_for_tests();
  }
  test::write_text(dir_.file("zorv_nh_books.json"), R"({"settled":NaN})");
  const test::RunResult r = run(market, kStartUnix, 40);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ZORV rebuilt its NiceHash books from the audit chain: 2 settled order(s), "
                       "4000 sats"),
            std::string::npos)
      << r.out.substr(0, 3000);
  const Json books = parse_json(test::read_text(dir_.file("zorv_nh_books.json"))).value_or(Json());
  EXPECT_EQ(books.value("settled", 0), 4000) << books;
  EXPECT_EQ(books.value("settled_payed", 0), 2000) << books;
  EXPECT_EQ(books.value("settled_orders", 0), 2) << books;
}

struct LateCase {
  const char* name;
  bool hand_order_beside;    // the operator places an order of the same size as the create's
  bool older_order_resized;  // an order listed before the create shows the create's size after it
  int status = 200;          // of the spoiled answer (a 5xx keeps NiceHash's error body)
  bool pool_shown = false;   // the list shows the order under the program's worker
};

class HostileLateCreate : public HostileCreates, public ::testing::WithParamInterface<LateCase> {};

TEST_P(HostileLateCreate, ACreateAnsweredWithoutAnIdIsFoundWithoutItsPoolOnlyWhenItIsTheOnlyOne) {
  const LateCase& c = GetParam();
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  {
    auto m = market.rig.lock();
    demo::StandinOrder older = demo::initial_user_order("");
    older.id = "hand-older-1";
    older.pool_username.clear();
    m->orders.push_back(older);
    m->protected_order_ids.push_back(older.id);
  }
  struct Seen {
    std::string made;  // the stand-in's id of the program's order
    double amount = 0;
  };
  auto seen = std::make_shared<Seen>();
  market.after([seen, c](HostileMarket::Exchange& x) {
    if (test::is_create_request(x.request) && x.answer.status == 200) {
      seen->made = x.market.orders.back().id;
      seen->amount = x.market.orders.back().amount_btc;
      x.answer.status = c.status;
      x.answer.body = c.status == 200 ? Json::object() : Json{{"error", "busy"}};  // no id
      if (c.hand_order_beside) {
        demo::StandinOrder hand = x.market.orders.back();
        hand.id = "hand-beside-2";
        hand.pool_username.clear();
        x.market.orders.push_back(hand);
        x.market.protected_order_ids.push_back(hand.id);
      }
      return;
    }
    if (!test::is_my_orders_request(x.request) || seen->made.empty()) return;
    for (Json& o : x.answer.body["list"]) {
      const std::string id = o.value("id", "");
      if (id == seen->made && !c.pool_shown) o.erase("pool");
      if (id == "hand-older-1" && c.older_order_resized)
        o["amount"] = demo::amount_text(seen->amount);
    }
  });
  const test::RunResult r = run(market, kStartUnix, 400);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_FALSE(seen->made.empty());
  // Whatever the list showed, no second order.
  EXPECT_EQ(create_times(market).size(), 1u);
  const std::string placed_file = dir_.file("zorv_nh_placed.json");
  const std::string placed =
      std::filesystem::exists(placed_file) ? test::read_text(placed_file) : std::string();
  const auto late = test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_CREATE");
  const std::string log = test::read_text(dir_.file("zorv_events.log"));
  EXPECT_EQ(placed.find("hand-"), std::string::npos) << placed;
  for (const auto& q : market.requests())
    if (q.method != "GET") EXPECT_EQ(q.path.find("hand-"), std::string::npos) << q.path;
  if (c.hand_order_beside) {
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(placed.find(seen->made), std::string::npos) << placed;
    EXPECT_NE(log.find("NiceHash now lists 2 orders that could be the one it made: " + seen->made),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("hand-beside-2 (pool not shown"), std::string::npos) << log;
    return;
  }
  // Named once in the chain, whichever way it was found.
  ASSERT_EQ(late.size(), 1u) << log;
  EXPECT_EQ(late[0]["order"], seen->made);
  EXPECT_EQ(late[0]["action"], "create");
  EXPECT_EQ(late[0]["confirmed_late"], true);
  // Its worker makes it the program's; one listed without a pool is kept by its id.
  if (!c.pool_shown) EXPECT_NE(placed.find(seen->made), std::string::npos) << placed;
  EXPECT_NE(log.find("create order UNCONFIRMED: "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    HostileCreates, HostileLateCreate,
    ::testing::Values(LateCase{"Alone", false, false}, LateCase{"HandOrderBeside", true, false},
                      LateCase{"OlderOrderOfTheSameSize", false, true},
                      LateCase{"Http500ListedUnderItsWorker", false, false, 500, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A dip order whose create fails ----

// A day of recordings at one flat price: enough history to trade, and no mean reversion for the
// dip test to call the dip noise.
void write_flat_book_history(const std::string& folder, int64_t start_unix, double low) {
  std::string text;
  for (int64_t t = start_unix - 90'000; t <= start_unix - 30; t += 30) {
    const Json line = {{"inc", 0.47},
                       {"lv", Json::array({Json::array({low, 0.01, 0.01, 50}),
                                           Json::array({low + 0.01, 0.01, 0.01, 50})})},
                       {"t", t}};
    write_json_to(text, line);
    text.push_back('\n');
  }
  test::write_text(folder + "/" + std::string(demo::kBookHistoryFileName), text);
}

// From this stand-in cycle on, the book falls a further 0.02 under the running order's price.
constexpr uint64_t kSecondLegCycle = 150;
void deepen_the_dip(HostileMarket::Exchange& x) {
  if (x.request.path.find("/hashpower/orderBook") == std::string::npos ||
      x.market.cycle < kSecondLegCycle)
    return;
  const Json::json_pointer orders_at("/stats/BTC/orders");
  if (!x.answer.body.contains(orders_at)) return;
  for (Json& o : x.answer.body[orders_at]) {
    if (!o.contains("price") || !o["price"].is_string()) continue;
    const double price = std::strtod(o["price"].get<std::string>().c_str(), nullptr);
    o["price"] = demo::amount_text(price - 0.02);
  }
}

// The program's orders on the stand-in, oldest first.
std::vector<demo::StandinOrder> program_orders(HostileMarket& market) {
  std::vector<demo::StandinOrder> out;
  auto m = market.rig.lock();
  for (const demo::StandinOrder& o : m->orders)
    if (!demo::is_protected_order(*m, o.id)) out.push_back(o);
  return out;
}

struct DipFaultCase {
  const char* name;
  bool reaches_market;  // the stand-in made the order before the answer was spoiled
  demo::StandinAnswer answer;
  size_t dip_creates;  // sent in the whole run
};

class HostileDipCreate : public HostileCreates,
                         public ::testing::WithParamInterface<DipFaultCase> {};

TEST_P(HostileDipCreate, AFailedDipCreateLeavesOneDipOrderAtMost) {
  const DipFaultCase& c = GetParam();
  write_flat_book_history(dir_.path(), kStartUnix, 0.42);
  HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
  // Creates after the first (the main order's) are dip creates; only the first of them fails.
  auto seen = std::make_shared<int>(0);
  if (c.reaches_market) {
    market.after([seen, c](HostileMarket::Exchange& x) {
      deepen_the_dip(x);
      if (test::is_create_request(x.request) && ++*seen == 2) x.answer = c.answer;
    });
  } else {
    market.after(deepen_the_dip);
    market.before([seen, c](const test::ScriptedServer::Request& q,
                            demo::StandinMarket&) -> std::optional<demo::StandinAnswer> {
      if (test::is_create_request(q) && ++*seen == 2) return c.answer;
      return std::nullopt;
    });
  }
  // A dip order worth its fee over the default half hour a dip lasts needs a wide order.
  const test::RunResult r = run(market, kStartUnix, 500, {{"ZORV_ORDER_LIMIT_THS", "50000"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string log = test::read_text(dir_.file("zorv_events.log"));

  // A dip create goes out again only after an own-orders read taken after the failed one.
  size_t dip_creates = 0;
  size_t creates = 0;
  bool read_since = true;
  for (const auto& q : market.requests()) {
    if (test::is_my_orders_request(q)) read_since = true;
    if (!test::is_create_request(q) || ++creates == 1) continue;
    EXPECT_TRUE(read_since) << "dip create " << dip_creates + 1 << " without a read before it";
    read_since = false;
    ++dip_creates;
  }
  EXPECT_EQ(dip_creates, c.dip_creates) << log;
  EXPECT_NE(log.find("dip order UNCONFIRMED: "), std::string::npos) << log;
  size_t dip_intents = 0;
  for (const Json& rec : test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT"))
    dip_intents += rec.value("action", "") == "dip order";
  EXPECT_EQ(dip_intents, c.dip_creates);

  // One dip order on the market, and it is the one the engine keeps as its dip order.
  const std::vector<demo::StandinOrder> made = program_orders(market);
  ASSERT_EQ(made.size(), 2u) << log;
  EXPECT_LE(market.facts().most_at_once, 2u);
  const Json brain = parse_json(test::read_text(dir_.file("zorv_brain.json"))).value_or(Json());
  EXPECT_EQ(brain.value("snipe_id", ""), made[1].id) << log;
  EXPECT_EQ(log.find("treated as the dip order again"), std::string::npos) << log;
  if (c.reaches_market) {
    const auto late = test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_CREATE");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0]["order"], made[1].id);
    EXPECT_EQ(late[0]["action"], "dip order");
    EXPECT_EQ(late[0]["confirmed_late"], true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HostileCreates, HostileDipCreate,
    ::testing::Values(
        DipFaultCase{"Http500AfterNiceHashMadeIt", true,
                     demo::StandinAnswer{500, Json{{"error", "busy"}}}, 1},
        DipFaultCase{"NoIdAfterNiceHashMadeIt", true, demo::StandinAnswer{200, Json::object()}, 1},
        // Nothing was made: the next good read shows no dip order, and the next try opens one.
        DipFaultCase{"Http502BeforeNiceHashSawIt", false,
                     demo::StandinAnswer{502, Json("<html>bad gateway</html>")}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv
