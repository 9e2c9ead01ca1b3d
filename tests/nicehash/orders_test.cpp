#include "nicehash/orders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sim.hpp"
#include "platform/env.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::EnvGuard;
using test::run_task;
using test::ScopedChdir;
using test::ScriptedServer;
using test::TempDir;

TradingLimits test_limits() {
  TradingLimits limits;
  limits.pool_host = "stratum.test";
  limits.pool_user = "acct.zorv";
  limits.max_orders = 1;
  return limits;
}

// ---- Pure rules ----

TEST(NewOrderBudget, FromTheWallet) {
  const TradingLimits limits = test_limits();  // 205000 .. 1000000 sats
  struct Case {
    std::optional<int64_t> wallet;
    std::optional<int64_t> budget;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {206000, 205000},  // w - 102000 is lifted to the smallest order
      {205999, std::nullopt},       {0, std::nullopt},   {500000, 398000},
      {1102000, 1000000},           {50000000, 1000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(new_order_budget_sats(c.wallet, limits), c.budget) << c.wallet.value_or(-1);
  }
}

TEST(NewOrderBudget, WaitingForFundsText) {
  const TradingLimits limits = test_limits();
  EXPECT_EQ(waiting_for_funds_text(std::nullopt, limits),
            "waiting for funds to start an order: wallet 0 sats, need 206,000 sats (send 209,000 "
            "sats incl. "
            "Kryptex fee)");
  EXPECT_EQ(waiting_for_funds_text(0.001, limits),
            "waiting for funds to start an order: wallet 100,000 sats, need 206,000 sats (send "
            "109,000 sats incl. Kryptex fee)");
  // A wallet above the need still names the fee to send.
  EXPECT_EQ(waiting_for_funds_text(0.00205999, limits),
            "waiting for funds to start an order: wallet 205,999 sats, need 206,000 sats (send "
            "3,001 sats incl. "
            "Kryptex fee)");
}

NhOwnOrder order_with_user(std::string user) {
  NhOwnOrder o;
  o.id = "id-" + user;
  o.pool_username = std::move(user);
  return o;
}

TEST(NewOrderWorker, NextNumberSkipsEveryOrderOfTheAccount) {
  const WorkerNaming naming{"acct", "zorv"};
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> others;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, 1},
      {{"acct.zorv1", "acct.zorv3"}, {}, 2},
      {{"acct.zorv1"}, {"acct.zorv3", "acct.rig7"}, 4},  // one order without a number
      {{"acct.zorv2"}, {}, 1},
      {{}, {"acct.zorv1", "acct.zorv2"}, 3},  // the operator's orders count too
      {{"other.zorv1"}, {}, 2},
  };
  for (const Case& c : cases) {
    std::vector<NhOwnOrder> own, others;
    for (const auto& u : c.own) own.push_back(order_with_user(u));
    for (const auto& u : c.others) others.push_back(order_with_user(u));
    EXPECT_EQ(next_worker_number(own, others, naming), c.expected);
  }
  EXPECT_EQ(order_worker_name(naming, 12), "acct.zorv12");
}

TEST(NewOrderMarket, SettingElseFirstMarketOfTheBook) {
  CoreSettings core;
  EXPECT_EQ(order_market(core, {"EU", "USA"}), "EU");
  EXPECT_EQ(order_market(core, {}), std::nullopt);
  core.market = "USA";
  EXPECT_EQ(order_market(core, {"EU"}), "USA");
}

// ---- The pass over loopback ----

constexpr int64_t kT0 = 1'800'000'000;
constexpr int64_t kSuggestedSats = 300000;

// 25 hours of samples, 30 s apart, the market clearing below the order's price.
MarketHistory filled_history(int64_t now) {
  MarketHistory history;
  for (int64_t t = now - 25 * 3600; t <= now; t += 30) history.samples.push_back({t, 0.45});
  return history;
}

std::vector<Json> intents(const std::string& path) {
  return test::audit_records(path, "ORDER_INTENT");
}

// The engine-side state one series of passes works on.
class NewOrderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    chdir_ = std::make_unique<ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    limits_ = test_limits();
    core_.auto_create = true;
    core_.watch_only = false;
    core_.api_key = "key-1";
    core_.api_secret = "secret-1";
    core_.org_id = "org-1";
    core_.credentials_present = true;
    decide_.effective_price = 0.5;
    decide_.bid = 0.5;
    decide_.in_profit = true;
    NetworkNumbers n;
    n.income_btc_per_eh_day = 0.6;
    numbers_ = n;
    history_ = filled_history(kT0);
    factors_.market_factor = "1000000000000000000.00000000";
    factors_.display_market_factor = "EH";
    safety_ = new_safety_state(kT0);
  }
  void TearDown() override {
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
    reset_audit_state_for_tests();
    chdir_.reset();
  }

  void point_at(const std::string& base) {
    env_set("ZORV_SIM_API", base);
    reset_sim_api_base_for_tests();
  }

  NewOrderOutcome pass(const HttpClient& client, int64_t now) {
    const NhCall nh{client, core_, 0, factors_};
    NewOrderInputs in{.now = now,
                      .book_read_at = now,
                      .decide = decide_,
                      .delivery_share = 1.0,
                      .credit_factor = 1.0,
                      .numbers = numbers_,
                      .wallet_btc = wallet_btc_,
                      .holds = holds_,
                      .audit = audit_,
                      .book_market_names = {"EU", "USA"},
                      .history = history_,
                      .ladder_speed_phs = std::nullopt,
                      .ladder_served_share = std::nullopt,
                      .order_amount = [](double, double, double,
                                         std::optional<double>) { return kSuggestedSats; },
                      .nh = nh,
                      .limits = limits_};
    NewOrderState st{memory_, safety_, orders_, own_orders_read_at_, books_};
    return run_task(new_order_pass(std::move(in), st));
  }

  std::string audit_path() const { return dir_.file(std::string(kAuditFile)); }

  EnvGuard env_{{"ZORV_SIM_API"}};
  TempDir dir_;
  std::unique_ptr<ScopedChdir> chdir_;
  TradingLimits limits_;
  CoreSettings core_;
  DecideOutcome decide_;
  std::optional<NetworkNumbers> numbers_;
  MarketHistory history_;
  AlgoFactors factors_;
  std::optional<double> wallet_btc_ = 0.01;
  OrderHolds holds_;
  std::optional<AuditHealth> audit_;
  NewOrderMemory memory_;
  SafetyState safety_;
  OwnOrdersState orders_;
  int64_t own_orders_read_at_ = kT0;
  NiceHashBooks books_;
};

// Against the stand-in market of the demonstration.
class NewOrderStandin : public NewOrderFixture {
 protected:
  void SetUp() override {
    NewOrderFixture::SetUp();
    rig_ = std::make_unique<demo::test::StandinRig>();
    ASSERT_TRUE(rig_->client);
    point_at(rig_->handle.base_url);
  }
  void TearDown() override {
    rig_.reset();
    NewOrderFixture::TearDown();
  }
  std::vector<demo::StandinRequest> requests() { return rig_->lock()->requests; }
  size_t creates_sent() {
    size_t n = 0;
    for (const auto& r : requests())
      if (r.method == "POST" && r.path.ends_with("/main/api/v2/hashpower/order")) ++n;
    return n;
  }

  std::unique_ptr<demo::test::StandinRig> rig_;
};

TEST_F(NewOrderStandin, CreatesAfterTheIntentWithMatchingAmounts) {
  const NewOrderOutcome out = pass(*rig_->client, kT0);
  ASSERT_EQ(out.result, NewOrderResult::kCreated) << out.status.value_or("");
  ASSERT_TRUE(out.order_id);

  // Pool list, pool creation (the stand-in lists none), then the create.
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_TRUE(sent[0].path.ends_with("/main/api/v2/pools"));
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_TRUE(sent[1].path.ends_with("/main/api/v2/pool"));
  EXPECT_EQ(json_text(sent[1].body, "username"), std::string("acct.zorv1"));
  EXPECT_EQ(json_text(sent[1].body, "stratumHostname"), std::string("stratum.test"));
  const Json& body = sent[2].body;
  EXPECT_EQ(json_text(body, "amount"), std::string("0.00300000"));
  EXPECT_EQ(json_text(body, "market"), std::string("EU"));  // first market of the book
  EXPECT_EQ(json_text(body, "type"), std::string("STANDARD"));
  EXPECT_EQ(json_text(body, "poolId"), rig_->lock()->pools.at(0).id);
  EXPECT_FALSE(body.contains("pool"));

  const auto recorded = intents(audit_path());
  ASSERT_EQ(recorded.size(), 1u);
  const Json& intent = recorded[0];
  EXPECT_EQ(json_text(intent, "action"), std::string("create"));
  EXPECT_TRUE(intent.at("order").is_null());
  EXPECT_EQ(intent.at("amount_sats"), Json(kSuggestedSats));
  EXPECT_EQ(json_text(intent, "price"), std::string("0.5000"));
  EXPECT_EQ(intent.at("limit_ths"), Json(int64_t{1000}));
  EXPECT_EQ(json_text(body, "limit"), std::string("0.0010"));

  // What a created order changes.
  EXPECT_EQ(safety_.today.creates, 1u);
  EXPECT_EQ(safety_.failed_order_calls, 0u);
  ASSERT_EQ(safety_.placed.orders.size(), 1u);
  EXPECT_EQ(safety_.placed.orders[0], *out.order_id);
  EXPECT_EQ(orders_.current_bid, 0.5);
  EXPECT_EQ(own_orders_read_at_, 0);
  EXPECT_EQ(orders_.wallet_read_at, 0);
  EXPECT_EQ(memory_.last_create_attempt_at, kT0);
  ASSERT_EQ(books_.orders.size(), 1u);
  EXPECT_EQ(books_.orders[0].put_in, kSuggestedSats);
  EXPECT_TRUE(books_.dirty);
  // Spend is counted from the hash bought, not from the money moved into the order.
  EXPECT_EQ(safety_.today.spent, 0.0);
  const auto today = parse_json(test::read_text(dir_.file(std::string(kTodayFile))));
  ASSERT_TRUE(today);
  EXPECT_EQ(today->at("creates"), Json(1));
  const auto placed = parse_json(test::read_text(dir_.file(std::string(kPlacedFile))));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->at("orders").at(0), Json(*out.order_id));

  EXPECT_EQ(*out.status, "created order " + short_id(*out.order_id) +
                             " at 0.5000 BTC/EH/day · 1.00 PH/s · 300,000 sats");
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0].kind, "create");
  EXPECT_EQ(out.notices[0].level, NoticeLevel::Email);
  EXPECT_EQ(out.notices[0].text, *out.status);
  EXPECT_EQ(out.notices[0].at, kT0);
}

TEST_F(NewOrderStandin, PacingAfterASuccess) {
  ASSERT_EQ(pass(*rig_->client, kT0).result, NewOrderResult::kCreated);
  const size_t after_first = requests().size();
  // Not listed yet, and still no second create inside 600 s.
  for (int64_t dt : {1, 300, 599}) {
    EXPECT_EQ(pass(*rig_->client, kT0 + dt).result, NewOrderResult::kSkipped) << dt;
  }
  EXPECT_EQ(requests().size(), after_first);
  EXPECT_EQ(pass(*rig_->client, kT0 + 600).result, NewOrderResult::kCreated);
  EXPECT_EQ(creates_sent(), 2u);
  // ZORV_MAX_ORDERS + 1 creates a day, then none.
  EXPECT_EQ(safety_.today.creates, 2u);
  EXPECT_EQ(pass(*rig_->client, kT0 + 1200).result, NewOrderResult::kSkipped);
  EXPECT_EQ(creates_sent(), 2u);
}

TEST_F(NewOrderStandin, RefusedCreateIsTriedAgainAfterSixtySeconds) {
  rig_->lock()->wallet_btc = 0.001;  // NiceHash refuses: not enough in the wallet
  const NewOrderOutcome out = pass(*rig_->client, kT0);
  ASSERT_EQ(out.result, NewOrderResult::kFailed);
  EXPECT_TRUE(out.status->starts_with("create order FAILED: HTTP 400")) << *out.status;
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0].kind, "create-fail");
  EXPECT_EQ(out.notices[0].level, NoticeLevel::Email);
  EXPECT_EQ(safety_.failed_order_calls, 1u);
  EXPECT_EQ(safety_.today.creates, 0u);
  EXPECT_TRUE(safety_.placed.orders.empty());
  EXPECT_EQ(intents(audit_path()).size(), 1u);

  EXPECT_EQ(pass(*rig_->client, kT0 + 59).result, NewOrderResult::kSkipped);
  EXPECT_EQ(creates_sent(), 1u);
  rig_->lock()->wallet_btc = 0.01;
  EXPECT_EQ(pass(*rig_->client, kT0 + 60).result, NewOrderResult::kCreated);
  EXPECT_EQ(creates_sent(), 2u);
  EXPECT_EQ(safety_.failed_order_calls, 0u);
  EXPECT_EQ(intents(audit_path()).size(), 2u);
}

TEST_F(NewOrderStandin, GatesThatHoldQuietly) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"auto-create off", [this] { core_.auto_create = false; }},
      {"killed", [this] { decide_.killed = true; }},
      {"audit hold",
       [this] {
         audit_ = AuditHealth{"disk full", kT0 - 10, 0, 0};
       }},
      {"cycle audit hold", [this] { holds_.cycle_hold = "audit down"; }},
      {"own-orders read failed", [this] { orders_.status = std::string(kMissingKeysText); }},
      {"max orders running", [this] { orders_.own.push_back(order_with_user("acct.zorv1")); }},
      {"recent attempt", [this] { memory_.last_create_attempt_at = kT0 - 599; }},
      {"creates today", [this] { safety_.today.creates = 2; }},
      {"no target", [this] { decide_.effective_price.reset(); }},
  };
  for (const Case& c : cases) {
    const CoreSettings core = core_;
    const DecideOutcome decide = decide_;
    c.setup();
    const NewOrderOutcome out = pass(*rig_->client, kT0);
    EXPECT_EQ(out.result, NewOrderResult::kSkipped) << c.name;
    EXPECT_FALSE(out.status) << c.name;
    EXPECT_TRUE(out.notices.empty()) << c.name;
    core_ = core;
    decide_ = decide;
    audit_.reset();
    holds_ = {};
    orders_ = {};
    memory_ = {};
    safety_.today.creates = 0;
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(intents(audit_path()).empty());
  // The pool hold alone does not hold a new order.
  holds_.own_hold = "pool credit alarm";
  EXPECT_EQ(pass(*rig_->client, kT0).result, NewOrderResult::kCreated);
}

TEST_F(NewOrderStandin, StaleBookHolds) {
  const NhCall nh{*rig_->client, core_, 0, factors_};
  NewOrderInputs in{
      .now = kT0,
      .book_read_at = kT0 - 21,
      .decide = decide_,
      .numbers = numbers_,
      .wallet_btc = wallet_btc_,
      .history = history_,
      .order_amount = [](double, double, double, std::optional<double>) { return kSuggestedSats; },
      .nh = nh,
      .limits = limits_};
  NewOrderState st{memory_, safety_, orders_, own_orders_read_at_, books_};
  EXPECT_EQ(run_task(new_order_pass(std::move(in), st)).result, NewOrderResult::kSkipped);
  EXPECT_TRUE(requests().empty());
}

TEST_F(NewOrderStandin, WatchOnlySendsAndWritesNothing) {
  core_.watch_only = true;
  const NewOrderOutcome out = pass(*rig_->client, kT0);
  ASSERT_EQ(out.result, NewOrderResult::kDryRun);
  EXPECT_EQ(
      *out.status,
      "[dry-run] would create STANDARD order on EU: price 0.5000 BTC/EH/day, limit 1.00 PH/s, "
      "300,000 sats");
  EXPECT_TRUE(out.notices.empty());
  EXPECT_EQ(orders_.current_bid, 0.5);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(intents(audit_path()).empty());
  EXPECT_EQ(safety_.today.creates, 0u);
  EXPECT_EQ(memory_.last_create_attempt_at, 0);
  // A known bid stays.
  orders_.current_bid = 0.48;
  core_.market = "USA";
  EXPECT_TRUE(pass(*rig_->client, kT0 + 2)
                  .status->starts_with("[dry-run] would create STANDARD order on USA:"));
  EXPECT_EQ(orders_.current_bid, 0.48);
  EXPECT_TRUE(requests().empty());
}

TEST_F(NewOrderStandin, WaitingForFundsNoticeOnceADay) {
  wallet_btc_ = 0.00205999;  // one sat short of the order and its reserve
  NewOrderOutcome out = pass(*rig_->client, kT0);
  ASSERT_EQ(out.result, NewOrderResult::kWaitingForFunds);
  EXPECT_EQ(*out.status,
            "waiting for funds to start an order: wallet 205,999 sats, need 206,000 sats (send "
            "3,001 sats incl. "
            "Kryptex fee)");
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0].kind, "funds-create");
  EXPECT_EQ(out.notices[0].level, NoticeLevel::Email);
  EXPECT_EQ(out.notices[0].text, *out.status);
  EXPECT_TRUE(pass(*rig_->client, kT0 + 86399).notices.empty());
  EXPECT_EQ(pass(*rig_->client, kT0 + 86400).notices.size(), 1u);
  // An unknown wallet shows 0 and sends nothing.
  wallet_btc_.reset();
  memory_.last_funds_notice_at = 0;
  out = pass(*rig_->client, kT0 + 90000);
  EXPECT_EQ(*out.status,
            "waiting for funds to start an order: wallet 0 sats, need 206,000 sats (send 209,000 "
            "sats incl. "
            "Kryptex fee)");
  EXPECT_TRUE(out.notices.empty());
  // Exactly the order and its reserve is enough.
  wallet_btc_ = 0.00206;
  EXPECT_EQ(pass(*rig_->client, kT0 + 90002).result, NewOrderResult::kCreated);
  EXPECT_EQ(json_text(requests().back().body, "amount"), std::string("0.00205000"));
}

TEST_F(NewOrderStandin, NoOrderWithoutEnoughHistory) {
  history_.samples.erase(history_.samples.begin(), history_.samples.begin() + 240);  // 23 h left
  const NewOrderOutcome out = pass(*rig_->client, kT0);
  ASSERT_EQ(out.result, NewOrderResult::kNotWorth);
  EXPECT_TRUE(out.status->starts_with("not starting a new order: ")) << *out.status;
  EXPECT_NE(out.status->find("hours of recorded market history"), std::string::npos);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(intents(audit_path()).empty());
}

TEST_F(NewOrderStandin, NoOrderWhenTheMarginIsThin) {
  numbers_->income_btc_per_eh_day = 0.52;  // barely above the order's cost
  const NewOrderOutcome out = pass(*rig_->client, kT0);
  ASSERT_EQ(out.result, NewOrderResult::kNotWorth);
  EXPECT_NE(out.status->find("not worth the fee"), std::string::npos) << *out.status;
  EXPECT_TRUE(requests().empty());
}

TEST_F(NewOrderStandin, FillShareIsKeptUntilTheHistoryChanges) {
  numbers_->income_btc_per_eh_day = 0.52;  // "not worth the fee" every cycle
  ASSERT_EQ(pass(*rig_->client, kT0).result, NewOrderResult::kNotWorth);
  ASSERT_TRUE(memory_.fill_share && memory_.fill_share->share);
  const double first = *memory_.fill_share->share;
  // A kept share is what the pass uses: a planted value shows it is not recomputed.
  memory_.fill_share->share = 0.0;
  const NewOrderOutcome kept = pass(*rig_->client, kT0 + 2);
  ASSERT_EQ(kept.result, NewOrderResult::kNotWorth);
  EXPECT_EQ(memory_.fill_share->share, std::optional<double>(0.0));
  // A new sample: computed afresh over the new history.
  push_market_sample(history_, history_.samples.back().at + 30, history_.samples.back().price);
  ASSERT_EQ(pass(*rig_->client, kT0 + 30).result, NewOrderResult::kNotWorth);
  ASSERT_TRUE(memory_.fill_share->share);
  EXPECT_NEAR(*memory_.fill_share->share, first, 0.05);
  EXPECT_GT(*memory_.fill_share->share, 0.0);
  // Another price: computed afresh too.
  memory_.fill_share->share = 0.0;
  decide_.effective_price = 0.5001;
  ASSERT_EQ(pass(*rig_->client, kT0 + 32).result, NewOrderResult::kNotWorth);
  EXPECT_GT(*memory_.fill_share->share, 0.0);
}

TEST_F(NewOrderStandin, UnwritableAuditSendsNothing) {
  std::filesystem::create_directory(audit_path());  // the log cannot be appended to
  const NewOrderOutcome out = pass(*rig_->client, kT0);
  ASSERT_EQ(out.result, NewOrderResult::kIntentFailed);
  EXPECT_TRUE(out.status->starts_with("not starting an order: the audit record can't be written ("))
      << *out.status;
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(safety_.failed_order_calls, 0u);
  EXPECT_EQ(memory_.last_create_attempt_at, 0);
}

// ---- Pool choice, order of requests, lost answers ----

class NewOrderScripted : public NewOrderFixture {
 protected:
  void SetUp() override {
    NewOrderFixture::SetUp();
    server_ = std::make_unique<ScriptedServer>();
    point_at(server_->base_url());
    prefix_ = "/" + nh_api_base().substr(std::string_view("https://").size());
    client_ = *HttpClient::create();
    answer("POST", "/main/api/v2/pool", 200, R"({"id":"new-pool"})");
    answer("POST", "/main/api/v2/hashpower/order", 200, R"({"id":"order-abcdef123"})");
  }
  void TearDown() override {
    server_.reset();
    NewOrderFixture::TearDown();
  }
  void answer(std::string method, std::string path, int status, std::string body) {
    server_->route(std::move(method), prefix_ + path,
                   [status, body](const ScriptedServer::Request&) {
                     return ScriptedServer::Response{status, body, "application/json", {}};
                   });
  }
  void list_pools(std::string list) {
    answer("GET", "/main/api/v2/pools", 200, R"({"list":)" + list + "}");
  }
  std::vector<ScriptedServer::Request> sent_to(std::string_view method, std::string_view path) {
    std::vector<ScriptedServer::Request> out;
    for (auto& r : server_->requests())
      if (r.method == method && r.path == prefix_ + std::string(path)) out.push_back(r);
    return out;
  }

  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<HttpClient> client_;
  std::string prefix_;
};

TEST_F(NewOrderScripted, PoolCreatedOnlyWithoutAnExactMatch) {
  struct Case {
    const char* list;
    const char* pool_used;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"p-9","username":"acct.zorv1","stratumHostname":"stratum.test"}])", "p-9"},
      {R"([{"id":"p-1","username":"acct.zorv1","stratumHostname":"other.host"},
           {"id":"p-2","username":"acct.zorv1","stratumHostname":"stratum.test"}])",
       "p-2"},
      {R"([{"id":"p-1","username":"acct.zorv1","stratumHostname":"other.host"}])", "new-pool"},
      {R"([{"id":"p-1","username":"acct.Zorv1","stratumHostname":"stratum.test"}])", "new-pool"},
      {R"([{"id":"p-1","username":"acct.zorv12","stratumHostname":"stratum.test"}])", "new-pool"},
      {R"([])", "new-pool"},
  };
  int64_t now = kT0;
  for (const Case& c : cases) {
    list_pools(c.list);
    const size_t before = server_->request_count();
    memory_ = {};
    safety_.today.creates = 0;
    const NewOrderOutcome out = pass(*client_, now);
    ASSERT_EQ(out.result, NewOrderResult::kCreated) << c.list << out.status.value_or("");
    const auto all = server_->requests();
    ASSERT_GE(all.size(), before + 2);
    EXPECT_EQ(all[before].method, "GET") << c.list;
    EXPECT_EQ(all[before].path, prefix_ + "/main/api/v2/pools");
    const bool creates_pool = std::string_view(c.pool_used) == "new-pool";
    ASSERT_EQ(all.size(), before + (creates_pool ? 3 : 2)) << c.list;
    if (creates_pool) {
      EXPECT_EQ(all[before + 1].path, prefix_ + "/main/api/v2/pool");
    }
    const auto body = parse_json(all.back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ(json_text(*body, "poolId"), std::string(c.pool_used)) << c.list;
    now += 600;
  }
}

TEST_F(NewOrderScripted, TheIntentIsOnDiskWhenTheCreateArrives) {
  list_pools("[]");
  const std::string path = audit_path();
  auto seen = std::make_shared<std::optional<size_t>>();
  server_->route(
      "POST", prefix_ + "/main/api/v2/hashpower/order",
      [path, seen](const ScriptedServer::Request& r) {
        size_t count = 0;
        for (const Json& rec : intents(path)) {
          const auto body = parse_json(r.body);
          if (body && json_text(rec, "action") == std::string("create") &&
              rec.at("amount_sats") == Json(kSuggestedSats) &&
              json_text(*body, "amount") == std::string("0.00300000"))
            ++count;
        }
        *seen = count;
        return ScriptedServer::Response{200, R"({"id":"order-1"})", "application/json", {}};
      });
  ASSERT_EQ(pass(*client_, kT0).result, NewOrderResult::kCreated);
  ASSERT_TRUE(*seen);
  EXPECT_EQ(**seen, 1u);
}

TEST_F(NewOrderScripted, FailedPoolStepCountsAsAFailedCreate) {
  list_pools("[]");
  answer("POST", "/main/api/v2/pool", 500, R"({"error":"boom"})");
  const NewOrderOutcome out = pass(*client_, kT0);
  ASSERT_EQ(out.result, NewOrderResult::kFailed);
  EXPECT_EQ(*out.status,
            "create order FAILED: create pool HTTP 500 Internal Server Error: "
            R"({"error":"boom"})");
  EXPECT_EQ(safety_.failed_order_calls, 1u);
  EXPECT_TRUE(sent_to("POST", "/main/api/v2/hashpower/order").empty());
  EXPECT_EQ(memory_.last_create_attempt_at, kT0 - 540);
}

TEST_F(NewOrderScripted, UnclearAnswersAreNotSentAgain) {
  struct Case {
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {{502, "bad gateway"}, {200, "not json"}};
  for (const Case& c : cases) {
    list_pools("[]");
    answer("POST", "/main/api/v2/hashpower/order", c.status, c.body);
    memory_ = {};
    safety_ = new_safety_state(kT0);
    orders_ = {};
    const size_t before = sent_to("POST", "/main/api/v2/hashpower/order").size();
    const NewOrderOutcome out = pass(*client_, kT0);
    ASSERT_EQ(out.result, NewOrderResult::kUnanswered) << c.body;
    EXPECT_EQ(safety_.failed_order_calls, 1u);  // a failed call for the kill switch
    EXPECT_EQ(safety_.today.creates, 1u);       // it may exist
    EXPECT_EQ(own_orders_read_at_, 0);
    ASSERT_EQ(out.notices.size(), 1u);
    // Past the pacing, but no own-orders read since: nothing is sent.
    answer("POST", "/main/api/v2/hashpower/order", 200, R"({"id":"order-2"})");
    EXPECT_EQ(pass(*client_, kT0 + 900).result, NewOrderResult::kSkipped);
    EXPECT_EQ(sent_to("POST", "/main/api/v2/hashpower/order").size(), before + 1);
    // A good read that does not list it lets the next try go out.
    orders_.read_afresh = true;
    EXPECT_EQ(pass(*client_, kT0 + 902).result, NewOrderResult::kCreated);
    EXPECT_EQ(sent_to("POST", "/main/api/v2/hashpower/order").size(), before + 2);
    EXPECT_EQ(safety_.failed_order_calls, 0u);
  }
}

TEST_F(NewOrderScripted, LostConnectionIsNotSentAgain) {
  list_pools("[]");
  ScriptedServer* server = server_.get();
  server_->route("POST", prefix_ + "/main/api/v2/hashpower/order",
                 [server](const ScriptedServer::Request&) {
                   server->sleep_unless_stopped(std::chrono::seconds(20));
                   return ScriptedServer::Response{200, R"({"id":"late"})", "application/json", {}};
                 });
  // Ends the server (and the connection) once the create has arrived.
  std::thread cutter([this] {
    server_->wait_for_requests(3, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server_.reset();
  });
  const NewOrderOutcome out = pass(*client_, kT0);
  cutter.join();
  ASSERT_EQ(out.result, NewOrderResult::kUnanswered) << out.status.value_or("");
  EXPECT_TRUE(out.status->starts_with("create order UNCONFIRMED: ")) << *out.status;
  EXPECT_EQ(safety_.failed_order_calls, 1u);
  EXPECT_TRUE(memory_.unanswered_create);
  EXPECT_EQ(memory_.last_create_attempt_at, kT0);
  // Even with the read done, the pacing waits the full 600 s.
  orders_.read_afresh = true;
  EXPECT_EQ(pass(*client_, kT0 + 599).result, NewOrderResult::kSkipped);
}

}  // namespace
}  // namespace zorv
