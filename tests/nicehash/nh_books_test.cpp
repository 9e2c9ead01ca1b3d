#include "nicehash/nh_books.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::ScopedChdir;
using test::TempDir;
using test::write_text;

constexpr int64_t kNow = 1767225600;  // 2026-01-01 00:00 UTC
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

BooksOrder entry(std::optional<int64_t> put_in, int64_t payed, int64_t available,
                 std::optional<int64_t> closed_at = {}, std::optional<int64_t> refund = {},
                 bool measured = false) {
  BooksOrder e;
  e.id = "order-1";
  e.put_in = put_in;
  e.payed = payed;
  e.available = available;
  e.closed_at = closed_at;
  e.refund = refund;
  e.measured = measured;
  return e;
}

TEST(NhBooksFigures, FeeCostAndStatusTable) {
  struct FeeCase {
    int64_t payed, fee;
  };
  const FeeCase fees[] = {{0, 1000},
                          {33, 1000},
                          {34, 1001},
                          {99, 1002},
                          {12345, 1370},
                          {-150, 996},
                          {100'000'000, 3'001'000}};
  for (const auto& c : fees) EXPECT_EQ(nh_fee_sats(c.payed), c.fee) << c.payed;

  struct CostCase {
    const char* name;
    BooksOrder e;
    int64_t cost;
    const char* status;
  };
  const CostCase cases[] = {
      {"running, put-in known: spent so far", entry(100000, 58000, 40000), 60000, "running"},
      {"running, capped by payed plus fee", entry(100000, 50000, 0), 52500, "running"},
      {"running, never below payed", entry(10000, 50000, 0), 50000, "running"},
      {"unknown put-in", entry({}, 12345, 0, kNow), 13715, "closed, waiting for the refund"},
      {"measured refund", entry(100000, 60000, 0, kNow, 35000, true), 65000,
       "settled, measured from the wallet"},
      {"estimated refund", entry(100000, 60000, 0, kNow, 35000, false), 65000,
       "settled, estimated from NiceHash's published fees"},
      {"refund above put-in", entry(1000, 0, 0, kNow, 5000, true), 0,
       "settled, measured from the wallet"},
      {"measured but unknown put-in", entry({}, 100, 0, kNow, 7, true), 1103,
       "settled, estimated from NiceHash's published fees"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_cost_sats(c.e), c.cost) << c.name;
    EXPECT_EQ(books_status_text(c.e), c.status) << c.name;
  }
}

TEST(NhBooksFigures, WalletBtcToSats) {
  struct Case {
    double btc;
    int64_t sats;
  };
  const Case cases[] = {{0.00012345, 12345},
                        {1.5, 150'000'000},
                        {0, 0},
                        {-0.1, 0},
                        {kNaN, 0},
                        {21'000'000, 0},
                        {20'999'999.5, 2'099'999'950'000'000},
                        {0.000000016, 2}};
  for (const auto& c : cases) EXPECT_EQ(positive_sats_rounded(c.btc), c.sats) << c.btc;
}

TEST(NhBooksWallet, MeasuredRefundSettlesOneOrder) {
  NiceHashBooks b;
  note_wallet_balance(b, kNow, 1'000'000);
  note_put_in(b, "0b5e7c3a-aaaa-4bbb-8ccc-000000000001", 100000, true);
  note_wallet_balance(b, kNow + 10, 900'000);  // the put-in is not a rise
  EXPECT_FALSE(b.pending_rise);

  const std::string id = "0b5e7c3a-aaaa-4bbb-8ccc-000000000001";
  settle_nh_books(b, kNow + 20, {{id, 60000, 40000}});
  ASSERT_EQ(b.orders.size(), 1u);
  EXPECT_EQ(b.orders[0].payed, 60000);
  settle_nh_books(b, kNow + 30, {});
  ASSERT_EQ(b.orders.size(), 1u);
  EXPECT_EQ(b.orders[0].closed_at, kNow + 30);
  EXPECT_TRUE(b.settled_queue.empty());

  note_wallet_balance(b, kNow + 40, 935'000);
  ASSERT_TRUE(b.pending_rise);
  EXPECT_EQ(b.pending_rise->sats, 35000);
  settle_nh_books(b, kNow + 50, {});
  EXPECT_TRUE(b.orders.empty());
  EXPECT_FALSE(b.pending_rise);
  EXPECT_EQ(b.unattributed_rise, 0);
  EXPECT_EQ(b.settled, 65000);
  EXPECT_EQ(b.settled_payed, 60000);
  EXPECT_EQ(b.settled_orders, 1);

  const auto record = take_settled_record(b);
  ASSERT_TRUE(record);
  EXPECT_FALSE(take_settled_record(b));
  EXPECT_EQ(record->order, id);
  EXPECT_EQ(record->cost_sats, 65000);
  EXPECT_EQ(record->fee_sats, 5000);
  EXPECT_EQ(record->fee_share_pct_x10, 77);
  EXPECT_EQ(record->status, "settled, measured from the wallet");
  EXPECT_EQ(record->message,
            "NiceHash order 0b5e7c3a settled: 65,000 sats left the wallet for it (60,000 for "
            "hash, 5,000 in fees, 7.7% of the cost), settled, measured from the wallet");
  EXPECT_EQ(write_json(record->fields()),
            R"({"cost_sats":65000,"fee_sats":5000,"fee_share_pct_x10":77,)"
            R"("message":"NiceHash order 0b5e7c3a settled: 65,000 sats left the wallet for it )"
            R"((60,000 for hash, 5,000 in fees, 7.7% of the cost), settled, measured from the )"
            R"(wallet","order":"0b5e7c3a-aaaa-4bbb-8ccc-000000000001","payed_sats":60000,)"
            R"("put_in_sats":100000,"refund_sats":35000,)"
            R"("status":"settled, measured from the wallet","venue":"nicehash"})");
}

TEST(NhBooksWallet, OneRiseSharedByTwoClosedOrders) {
  struct Case {
    const char* name;
    int64_t rise;
    int64_t refund_a, refund_b, unattributed;
  };
  // A: estimate 100000 - 50000 - 2500 = 47500; B: 50000 - 20000 - 1600 = 28400.
  const Case cases[] = {
      {"enough for both estimates", 90000, 47500, 28400, 14100},
      {"rest goes to the second", 60000, 47500, 12500, 0},
      {"smaller than the first estimate", 30000, 30000, 0, 0},
  };
  for (const auto& c : cases) {
    NiceHashBooks b;
    note_put_in(b, "A", 100000, true);
    note_put_in(b, "B", 50000, true);
    settle_nh_books(b, kNow, {{"A", 50000, 50000}, {"B", 20000, 30000}});
    note_wallet_balance(b, kNow, 0);
    settle_nh_books(b, kNow + 1, {});
    note_wallet_balance(b, kNow + 2, c.rise);
    settle_nh_books(b, kNow + 3, {});
    ASSERT_EQ(b.settled_queue.size(), 2u) << c.name;
    const auto a = *take_settled_record(b);
    const auto second = *take_settled_record(b);
    EXPECT_EQ(a.order, "A") << c.name;
    EXPECT_EQ(a.refund_sats, c.refund_a) << c.name;
    EXPECT_EQ(second.refund_sats, c.refund_b) << c.name;
    EXPECT_EQ(a.status, "settled, estimated from NiceHash's published fees") << c.name;
    EXPECT_EQ(second.cost_sats, 50000 - c.refund_b) << c.name;
    EXPECT_EQ(take_unattributed_rise(b), c.unattributed) << c.name;
    EXPECT_EQ(b.unattributed_rise, 0) << c.name;
    EXPECT_EQ(b.settled, 150000 - c.refund_a - c.refund_b) << c.name;
  }
}

TEST(NhBooksWallet, RiseWithoutWaitingOrderIsUnattributed) {
  NiceHashBooks empty;
  note_wallet_balance(empty, kNow, 1000);
  note_wallet_balance(empty, kNow + 1, 1500);
  note_wallet_balance(empty, kNow + 2, 1700);  // rises add up until handed out
  settle_nh_books(empty, kNow + 3, {});
  EXPECT_EQ(empty.unattributed_rise, 700);

  NiceHashBooks running;
  note_put_in(running, "A", 5000, true);
  note_wallet_balance(running, kNow, 1000);
  note_wallet_balance(running, kNow + 1, 1250);
  settle_nh_books(running, kNow + 2, {{"A", 0, 5000}});
  EXPECT_EQ(running.unattributed_rise, 250);
  EXPECT_FALSE(running.orders[0].refund);

  NiceHashBooks fall;
  note_wallet_balance(fall, kNow, 1000);
  note_wallet_balance(fall, kNow + 1, 400);
  EXPECT_FALSE(fall.pending_rise);
}

TEST(NhBooksWallet, ClosedOrderWithoutRiseSettlesByEstimateAfter30Minutes) {
  struct Case {
    const char* name;
    std::optional<int64_t> put_in;
    int64_t refund, cost;
    std::optional<int64_t> share;
    const char* message;
  };
  const Case cases[] = {
      {"known put-in", 100000, 47500, 52500, 48,
       "NiceHash order order-waits settled: 52,500 sats left the wallet for it (50,000 for "
       "hash, 2,500 in fees, 4.8% of the cost), settled, estimated from NiceHash's published "
       "fees"},
      {"unknown put-in", std::nullopt, 0, 52500, 48,
       "NiceHash order order-waits settled: 52,500 sats left the wallet for it (50,000 for "
       "hash, 2,500 in fees, 4.8% of the cost), settled, estimated from NiceHash's published "
       "fees"},
  };
  for (const auto& c : cases) {
    NiceHashBooks b;
    if (c.put_in) note_put_in(b, "order-waits", *c.put_in, true);
    settle_nh_books(b, kNow, {{"order-waits", 50000, 50000}});
    settle_nh_books(b, kNow + 1, {});
    settle_nh_books(b, kNow + 1 + 1799, {});
    EXPECT_TRUE(b.settled_queue.empty()) << c.name;
    settle_nh_books(b, kNow + 1 + 1800, {});
    ASSERT_EQ(b.settled_queue.size(), 1u) << c.name;
    const auto r = *take_settled_record(b);
    EXPECT_EQ(r.put_in_sats, c.put_in) << c.name;
    EXPECT_EQ(r.refund_sats, c.refund) << c.name;
    EXPECT_EQ(r.cost_sats, c.cost) << c.name;
    EXPECT_EQ(r.fee_share_pct_x10, c.share) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_TRUE(b.orders.empty()) << c.name;
  }
}

TEST(NhBooksWallet, NothingCostGivesNoFeeShare) {
  NiceHashBooks b;
  note_wallet_balance(b, kNow, 0);
  note_put_in(b, "free", 5000, true);
  settle_nh_books(b, kNow, {{"free", 0, 5000}});
  settle_nh_books(b, kNow + 1, {});
  note_wallet_balance(b, kNow + 2, 0);  // the whole put-in came back
  settle_nh_books(b, kNow + 3, {});
  const auto r = take_settled_record(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cost_sats, 0);
  EXPECT_EQ(r->refund_sats, 5000);
  EXPECT_FALSE(r->fee_share_pct_x10);
  EXPECT_EQ(r->message,
            "NiceHash order free settled: 0 sats left the wallet for it (0 for hash, 0 in fees, "
            "), settled, measured from the wallet");
  EXPECT_TRUE(r->fields()["fee_share_pct_x10"].is_null());
}

TEST(NhBooksWallet, ShortIdCutsByCharacters) {
  NiceHashBooks b;
  const std::string id = "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4xyz";
  settle_nh_books(b, kNow, {{id, 0, 0}});
  settle_nh_books(b, kNow + 1, {});
  settle_nh_books(b, kNow + 1801, {});
  const auto r = take_settled_record(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message.substr(0, 31), "NiceHash order " + id.substr(0, 16));
  EXPECT_EQ(r->message[31], ' ');
}

TEST(NhBooksOrders, TopUpsAndEmptyLiveList) {
  NiceHashBooks b;
  note_put_in(b, "seen-first", 700, false);  // an order this program did not create
  EXPECT_FALSE(b.orders[0].put_in);
  note_put_in(b, "mine", 1000, true);
  note_put_in(b, "mine", 500, false);
  EXPECT_EQ(b.orders[1].put_in, 1500);
  EXPECT_EQ(b.put_in_since_reading, 2200);
  EXPECT_TRUE(b.dirty);

  settle_nh_books(b, kNow, {{"mine", 10, 20}});
  EXPECT_EQ(b.orders[0].closed_at, kNow);
  EXPECT_FALSE(b.orders[1].closed_at);
  settle_nh_books(b, kNow + 5, {});
  EXPECT_EQ(b.orders[0].closed_at, kNow);  // first missing time kept
  EXPECT_EQ(b.orders[1].closed_at, kNow + 5);
}

TEST(NhBooksOrders, AtMost64EntriesRemain) {
  NiceHashBooks b;
  std::vector<BooksLiveOrder> live;
  for (int i = 0; i < 70; ++i) live.push_back({"order-" + std::to_string(i), i, 0});
  settle_nh_books(b, kNow, live);
  ASSERT_EQ(b.orders.size(), 64u);
  EXPECT_EQ(b.orders.front().id, "order-6");
  EXPECT_EQ(b.orders.back().id, "order-69");
}

TEST(NhBooksOrders, SpentAndBoughtFigures) {
  NiceHashBooks b;
  b.settled = 100000;
  b.settled_payed = 90000;
  b.settled_orders = 2;
  b.orders.push_back(entry(100000, 58000, 40000));  // cost 60000
  b.orders.push_back(entry({}, 1000, 0));           // cost 2030
  EXPECT_EQ(nh_books_spent_sats(b), 162030);
  EXPECT_EQ(nh_books_bought_sats(b), 162030 - 4000);
  b.settled_payed = 150000;
  EXPECT_EQ(nh_books_bought_sats(b), 209000);
}

TEST(NhBooksSeed, FirstRunBaselineOnce) {
  NiceHashBooks b;
  const std::map<std::string, double> seen = {
      {"old-1", 0.00012345},   // 12344.999... sats is taken as 12345
      {"old-2", 0.000123455},  // half a sat rounds down
      {"live", 1.0},          {"bad", kNaN}, {"huge", 30'000'000},
  };
  seed_nh_books(b, seen, {{"live", 100, 0}});
  EXPECT_TRUE(b.started);
  EXPECT_TRUE(b.dirty);
  EXPECT_EQ(b.settled_payed, 12345 + 12345);
  EXPECT_EQ(b.settled, 2 * (12345 + 1370));
  EXPECT_EQ(b.settled_orders, 2);
  EXPECT_TRUE(b.orders.empty());

  seed_nh_books(b, {{"another", 1.0}}, {});
  EXPECT_EQ(b.settled_orders, 2);

  NiceHashBooks nothing;
  seed_nh_books(nothing, {}, {});
  EXPECT_TRUE(nothing.started);
  EXPECT_TRUE(nothing.dirty);
}

class NhBooksFile : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
};

TEST_F(NhBooksFile, SaveWritesCompactSortedAndLoadsBack) {
  NiceHashBooks b;
  b.settled = 65000;
  b.settled_payed = 60000;
  b.settled_orders = 1;
  b.started = true;
  b.orders.push_back(entry(100000, 50000, 40000, kNow, {}, false));
  BooksOrder second = entry({}, 7, 8);
  second.id = "x\"y";
  second.refund = 3;
  second.measured = true;
  b.orders.push_back(second);
  b.dirty = true;
  b.unattributed_rise = 5;
  note_wallet_balance(b, kNow, 1000);

  ASSERT_TRUE(save_nh_books(b));
  EXPECT_FALSE(b.dirty);
  EXPECT_FALSE(file_exists("zorv_nh_books.json.tmp"));
  EXPECT_EQ(read_text("zorv_nh_books.json"),
            R"({"orders":[{"available":40000,"closed_at":1767225600,"id":"order-1",)"
            R"("measured":false,"payed":50000,"put_in":100000,"refund":null},)"
            R"({"available":8,"closed_at":null,"id":"x\"y","measured":true,"payed":7,)"
            R"("put_in":null,"refund":3}],"settled":65000,"settled_orders":1,)"
            R"("settled_payed":60000,"started":true})");

  const NiceHashBooks back = load_nh_books();
  EXPECT_FALSE(back.dirty);
  EXPECT_FALSE(back.last_wallet);
  EXPECT_EQ(back.unattributed_rise, 0);
  EXPECT_EQ(back.settled, 65000);
  EXPECT_EQ(back.settled_payed, 60000);
  EXPECT_EQ(back.settled_orders, 1);
  EXPECT_TRUE(back.started);
  ASSERT_EQ(back.orders.size(), 2u);
  EXPECT_EQ(back.orders[0].put_in, 100000);
  EXPECT_EQ(back.orders[0].closed_at, kNow);
  EXPECT_FALSE(back.orders[0].refund);
  EXPECT_EQ(back.orders[1].id, "x\"y");
  EXPECT_FALSE(back.orders[1].put_in);
  EXPECT_EQ(back.orders[1].refund, 3);
  EXPECT_TRUE(back.orders[1].measured);

  // Clean books are not written again.
  ASSERT_TRUE(remove_file("zorv_nh_books.json"));
  EXPECT_TRUE(save_nh_books(b));
  EXPECT_FALSE(file_exists("zorv_nh_books.json"));
}

TEST_F(NhBooksFile, FailedSaveStaysDirty) {
  NiceHashBooks b;
  note_put_in(b, "A", 1, true);
  ASSERT_EQ(::mkdir("zorv_nh_books.json.tmp", 0755), 0);
  EXPECT_FALSE(save_nh_books(b));
  EXPECT_TRUE(b.dirty);
  ASSERT_EQ(::rmdir("zorv_nh_books.json.tmp"), 0);
  EXPECT_TRUE(save_nh_books(b));
  EXPECT_FALSE(b.dirty);
  EXPECT_EQ(load_nh_books().orders.size(), 1u);
}

TEST_F(NhBooksFile, LoadTable) {
  const std::string good_order =
      R"({"available":2,"closed_at":null,"id":"ok","measured":false,"payed":1,"put_in":null,)"
      R"("refund":null})";
  std::string hundred = R"({"settled":0,"orders":[)";
  for (int i = 0; i < 100; ++i) {
    if (i) hundred += ",";
    hundred += R"({"available":0,"id":"o)" + std::to_string(i) + R"(","payed":0})";
  }
  hundred += "]}";
  const std::string id80(80, 'a');
  const std::string id81(81, 'a');

  struct Case {
    const char* name;
    std::optional<std::string> file;
    int64_t settled;
    size_t orders;
    bool started = false;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, 0, 0},
      {"not JSON", "{", 0, 0},
      {"settled missing", R"({"orders":[)" + good_order + R"(],"started":true})", 0, 0},
      {"settled in fraction form", R"({"settled":5.0,"started":true})", 0, 0},
      {"settled negative", R"({"settled":-1,"started":true})", 0, 0},
      {"settled above 21 million BTC", R"({"settled":2100000000000001,"started":true})", 0, 0},
      {"settled at 21 million BTC", R"({"settled":2100000000000000,"started":true})",
       2'100'000'000'000'000, 0, true},
      {"started not a boolean", R"({"settled":7,"started":1})", 7, 0},
      {"orders not an array", R"({"settled":7,"orders":{}})", 7, 0},
      {"first 64 of 100", hundred, 0, 64},
      {"ids of 80 and 81 bytes",
       R"({"settled":1,"orders":[{"available":0,"id":")" + id80 + R"(","payed":0},)" +
           R"({"available":0,"id":")" + id81 + R"(","payed":0}]})",
       1, 1},
      {"bad elements skipped",
       R"({"settled":1,"orders":[{"available":0,"id":"","payed":0},)"
       R"({"available":0,"id":"a","payed":1.0},{"available":-1,"id":"b","payed":0},)"
       R"({"id":"c","payed":0},{"available":0,"id":7,"payed":0},"text",)" +
           good_order + "]}",
       1, 1},
  };
  for (const auto& c : cases) {
    (void)remove_file("zorv_nh_books.json");
    if (c.file) write_text("zorv_nh_books.json", *c.file);
    const NiceHashBooks b = load_nh_books();
    EXPECT_EQ(b.settled, c.settled) << c.name;
    EXPECT_EQ(b.orders.size(), c.orders) << c.name;
    EXPECT_EQ(b.started, c.started) << c.name;
    EXPECT_FALSE(b.dirty) << c.name;
  }
}

TEST_F(NhBooksFile, LoadFieldDefaults) {
  write_text("zorv_nh_books.json",
             R"({"settled":10,"settled_payed":2100000000000001,"settled_orders":1000000,)"
             R"("orders":[{"available":3,"closed_at":0,"id":"a","measured":"true","payed":2,)"
             R"("put_in":1e3,"refund":-4},{"available":3,"closed_at":17,"id":"b",)"
             R"("measured":true,"payed":2,"put_in":1000,"refund":4}]})");
  const NiceHashBooks b = load_nh_books();
  EXPECT_EQ(b.settled, 10);
  EXPECT_EQ(b.settled_payed, 0);
  EXPECT_EQ(b.settled_orders, 0);
  ASSERT_EQ(b.orders.size(), 2u);
  EXPECT_FALSE(b.orders[0].closed_at);
  EXPECT_FALSE(b.orders[0].measured);
  EXPECT_FALSE(b.orders[0].put_in);
  EXPECT_FALSE(b.orders[0].refund);
  EXPECT_EQ(b.orders[1].closed_at, 17);
  EXPECT_TRUE(b.orders[1].measured);
  EXPECT_EQ(b.orders[1].put_in, 1000);
  EXPECT_EQ(b.orders[1].refund, 4);
}

}  // namespace
}  // namespace zorv
