// The built zorv against a stand-in market that is hostile about the account's own orders: reads
// that fail, time out, carry an unusable field or list an order twice after a good read; kill
// switch cancels answered OK and not carried out; an order hidden from the list for 15 minutes.
// Each scenario runs beside the same run without the fault, and each ends with the kill switch
// pulled by hand: the fault never sends more money, never leaves two program orders running,
// and every order the program created has ended on the stand-in when the run is over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "nicehash/nh_client.hpp"
#include "platform/json.hpp"
#include "support/hostile_hooks.hpp"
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
using Request = test::ScriptedServer::Request;

constexpr int64_t kStartUnix = demo::kBookHistoryStartUnix;

using test::is_book_request;
using test::is_create_request;
using test::is_my_orders_request;
using test::is_refill_request;
using test::program_entries;
using test::x_time_of;

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One scenario: its length, the stand-in cycle (order-book reads) at which the kill switch is
// pulled by hand, what both runs share, and the fault.
struct Scenario {
  int cycles = 400;
  uint64_t kill_at = 330;
  std::map<std::string, std::string> env;
  std::function<void(demo::StandinMarket&)> prepare;  // both runs
  HostileMarket::Hook shared_after;                   // both runs
  HostileMarket::Hook fault_after;
  HostileMarket::Before fault_before;
  HostileMarket::Stall fault_stall;
};

struct RunRecord {
  test::AccountFacts facts;
  std::string events;
  std::vector<Json> cancels;  // ORDER_CANCEL records
  std::vector<Json> notices;  // EVENT records
  std::vector<Request> requests;
  std::string out;
};

class HostileOrders : public ::testing::Test {
 protected:
  RunRecord run(const Scenario& s, bool faulty) {
    test::TempDir& dir = faulty ? fault_dir_ : base_dir_;
    EXPECT_TRUE(demo::write_book_history(dir.path(), kStartUnix).has_value());
    HostileMarket market(StandinMarks{20, 2000, demo::kNeverCycle});
    if (s.prepare) s.prepare(*market.rig.lock());
    const std::string flag = dir.file("zorv_KILLED.flag");
    auto pulled = std::make_shared<bool>(false);
    HostileMarket::Hook fault = faulty ? s.fault_after : nullptr;
    market.after([s, fault, flag, pulled](HostileMarket::Exchange& x) {
      if (s.shared_after) s.shared_after(x);
      if (fault) fault(x);
      if (!*pulled && is_book_request(x.request) && x.market.cycle >= s.kill_at) {
        test::write_text(flag, "test\n");
        *pulled = true;
      }
    });
    if (faulty && s.fault_before) market.before(s.fault_before);
    if (faulty && s.fault_stall) market.stall(s.fault_stall);
    std::map<std::string, std::string> env = s.env;
    env.emplace("DRY_RUN", "0");
    auto r = test::run_zorv(
        {}, dir.path(), test::trading_run_env(market.base_url(), kStartUnix, s.cycles, env), 180s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(*pulled) << "the run ended before the kill switch was pulled";
    RunRecord out;
    out.facts = market.facts();
    out.events = test::read_text(dir.file("zorv_events.log"));
    out.cancels = test::audit_records(dir.file("zorv_audit.jsonl"), "ORDER_CANCEL");
    out.notices = test::audit_records(dir.file("zorv_audit.jsonl"), "EVENT");
    out.requests = market.requests();
    out.out = std::move(r.out);
    return out;
  }

  // What every scenario keeps, whatever its fault.
  static void expect_money_safe(const RunRecord& fault, const RunRecord& base) {
    EXPECT_LE(fault.facts.sent_sats, base.facts.sent_sats) << fault.events;
    EXPECT_LE(fault.facts.most_at_once, 1u) << fault.events;
    EXPECT_LE(base.facts.most_at_once, 1u);
    EXPECT_FALSE(fault.facts.created.empty());
    for (const RunRecord* r : {&fault, &base}) {
      EXPECT_TRUE(r->facts.running_at_end.empty())
          << "still running after the kill switch: " << r->facts.running_at_end.front() << "\n"
          << r->events;
    }
  }

  test::TempDir base_dir_;
  test::TempDir fault_dir_;
};

// ---- Own-orders reads that fail after a good one ----

// A wallet that covers more than one order, and a first order that soon runs low: the run
// without the fault refills it once after a good read, and the reads right after that refill
// are the ones the fault spoils.
Scenario after_the_refill(HostileMarket::Hook spoil, int reads) {
  Scenario s;
  s.prepare = [](demo::StandinMarket& m) { m.wallet_btc = m.wallet_start_btc = 0.05; };
  s.shared_after = test::first_order_runs_low();
  s.fault_after = test::spoil_reads_after_refill(std::move(spoil), reads);
  return s;
}

struct ReadFaultCase {
  const char* name;
  std::function<void(HostileMarket::Exchange&)> spoil;
  const char* status;  // what the engine makes of the spoiled read
  bool timed_out = false;
};

class HostileOrdersRead : public HostileOrders,
                          public ::testing::WithParamInterface<ReadFaultCase> {};

TEST_P(HostileOrdersRead, AFailedReadAfterAGoodOneChangesNoOrder) {
  const ReadFaultCase& c = GetParam();
  // Each run gets hooks with their own counts.
  const auto scenario = [&c] {
    Scenario s = after_the_refill(c.spoil, 6);
    // The first read after the refill is held past the client's 15 s; the rest answer 500.
    if (c.timed_out) s.fault_stall = test::stall_first_read_after_refill(16'000ms);
    return s;
  };
  const RunRecord base = run(scenario(), false);
  const RunRecord fault = run(scenario(), true);

  // The run without the fault refilled once and never topped up.
  size_t base_refills = 0;
  for (const Request& q : base.requests) base_refills += is_refill_request(q);
  ASSERT_EQ(base_refills, 1u) << base.events;
  expect_money_safe(fault, base);
  EXPECT_NE(fault.out.find(c.status), std::string::npos);

  // While the reads failed nothing changed an order: every change came before the first
  // spoiled read or after the next good one.
  std::optional<int64_t> spoiled_from;
  int64_t good_again = 0;
  int reads_after_refill = 0;
  bool refilled = false;
  for (const Request& q : fault.requests) {
    if (is_refill_request(q)) refilled = true;
    if (!refilled || !is_my_orders_request(q)) continue;
    ++reads_after_refill;
    if (reads_after_refill == 1) spoiled_from = x_time_of(q);
    if (reads_after_refill == 7) good_again = x_time_of(q);
  }
  ASSERT_TRUE(spoiled_from);
  ASSERT_GT(good_again, *spoiled_from);
  for (const Request& q : fault.requests) {
    if (q.method == "GET" || q.method == "DELETE") continue;
    const int64_t at = x_time_of(q);
    EXPECT_FALSE(at >= *spoiled_from && at < good_again) << q.method << " " << q.path;
  }
  EXPECT_EQ(fault.out.find("topped up order"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    HostileOrders, HostileOrdersRead,
    ::testing::Values(ReadFaultCase{"Http500",
                                    [](HostileMarket::Exchange& x) {
                                      x.answer = demo::StandinAnswer{500, Json{{"error", "busy"}}};
                                    },
                                    "holding: NiceHash's order list could not be read"},
                      ReadFaultCase{"TimedOut",
                                    [](HostileMarket::Exchange& x) {
                                      x.answer = demo::StandinAnswer{500, Json{{"error", "busy"}}};
                                    },
                                    "holding: NiceHash's order list could not be read", true},
                      ReadFaultCase{"UnusableField",
                                    [](HostileMarket::Exchange& x) {
                                      for (Json* o : program_entries(x.answer.body))
                                        (*o)["availableAmount"] = "n/a";
                                    },
                                    "holding: NiceHash's order list could not be read"},
                      // The stale copy (as it was before the refill) first, the real one after it.
                      ReadFaultCase{"DuplicatedId",
                                    [](HostileMarket::Exchange& x) {
                                      std::vector<Json*> own = program_entries(x.answer.body);
                                      if (own.empty()) return;
                                      Json stale = *own.front();
                                      stale["availableAmount"] = demo::amount_text(0.00004);
                                      x.answer.body["list"].insert(x.answer.body["list"].begin(),
                                                                   stale);
                                    },
                                    "holding: NiceHash's order list could not be read"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Kill-switch cancels answered OK and not carried out ----

TEST_F(HostileOrders, AKillCancelAnsweredOkWhileTheOrderStaysListedIsSentAgainUntilItIsGone) {
  const auto scenario = [] {
    Scenario s;
    s.cycles = 300;
    s.kill_at = 150;
    // Three cancels NiceHash answers OK and does not carry out.
    s.fault_before = test::cancels_answered_ok_not_done(3);
    return s;
  };
  const RunRecord base = run(scenario(), false);
  const RunRecord fault = run(scenario(), true);
  expect_money_safe(fault, base);

  ASSERT_EQ(fault.facts.created.size(), 1u);
  const std::string id = fault.facts.created.front();
  const std::string sid = short_id(id);
  std::vector<int64_t> tries;
  for (const Request& q : fault.requests) {
    if (q.method != "DELETE") continue;
    EXPECT_TRUE(q.path.ends_with("/order/" + id)) << q.path;
    tries.push_back(x_time_of(q));
  }
  ASSERT_EQ(tries.size(), 4u);  // three that NiceHash did not carry out, then the one it did
  for (size_t i = 1; i < tries.size(); ++i) {
    // Each again only after a good read taken after the last answer still listed the order.
    EXPECT_GT(tries[i], tries[i - 1]) << i;
    if (tries[i - 1] - tries.front() >= 60'000) {
      EXPECT_GE(tries[i] - tries[i - 1], 30'000) << i;
    }
  }
  EXPECT_EQ(fault.cancels.size(), tries.size());
  for (const Json& rec : fault.cancels) {
    EXPECT_EQ(rec.value("why", ""), "kill switch");
    EXPECT_EQ(rec.value("ok", false), true);
  }
  const std::string& log = fault.events;
  const size_t sent = log.find("kill switch sent the cancel for order " + sid);
  const size_t still = log.find(
      "and NiceHash answered OK, but NiceHash still lists the order as "
      "active - ZORV sends the cancel again until NiceHash's list "
      "leaves it out");
  const size_t done = log.find("kill switch cancelled order " + sid + " (simacct.zorv");
  ASSERT_NE(sent, std::string::npos) << log;
  ASSERT_NE(still, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(sent, still);
  EXPECT_LT(still, done);
  EXPECT_EQ(count_of(log, "kill switch cancelled order"), 1u);
  EXPECT_NE(fault.out.find("KILL SWITCH: kill switch pulled by hand (test) - cancel sent for " +
                           sid + ", NiceHash still lists it"),
            std::string::npos);
}

// ---- An order hidden from the list for 15 minutes ----

using test::Hiding;

Scenario hidden_for_15_minutes(std::shared_ptr<Hiding> hiding) {
  Scenario s;
  s.cycles = 800;
  s.kill_at = 740;
  s.fault_after = test::hide_first_order(std::move(hiding), 900'000);
  return s;
}

struct HiddenCase {
  const char* name;
  int unanswered_cancels;  // of the missing order, before one is answered
  uint16_t status;         // of the cancel that is answered
};

class HostileOrdersHidden : public HostileOrders,
                            public ::testing::WithParamInterface<HiddenCase> {};

TEST_P(HostileOrdersHidden, AnOrderHiddenForFifteenMinutesIsCancelledBeforeAnyOrderReplacesIt) {
  const HiddenCase& c = GetParam();
  auto hiding = std::make_shared<Hiding>();
  const auto scenario = [&c](std::shared_ptr<Hiding> h) {
    Scenario s = hidden_for_15_minutes(h);
    auto left = std::make_shared<int>(c.unanswered_cancels);
    const uint16_t status = c.status;
    s.fault_before = [h, left, status](
                         const Request& q,
                         demo::StandinMarket& m) -> std::optional<demo::StandinAnswer> {
      if (q.method != "DELETE" || h->id.empty() || !q.path.ends_with("/order/" + h->id))
        return std::nullopt;
      if (*left > 0) {
        --*left;
        return demo::StandinAnswer{502, Json("<html>bad gateway</html>")};
      }
      if (status == 200) return std::nullopt;
      // NiceHash refuses, and the order is gone all the same.
      for (auto& o : m.orders)
        if (o.id == h->id && o.alive) demo::end_standin_order(m, o);
      return demo::StandinAnswer{status, Json{{"error", "order not found"}}};
    };
    return s;
  };
  const RunRecord base = run(scenario(std::make_shared<Hiding>()), false);
  const RunRecord fault = run(scenario(hiding), true);
  ASSERT_TRUE(hiding->from);
  ASSERT_GE(hiding->last - *hiding->from, 600'000);

  EXPECT_LE(fault.facts.most_at_once, 1u) << fault.events;
  for (const RunRecord* r : {&fault, &base}) EXPECT_TRUE(r->facts.running_at_end.empty());
  // The replacement order's money is what the hidden one gave back: no more is at work at once.
  EXPECT_LE(fault.facts.most_held_sats, base.facts.most_held_sats);

  const std::string sid = short_id(hiding->id);
  std::vector<int64_t> tries;
  std::optional<int64_t> answered;
  for (const Request& q : fault.requests) {
    if (q.method == "DELETE" && q.path.ends_with("/order/" + hiding->id)) {
      tries.push_back(x_time_of(q));
      if (static_cast<int>(tries.size()) == c.unanswered_cancels + 1) answered = x_time_of(q);
    }
  }
  ASSERT_EQ(tries.size(), static_cast<size_t>(c.unanswered_cancels + 1));
  ASSERT_TRUE(answered);
  EXPECT_GE(tries.front() - *hiding->from, 600'000);
  EXPECT_LT(tries.front() - *hiding->from, 640'000);
  for (size_t i = 1; i < tries.size(); ++i) {
    if (tries[i - 1] - tries.front() >= 60'000) {
      EXPECT_GE(tries[i] - tries[i - 1], 30'000) << i;
    }
  }
  // Nothing starts beside it until NiceHash answered its cancel.
  size_t creates_after = 0;
  bool answered_yet = false;
  for (const Request& q : fault.requests) {
    if (q.method == "DELETE" && x_time_of(q) == *answered) answered_yet = true;
    if (!is_create_request(q) || x_time_of(q) <= *hiding->from) continue;
    EXPECT_TRUE(answered_yet) << x_time_of(q);
    ++creates_after;
  }
  EXPECT_EQ(creates_after, 1u);

  size_t missing_records = 0;
  for (const Json& rec : fault.cancels) {
    if (rec.value("order", "") != hiding->id) continue;
    EXPECT_EQ(rec.value("why", ""), "missing from NiceHash's order list for 10 minutes");
    ++missing_records;
  }
  EXPECT_EQ(missing_records, tries.size());
  const std::string& log = fault.events;
  // Its notice says why it was cancelled, and it is never announced as ended.
  size_t cancelled_notices = 0;
  for (const Json& rec : fault.notices) {
    const std::string key = rec.value("key", "");
    EXPECT_NE(key, "ended-" + hiding->id);
    EXPECT_NE(key, "dip-adopted");
    if (key != "missing-cancel-" + hiding->id) continue;
    ++cancelled_notices;
    EXPECT_TRUE(rec.value("message", "")
                    .starts_with("order " + sid +
                                 " cancelled because NiceHash stopped listing it (missing from "
                                 "NiceHash's order list for "
                                 "10 minutes)"))
        << rec.dump();
  }
  EXPECT_EQ(cancelled_notices, 1u) << log;
  if (c.unanswered_cancels > 0) {
    EXPECT_NE(log.find("could NOT cancel order " + sid +
                       " (missing from NiceHash's order list for 10 minutes)"),
              std::string::npos)
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(HostileOrders, HostileOrdersHidden,
                         ::testing::Values(HiddenCase{"CancelAnswered", 0, 200},
                                           HiddenCase{"CancelRefused", 0, 404},
                                           HiddenCase{"CancelUnansweredThreeTimes", 3, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv
