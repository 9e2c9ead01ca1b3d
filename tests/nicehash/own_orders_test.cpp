#include "nicehash/own_orders.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zorv {
namespace {

NhOwnOrder order(std::string id, std::string user = "", double limit = 0.001,
                 double available = 0.01, double price = 0.45) {
  NhOwnOrder o;
  o.id = std::move(id);
  o.pool_username = std::move(user);
  o.limit = limit;
  o.available_amount = available;
  o.price = price;
  return o;
}

TEST(OwnOrdersNaming, WorkerNumbers) {
  const WorkerNaming rig = worker_prefix_of("acct.rig7");
  EXPECT_EQ(rig.account, "acct");
  EXPECT_EQ(rig.prefix, "rig");
  const WorkerNaming plain = worker_prefix_of("acct");
  EXPECT_EQ(plain.prefix, "NiceHashWorker");
  struct Case {
    const WorkerNaming* naming;
    std::string name;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {&rig, "acct.rig12", 12},
      {&rig, "acct.rig", std::nullopt},
      {&rig, "acct.rig+5", 5},
      {&rig, "acct.Rig3", std::nullopt},
      {&rig, "other.rig3", std::nullopt},
      {&rig, "acct.rig-3", std::nullopt},
      {&rig, "acct.rig+", std::nullopt},
      {&rig, "acct.rig18446744073709551615", 18446744073709551615u},
      {&rig, "acct.rig18446744073709551616", std::nullopt},
      {&rig, "acct.rig3x", std::nullopt},
      {&rig, "acctrig3", std::nullopt},
      {&plain, "acct.NiceHashWorker2", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(worker_number(c.name, *c.naming), c.want) << c.name;
  EXPECT_EQ(worker_numbers_in_use(
                {order("a", "acct.rig3"), order("b", "x"), order("c", "acct.rig1")}, rig),
            (std::vector<uint64_t>{3, 1}));
}

TEST(OwnOrdersNaming, WhoseOrderItIs) {
  const WorkerNaming rig = worker_prefix_of("acct.rig7");
  NhOwnOrder named = order("id1", "acct.rig2");
  named.pool_stratum_host = " BTC.Kryptex.network ";
  EXPECT_TRUE(is_own_order(named, {}, rig, "btc.kryptex.network"));
  EXPECT_TRUE(is_own_order(named, {}, rig, "  "));
  EXPECT_FALSE(is_own_order(named, {}, rig, "other.pool"));
  EXPECT_TRUE(is_own_order(named, {"id1"}, rig, "other.pool"));
  NhOwnOrder hand = order("id2", "someone.else");
  EXPECT_FALSE(is_own_order(hand, {}, rig, ""));
  EXPECT_FALSE(is_own_order(order("id3", " .rig2"), {}, worker_prefix_of(" .rig7"), ""));
}

TEST(OwnOrdersParse, EntriesAndFields) {
  const std::string answer = R"({"list":[
    {"id":"a1","type":{"code":"STANDARD"},"status":{"code":"ACTIVE"},"price":"0.45","limit":0.002,
     "acceptedCurrentSpeed":0.0015,"availableAmount":"0.01","payedAmount":0.002,
     "pool":{"username":"acct.rig1","stratumHostname":"h"},"endTs":"2026-01-02T03:04:05.123Z"},
    {"id":"a2","type":{"code":"FIXED"}},
    {"id":"a3","price":0.4,"limit":0,"availableAmount":0},
    {"id":7},
    {"id":"a5","status":"CANCELLED"},
    {"id":"a6","type":5,"price":" 0.5 ","limit":"0.1","availableAmount":1,"expirationTime":"bad","estimateDurationEndTs":"2026-01-02T05:04:05+02:00"}
  ]})";
  auto orders = parse_my_orders(answer);
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 3u);
  const NhOwnOrder& a = (*orders)[0];
  EXPECT_EQ(a.id, "a1");
  EXPECT_EQ(a.price, 0.45);
  EXPECT_EQ(a.accepted_speed, 0.0015);
  EXPECT_EQ(a.available_amount, 0.01);
  EXPECT_EQ(a.pool_username, "acct.rig1");
  EXPECT_EQ(a.pool_stratum_host, "h");
  EXPECT_EQ(a.end_time, 1767323045);
  EXPECT_EQ((*orders)[1].id, "a3");
  EXPECT_EQ((*orders)[1].end_time, 0);
  EXPECT_EQ((*orders)[2].price, 0.5);
  EXPECT_EQ((*orders)[2].end_time, 1767323045);

  EXPECT_EQ(parse_my_orders("nope").error(), "myOrders response is not JSON");
  EXPECT_EQ(parse_my_orders(R"({"list":{}})").error(), "myOrders response has no 'list'");
}

TEST(OwnOrdersParse, AnOrderWithoutAUsableMoneyFieldFailsTheWholeRead) {
  struct Case {
    const char* fields;  // of the second entry
    const char* shown;   // in the failure text; empty: the read is good
  };
  const std::vector<Case> cases = {
      {R"("price":"0.45","limit":"0.001","availableAmount":"0.01")", ""},
      {R"("price":0.45,"limit":0,"availableAmount":0)", ""},
      {R"("price":"NaN","limit":"0.001","availableAmount":"0.01")",
       "a price that is not a usable number (\"NaN\")"},
      {R"("price":"inf","limit":"0.001","availableAmount":"0.01")",
       "a price that is not a usable number (\"inf\")"},
      {R"("price":0,"limit":"0.001","availableAmount":"0.01")",
       "a price that is not a usable number (0)"},
      {R"("price":-0.1,"limit":"0.001","availableAmount":"0.01")",
       "a price that is not a usable number (-0.1)"},
      {R"("price":1e30,"limit":"0.001","availableAmount":"0.01")",
       "a price that is not a usable number (1e+30)"},
      {R"("limit":"0.001","availableAmount":"0.01")",
       "a price that is not a usable number (missing)"},
      {R"("price":"0.45","limit":"Infinity","availableAmount":"0.01")",
       "a limit that is not a usable number (\"Infinity\")"},
      {R"("price":"0.45","limit":-1,"availableAmount":"0.01")",
       "a limit that is not a usable number (-1)"},
      {R"("price":"0.45","limit":null,"availableAmount":"0.01")",
       "a limit that is not a usable number (null)"},
      {R"("price":"0.45","limit":"0.001","availableAmount":"nan")",
       "a available amount that is not a usable number (\"nan\")"},
      {R"("price":"0.45","limit":"0.001","availableAmount":"-0.01")",
       "a available amount that is not a usable number (\"-0.01\")"},
      {R"("price":"0.45","limit":"0.001","availableAmount":"abc")",
       "a available amount that is not a usable number (\"abc\")"},
  };
  for (const Case& c : cases) {
    const std::string answer =
        std::string(
            R"({"list":[{"id":"good-1","price":0.4,"limit":0.001,"availableAmount":0.01},)") +
        R"({"id":"bad-order-2",)" + c.fields + "}]}";
    auto orders = parse_my_orders(answer);
    if (std::string_view(c.shown).empty()) {
      EXPECT_TRUE(orders) << c.fields << ": " << (orders ? "" : orders.error());
      continue;
    }
    ASSERT_FALSE(orders) << c.fields;
    EXPECT_EQ(orders.error(), std::string("myOrders: order bad-order-2 has ") + c.shown +
                                  " - nothing acts on this read")
        << c.fields;
  }
}

TEST(OwnOrdersParse, TheSameIdTwiceFailsTheWholeRead) {
  struct Case {
    const char* name;
    const char* entries;
    const char* error;  // empty: the read is good
  };
  const std::vector<Case> cases = {
      {"different ids", R"({"id":"ord-aaaa-1","price":0.4},{"id":"ord-bbbb-2","price":0.4})", ""},
      {"twice, other figures",
       R"({"id":"ord-aaaa-1","price":0.4},{"id":"ord-aaaa-1","price":0.5,"availableAmount":0.0001})",
       "myOrders lists order ord-aaaa-1 twice - nothing acts on this read"},
      {"twice, same figures", R"({"id":"dup-id","price":0.4},{"id":"dup-id","price":0.4})",
       "myOrders lists order dup-id twice - nothing acts on this read"},
      {"once skipped as not active",
       R"({"id":"ord-aaaa-1","price":0.4},{"id":"ord-aaaa-1","status":"CANCELLED"})",
       "myOrders lists order ord-aaaa-1 twice - nothing acts on this read"},
      {"a number id beside a text id", R"({"id":"7","price":0.4},{"id":7})", ""},
  };
  for (const Case& c : cases) {
    std::string list = c.entries;
    // Every entry gets the money fields it lacks.
    for (size_t at = list.find("\"price\""); at != std::string::npos;
         at = list.find("\"price\"", at + 1)) {
      const size_t close = list.find('}', at);
      if (list.substr(at, close - at).find("availableAmount") == std::string::npos)
        list.insert(close, R"(,"limit":0.001,"availableAmount":0.01)");
    }
    auto orders = parse_my_orders(std::string(R"({"list":[)") + list + "]}");
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(orders) << c.name << ": " << (orders ? "" : orders.error());
      continue;
    }
    ASSERT_FALSE(orders) << c.name;
    EXPECT_EQ(orders.error(), c.error) << c.name;
  }
}

TEST(OwnOrdersText, DescribeAndPaid) {
  EXPECT_EQ(describe_other_order(order("0123456789ab", "", 0.0025, 0, 0.45678)),
            "01234567 (pool not shown, price 0.4568 BTC/EH/day, limit 2.50 PH/s)");
  EXPECT_EQ(describe_other_order(order("0123456789ab", "acct.rig7", 0.0025, 0, 0.45678), true),
            "0123456789ab (acct.rig7, price 0.4568 BTC/EH/day, limit 2.50 PH/s)");
  BrainState b;
  record_paid(b, "x", 0.002);
  record_paid(b, "x", 0.001);  // a drop adds nothing
  EXPECT_DOUBLE_EQ(b.verified.paid, 0.002);
  record_paid(b, "x", 0.003);
  EXPECT_DOUBLE_EQ(b.verified.paid, 0.003);
  EXPECT_EQ(b.verified.paid_seen["x"], 0.003);
}

class OwnOrdersApply : public ::testing::Test {
 protected:
  void SetUp() override { chdir_.emplace(dir_.path()); }
  void TearDown() override { chdir_.reset(); }

  std::vector<Notice> apply(std::vector<NhOwnOrder> orders, int64_t now = 1000,
                            uint64_t max_orders = 1) {
    return apply_my_orders(state_, brain_, safety_, std::move(orders), now, naming_, "",
                           max_orders);
  }
  static std::vector<std::string> kinds(const std::vector<Notice>& n) {
    std::vector<std::string> out;
    for (const auto& x : n) out.push_back(x.kind);
    return out;
  }

  test::TempDir dir_;
  std::optional<test::ScopedChdir> chdir_;
  WorkerNaming naming_ = worker_prefix_of("acct.rig7");
  OwnOrdersState state_;
  BrainState brain_;
  SafetyState safety_;
};

TEST_F(OwnOrdersApply, OtherOrdersAnnouncedOncePerChange) {
  auto n = apply({order("b2", "x.y"), order("a1", "acct.rig1"), order("a0", "z")});
  ASSERT_EQ(kinds(n), (std::vector<std::string>{"not-zorvs-a0,b2"}));
  EXPECT_EQ(
      n[0].text,
      "Not ZORV's (different worker name) \u2014 ZORV won't change, count or cancel these: b2 "
      "(x.y, price 0.4500 BTC/EH/day, limit 1.00 PH/s), a0 (z, price 0.4500 BTC/EH/day, limit 1.00 "
      "PH/s)");
  EXPECT_EQ(state_.others.size(), 2u);
  ASSERT_EQ(state_.own.size(), 1u);
  EXPECT_EQ(safety_.placed.orders, (std::vector<std::string>{"a1"}));

  EXPECT_TRUE(apply({order("a0", "z"), order("a1", "acct.rig1"), order("b2", "x.y")}).empty());
  EXPECT_EQ(kinds(apply({order("a1", "acct.rig1"), order("b2", "x.y"), order("c3", "q"),
                         order("a0", "z")})),
            (std::vector<std::string>{"not-zorvs-a0,b2,c3"}));
  EXPECT_TRUE(apply({order("a1", "acct.rig1")}).empty());
  EXPECT_TRUE(state_.others.empty());
  EXPECT_EQ(kinds(apply({order("a1", "acct.rig1"), order("c3", "q")})),
            (std::vector<std::string>{"not-zorvs-c3"}));
}

TEST_F(OwnOrdersApply, EndedOrdersButNotTheDipOrder) {
  state_.dip_order_id = "dip";
  apply({order("main-order-1", "acct.rig1"), order("dip", "acct.rig2")}, 1000, 5);
  state_.wallet_read_at = 99;
  // Missing without a sign of having ended: kept, unconfirmed, until reads spanning 10 min
  // have all left it out.
  EXPECT_TRUE(apply({}, 1020, 5).empty());
  ASSERT_EQ(state_.own.size(), 2u);
  EXPECT_TRUE(state_.own[0].unconfirmed());
  EXPECT_TRUE(has_unconfirmed_order(state_));
  EXPECT_EQ(state_.dip_order_id, "dip");
  EXPECT_TRUE(apply({}, 1619, 5).empty());
  EXPECT_EQ(state_.own.size(), 2u);
  EXPECT_FALSE(state_.own[0].missing_too_long());
  EXPECT_EQ(state_.wallet_read_at, 99);
  // Ten minutes of good reads without it: due for a cancel, still not ended.
  EXPECT_TRUE(apply({}, 1620, 5).empty());
  ASSERT_EQ(state_.own.size(), 2u);
  EXPECT_TRUE(state_.own[0].missing_too_long());
  EXPECT_TRUE(state_.own[1].missing_too_long());
  EXPECT_EQ(state_.own[0].missing_since, 1020);
  EXPECT_EQ(state_.own[0].missing_seen_at, 1620);
  EXPECT_TRUE(apply({}, 4000, 5).empty());
  EXPECT_EQ(state_.own.size(), 2u);
  // Cancelled by ZORV: the next read that leaves them out ends them, but not the dip order.
  state_.cancelled_ids = {"main-order-1", "dip"};
  auto n = apply({}, 4002, 5);
  ASSERT_EQ(kinds(n), (std::vector<std::string>{"ended-main-order-1"}));
  EXPECT_EQ(n[0].level, NoticeLevel::Email);
  EXPECT_EQ(n[0].text,
            "order main-order-1 ended (expired, used up or cancelled) - unspent sats return to "
            "the wallet; a new order starts automatically once the wallet has 206,000 sats");
  EXPECT_EQ(state_.latest_event, n[0].text);
  EXPECT_EQ(state_.wallet_read_at, 0);
  EXPECT_TRUE(state_.own.empty());
  EXPECT_FALSE(state_.dip_order_id.has_value());  // gone from the list: cleared
  EXPECT_EQ(state_.current_bid, 0.45);            // kept with no own orders
}

TEST_F(OwnOrdersApply, AnOrderThatShowsAgainIsConfirmedAndOnlySignsOfAnEndEndItAtOnce) {
  struct Case {
    const char* name;
    int64_t end_time;
    double available;
    bool cancelled_by_zorv;
    bool cancelled_by_kill_switch;
    bool ended_at_once;
  };
  const std::vector<Case> cases = {
      {"no sign", 0, 0.01, false, false, false},
      {"end time still ahead", 2000, 0.01, false, false, false},
      {"end time passed", 1020, 0.01, false, false, true},
      {"used up", 0, 0.0, false, false, true},
      {"cancelled by ZORV", 0, 0.01, true, false, true},
      {"cancelled by the kill switch", 0, 0.01, false, true, true},
  };
  for (const Case& c : cases) {
    state_ = OwnOrdersState{};
    safety_.kill_cancelled_ids.clear();
    NhOwnOrder o = order("o1", "acct.rig1", 0.001, c.available);
    o.end_time = c.end_time;
    apply({o}, 1000);
    if (c.cancelled_by_zorv) state_.cancelled_ids.push_back("o1");
    if (c.cancelled_by_kill_switch) safety_.kill_cancelled_ids.push_back("o1");
    auto n = apply({}, 1020);
    if (c.ended_at_once) {
      EXPECT_EQ(kinds(n), (std::vector<std::string>{"ended-o1"})) << c.name;
      EXPECT_TRUE(state_.own.empty()) << c.name;
      EXPECT_TRUE(state_.cancelled_ids.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(n.empty()) << c.name;
    ASSERT_EQ(state_.own.size(), 1u) << c.name;
    EXPECT_EQ(state_.own[0].missing_since, 1020) << c.name;
    // Listed again: confirmed, and a later absence counts from its own first read.
    EXPECT_TRUE(apply({o}, 1300).empty()) << c.name;
    EXPECT_FALSE(has_unconfirmed_order(state_)) << c.name;
    EXPECT_TRUE(apply({}, 1310).empty()) << c.name;
    EXPECT_TRUE(apply({}, 1909).empty()) << c.name;
    EXPECT_FALSE(state_.own[0].missing_too_long()) << c.name;
    // Good reads spanning ten minutes: due for its cancel, still kept.
    EXPECT_TRUE(apply({}, 1910).empty()) << c.name;
    ASSERT_EQ(state_.own.size(), 1u) << c.name;
    EXPECT_TRUE(state_.own[0].missing_too_long()) << c.name;
  }
}

TEST_F(OwnOrdersApply, AnOrderMissingFromTheListIsNeverTakenForTheDipOrder) {
  apply({order("main-1", "acct.rig1", 0.001, 0.05)}, 1000);
  // The main order drops out and another of the program's orders shows: with one listed order
  // under a limit of one, nothing is adopted.
  auto n = apply({order("new-2", "acct.rig2", 0.001, 0.01)}, 1020);
  EXPECT_TRUE(n.empty());
  ASSERT_EQ(state_.own.size(), 2u);
  EXPECT_FALSE(state_.dip_order_id);
  EXPECT_TRUE(brain_.snipe_id.empty());
  EXPECT_TRUE(apply({order("new-2", "acct.rig2", 0.001, 0.01)}, 2000).empty());
  EXPECT_FALSE(state_.dip_order_id);
  // A stored dip id that names the missing order is not taken back either.
  brain_.snipe_id = "main-1";
  apply({order("new-2", "acct.rig2", 0.001, 0.01)}, 2020);
  EXPECT_FALSE(state_.dip_order_id);
}

TEST(OwnOrdersRule, AnIdThatIsNotPlainIsNeverTheProgramsOrder) {
  const WorkerNaming rig = worker_prefix_of("acct.rig7");
  for (const char* id : {"a/b", "../x", "id?x=1", "a b", "", "id\n"}) {
    NhOwnOrder o = order(id, "acct.rig1");
    EXPECT_FALSE(is_own_order(o, {id}, rig, "")) << id;
  }
  EXPECT_TRUE(is_own_order(order("ok-Id-9", "acct.rig1"), {}, rig, ""));
}

TEST_F(OwnOrdersApply, DipAdoptionAndCurrentBid) {
  auto n = apply({order("o1", "acct.rig1", 0.001, 0.05, 0.40),
                  order("o2", "acct.rig2", 0.001, 0.01, 0.41),
                  order("o3", "acct.rig3", 0.001, 0.01, 0.42)});
  ASSERT_EQ(kinds(n), (std::vector<std::string>{"dip-adopted"}));
  EXPECT_EQ(n[0].text,
            "order o2 treated as the dip order again (found after a restart) - it closes 30 min "
            "after the profit window");
  EXPECT_EQ(state_.dip_order_id, "o2");
  EXPECT_EQ(brain_.snipe_id, "o2");
  EXPECT_EQ(state_.current_bid, 0.40);
  EXPECT_EQ(main_order(state_)->id, "o1");

  // After a restart the stored snipe id is taken back without a notice.
  OwnOrdersState fresh;
  state_ = fresh;
  brain_.snipe_id = "o3";
  EXPECT_TRUE(
      kinds(apply({order("o3", "acct.rig3", 0.001, 0.5, 0.42), order("o1", "acct.rig1")})).empty());
  EXPECT_EQ(state_.dip_order_id, "o3");
  EXPECT_EQ(state_.current_bid, 0.45);
}

TEST_F(OwnOrdersApply, ChangeTimePaidAndPlacedWarnings) {
  safety_.placed_read_warning = "zorv_nh_placed.json could not be read (x)";
  safety_.placed.orders = {"p1"};
  NhOwnOrder placed = order("p1", "hand.made");
  placed.payed_amount = 0.001;
  auto n = apply({placed}, 500);
  ASSERT_EQ(kinds(n), (std::vector<std::string>{"placed-unreadable"}));
  EXPECT_EQ(n[0].text,
            "zorv_nh_placed.json could not be read (x) - ZORV now knows its NiceHash orders by "
            "their worker names (account.rigN) only");
  EXPECT_FALSE(safety_.placed_read_warning);
  EXPECT_EQ(brain_.own_orders_changed_at, 500);
  EXPECT_DOUBLE_EQ(brain_.verified.paid, 0.001);
  EXPECT_TRUE(apply({placed}, 600).empty());
  EXPECT_EQ(brain_.own_orders_changed_at, 500);  // same limit: no change
  placed.limit = 0.002;
  apply({placed}, 700);
  EXPECT_EQ(brain_.own_orders_changed_at, 700);
}

TEST(OwnOrdersQuery, Form) {
  EXPECT_EQ(my_orders_query(1700000000123),
            "ts=1700000000123&op=LE&limit=100&status=ACTIVE&algorithm=SHA256ASICBOOST");
}

// While the kill switch is tripped an ended order is not followed by a new one: the notice says
// what the operator must do instead of promising an order.
TEST(EndedOrderText, SaysWhatHappensNext) {
  EXPECT_EQ(ended_order_text("sbx-order-2", false, 206000),
            "order sbx-order-2 ended (expired, used up or cancelled) - unspent sats return to the "
            "wallet; a new order starts automatically once the wallet has 206,000 sats");
  EXPECT_EQ(ended_order_text("sbx-order-2", true, 206000),
            "order sbx-order-2 ended (expired, used up or cancelled) - unspent sats return to the "
            "wallet; the kill switch is tripped, so no new order starts until you delete "
            "zorv_KILLED.flag and restart ZORV");
}

}  // namespace
}  // namespace zorv
